"""A nameserver that never answers, for the calling process alone: a UDP socket on port 53 of a
loopback address of its own that takes every query and replies to none, and a private mount
namespace in which /etc/resolv.conf names it (and gives each query 30 s before the resolver gives
up). A name that /etc/hosts does not list then hangs in the system's resolver; "localhost" and
address literals still resolve at once. Linux, as root (or with CAP_SYS_ADMIN): call it in a child
process made for the test, before anything there looks a name up.

    ns = SilentNameserver.install()   # raises Unavailable where the machine does not permit it
    ...
    ns.lookups_seen(16, timeout=10)   # True once 16 lookups in flight have reached it
"""

import ctypes
import os
import random
import select
import socket
import tempfile
import threading
import time

HUNG_NAME = "hung.velqor.test"  # in no hosts file; .test is never answered by the resolver itself

_CLONE_NEWNS = 0x00020000
_MS_BIND, _MS_REC, _MS_PRIVATE = 0x1000, 0x4000, 0x40000


class Unavailable(Exception):
    """The machine does not let this process make the nameserver (the reason says why)."""


def _libc_call(libc, name, *args):
    if getattr(libc, name)(*args) != 0:
        err = ctypes.get_errno()
        raise Unavailable(f"{name}: {os.strerror(err)}")


class SilentNameserver:
    def __init__(self, sock):
        self.sock = sock
        self._ports = set()  # one source port per lookup: the resolver opens a socket for each
        self._ignored = set()  # the check's own lookup

    @classmethod
    def install(cls):
        if not hasattr(os, "uname") or os.uname().sysname != "Linux":
            raise Unavailable("needs Linux mount namespaces")
        sock = cls._bind()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
        try:
            _libc_call(libc, "unshare", _CLONE_NEWNS)
            # Nothing mounted here reaches the parent's namespace.
            _libc_call(libc, "mount", b"none", b"/", None, _MS_REC | _MS_PRIVATE, None)
            fd, path = tempfile.mkstemp(prefix="velqor-resolv-")
            try:
                os.write(fd, (f"nameserver {sock.getsockname()[0]}\n"
                              "options timeout:30 attempts:1\n").encode())
                os.close(fd)
                _libc_call(libc, "mount", path.encode(), b"/etc/resolv.conf", None, _MS_BIND,
                           None)
            finally:
                os.unlink(path)  # the mount holds the file on
        except Unavailable:
            sock.close()
            raise
        ns = cls(sock)
        ns._check_asked()
        return ns

    def _check_asked(self):
        # The system's resolver may not read resolv.conf (a resolver service of its own): then
        # nothing here can make a lookup hang.
        threading.Thread(target=_lookup_quietly, args=(HUNG_NAME,), daemon=True).start()
        if not self.lookups_seen(1, timeout=5):
            self.sock.close()
            raise Unavailable("the system's resolver does not ask the nameserver resolv.conf names")
        self._ignored, self._ports = self._ports, set()

    @staticmethod
    def _bind():
        last = None
        for _ in range(20):
            a, b, c = random.randrange(1, 255), random.randrange(256), random.randrange(1, 255)
            address = f"127.{a}.{b}.{c}"
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
                return sock
            except OSError as e:
                sock.close()
                last = e
        raise Unavailable(f"cannot bind a nameserver socket on port 53: {last}")

    def lookups_seen(self, count, timeout):
        """Reads queries until `count` lookups have reached the nameserver (True) or the time is
        up (False); none is answered."""
        end = time.monotonic() + timeout
        while len(self._ports) < count:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return False
            port = self.sock.recvfrom(512)[1][1]
            if port not in self._ignored:
                self._ports.add(port)
        return True


def _lookup_quietly(name):
    try:
        socket.getaddrinfo(name, 80)
    except OSError:
        pass
