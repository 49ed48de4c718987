// No static object of the module is destroyed at the process's exit. A host that embeds the
// interpreter and finalizes it from an exit handler registered before the import runs that
// teardown after the static destructors, and it still uses what the interpreter was given (the
// classes' cells, the methods' argument tables) and what the library's threads use (asio's error
// categories, whose destroyed objects a failed read would call); and in any program the
// library's threads still run while the static destructors do. So the module is linked with
// `--wrap=__cxa_atexit` (python/CMakeLists.txt): every registration the module's code makes
// comes here, and a static object's destructor (the only registration with an object) is
// dropped; the memory goes with the process. Exit handlers registered with atexit() go on to
// the C library.
extern "C" int __real___cxa_atexit(void (*function)(void*), void* object, void* dso);

extern "C" int __wrap___cxa_atexit(void (*function)(void*), void* object, void* dso) {
  if (object != nullptr) return 0;
  return __real___cxa_atexit(function, object, dso);
}
