"""The cache's bounds, each stated once, with why it is what it is."""

from __future__ import annotations

# The longest a change of a key's files, or of the index, waits for another process's (a key's
# lock, the index's write transaction, the folder's lock): a write takes seconds at most, so a
# holder past this is stuck (a stopped process, a hung disk), and the pull goes on without
# keeping rather than wait for it.
_LOCK_WAIT = 30.0

# A pull whose change of the index has waited this long for another process's transaction says
# so, once, while it goes on waiting (within its _LOCK_WAIT): no wait is silent.
_TOLD_AFTER = 1.0

# A batch of a file the cache writes holds at most this many rows: the writer's row groups are
# made of such batches, and a file written again (for room, or without days kept meanwhile) is
# read back from its answer in pieces of this size, never whole.
CHUNK_ROWS = 65_536

# A chunk of a stream through the cache holds at most this many rows: made into the row objects
# a handler is given, beside the batch they come from, a chunk takes about what a row group of
# the client's own Parquet writer does.
STREAM_ROWS = 16_384

# A pull of at least this many held rows, every day in whole files joined one after the other,
# is the files' Arrow data read whole and held by the list (which makes its rows at its first
# row access); below it the general way (files read a few at once, joined by day) costs less
# than the setting up of the whole read.
_STREAMED_ROWS = 1 << 17

# The files of one pull read at once (the calling thread and the library's handler threads).
_READERS = 8

# The index's log (its write-ahead file) is checkpointed once it holds this many pages (of
# SQLite's 4 KiB), and cut back to at most _LOG_BYTES after: each kept day adds tens of kilobytes
# to it, and on a small cache's disk SQLite's default (4 MB, never shrunk) would take the room the
# data files need.
_LOG_PAGES = 32
_LOG_BYTES = _LOG_PAGES * 4096

# An index a full disk keeps from being opened (no room for its log) makes this much room first,
# from the files read least recently: its log's shared memory (32 KiB) and a few commits' pages.
_ROOM_AT_OPEN = 128 * 1024
