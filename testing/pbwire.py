"""Protobuf wire pieces written by hand, for what the generated messages cannot produce (unknown
fields, malformed input) and for the google.rpc.Status details the fakes attach."""


def varint(n):
    """A varint of n, negative numbers as their 64-bit two's complement."""
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def delimited(field, body):
    return key(field, 2) + varint(len(body)) + body


def status_details(code, message, retry_ms):
    """A google.rpc.Status with one RetryInfo detail of retry_ms milliseconds."""
    seconds, millis = divmod(retry_ms, 1000)
    duration = b""
    if seconds:
        duration += key(1, 0) + varint(seconds)
    if millis:
        duration += key(2, 0) + varint(millis * 1_000_000)
    any_msg = (delimited(1, b"type.googleapis.com/google.rpc.RetryInfo")
               + delimited(2, delimited(1, duration)))
    return key(1, 0) + varint(code) + delimited(2, message.encode()) + delimited(3, any_msg)
