# Warning and sanitizer flags for our own targets only (third-party code keeps its own).
# Warnings are errors only where the project builds for itself (scripts/test, CI): a user's
# `pip install .` with another compiler must not stop at a warning that compiler adds.
option(VELQOR_WERROR "Treat compiler warnings as errors" OFF)
add_library(velqor_flags INTERFACE)
target_compile_options(velqor_flags INTERFACE -Wall -Wextra
  # GCC 12 misreports asio's coroutine frame allocator as mismatched new/delete.
  -Wno-mismatched-new-delete)
# Clang reports the C++17-deprecated calls that GCC 12's own headers make inside std::stable_sort
# (get_temporary_buffer) at every use of it, which GCC keeps to its headers; GCC's builds go on
# reporting the project's own deprecated calls.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(velqor_flags INTERFACE -Wno-deprecated-declarations)
endif()
if(VELQOR_WERROR)
  target_compile_options(velqor_flags INTERFACE -Werror)
endif()
# Which sanitizer VELQOR_SANITIZE asks for (CMakeLists.txt): "address" (ON, 1 or address: ASan and
# UBSan), "thread" (ThreadSanitizer), or none.
string(TOLOWER "${VELQOR_SANITIZE}" _san_asked)
if(_san_asked STREQUAL "thread")
  set(VELQOR_SANITIZER thread)
elseif(_san_asked STREQUAL "address" OR VELQOR_SANITIZE)
  set(VELQOR_SANITIZER address)
else()
  set(VELQOR_SANITIZER "")
endif()
# Checked builds (Debug, and the sanitizer builds) add checks of the library's own rules that cost
# too much for a build users run (the interpreter's lock, python/src/binding/gil.cpp).
target_compile_definitions(velqor_flags INTERFACE
  $<$<OR:$<BOOL:${VELQOR_SANITIZER}>,$<CONFIG:Debug>>:VELQOR_CHECKED>)
if(VELQOR_SANITIZER STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' instrumentation makes GCC 12 report false maybe-uninitialized warnings.
  target_compile_options(velqor_flags INTERFACE ${_san} -Wno-maybe-uninitialized)
  target_link_options(velqor_flags INTERFACE ${_san})
elseif(VELQOR_SANITIZER STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  # The same false warnings; and GCC warns at every std::atomic_thread_fence, which the tool does
  # not model: asio's fenced blocks around a handler's call have them (its handlers pass between
  # threads through the scheduler's mutex, which the tool sees); our own code has none.
  target_compile_options(velqor_flags INTERFACE ${_san} -Wno-maybe-uninitialized -Wno-tsan)
  target_link_options(velqor_flags INTERFACE ${_san})
endif()
