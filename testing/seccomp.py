"""A kernel that refuses TCP no-delay, as some platforms and sandboxes do: a seccomp filter on
the calling process makes every setsockopt(IPPROTO_TCP, TCP_NODELAY) fail with ENOPROTOOPT and
lets every other system call through (`refuse_tcp_no_delay`); or one without getrandom, as a
kernel before 3.17 or a container's profile is, failing it with ENOSYS or EPERM
(`refuse_getrandom`). It holds for the calling thread and every thread and
process it starts afterwards, and cannot be lifted: call it in a child process made for the
test, before anything there starts a thread. Linux on x86-64 and aarch64."""

import ctypes
import errno
import platform
import socket
import struct

# seccomp_data: nr at 0, arch at 4, args[i] at 16 + 8 * i (the low half on these
# little-endian machines).
_ARCHES = {"x86_64": (0xC000003E, 54), "aarch64": (0xC00000B7, 208)}  # (AUDIT_ARCH_*, setsockopt)
_GETRANDOM = {"x86_64": 318, "aarch64": 278}
_LD_W_ABS, _JEQ_K, _RET_K = 0x20, 0x15, 0x06
_RET_ALLOW, _RET_ERRNO = 0x7FFF0000, 0x00050000
_PR_SET_NO_NEW_PRIVS, _PR_SET_SECCOMP, _SECCOMP_MODE_FILTER = 38, 22, 2


class _Fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def supported():
    return platform.system() == "Linux" and platform.machine() in _ARCHES


def refuse_tcp_no_delay(code=errno.ENOPROTOOPT):
    arch, setsockopt = _ARCHES[platform.machine()]
    _install([
        _load(4), _unless_equal(arch, 7),
        _load(0), _unless_equal(setsockopt, 5),
        _load(24), _unless_equal(socket.IPPROTO_TCP, 3),
        _load(32), _unless_equal(socket.TCP_NODELAY, 1),
        _ret(_RET_ERRNO | code),
        _ret(_RET_ALLOW),
    ])


def refuse_getrandom(code=errno.ENOSYS):
    """Every getrandom() fails with `code`."""
    arch, _ = _ARCHES[platform.machine()]
    _install([
        _load(4), _unless_equal(arch, 3),
        _load(0), _unless_equal(_GETRANDOM[platform.machine()], 1),
        _ret(_RET_ERRNO | code),
        _ret(_RET_ALLOW),
    ])


def _load(offset):
    return struct.pack("HBBI", _LD_W_ABS, 0, 0, offset)


def _unless_equal(value, skip):
    return struct.pack("HBBI", _JEQ_K, 0, skip, value)


def _ret(value):
    return struct.pack("HBBI", _RET_K, 0, 0, value)


def _install(instructions):
    program = b"".join(instructions)
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(program, len(program))
    prog = _Fprog(len(program) // 8, ctypes.cast(buf, ctypes.c_void_p))
    if (libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            or libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0):
        err = ctypes.get_errno()
        raise OSError(err, "installing the seccomp filter failed")
