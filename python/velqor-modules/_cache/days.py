"""Days as the cache counts them: the date parameters of a request, the YYYYMMDD numbers the
index keeps, and the rule by which a day is settled."""

from __future__ import annotations

import datetime
from typing import Any

import velqor

# The parameters that name what a pull is of, not how it is made.
_DATE_PARAMS = ("date", "start_date", "end_date")
# How long after a day ends in US-Eastern time it is taken as settled. The endpoints' documentation
# says only that the service updates its history overnight, with no hour: the whole night, to the
# morning before the regular session (08:00 the next day).
SETTLE_MARGIN = datetime.timedelta(hours=8)


def _parse_day(text: Any) -> datetime.date | None:
    """The day of a normalised date parameter (YYYYMMDD), or None when it names none (the service
    judges such a request itself)."""
    if not isinstance(text, str) or len(text) != 8 or not text.isdigit():
        return None
    try:
        return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
    except ValueError:
        return None


def _number(day: datetime.date) -> int:
    return day.year * 10000 + day.month * 100 + day.day


def _day(number: int) -> datetime.date:
    return datetime.date(number // 10000, number // 100 % 100, number % 100)


def _settled(day: datetime.date, at: float, margin: float) -> bool:
    """Whether the service's data for the day is settled at the time `at` (seconds since the
    epoch): the next day has begun in US-Eastern time, by the library's own clock of that zone,
    at least `margin` seconds ago."""
    begins = velqor.util.timestamp_ms(_number(day + datetime.timedelta(days=1)), 0)
    if begins is None:  # outside the years the clock knows: never settled
        return False
    return at * 1000 >= begins + margin * 1000


def _yyyymmdd(day: datetime.date) -> str:
    return day.strftime("%Y%m%d")

