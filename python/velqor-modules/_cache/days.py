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


def _settled(day: datetime.date, at: float, margin: datetime.timedelta) -> bool:
    """Whether the service's data for the day is settled at the time `at` (seconds since the
    epoch), by the library's clock of US-Eastern time: once the wall clock there reads the
    margin past the midnight that ends the day (a margin of a day or more counted in whole days,
    then its time of day), so that the default settles at 08:00 of the next day on the mornings
    the clocks change too."""
    whole = margin // datetime.timedelta(days=1)
    rest = (margin - whole * datetime.timedelta(days=1)) // datetime.timedelta(milliseconds=1)
    try:
        on = _number(day + datetime.timedelta(days=1 + whole))
    except OverflowError:  # a margin that ends past the last date there is: never settled
        return False
    settles = velqor.util.timestamp_ms(on, rest)
    if settles is None:
        # A time of day the clock skips that morning: reckoned from its midnight.
        begins = velqor.util.timestamp_ms(on, 0)
        if begins is None:  # outside the years the clock knows: never settled
            return False
        settles = begins + rest
    return at * 1000 >= settles


def _yyyymmdd(day: datetime.date) -> str:
    return day.strftime("%Y%m%d")

