"""Every whole write of the library and of the command line against every kind of target, one
table of targets run against each writer: a regular file or nothing is published whole (a link's
file, the link kept, the mode kept), a named pipe, a device or a descriptor's entry is written in
place, and the rest (a block device among them) is refused, naming the user's path; nothing is
ever renamed over what is not a regular file, and nothing is left beside the target.

The device nodes are the test's own: a tmpfs in a private mount namespace held by a helper
process, reached through its /proc/PID/root (never the machine's /dev)."""

import json
import os
import pathlib
import select
import shutil
import socket
import stat
import subprocess
import sys
import threading

import pytest

import velqor
from testing.demo import DemoServices

TRADES = ["stock_history_trade", "AAPL", "--start-date", "20240102", "--end-date", "20240105"]
WAIT_SECS = 120


# --- the writers -------------------------------------------------------------------------------

class Context:
    """What the writers need: the fakes, a client of them, a warm cache and a recording."""

    def __init__(self, services, client, cached, recording, folder):
        self.services, self.client, self.cached = services, client, cached
        self.recording, self.folder = recording, folder
        self.pass_fds = ()
        self.started = lambda: None
        self.env = None  # a command's environment, where not the fakes' own


class Done:
    """How a write ended: `error` None, or the exception's class and text (the library's), or
    the command's last line of stderr with its status."""

    def __init__(self, error=None):
        self.error = error


def library(write):
    def run(ctx, path):
        try:
            write(ctx, str(path))
        except Exception as e:
            return Done(f"{type(e).__name__}: {e}")
        finally:
            ctx.started()
        return Done()
    return run


def command(*args):
    def run(ctx, path):
        argv = [sys.executable, "-m", "velqor.__main__",
                *[str(path) if a is PATH else ctx.recording if a is RECORDING else a
                  for a in args]]
        with subprocess.Popen(argv, env=ctx.env or ctx.services.env, cwd=ctx.folder,
                              pass_fds=ctx.pass_fds,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True) as proc:
            ctx.started()
            _, err = proc.communicate(timeout=WAIT_SECS)
        if proc.returncode == 0:
            return Done()
        lines = err.strip().splitlines()
        return Done(f"status {proc.returncode}: {lines[-1] if lines else ''}")
    return run


PATH, RECORDING = object(), object()


class Writer:
    """`makes_folders`: whether the writer makes a missing folder (the library's writers have
    always made them) or refuses it (the command's own writes). `names_its_path`: whether a
    command that fails on a full disk names the path (the library's writers always do).
    `scratch`: whether it makes a scratch folder beside the target first; `alone`: whether the
    file it publishes is all it makes there."""

    def __init__(self, run, *, makes_folders=False, names_its_path=False, scratch=False,
                 alone=True):
        self.run, self.makes_folders, self.names_its_path = run, makes_folders, names_its_path
        self.scratch, self.alone = scratch, alone and not scratch


def bars(ctx, path):
    ctx.client.market_data.stock_history_eod("AAPL", "20240102", "20240105").to_parquet(path)


def trades(md):
    return md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240105")


WRITERS = {
    "a list's to_parquet": Writer(library(bars), makes_folders=True),
    # Four days of trades, cut into bands whose rows go through a spill file first.
    "a builder's to_parquet": Writer(
        library(lambda ctx, path: trades(ctx.client.market_data).to_parquet(path)),
        makes_folders=True, alone=False),
    "a cached pull's to_parquet": Writer(
        library(lambda ctx, path: trades(ctx.cached).to_parquet(path)), makes_folders=True),
    "recording_to_parquet": Writer(
        library(lambda ctx, path: velqor.recording_to_parquet(ctx.recording, path)),
        makes_folders=True),
    # The writer of velqor.dask's dataset files, on the rows of a list.
    "a dask dataset's file": Writer(
        library(lambda ctx, path: velqor._hooks.write_parquet(path, ctx.client.market_data
                                                              .stock_list_symbols().to_arrow())),
        makes_folders=True),
    "flatfile_to_path": Writer(
        library(lambda ctx, path: ctx.client.flatfile_to_path("STOCK", "EOD", "20240102", path)),
        makes_folders=True, names_its_path=True, alone=False),
    "velqor pull of a list": Writer(
        command("pull", "stock_list_symbols", "--format", "csv", "-o", PATH),
        names_its_path=True),
    # In the list's order, staged in a scratch folder beside the target first.
    "velqor pull of a stream as CSV": Writer(
        command("pull", *TRADES, "--list-order", "--format", "csv", "-o", PATH),
        names_its_path=True, scratch=True),
    "velqor pull of a stream as Parquet": Writer(
        command("pull", *TRADES, "--format", "parquet", "-o", PATH), makes_folders=True,
        names_its_path=True, alone=False),
    "velqor replay": Writer(
        command("replay", RECORDING, "--format", "parquet", "-o", PATH), names_its_path=True),
    "velqor flatfile": Writer(
        command("flatfile", "STOCK", "EOD", "20240102", "--format", "csv", "-o", PATH),
        makes_folders=True, names_its_path=True, alone=False),
}


# --- the targets -------------------------------------------------------------------------------

class PipeReader(threading.Thread):
    """The reader of a pipe, there before any writer: everything written until the last writer
    closes it. Opened at once (a named pipe's writer then finds its reader waiting), it reads once
    a writer has come; `finish` ends it, with what it read, once the writer is done."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.data, self.done = fd, bytearray(), threading.Event()
        os.set_blocking(fd, False)
        self.start()

    @classmethod
    def of(cls, path):
        return cls(os.open(path, os.O_RDONLY | os.O_NONBLOCK))

    def run(self):
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        came = False
        while True:
            events = poll.poll(50)
            came = came or bool(events)
            try:
                block = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                block = None
            if block:
                self.data += block
            elif (block == b"" and came) or (self.done.is_set() and not events):
                return

    def finish(self):
        self.done.set()
        self.join(WAIT_SECS)
        assert not self.is_alive(), "the pipe's reader did not end"
        os.close(self.fd)
        return bytes(self.data)


def kind(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


def listing(folder):
    return sorted(os.listdir(folder))


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Target:
    """A kind of target: `make(folder, devices)` sets it up in `folder` (or in the folder of
    device nodes `devices()` gives) and gives the path to write; `check` judges the write by what
    the rule says of it."""

    root = False

    def make(self, folder, devices):
        raise NotImplementedError

    def reader(self, path, ctx):
        return None


class NewFile(Target):
    def make(self, folder, devices):
        return folder / "out.data"

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert path.read_bytes() == ref
        assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask()
        assert listing(path.parent) == sorted([*before, path.name])


class PrivateFile(Target):
    def make(self, folder, devices):
        path = folder / "private.data"
        path.write_bytes(b"old")
        path.chmod(0o600)
        return path

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert path.read_bytes() == ref
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert listing(path.parent) == before


class LinkToFile(Target):
    def make(self, folder, devices):
        (folder / "real").mkdir()
        real = folder / "real" / "kept.data"
        real.write_bytes(b"old")
        real.chmod(0o640)
        link = folder / "link.data"
        link.symlink_to("real/kept.data")
        return link

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert kind(path) == stat.S_IFLNK and os.readlink(path) == "real/kept.data"
        real = path.parent / "real" / "kept.data"
        assert real.read_bytes() == ref
        assert stat.S_IMODE(real.stat().st_mode) == 0o640
        assert listing(path.parent) == before and listing(real.parent) == ["kept.data"]


class MissingFolder(Target):
    def make(self, folder, devices):
        return folder / "missing" / "out.data"

    def check(self, w, done, path, ref, got, before):
        if w.makes_folders:
            assert done.error is None, done.error
            assert path.read_bytes() == ref
            return
        assert_refused(done, path, 'its folder "')
        assert listing(path.parent.parent) == before


class PipeWithReader(Target):
    # No extension: a flat file written in place keeps the name it was given.
    def make(self, folder, devices):
        os.mkfifo(folder / "pipe")
        return folder / "pipe"

    def reader(self, path, ctx):
        return PipeReader.of(path)

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert got == ref
        assert stat.S_ISFIFO(os.stat(path).st_mode)
        assert listing(path.parent) == before


class LinkToPipe(PipeWithReader):
    def make(self, folder, devices):
        os.mkfifo(folder / "pipe")
        (folder / "link.data").symlink_to("pipe")
        return folder / "link.data"

    def check(self, w, done, path, ref, got, before):
        super().check(w, done, path, ref, got, before)
        assert kind(path) == stat.S_IFLNK and kind(path.parent / "pipe") == stat.S_IFIFO


class DescriptorEntry(Target):
    """A link to an entry of /proc/self/fd, as `/dev/stdout` and a shell's `>(cmd)` are: the
    writer's own descriptor of the test's pipe."""

    def make(self, folder, devices):
        self.r, self.w = os.pipe()
        os.set_inheritable(self.w, True)
        (folder / "fd.data").symlink_to(f"/proc/self/fd/{self.w}")
        return folder / "fd.data"

    def reader(self, path, ctx):
        ctx.pass_fds = (self.w,)
        reader = PipeReader(self.r)
        # The test's own end of the pipe goes once the writer has one (a command: its child).
        reader.closing = self.w
        return reader

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert got == ref
        assert kind(path) == stat.S_IFLNK
        assert listing(path.parent) == before


class AppendedDescriptor(Target):
    """A descriptor's entry of a file open to append (`-o /dev/stdout >> log`): written through
    the descriptor, after what the file held."""

    def make(self, folder, devices):
        self.log = folder / "log"
        self.fd = os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.write(self.fd, b"old\n")
        os.set_inheritable(self.fd, True)
        (folder / "fd.data").symlink_to(f"/proc/self/fd/{self.fd}")
        return folder / "fd.data"

    def reader(self, path, ctx):
        ctx.pass_fds = (self.fd,)
        return None

    def check(self, w, done, path, ref, got, before):
        os.close(self.fd)
        assert done.error is None, done.error
        assert self.log.read_bytes() == b"old\n" + ref
        assert kind(path) == stat.S_IFLNK
        assert listing(path.parent) == before


class OtherOwner(Target):
    """A file of another user, replaced by a program run as root: it stays theirs."""

    root = True

    def make(self, folder, devices):
        path = folder / "theirs.data"
        path.write_bytes(b"old")
        path.chmod(0o600)
        os.chown(path, 4321, 4322)
        return path

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert path.read_bytes() == ref
        st = path.stat()
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, 0o600)
        assert listing(path.parent) == before


class PipeWithoutReader(Target):
    def make(self, folder, devices):
        os.mkfifo(folder / "pipe.data")
        return folder / "pipe.data"

    def reader(self, path, ctx):
        # A write that waited for a reader would wait for good: one comes, long after a refusal
        # would have been told, so that the write ends and its outcome is judged. From another
        # process: a write that waits may hold this one's interpreter lock.
        self.rescue = subprocess.Popen(
            [sys.executable, "-c", "import os, sys, time; time.sleep(float(sys.argv[2])); "
             "fd = os.open(sys.argv[1], os.O_RDONLY)\nwhile os.read(fd, 1 << 16): pass",
             str(path), str(WAIT_SECS)])
        return None

    def check(self, w, done, path, ref, got, before):
        self.rescue.kill()
        self.rescue.wait(WAIT_SECS)
        assert_refused(done, path, "has no reader")
        assert kind(path) == stat.S_IFIFO
        assert listing(path.parent) == before


class DanglingLink(Target):
    def make(self, folder, devices):
        (folder / "link.data").symlink_to("nowhere.data")
        return folder / "link.data"

    def check(self, w, done, path, ref, got, before):
        assert_refused(done, path, 'symbolic link to "nowhere.data", which does not exist')
        assert kind(path) == stat.S_IFLNK
        assert listing(path.parent) == before


class Socket(Target):
    def make(self, folder, devices):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(str(folder / "sock.data"))
        return folder / "sock.data"

    def check(self, w, done, path, ref, got, before):
        self.sock.close()
        assert_refused(done, path, "it is a socket, which is never written")
        assert kind(path) == stat.S_IFSOCK
        assert listing(path.parent) == before


class BlockDevice(Target):
    """A disk's node, never written in place (as root, `-o /dev/sdX` would write over a disk):
    one of the range kept for local use, which names no disk, so a write that went through
    would fail rather than harm one."""

    root = True

    def make(self, folder, devices):
        os.mknod(folder / "disk", stat.S_IFBLK | 0o600, os.makedev(240, 0))
        return folder / "disk"

    def check(self, w, done, path, ref, got, before):
        assert_refused(done, path, "it is a block device, which is never written")
        assert kind(path) == stat.S_IFBLK
        assert listing(path.parent) == before


class ReadOnlyFolder(Target):
    """A new file in a folder the writer may not write: as root, the devices' read-only mount;
    otherwise a folder of mode 0555."""

    def make(self, folder, devices):
        if os.geteuid() == 0:
            return devices() / "out.data"
        (folder / "sealed").mkdir()
        (folder / "sealed").chmod(0o555)
        return folder / "sealed" / "out.data"

    def check(self, w, done, path, ref, got, before):
        assert_refused(done, path, "")
        assert listing(path.parent) == before


class FullDisk(Target):
    """A new file on a disk that is full: the write fails midway, names no temporary file, and
    leaves nothing."""

    def make(self, folder, devices):
        return devices() / "small" / "out.data"

    def check(self, w, done, path, ref, got, before):
        assert_full(done, path)
        assert listing(path.parent) == before == ["filler"]


class OneFreeInode(Target):
    """A new file on a disk with room for one more file or folder: a write that makes only its
    file there publishes it; one that needs more (a spill, a download, a scratch folder) fails,
    names no temporary file, and leaves nothing."""

    def make(self, folder, devices):
        return devices() / "inodes" / "out.data"

    def check(self, w, done, path, ref, got, before):
        if not w.alone:
            assert done.error is not None and "No space left on device" in done.error, done.error
            assert ".velqor" not in done.error and ".tmp" not in done.error, done.error
            if w.names_its_path or not done.error.startswith("status"):
                assert str(path) in done.error, done.error
            assert listing(path.parent) == before
            return
        assert done.error is None, done.error
        assert path.read_bytes() == ref
        assert listing(path.parent) == sorted([*before, path.name])
        path.unlink()


class NullDevice(Target):
    def make(self, folder, devices):
        return devices() / "null"

    def check(self, w, done, path, ref, got, before):
        assert done.error is None, done.error
        assert kind(path) == stat.S_IFCHR and os.stat(path).st_rdev == os.makedev(1, 3)
        assert listing(path.parent) == before


class FullDevice(Target):
    def make(self, folder, devices):
        return devices() / "full"

    def check(self, w, done, path, ref, got, before):
        assert_full(done, path)
        assert kind(path) == stat.S_IFCHR and os.stat(path).st_rdev == os.makedev(1, 7)
        assert listing(path.parent) == before


def assert_full(done, path):
    """Failed on a full disk or device, told by the user's path: each of the library's writers
    (the Parquet ones, whose failures are pyarrow's writer's, as well) as the flat files' writer
    tells its own; the command with status 1."""
    assert done.error is not None and "No space left on device" in done.error, done.error
    assert str(path) in done.error, done.error
    assert ".velqor" not in done.error and ".tmp" not in done.error, done.error
    if done.error.startswith("status"):
        assert done.error.startswith("status 1: velqor: error: "), done.error
    else:
        assert done.error == (f'NetworkError: IO error: cannot write "{path}": No space left on '
                              "device (os error 28)"), done.error


def assert_refused(done, path, why):
    """Refused with `why`, the message naming the user's path and never a temporary one; the
    command with status 1."""
    assert done.error is not None and why in done.error, done.error
    assert str(path) in done.error, done.error
    assert ".velqor" not in done.error and ".tmp" not in done.error, done.error
    if done.error.startswith("status"):
        assert done.error.startswith("status 1: velqor: error: "), done.error


TARGETS = {
    "nothing there": NewFile,
    "a file of mode 0600": PrivateFile,
    "a link to a file": LinkToFile,
    "a file of another owner": OtherOwner,
    "a missing folder": MissingFolder,
    "a named pipe with a reader waiting": PipeWithReader,
    "a link to a named pipe": LinkToPipe,
    "a descriptor's entry": DescriptorEntry,
    "a descriptor's entry of a file open to append": AppendedDescriptor,
    "a named pipe without a reader": PipeWithoutReader,
    "a dangling link": DanglingLink,
    "a socket": Socket,
    "a block device": BlockDevice,
    "a new file in a read-only folder": ReadOnlyFolder,
    "a new file on a full disk": FullDisk,
    "a new file on a disk with one free inode": OneFreeInode,
    "a null device": NullDevice,
    "a full device": FullDevice,
}


# --- the fixtures ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def services():
    with DemoServices() as s:
        yield s


@pytest.fixture(scope="module")
def context(services, recorded_quotes, tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        for k, v in services.env.items():
            if k.startswith("QUORVIN_"):
                mp.setenv(k, v)
        with velqor.Client.from_env() as client:
            cache = velqor.Cache(tmp_path_factory.mktemp("cache"))
            cached = client.market_data.cached(cache)
            trades(cached).list()  # the days held from now on
            folder = tmp_path_factory.mktemp("cwd")
            yield Context(services, client, cached, recorded_quotes, folder)
            shutil.rmtree(cache.path, ignore_errors=True)


@pytest.fixture(scope="module")
def references(context, tmp_path_factory):
    """Each writer's bytes, written to a new file: what every target written in place gets."""
    made = {}

    def of(name):
        if name not in made:
            path = tmp_path_factory.mktemp("reference") / "out.data"
            done = WRITERS[name].run(context, path)
            assert done.error is None, done.error
            made[name] = path.read_bytes()
            path.unlink()
        return made[name]
    return of


@pytest.fixture(scope="module")
def devices(tmp_path_factory):
    """A folder of device nodes of the test's own, a null and a full one, in a tmpfs of a private
    mount namespace that a helper process holds: reached from here through /proc/PID/root."""
    if os.geteuid() != 0:
        pytest.skip("device nodes of a test's own need root (a user's namespace makes none)")
    if shutil.which("unshare") is None:
        pytest.skip("no unshare to make a private mount namespace")
    folder = tmp_path_factory.mktemp("devices")
    # Read-only once the nodes are made, as a device's folder is to anyone but root: a write
    # that put a temporary file beside a device would fail.
    # And two small disks of its own: one filled before any write (every write there fails
    # midway), one with room for a single file or folder more.
    script = ('mount -t tmpfs -o size=64k,mode=0755 velqor-test "$1" && '
              'mknod -m 0666 "$1/null" c 1 3 && mknod -m 0666 "$1/full" c 1 7 && '
              'mkdir "$1/small" "$1/inodes" && mount -o remount,ro "$1" && '
              'mount -t tmpfs -o size=16k velqor-small "$1/small" && '
              'mount -t tmpfs -o size=4m,nr_inodes=2 velqor-inodes "$1/inodes" && '
              '{ yes > "$1/small/filler" 2>/dev/null; true; } && echo ready && exec sleep 3600')
    proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                             "sh", str(folder)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    if not ready or proc.stdout.readline() != "ready\n":
        proc.kill()
        _, err = proc.communicate(timeout=30)
        pytest.skip(f"no private mount namespace with device nodes: {err.strip()}")
    try:
        yield pathlib.Path(f"/proc/{proc.pid}/root{folder}")
    finally:
        proc.kill()
        proc.communicate(timeout=30)


# --- the table ---------------------------------------------------------------------------------

@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("writer", WRITERS)
def test_a_whole_write_meets_its_target_as_the_rule_says(request, context, references, tmp_path,
                                                         writer, target):
    w, t = WRITERS[writer], TARGETS[target]()
    if t.root and os.geteuid() != 0:
        pytest.skip("only root gives a file to another user or makes a device node")
    ref = references(writer)
    folder = tmp_path / "target"
    folder.mkdir()
    path = t.make(folder, lambda: request.getfixturevalue("devices"))
    before = listing(path.parent if path.parent.exists() else path.parent.parent)
    reader = t.reader(path, context)
    # The test's own end of a pipe goes once the writer has its copy: a command's child, or the
    # library's copy of the descriptor, which it closes when done.
    closing = getattr(reader, "closing", None)
    context.started = (lambda: os.close(closing)) if closing is not None else (lambda: None)
    try:
        done = w.run(context, path)
    finally:
        # The next test's first write (its writer's reference) must not close this one's end
        # again: by then its number may be another file's.
        context.pass_fds, context.started = (), lambda: None
    got = reader.finish() if reader is not None else None
    t.check(w, done, path, ref, got, before)


@pytest.mark.parametrize("where", ["a file whose disk fails", "a full device"])
def test_the_blocks_own_exception_is_what_a_failed_command_write_raises(request, tmp_path, where):
    # What waits in the buffer when the command's block fails (Ctrl-C, a refused recording) is
    # dropped, never written then: a write that fails there (a full disk) would put its own
    # error in the place of the block's.
    from velqor._cli import output as _cli_output

    if where == "a full device":
        path = request.getfixturevalue("devices") / "full"
    else:
        path = tmp_path / "out.data"
    before = listing(path.parent)
    with pytest.raises(KeyboardInterrupt):
        with _cli_output.published(str(path)) as f:
            f.write(b"rows\n")
            if where == "a file whose disk fails":
                # Every later write of the file fails, as on a disk that has failed: its
                # descriptor is now a pipe whose reader is gone.
                r, w = os.pipe()
                os.close(r)
                os.dup2(w, f.raw.fileno())
                os.close(w)
            raise KeyboardInterrupt
    assert listing(path.parent) == before


@pytest.mark.parametrize("target", ["nothing there", "a link to a file"])
@pytest.mark.parametrize("writer", [w for w in WRITERS if w.startswith("velqor")])
def test_a_commands_file_is_on_the_disk_before_its_name_and_its_folder_after(
        context, tmp_path, writer, target):
    # The sync order shim logs each sync and rename of the command's process, and the shim's own
    # log of the rename shows it took effect.
    from native_support import assert_synced_before_named, with_sync_log

    folder = tmp_path / "target"
    folder.mkdir()
    path = TARGETS[target]().make(folder, None)
    place = folder / "real" / "kept.data" if target == "a link to a file" else path
    log = tmp_path / "sync.log"
    context.env = with_sync_log(context.services.env, log)
    try:
        done = WRITERS[writer].run(context, path)
    finally:
        context.env = None
    assert done.error is None, done.error
    assert_synced_before_named(log, [place])


def refused_without_suffix(folder, what):
    """A target the rule refuses, named without a suffix: the path to give, and the refusal's
    words."""
    path = folder / "day"
    if what == "a dangling link":
        path.symlink_to("nowhere")
        return path, 'symbolic link to "nowhere", which does not exist'
    if what == "a loop of links":
        path.symlink_to("other")
        (folder / "other").symlink_to("day")
        return path, "its symbolic links make a loop"
    if what == "a socket":
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(path))
        sock.close()
        return path, "it is a socket, which is never written"
    # A node of the range kept for local use, which names no disk (opened, it fails).
    os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(240, 0))
    return path, "it is a block device, which is never written"


NO_SUFFIX = ["a dangling link", "a loop of links", "a socket", "a block device"]


@pytest.mark.parametrize("what", NO_SUFFIX)
@pytest.mark.parametrize("writer", ["flatfile_to_path", "velqor flatfile"])
def test_a_flat_file_never_lands_beside_a_refused_target_named_without_a_suffix(
        context, tmp_path, writer, what):
    # The format's suffix is added to a name without one: never to a name the rule refuses, whose
    # file would land beside it (as root, `-o /dev/sda` would get /dev/sda.csv).
    if what == "a block device" and os.geteuid() != 0:
        pytest.skip("only root makes a device node")
    folder = tmp_path / "target"
    folder.mkdir()
    path, why = refused_without_suffix(folder, what)
    before = listing(folder)
    done = WRITERS[writer].run(context, path)
    assert_refused(done, path, why)
    assert listing(folder) == before


# Each way of publishing, where the file system lacks the one before it, against a name free, a
# file found there, and a named pipe made there meanwhile: the same outcome each way.
FALLBACK = r'''
import ctypes, json, os, sys
from velqor import _hooks

folder = sys.argv[1]
out = {}
for case in ("nothing", "a file", "a pipe meanwhile"):
    path = os.path.join(folder, case.replace(" ", "-"))
    if case == "a file":
        with open(path, "w") as f:
            f.write("old")
    way, place, mode, owner, found = _hooks.write_target(path)
    if case == "a pipe meanwhile":
        os.mkfifo(path)
    aside = path + ".tmp"
    with open(aside, "w") as f:
        f.write("new")
    try:
        _hooks.publish_synced(aside, place, path, found)
        with open(path) as f:
            out[case] = f.read()
    except Exception as e:
        out[case] = f"{type(e).__name__}: {e}"
        os.unlink(aside)
    os.unlink(path)
out["refused"] = ctypes.CDLL(None).velqor_file_refusal_shim_refused()
print(json.dumps(out))
'''


@pytest.mark.parametrize("machine", [{}, {"VELQOR_TEST_NO_RENAME_NOREPLACE": "1"},
                                     {"VELQOR_TEST_NO_RENAME_NOREPLACE": "1",
                                      "VELQOR_TEST_NO_LINKS": "1"}],
                         ids=["a rename that keeps a name", "a link", "a look, then a rename"])
def test_a_publish_replaces_only_what_it_found_each_way_the_file_system_allows(tmp_path,
                                                                              machine):
    from conftest import run_python
    from native_support import with_file_shim

    folder = tmp_path / "out"
    folder.mkdir()
    done = run_python(FALLBACK.replace("sys.argv[1]", repr(str(folder))),
                      env=with_file_shim(dict(os.environ), **machine))
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    path = folder / "a-pipe-meanwhile"
    assert got == {"nothing": "new", "a file": "new", "a pipe meanwhile": (
        f'NetworkError: IO error: cannot write "{path}": a named pipe took its place while it '
        "was written; it was left as it is and the file written was not published"),
        "refused": 0 if not machine else got["refused"]}
    # The shim took effect: each write met the machine it makes.
    assert (got["refused"] > 0) == bool(machine)
    assert listing(folder) == []


@pytest.mark.parametrize("writer", ["a builder's to_parquet", "flatfile_to_path"])
@pytest.mark.parametrize("meanwhile", ["a named pipe", "another file", "a symbolic link"])
def test_what_takes_the_targets_place_during_a_write_is_never_replaced(context, tmp_path, writer,
                                                                        meanwhile):
    # The progress callable runs inside the write: there another program takes the name. The
    # link leads to the very file the write found, moved: the name is a link now, not that file.
    folder = tmp_path / "target"
    folder.mkdir()
    path = folder / "out.data"
    path.write_bytes(b"the file before")
    taken = []

    def progress(*_):
        if not taken:
            taken.append(True)
            theirs = folder / "theirs"
            if meanwhile == "a named pipe":
                os.mkfifo(theirs)
            elif meanwhile == "a symbolic link":
                os.rename(path, folder / "moved")
                os.symlink("moved", theirs)
            else:
                theirs.write_bytes(b"theirs")
            os.rename(theirs, path)

    with pytest.raises(velqor.NetworkError) as raised:
        if writer == "flatfile_to_path":
            context.client.flatfile_to_path("STOCK", "EOD", "20240102", str(path),
                                            progress=progress)
        else:
            trades(context.client.market_data).to_parquet(str(path), progress=progress)
    assert taken, "the progress callable never ran"
    assert str(raised.value) == (
        f'IO error: cannot write "{path}": {meanwhile} took its place while it was written; it '
        "was left as it is and the file written was not published")
    if meanwhile == "a named pipe":
        assert kind(path) == stat.S_IFIFO
    elif meanwhile == "a symbolic link":
        assert kind(path) == stat.S_IFLNK and path.read_bytes() == b"the file before"
    else:
        assert path.read_bytes() == b"theirs"
    assert listing(folder) == (["moved", "out.data"] if meanwhile == "a symbolic link"
                               else ["out.data"])
