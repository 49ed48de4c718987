"""The library's log records as they reach Python logging, for the tests that check them.

A record made on one of the library's I/O workers reaches logging through the logging bridge's
forwarder thread (DESIGN.md, "Threads"), which on a busy machine may deliver it after the call
that made it has returned: what caplog holds right after the call may lack it. A test collects
the records with LogRecords and waits, bounded, for the ones it expects. A record that must NOT be
there cannot be waited for: the test waits instead for one it knows comes after it through the
forwarder (wait_past). The forwarder keeps the order of the workers' records (they share one
queue), and a record of any other thread is delivered by that thread before it goes on."""

import logging
import threading

# How long a test waits for records the library owes it: far past any delivery, however busy the
# machine, and short of the tests' own time-outs.
WAIT_S = 30

# The name of the bridge's forwarder thread.
FORWARDER = "velqor-log"


def thread_name():
    """The calling thread's name as the system knows it: the name a library thread gives itself,
    which Python's own thread objects do not know of."""
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


class LogRecords(logging.Handler):
    """The records that reach `logger` (its own and, as they propagate, its children's) while the
    with block runs and that `keep` keeps, in the order they arrive, each with the name of the
    thread that delivered it (`delivered_by`). It leaves every level as it is: the loggers'
    levels decide what the library makes, as without it."""

    def __init__(self, logger="", keep=None):
        super().__init__(logging.NOTSET)
        self.logger = logging.getLogger(logger)
        self.keep = keep or (lambda record: True)
        self.arrived = threading.Condition()
        self._records = []

    def __enter__(self):
        self.logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)

    def emit(self, record):
        if self.keep(record):
            record.delivered_by = thread_name()
            with self.arrived:
                self._records.append(record)
                self.arrived.notify_all()

    @property
    def records(self):
        """The records kept so far."""
        with self.arrived:
            return list(self._records)

    @property
    def messages(self):
        """Their messages."""
        return [r.getMessage() for r in self.records]

    @property
    def seen(self):
        """Their messages, each with the thread that delivered it: for a failed check to show."""
        return [(r.delivered_by, r.getMessage()) for r in self.records]

    def wait_for(self, predicate, timeout=WAIT_S):
        """Whether predicate(records) holds, waiting up to `timeout` seconds as records come."""
        with self.arrived:
            return self.arrived.wait_for(lambda: predicate(self._records), timeout)

    def wait(self, count, timeout=WAIT_S):
        """Whether `count` records have come, waiting up to `timeout` seconds for them."""
        return self.wait_for(lambda records: len(records) >= count, timeout)

    def wait_for_messages(self, *starts, timeout=WAIT_S):
        """Whether records whose messages start with `starts` have come, as many for each as it
        is given, in any order, waiting up to `timeout` seconds for them."""
        def come(records):
            return all(sum(r.getMessage().startswith(s) for r in records) >= starts.count(s)
                       for s in set(starts))
        return self.wait_for(come, timeout)

    def wait_past(self, *starts, timeout=WAIT_S):
        """Whether records whose messages start with `starts` have come in this order (others
        between them), waiting up to `timeout` seconds for them, and the bridge's forwarder
        delivered the last of them: then every record an I/O worker made before that one has
        come too, and the test may check that some record is not there. A last one that another
        thread delivered was made on no worker and proves nothing of the workers' records."""
        if not self.wait_for(lambda records: _in_order(records, starts) is not None, timeout):
            return False
        with self.arrived:
            return _in_order(self._records, starts).delivered_by == FORWARDER


def _in_order(records, starts):
    """The record matching the last of `starts` in the first run of records matching them in
    order, or None while there is none."""
    found = None
    remaining = iter(records)
    for start in starts:
        found = next((r for r in remaining if r.getMessage().startswith(start)), None)
        if found is None:
            return None
    return found
