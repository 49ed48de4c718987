// The write rule (core/util/write_target.hpp) for the command line's own writes: what its `-o`
// writer asks of the extension, so that the command and the library write a target alike.
#pragma once

#include <Python.h>

#include "binding/fault.hpp"

namespace velqor::py {

// Publishes, in velqor._hooks:
// `write_target(path, opened=False)`: how `path` is written, its missing folder refused:
// ("publish", place, mode, owner, found) with the path the finished file takes, its permissions,
// the replaced file's (uid, gid) or None and its identity (device, inode, birth) or None; ("in
// place", path, None, None, None), or with `opened` ("in place", fd, None, None, None) and a
// descriptor open for writing that the caller closes. Raises the refusal as the library's writers raise it.
// `apply_target_attributes(fd, mode, owner)`: gives the finished file `fd` those permissions and,
// where the process may, that owner.
// `publish_synced(temporary, place, path, found)`: the finished file takes its place's name as the
// library's files do (flatfiles::publish_synced), replacing only the file `found` that
// write_target found there (None: nothing), a failure told by `path`.
PyStatus publish_write_target_hooks(PyObject* module);

}  // namespace velqor::py
