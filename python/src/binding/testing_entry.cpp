// Arms one of the library's fault points (core/util/fault_points.hpp): 0, or -1 for a name it
// does not know. Not on the module's Python surface: an exported C symbol, found with dlsym by
// the test-only module built beside the extension (tests/python/native).
#include "core/util/fault_points.hpp"

extern "C" __attribute__((visibility("default"))) int velqor_testing_arm_fault(const char* name) {
  if (name == nullptr) return -1;
  const auto point = velqor::fault_points::named(name);
  if (!point) return -1;
  velqor::fault_points::arm(*point);
  return 0;
}
