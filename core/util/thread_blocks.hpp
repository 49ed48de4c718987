// A thread's blocks of thread-local storage. The C library makes a thread's block of a module
// loaded after the program started (this library, and the C++ runtime it brings, when the
// interpreter imports the extension) only on that thread's first use of it, and ends the process
// when there is no memory for it ("cannot allocate memory for thread-local data: ABORT"), which no
// caller can turn into an error. A thread's first exception uses the C++ runtime's block, so a
// thread whose first exception is a std::bad_alloc would meet that end exactly where memory has
// run out. So a library thread takes both blocks as it starts, where no memory for them is a
// failed start (LibraryThread), the thread that loads the library takes them at load, and a
// thread of the program takes them on its first call into the library (DESIGN.md, "Threads").
#pragma once

namespace velqor {

// Makes the calling thread's blocks of this library's module and of the C++ runtime's, where it
// has none yet: true then. False, with neither made, when there is no memory for them: their
// memory is first asked of the allocator as the C library will ask for it, and given back just
// before it does, so that its request is served with what was just given back (a small block's
// from the thread's own cache of freed memory, which no other thread takes from).
bool take_thread_blocks() noexcept;

}  // namespace velqor
