"""The drivers of a pull, blocking and awaitable, and the call as the client makes it."""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any

import velqor

from .endpoints import _cached_endpoints
from .counts import _count
from .progress import _Reporter
from .pull import _LAST, _Ask, _Pull
from .steps import _list_steps, _steps

if TYPE_CHECKING:
    from . import Cache


# What _held_whole gives for a pull the cache does not hold whole.
NOT_HELD = object()


def _held_whole(cache: Cache, endpoint: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """The rows of `getattr(view, endpoint)(*args, **kwargs)` where the cache holds every day of
    it, read without a client (velqor.dask's partitions, whose clients never cut a pull into
    bands): the typed list, None where every day is held without rows, else NOT_HELD. The pull's
    own steps, as far as they go without asking the service: where they would ask (a file that
    cannot be read, held answers that do not tell their order), it is the view's. The call's own
    checks apply, with their exceptions."""
    if endpoint not in _cached_endpoints():
        return NOT_HELD
    request = velqor._hooks.cached_request(endpoint, *args, **kwargs)
    pull = _Pull(cache, request, endpoint, "list", None, None)
    if not pull.plan() or not pull.index_ok or any(s.fetch for s in pull.segments()):
        return NOT_HELD
    pull.reporter = _Reporter(None, len(pull.days))
    # Counted once the held days answered the pull (else the view's pull counts them).
    counted: list[tuple[int, int]] = []
    pull.count = lambda held, fetched: counted.append((held, fetched))  # type: ignore
    steps = _list_steps(pull)
    try:
        try:
            next(steps)
        except StopIteration as done:
            rows = done.value
        except velqor.NotFoundError:
            rows = None  # every day held without rows
        else:
            return NOT_HELD
        for held, fetched in counted:
            _count(pull.root, held, fetched)
        return rows
    finally:
        steps.close()
        pull.after()


def _pull(cache: Cache, request: Any, endpoint: str, run: str, blocking: bool, target: Any,
          progress: Any) -> Any:
    """A call of the cached view (from the extension, historical/cached_calls.cpp): `request` the
    call's own (a _CachedRequest), `run` "list", "stream" (to the handler `target`) or
    "to_parquet" (to the path `target`)."""
    pull = _Pull(cache, request, endpoint, run, target, progress, blocking)
    if blocking:
        return _run_blocking(pull)
    loop = asyncio.get_running_loop()  # RuntimeError without one, as the client's awaitables
    return loop.create_task(_run_async(pull))


def _plain(pull: _Pull, blocking: bool) -> Any:
    """The call as the client makes it, where the cache does not serve it."""
    return pull.fetch(_Ask(pull.run, None, pull.target, pull.progress), blocking)


def _advance(steps: Any, value: Any, failure: BaseException | None) -> tuple[bool, Any]:
    """The pull's next step, given what its last one gave (or raised): (False, the step), or
    (True, the pull's result) once it is through."""
    try:
        step = steps.throw(failure) if failure is not None else steps.send(value)
    except StopIteration as stop:
        return True, stop.value
    return False, step


def _run_blocking(pull: _Pull) -> Any:
    if not pull.plan():
        return _plain(pull, True)
    pull.reporter = reporter = _Reporter(velqor._hooks.progress_sink(pull.progress),
                                         len(pull.days))
    steps = _steps(pull)
    value: Any = None
    failure: BaseException | None = None
    try:
        try:
            while True:
                done, step = _advance(steps, value, failure)
                if done:
                    result = step
                    break
                value, failure = None, None
                if step is _LAST:
                    reporter.report(last=True)
                    continue
                try:
                    value = pull.fetch(step, True)
                except BaseException as e:  # handed to the pull, which raises what it cannot use
                    failure = e
                reporter.report()
        finally:
            steps.close()
            pull.after()
    except BaseException:
        reporter.abandon()
        raise
    if pull.run == "list":
        reporter.report(last=True)
        return result
    if pull.run == "stream":
        reporter.report(last=True)
        return None
    return result


async def _run_async(pull: _Pull) -> Any:
    loop = asyncio.get_running_loop()
    planned = await loop.run_in_executor(None, pull.plan)
    if not planned:
        return await _plain(pull, False)
    pull.reporter = reporter = _Reporter(velqor._hooks.progress_sink(pull.progress),
                                         len(pull.days))
    steps = _steps(pull)
    value: Any = None
    failure: BaseException | None = None
    running = None
    try:
        while True:
            # The pull's own work (its files, its index) on a thread of the loop's executor; its
            # requests, its reports and its last steps on the loop.
            running = loop.run_in_executor(None, _advance, steps, value, failure)
            done, step = await asyncio.shield(running)
            running = None
            if done:
                result = step
                break
            value, failure = None, None
            if step is _LAST:
                reporter.report(last=True)
                continue
            try:
                value = await pull.fetch(step, False)
            except BaseException as e:
                failure = e
                if isinstance(e, asyncio.CancelledError):
                    raise
            reporter.report()
    except BaseException:
        reporter.abandon()
        if running is not None:
            # Cancelled while a step of its own ran: ended once that step has, then its after.
            def ended(_: Any) -> None:
                steps.close()
                loop.run_in_executor(None, pull.after)

            running.add_done_callback(ended)
        else:
            steps.close()
            await asyncio.shield(loop.run_in_executor(None, pull.after))
        raise
    steps.close()
    await loop.run_in_executor(None, pull.after)
    if pull.run != "to_parquet":
        reporter.report(last=True)
    return None if pull.run == "stream" else result

