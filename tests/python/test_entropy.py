"""Randomness where the kernel refuses getrandom, as a kernel before 3.17 (ENOSYS) or a
container's seccomp profile (EPERM) does: std::random_device, which seeds the library's retry
jitter and connection choice, takes the C library's arc4random on machines without RDRAND. The
portable module carries its own (third_party/glibc_compat.c), which must fall back to
/dev/urandom as glibc's does, and end the process with its reason on any other error, never spin.
The source "arc4random" is asked for by name (the test hooks' velqor_testing_random_device), so
that the path is taken on this machine whatever its CPU offers. The portable module's TLS library
seeds from the same device there, so that a connection over TLS is made. scripts/test runs this
against the portable module too."""

import errno
import os
import shutil
import signal
import subprocess

import pytest

from conftest import PORTABLE_MODULE, child_env, python_command
from testing import seccomp

pytestmark = pytest.mark.skipif(not seccomp.supported(),
                                reason="needs seccomp on Linux x86-64 or aarch64")

PROGRAM = """
import ctypes, errno, os, sys
import velqor
from testing.seccomp import refuse_getrandom
code = int(sys.argv[1])
refuse_getrandom(code)
# The filter took effect: the call itself fails as the kernel was told to fail it. A C library
# that answers it from the vDSO (glibc 2.41 on) makes no system call a filter could refuse.
libc = ctypes.CDLL(None, use_errno=True)
buf = ctypes.create_string_buffer(4)
if libc.getrandom(buf, 4, 0) == 4:
    print("NOT REFUSED", flush=True)
    sys.exit(0)
assert ctypes.get_errno() == code, ctypes.get_errno()
hook = ctypes.CDLL(velqor.__file__).velqor_testing_random_device
out = ctypes.c_uint()
values = set()
for _ in range(4):
    assert hook(b"arc4random", ctypes.byref(out)) == 0, "no arc4random source"
    values.add(out.value)
print("VALUES", len(values), flush=True)
"""


def run_refused(code):
    try:
        result = subprocess.run(python_command(PROGRAM, args=[str(code)]), env=child_env(),
                                capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"std::random_device's arc4random spun with getrandom refused "
                    f"({errno.errorcode[code]}) for 30 s")
    if "NOT REFUSED" in result.stdout:
        pytest.skip("this C library answers getrandom from the vDSO, without the system call "
                    "a seccomp filter refuses")
    return result


@pytest.mark.parametrize("code", [errno.ENOSYS, errno.EPERM], ids=["ENOSYS", "EPERM"])
def test_arc4random_falls_back_to_the_device_where_getrandom_is_refused(code):
    if code == errno.EPERM and not PORTABLE_MODULE:
        pytest.skip("the source build takes the system's glibc arc4random, which ends the "
                    "process where the call is refused with EPERM")
    result = run_refused(code)
    assert result.returncode == 0, result.stderr
    # Four draws of 32 random bits: all alike only if the source gives no randomness.
    assert "VALUES 1\n" not in result.stdout and "VALUES" in result.stdout, result.stdout


@pytest.mark.skipif(not PORTABLE_MODULE, reason="the portable module's own arc4random")
def test_arc4random_ends_the_process_with_its_reason_on_another_error():
    result = run_refused(errno.EIO)
    assert result.returncode == -signal.SIGABRT, (result.returncode, result.stderr)
    assert "velqor: cannot get random bytes: getrandom: Input/output error" in result.stderr


TLS_PROGRAM = """
import ctypes, sys
import velqor
from testing.seccomp import refuse_getrandom
refuse_getrandom(int(sys.argv[1]))
libc = ctypes.CDLL(None, use_errno=True)
if libc.getrandom(ctypes.create_string_buffer(4), 4, 0) == 4:
    print("NOT REFUSED", flush=True)
    sys.exit(0)
client = velqor.Client(email="user@example.com", password="pw",
                       config=velqor.Config.production())
try:
    print("ROWS", len(client.flat_files.stock_eod("20240102")), flush=True)
except velqor.QuorvinError as e:
    print("FAILED", type(e).__name__, e, flush=True)
"""


@pytest.mark.skipif(not PORTABLE_MODULE,
                    reason="the portable module's own TLS library; the system's refuses "
                           "/dev/urandom on a current kernel where getrandom is refused")
@pytest.mark.parametrize("code", [errno.ENOSYS, errno.EPERM], ids=["ENOSYS", "EPERM"])
def test_tls_is_seeded_from_the_device_where_getrandom_is_refused(code, services, flat_files):
    # The TLS library seeds its generator from the same kernel device as arc4random does
    # there, so that a connection over TLS (a flat-file download) is made, not refused for
    # want of entropy.
    try:
        result = subprocess.run(python_command(TLS_PROGRAM, args=[str(code)]),
                                env=child_env({**services.env, **flat_files.env}), capture_output=True, text=True,
                                timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a download with getrandom refused ({errno.errorcode[code]}) hung")
    if "NOT REFUSED" in result.stdout:
        pytest.skip("this C library answers getrandom from the vDSO, without the system call "
                    "a seccomp filter refuses")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ROWS "), result.stdout + result.stderr
    assert int(result.stdout.split()[1]) > 0, result.stdout


NO_DEVICE_PROGRAM = """
import ctypes, os, sys
import velqor
from testing.seccomp import refuse_getrandom
refuse_getrandom(1)  # EPERM
libc = ctypes.CDLL(None, use_errno=True)
if libc.getrandom(ctypes.create_string_buffer(4), 4, 0) == 4:
    print("NOT REFUSED", flush=True)
    sys.exit(0)
assert not os.path.exists("/dev/urandom")
client = velqor.Client(email="user@example.com", password="pw",
                       config=velqor.Config.production())
try:
    client.flat_files.stock_eod("20240102")
    print("NO ERROR", flush=True)
except velqor.QuorvinError as e:
    print("RAISED", type(e).__name__, e, flush=True)
"""


def test_no_randomness_at_all_is_an_error_of_the_call_not_an_end(services, flat_files):
    # getrandom refused and no /dev/urandom (a mount namespace of the test's own with a /dev
    # that holds a null device alone): a download's temporary file can have no random name,
    # which the call raises with what to fix, where the process used to end without a word.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a /dev of the test's own needs root and unshare")
    script = 'mount -t tmpfs velqor-dev /dev && mknod -m 0666 /dev/null c 1 3 && exec "$@"'
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-ec", script, "sh",
               *python_command(NO_DEVICE_PROGRAM)]
    try:
        result = subprocess.run(command, env=child_env({**services.env, **flat_files.env}),
                                capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a download without any source of randomness hung")
    if "NOT REFUSED" in result.stdout:
        pytest.skip("this C library answers getrandom from the vDSO, without the system call "
                    "a seccomp filter refuses")
    assert result.returncode == 0, result.stderr
    assert "terminate called" not in result.stderr, result.stderr
    assert result.stdout.startswith("RAISED "), result.stdout + result.stderr
    assert ("no random bytes for a temporary file's name (getrandom: Operation not permitted; "
            "/dev/urandom: No such file or directory)") in result.stdout, result.stdout
