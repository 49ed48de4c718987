# Warning and sanitizer flags for our own targets only (third-party code keeps its own).
# Warnings are errors only where the project builds for itself (scripts/test, CI): a user's
# `pip install .` with another compiler must not stop at a warning that compiler adds.
option(VELQOR_WERROR "Treat compiler warnings as errors" OFF)
add_library(velqor_flags INTERFACE)
target_compile_options(velqor_flags INTERFACE -Wall -Wextra
  # GCC 12 misreports asio's coroutine frame allocator as mismatched new/delete.
  -Wno-mismatched-new-delete)
if(VELQOR_WERROR)
  target_compile_options(velqor_flags INTERFACE -Werror)
endif()
# Checked builds (Debug, and the sanitizer build) add checks of the library's own rules that cost
# too much for a build users run (the interpreter's lock, python/src/binding/gil.cpp).
target_compile_definitions(velqor_flags INTERFACE
  $<$<OR:$<BOOL:${VELQOR_SANITIZE}>,$<CONFIG:Debug>>:VELQOR_CHECKED>)
if(VELQOR_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' instrumentation makes GCC 12 report false maybe-uninitialized warnings.
  target_compile_options(velqor_flags INTERFACE ${_san} -Wno-maybe-uninitialized)
  target_link_options(velqor_flags INTERFACE ${_san})
endif()
