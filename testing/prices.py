"""Price scaling as the library applies it, shared by the decode oracle and the Python peers of
the benchmarks: a Price cell {value, type} stands for value * 10**(type - 10), and type 0 for 0.0.
Below type 10 the value is divided by an exact power of ten (multiplying by the inexact 10**-k
would give other bits)."""

_DIVISORS = [float(10 ** (10 - t)) for t in range(11)]
_MULTIPLIERS = [float(10 ** (t - 10)) for t in range(10, 20)]


def price_f64(value, ptype):
    if ptype == 0:
        return 0.0
    if ptype < 10:
        return value / _DIVISORS[ptype]
    return value * _MULTIPLIERS[ptype - 10]
