"""What velqor.dask adds to a cluster's scheduler: the count of each account's requests in flight,
served here to every worker process and driver of the cluster over a connection of its own, and
the removal of the worker plugin that carries an explicit Credentials once the client that
registered it is gone. It imports nothing of velqor's extension. DESIGN.md, "Dask"."""

from __future__ import annotations

import asyncio
import contextlib
from collections import Counter, OrderedDict
from collections.abc import Hashable
from typing import Any

import dask
from dask.utils import parse_timedelta
from distributed.comm import CommClosedError
from distributed.diagnostics.plugin import SchedulerPlugin

NAME = "velqor"
# The scheduler's handler a process opens its permit connection with.
HANDLER = "velqor_permits"
# The names of velqor.dask's credentials plugins.
CREDENTIALS = "velqor-credentials-"
# How many holders that left the cluster are remembered, so that a late request of theirs is
# refused: a worker's or a client's id is never used again.
_LEFT_KEPT = 4096


def credentials_plugin_name(client_id: str, token: str) -> str:
    return f"{CREDENTIALS}{client_id}/{token}"


class _Account:
    __slots__ = ("held", "waiting", "by_pool")

    def __init__(self) -> None:
        self.held: dict[Hashable, int] = {}  # lease: the pool of the client it is for
        self.waiting: dict[Hashable, int] = {}  # in the order the requests came
        self.by_pool: Counter[int] = Counter()  # permits held, by pool

    def grant(self) -> list[Hashable]:
        if not self.waiting:
            return []
        size = max([*self.held.values(), *self.waiting.values()])
        granted = []
        for lease, pool in list(self.waiting.items()):
            if len(self.held) >= size:
                break
            if self.by_pool[pool] >= pool:
                continue  # its own clients are at their pool: later ones of others go by
            del self.waiting[lease]
            self.held[lease] = pool
            self.by_pool[pool] += 1
            granted.append(lease)
        return granted


class Counts:
    """The accounts' counts of requests in flight. One count per account, whatever the pool each
    request's client has: a request gets a permit while its account has fewer in flight than
    the largest pool among the clients whose requests hold or wait for one, and while the
    clients of its own pool (its own setting) have fewer than that pool, so a lower setting
    limits its pull inside the account's count. Requests are served in the order they came, a
    request held back by its own pool letting later ones of other pools by. Bookkeeping only, no
    waits and no locks: its owner makes one call at a time. Each call gives the leases it
    granted."""

    def __init__(self) -> None:
        self._accounts: dict[str, _Account] = {}
        self._account_of: dict[Hashable, str] = {}

    def ask(self, lease: Hashable, account: str, pool: int) -> list[Hashable]:
        a = self._accounts.setdefault(account, _Account())
        a.waiting[lease] = max(int(pool), 1)
        self._account_of[lease] = account
        return a.grant()

    def end(self, lease: Hashable) -> list[Hashable]:
        """The lease given back, or its request withdrawn while it waits."""
        account = self._account_of.pop(lease, None)
        if account is None:
            return []
        a = self._accounts[account]
        pool = a.held.pop(lease, None)
        if pool is None:
            del a.waiting[lease]
        else:
            a.by_pool[pool] -= 1
        granted = a.grant()
        if not a.held and not a.waiting:
            del self._accounts[account]
        return granted

    def held(self, lease: Hashable) -> bool:
        account = self._account_of.get(lease)
        return account is not None and lease in self._accounts[account].held

    def state(self) -> dict[str, dict[str, int]]:
        return {name: {"held": len(a.held), "waiting": len(a.waiting)}
                for name, a in self._accounts.items()}


class Outbox:
    """The messages to one comm, written in their order by one task (a comm takes one write at a
    time), those that came meanwhile as one batch."""

    def __init__(self, comm: Any) -> None:
        self.comm, self._queue, self._wake = comm, [], asyncio.Event()
        self._task: asyncio.Task[None] | None = None

    def start(self) -> None:
        self._task = asyncio.ensure_future(self._run())

    def send(self, message: dict[str, Any]) -> None:
        self._queue.append(message)
        self._wake.set()

    def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()

    async def _run(self) -> None:
        with contextlib.suppress(CommClosedError, OSError):  # the reader sees it too
            while True:
                await self._wake.wait()
                self._wake.clear()
                batch, self._queue = self._queue, []
                if batch:
                    await self.comm.write(batch)


def batch(messages: Any) -> list[dict[str, Any]]:
    """The messages of one read of a link: a batch (which arrives as a tuple); anything else
    ends the link."""
    if not isinstance(messages, (list, tuple)) or not all(isinstance(m, dict) for m in messages):
        raise ValueError(f"not a batch of velqor's permit messages: {messages!r:.200}")
    return list(messages)


class _Link:
    __slots__ = ("outbox", "leases")

    def __init__(self, comm: Any) -> None:
        self.outbox = Outbox(comm)
        self.leases: set[int] = set()  # this link's, held or waiting, by number


def _grace() -> float | None:
    """How long a holder that left the cluster keeps its permits at the most while its process
    stays connected: the semaphores' lease time-out of distributed."""
    value = dask.config.get("distributed.scheduler.locks.lease-timeout")
    return None if value in (None, "inf") else float(parse_timedelta(value, "s"))


class VelqorScheduler(SchedulerPlugin):
    """The permits of every account whose requests run on the cluster: each process that runs
    them (a worker's, or a driver's threads while it has a Client) holds one connection here,
    its link, and asks over it for a permit before each request and gives it back after. A
    permit is its link's, so it comes back when the request ends or when its process is gone,
    which closes the link (the kernel closes its socket however the process ends; a machine that
    is gone, at distributed's TCP time-out), never by the worker's address, which a worker
    started again may have too. A request waiting for a permit of a worker the scheduler
    removes, or of a Client that left, is refused (the scheduler runs the task elsewhere); what
    they hold stays theirs until their requests end or their processes are gone, and at the
    most `distributed.scheduler.locks.lease-timeout` after they left, for a process that hangs."""

    idempotent = True

    def __init__(self) -> None:
        self.counts = Counts()
        self._links: dict[str, _Link] = {}  # by its process's token
        self._holder_of: dict[tuple[str, int], tuple[str, str]] = {}  # lease: holder
        self._leases_of: dict[tuple[str, str], set[tuple[str, int]]] = {}
        self._workers: dict[str, str] = {}  # a worker's address: its id, while it is in
        self._left: OrderedDict[tuple[str, str], None] = OrderedDict()

    async def start(self, scheduler: Any) -> None:
        scheduler.handlers[HANDLER] = self.serve
        # Where a process looks whether the handler is there before it opens its link.
        scheduler.set_metadata(keys=[HANDLER], value=True)
        for address, ws in scheduler.workers.items():
            self._workers[address] = ws.server_id

    # -- the links ---------------------------------------------------------------------------

    async def serve(self, comm: Any, token: Any = None, **_: Any) -> None:
        """One process's link, from its first message to its end: its requests ("ask", "end")
        in, the answers ("granted", "refused") out. The link ends with its comm, which this
        closes if the other side has not: the scheduler then has no comm to answer on, and ends
        its own part of it."""
        if not isinstance(token, str) or token in self._links:
            with contextlib.suppress(CommClosedError, OSError):
                await comm.write({"op": "refused", "why": "a link needs a token of its own"})
            comm.abort()
            return
        link = self._links[token] = _Link(comm)
        try:
            await comm.write({"op": "ready"})
            link.outbox.start()
            while True:
                for message in batch(await comm.read()):
                    self._take(token, link, message)
        except (CommClosedError, OSError, ValueError):
            pass
        finally:
            del self._links[token]
            link.outbox.stop()
            comm.abort()
            granted = []
            for n in list(link.leases):
                granted += self._end((token, n))
            self._tell(granted)

    def _take(self, token: str, link: _Link, message: Any) -> None:
        op, n = message.get("op"), message.get("lease")
        if op == "end":
            self._tell(self._end((token, n)))
            return
        if op != "ask":
            return
        holder = (("worker", str(message["worker"])) if message.get("worker") else
                  ("client", str(message.get("client"))))
        if holder in self._left:
            link.outbox.send({"op": "refused", "lease": n, "why": holder[0]})
            return
        key = (token, n)
        link.leases.add(n)
        self._holder_of[key] = holder
        self._leases_of.setdefault(holder, set()).add(key)
        self._tell(self.counts.ask(key, str(message["account"]), int(message["pool"])))

    def _end(self, key: tuple[str, int]) -> list[tuple[str, int]]:
        holder = self._holder_of.pop(key, None)
        if holder is None:
            return []
        leases = self._leases_of[holder]
        leases.discard(key)
        if not leases:
            del self._leases_of[holder]
        link = self._links.get(key[0])
        if link is not None:
            link.leases.discard(key[1])
        return self.counts.end(key)  # type: ignore[return-value]

    def _tell(self, granted: list[Any]) -> None:
        for token, n in granted:
            link = self._links.get(token)
            if link is not None:
                link.outbox.send({"op": "granted", "lease": n})

    # -- holders that leave --------------------------------------------------------------------

    def _leave(self, holder: tuple[str, str]) -> None:
        self._left[holder] = None
        while len(self._left) > _LEFT_KEPT:
            self._left.popitem(last=False)
        keys = list(self._leases_of.get(holder, ()))
        granted = []
        for key in keys:
            if not self.counts.held(key):
                link = self._links.get(key[0])
                granted += self._end(key)
                if link is not None:
                    link.outbox.send({"op": "refused", "lease": key[1], "why": holder[0]})
        self._tell(granted)
        grace = _grace()
        if holder in self._leases_of and grace is not None:
            asyncio.get_running_loop().call_later(grace, self._expire, holder)

    def _expire(self, holder: tuple[str, str]) -> None:
        granted = []
        for key in list(self._leases_of.get(holder, ())):
            granted += self._end(key)
        self._tell(granted)

    def add_worker(self, scheduler: Any, worker: str) -> None:
        ws = scheduler.workers.get(worker)
        if ws is not None:
            self._workers[worker] = ws.server_id

    def remove_worker(self, scheduler: Any, worker: str, **kwargs: Any) -> None:
        server_id = self._workers.pop(worker, None)
        if server_id is not None:
            self._leave(("worker", server_id))

    def remove_client(self, scheduler: Any, client: str) -> None:
        """A Client's waiting requests are refused as it leaves; and an explicit Credentials
        stays on the workers no longer than the client that sent it."""
        self._leave(("client", client))
        mark = credentials_plugin_name(client, "")
        for name in [n for n in scheduler.worker_plugins if n.startswith(mark)]:
            asyncio.ensure_future(_unregister(scheduler, name))

    def state(self) -> dict[str, Any]:
        """What the count holds now, for a look from outside: by account, the permits held and
        the requests waiting; and which workers and clients hold permits."""
        holders = sorted({self._holder_of[k] for k in self._holder_of if self.counts.held(k)})
        return {"accounts": self.counts.state(), "holders": holders, "links": len(self._links)}


async def _unregister(scheduler: Any, name: str) -> None:
    try:
        await scheduler.unregister_worker_plugin(comm=None, name=name)
    except ValueError:  # removed meanwhile
        pass
