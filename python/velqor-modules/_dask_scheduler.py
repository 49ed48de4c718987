"""What velqor.dask adds to a cluster's scheduler: one plugin that gives back at once the request
permits a lost worker held, and removes the worker plugin that carries an explicit Credentials
once the client that registered it is gone. It imports nothing of velqor's extension.
DESIGN.md, "Dask"."""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Any

from distributed.diagnostics.plugin import SchedulerPlugin

NAME = "velqor"
# The names of velqor.dask's semaphores (one per account and pool) and credentials plugins.
PERMITS = "velqor-requests-"
CREDENTIALS = "velqor-credentials-"
# A lease of velqor.dask's semaphores is named "<worker address>/<random>".
OWNER_END = "/"


def credentials_plugin_name(client_id: str, token: str) -> str:
    return f"{CREDENTIALS}{client_id}/{token}"


class VelqorScheduler(SchedulerPlugin):
    idempotent = True

    def __init__(self) -> None:
        self.released = 0  # leases given back for workers that were removed
        # The workers removed lately, whose acquires may still be waiting here: the scheduler
        # goes on serving an acquire whose worker died while it waited, and would grant it the
        # permit given back below. Bounded; an address that joins again leaves it.
        self.removed: deque[str] = deque(maxlen=1024)

    async def start(self, scheduler: Any) -> None:
        ext = scheduler.extensions.get("semaphores")
        if ext is None:
            return
        grant = ext._get_lease

        def get_lease(name: Any, lease_id: Any) -> bool:
            granted = grant(name, lease_id)
            if granted and self._counted(name) and self._owner(lease_id) in self.removed:
                ext.release(name=name, lease_id=lease_id)  # to a worker that is gone
                self.released += 1
            return bool(granted)

        ext._get_lease = get_lease

    @staticmethod
    def _counted(name: Any) -> bool:
        return isinstance(name, str) and name.startswith(PERMITS)

    @staticmethod
    def _owner(lease_id: Any) -> str:
        return str(lease_id).rpartition(OWNER_END)[0]

    def add_worker(self, scheduler: Any, worker: str) -> None:
        while worker in self.removed:
            self.removed.remove(worker)

    def remove_worker(self, scheduler: Any, worker: str, **kwargs: Any) -> None:
        """The leases a removed worker held are given back now rather than at their lease
        time-out, and so is any it is granted later: the requests they counted ended with the
        worker's process."""
        self.removed.append(worker)
        ext = scheduler.extensions.get("semaphores")
        if ext is None:
            return
        for name, leases in list(ext.leases.items()):
            if not self._counted(name):
                continue
            for lease in [lease for lease in leases if self._owner(lease) == worker]:
                ext.release(name=name, lease_id=lease)
                self.released += 1

    def remove_client(self, scheduler: Any, client: str) -> None:
        """An explicit Credentials stays on the workers no longer than the client that sent it."""
        mark = credentials_plugin_name(client, "")
        for name in [n for n in scheduler.worker_plugins if n.startswith(mark)]:
            asyncio.ensure_future(_unregister(scheduler, name))


async def _unregister(scheduler: Any, name: str) -> None:
    try:
        await scheduler.unregister_worker_plugin(comm=None, name=name)
    except ValueError:  # removed meanwhile
        pass
