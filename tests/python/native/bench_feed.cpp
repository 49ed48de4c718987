// velqor_bench_feed: a module for the tests and benchmarks only, never shipped. Its one function,
// decode_frames(data), runs the feed's frame reader and decoder over recorded feed bytes as the
// I/O thread runs them, with the interpreter lock released, and returns (events, elapsed_ns),
// frames that give the user nothing not counted. It links the feed layer itself: the shipped
// module carries no benchmark aid.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/strelq/decode.hpp"
#include "core/strelq/framing.hpp"
#include "core/util/random.hpp"

namespace {

using namespace velqor;

// The recorded bytes as a source that never times out.
class SpanSource final : public strelq::ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), data_.size() - pos_);
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

struct Decoded {
  std::uint64_t events = 0;
  std::chrono::nanoseconds elapsed{};
};

Decoded decode_all(std::span<const std::uint8_t> data) {
  std::atomic<bool> authenticated{true}, shutdown{false};
  strelq::ContractMap contracts;
  strelq::DeltaState delta;
  strelq::DecodeContext ctx{authenticated, shutdown, contracts, delta, thread_random()};
  SpanSource source(data);
  std::vector<std::uint8_t> payload;
  Decoded out;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto frame = strelq::read_frame(source, payload, std::chrono::seconds(1));
    if (!frame || frame->kind == strelq::FrameRead::Kind::Eof) break;
    if (frame->kind != strelq::FrameRead::Kind::Frame) continue;
    auto event = strelq::decode_frame(frame->code, payload, ctx);
    if (event && !strelq::is_empty(*event)) ++out.events;
  }
  out.elapsed = std::chrono::steady_clock::now() - start;
  return out;
}

PyObject* decode_frames(PyObject*, PyObject* data) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // The bytes object is immutable and the caller's reference keeps it alive for the call.
  if (PyBytes_AsStringAndSize(data, &bytes, &size) < 0) return nullptr;
  PyThreadState* released = PyEval_SaveThread();
  const Decoded d =
      decode_all({reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)});
  PyEval_RestoreThread(released);
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(d.events),
                       static_cast<unsigned long long>(d.elapsed.count()));
}

PyMethodDef g_methods[] = {
    {"decode_frames", &decode_frames, METH_O,
     "decode_frames(data)\n--\n\nThe feed's frame reader and decoder over recorded feed bytes; "
     "returns (events, elapsed_ns)."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot g_slots[] = {{0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "velqor_bench_feed",
                        "Benchmark aids of the feed, for the tests and benchmarks only.",
                        0,
                        g_methods,
                        g_slots,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_velqor_bench_feed() { return PyModuleDef_Init(&g_module); }
