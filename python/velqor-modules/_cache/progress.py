"""The progress of a pull through the cache."""

from __future__ import annotations

from typing import Any


class _Reporter:
    """The progress of a pull through the cache, reported to the sink of its `progress=` (the
    program's callable, or the bar), which reports at the pace of every report of the library
    (at most about ten times a second, and once at the end): the days read from the cache count as
    bands done, those fetched as their request ends, the rows and bytes of the requests as they
    come. Counted where the work is done; reported only by the pull's driver on the calling
    thread (the event loop for an awaitable)."""

    def __init__(self, sink: Any, days: int):
        self.sink, self.days = sink, days
        self.done_days = self.done_rows = self.done_bytes = 0
        self.live_rows = self.live_bytes = 0

    def report(self, last: bool = False) -> None:
        if self.sink is not None:
            self.sink.report(self.done_bytes + self.live_bytes, self.done_days, self.days,
                             self.done_rows + self.live_rows, last)

    def days_done(self, days: int, rows: int) -> None:
        """Days done: read from the cache, or fetched by the request that just ended (whose bytes
        stay counted)."""
        self.done_days += days
        self.done_rows += rows
        self.done_bytes += self.live_bytes
        self.live_rows = self.live_bytes = 0

    def of_request(self) -> Any:
        """The `progress=` of one request of the pull: its counts added to the pull's."""
        if self.sink is None:
            return None

        def on_report(p: Any) -> None:
            self.live_rows, self.live_bytes = p.rows, p.bytes_received
            self.report()

        return on_report

    def abandon(self) -> None:
        if self.sink is not None:
            self.sink.abandon()


