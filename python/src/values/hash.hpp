// Hashes of the value classes: SipHash-1-3 with an all-zero key, so a value hashes the same in
// every process. The digest is read as a signed integer and -1 (the interpreter's error value)
// becomes -2.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace velqor::py {

std::uint64_t siphash13(std::string_view bytes);
Py_hash_t value_hash(std::string_view bytes);

}  // namespace velqor::py
