#include "guards.hpp"

#include "errors.hpp"

namespace velqor::py {
namespace {
thread_local std::uint32_t t_handler_depth = 0;
}  // namespace

StreamHandlerScope::StreamHandlerScope() noexcept { ++t_handler_depth; }

StreamHandlerScope::~StreamHandlerScope() {
  if (t_handler_depth > 0) --t_handler_depth;
}

std::uint32_t stream_handler_depth() noexcept { return t_handler_depth; }

PyStatus refuse_inside_handler() {
  if (t_handler_depth == 0) return {};
  return std::unexpected(
      raise(PendingException{ExcClass::QuorvinError, std::string(kHandlerDeadlockMessage), {}}));
}

}  // namespace velqor::py
