// The four streaming benchmark functions (`__bench_flood_events`, `..._batched_calls`,
// `..._batched_list`, `..._arrow`): n synthetic trades pass through a private event ring of
// 131,072 slots to a consumer thread, which hands them to Python one by one, in batches of calls,
// as lists, or as pyarrow tables. No server, no network; the ring never drops.
#pragma once

#include "binding/module.hpp"

namespace velqor::py {

PyStatus register_bench_functions(PyObject* module);

}  // namespace velqor::py
