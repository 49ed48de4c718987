/*
 * Lets the Python side write an output file by the same rule as the C++ core, split into three
 * calls. The first resolves a path to either a publish (a finished temporary file is renamed into
 * place) or an in-place write. For a publish, its mode and owner are then handed to the second
 * call, and its place and found identity to the third, which does the rename. No state is kept
 * between calls: what the later steps need travels through Python as plain tuples, so the tuple
 * formats on both sides must agree.
 */
#include "rows/write_target_hooks.hpp"

#include <sys/types.h>

#include <cerrno>

#include <array>
#include <string>
#include <utility>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/util/write_target.hpp"
#include "rows/parquet_file.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

// Decodes with the filesystem encoding, so a name that is not valid text can still be turned back
// into the same bytes later. An empty Ref means the Python error is already set.
Ref fs_text(const std::string& path) {
  return Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

constexpr Param kTargetParams[] = {{"path"}, {"opened", true, "False"}};
constexpr Signature kTargetSig{"write_target", kTargetParams};

PyObject* write_target(PyObject*, FastArgs a) {
  Bound<2> given{};
  if (!bind_args(kTargetSig, a, given)) return nullptr;
  auto text = path_bytes(given[0]);
  if (!text) return nullptr;
  int opened = 0;
  // An omitted `opened` arrives as null and counts as false. Truth testing can run Python code and
  // fail with -1, whose exception is passed on.
  if (given[1] != nullptr && (opened = PyObject_IsTrue(given[1])) < 0) return nullptr;
  const std::filesystem::path path(std::move(*text));
  auto where = resolve_write_target(path, MissingFolder::Refuse);
  if (!where) {
    (void)raise_target_error(std::move(where.error()));
    return nullptr;
  }
  if (where->way == WriteTarget::Way::Publish) {
    Ref place = fs_text(where->path.native());
    if (!place) return nullptr;
    // The casts matter: Py_BuildValue reads variadic arguments by format letter, so each must have
    // exactly the width that "k", "K" or "L" expects.
    Ref owner = where->owner ? Ref::steal(Py_BuildValue("(kk)", static_cast<unsigned long>(
                                                                    where->owner->first),
                                                        static_cast<unsigned long>(
                                                            where->owner->second)))
                             : Ref::borrow(Py_None);
    // None is never null, so an empty Ref here means that building the tuple failed.
    if (!owner) return nullptr;
    Ref found = where->found
                    ? Ref::steal(Py_BuildValue("(KKL)",
                                               static_cast<unsigned long long>(where->found->dev),
                                               static_cast<unsigned long long>(where->found->ino),
                                               static_cast<long long>(where->found->birth)))
                    : Ref::borrow(Py_None);
    if (!found) return nullptr;
    // "O" takes its own references, so the local Refs can drop theirs on return.
    return Py_BuildValue("(sOIOO)", "publish", place.get(), static_cast<unsigned>(where->mode),
                         owner.get(), found.get());
  }
  if (!opened) {
    Ref named = fs_text(path.native());
    if (!named) return nullptr;
    return Py_BuildValue("(sOOOO)", "in place", named.get(), Py_None, Py_None, Py_None);
  }
  auto fd = open_in_place(path);
  if (!fd) {
    (void)raise_target_error(std::move(fd.error()));
    return nullptr;
  }
  PyObject* out = Py_BuildValue("(siOOO)", "in place", fd->get(), Py_None, Py_None, Py_None);
  // The descriptor becomes the caller's only once the tuple carrying it exists; until then `fd`
  // keeps it.
  if (out != nullptr) fd->release();
  return out;
}

constexpr Param kAttributesParams[] = {{"fd"}, {"mode"}, {"owner"}};
constexpr Signature kAttributesSig{"apply_target_attributes", kAttributesParams};

PyObject* apply_attributes(PyObject*, FastArgs a) {
  Bound<3> given{};
  if (!bind_args(kAttributesSig, a, given)) return nullptr;
  const long fd = PyLong_AsLong(given[0]);
  // -1 is also a valid conversion result, so only a pending exception tells failure apart.
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  const unsigned long mode = PyLong_AsUnsignedLong(given[1]);
  if (mode == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  WriteTarget target;
  // Keeps the nine permission bits only: a full st_mode of 0100644 becomes 0644, and 04755 becomes
  // 0755.
  target.mode = static_cast<mode_t>(mode & 0777);
  if (given[2] != Py_None) {
    unsigned long uid = 0, gid = 0;
    if (!PyArg_ParseTuple(given[2], "kk", &uid, &gid)) return nullptr;
    target.owner = std::pair<uid_t, gid_t>{static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  }
  if (const int err = apply_target_attributes(static_cast<int>(fd), target); err != 0) {
    // The error comes back as a return value, and PyErr_SetFromErrno reads errno; it also picks
    // the subclass, so EPERM raises PermissionError.
    errno = err;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

constexpr Param kPublishParams[] = {{"temporary"}, {"place"}, {"path"}, {"found"}};
constexpr Signature kPublishSig{"publish_synced", kPublishParams};

PyObject* publish_synced(PyObject*, FastArgs a) {
  Bound<4> given{};
  if (!bind_args(kPublishSig, a, given)) return nullptr;
  std::array<std::string, 3> paths;
  // The parameter order matches `paths`, so one index serves both the value and the name passed
  // along with it.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto text = path_bytes(given[i], kPublishParams[i].name);
    if (!text) return nullptr;
    paths[i] = std::move(*text);
  }
  WriteTarget where;
  where.path = paths[1];
  // With None, `found` stays unset, which means no existing file may be replaced.
  if (given[3] != Py_None) {
    unsigned long long dev = 0, ino = 0;
    long long birth = -1;
    if (!PyArg_ParseTuple(given[3], "KKL", &dev, &ino, &birth)) return nullptr;
    where.found = FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino), birth};
  }
  Status published;
  {
    // Other Python threads run during the disk work, so only C++ values may be used in this scope;
    // the error is raised after the lock is back.
    gil::Release unlocked;
    published = flatfiles::publish_synced(paths[0], where, paths[2]);
  }
  if (!published) {
    (void)raise(std::move(published.error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

PyStatus publish_write_target_hooks(PyObject* module) {
  static const MethodSpec target_spec = function<&write_target>(
      "write_target", kTargetSig,
      "Private: how the command's `-o` writes `path`, as every whole write of the library does: "
      "(\"publish\", place, mode, owner, found) or (\"in place\", path or, with `opened`, "
      "a descriptor, None, None, None); `found`: the identity of the file there (device, "
      "inode, birth), or None; a path the rule refuses raises.");
  static const MethodSpec attributes_spec = function<&apply_attributes>(
      "apply_target_attributes", kAttributesSig,
      "Private: gives the finished file `fd` the permissions `mode` and, where the process may, "
      "the owner `owner` ((uid, gid) or None).");
  static const MethodSpec publish_spec = function<&publish_synced>(
      "publish_synced", kPublishSig,
      "Private: the finished file `temporary`, its data on the disk, takes the name `place` as "
      "the library's files are published, replacing only the file `found` (write_target's) or, "
      "where None, nothing, and the folder's entry reaches the disk; a failure (only before the "
      "rename) is told by the caller's `path`.");
  for (const MethodSpec* spec : {&target_spec, &attributes_spec, &publish_spec}) {
    if (auto s = publish_function(module, *spec); !s) return s;
  }
  return {};
}

}  // namespace velqor::py
