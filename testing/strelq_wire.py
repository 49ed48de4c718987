"""The feed's wire format in plain Python: an encoder for the fake feed and the tests, and a
decoder written independently of the library's, used as its oracle and as the pure-Python peer
of the feed benchmark.

Frames are one length byte, one code byte and the payload. Tick rows are nibble-packed
(digits, 0xB ends a value, 0xC ends one and skips to value 5, 0xD ends the row, 0xE makes the
value negative, 0xA/0xF ignored); value 0 is the contract id; the first row of a (layout,
contract) chain is absolute, later ones are differences.
"""

import struct

# Message codes.
CREDENTIALS, SESSION_TOKEN, INFO, METADATA, CONNECTED = 0, 1, 2, 3, 4
PING, ERROR, DISCONNECTED, RECONNECTED = 10, 11, 12, 13
CONTRACT, QUOTE, TRADE, OPEN_INTEREST, OHLCVC, MARKET_VALUE = 20, 21, 22, 23, 24, 25
START, RESTART, STOP, REQ_RESPONSE = 30, 31, 32, 40
REMOVE_QUOTE, REMOVE_TRADE, REMOVE_OPEN_INTEREST, REMOVE_MARKET_VALUE = 51, 52, 53, 54

KNOWN_CODES = {0, 1, 2, 3, 4, 10, 11, 12, 13, 20, 21, 22, 23, 24, 25, 30, 31, 32, 40, 51, 52, 53,
               54}

STOCK, OPTION, INDEX, RATE = 0, 1, 2, 3

# (key byte, field count, price type position) per tick layout.
QUOTE_LAYOUT = (0, 11, 9)
TRADE_LAYOUT = (1, 8, 6)
OI_LAYOUT = (2, 3, None)
OHLCVC_LAYOUT = (3, 9, 7)
LAYOUT_OF_CODE = {QUOTE: QUOTE_LAYOUT, TRADE: TRADE_LAYOUT, OPEN_INTEREST: OI_LAYOUT,
                  OHLCVC: OHLCVC_LAYOUT}

REASON_NAMES = {
    -1: "Unspecified", 0: "InvalidCredentials", 1: "InvalidLoginValues", 2: "InvalidLoginSize",
    3: "GeneralValidationError", 4: "TimedOut", 5: "ClientForcedDisconnect",
    6: "AccountAlreadyConnected", 7: "SessionTokenExpired", 8: "InvalidSessionToken",
    9: "FreeAccount", 12: "TooManyRequests", 13: "NoStartDate", 14: "LoginTimedOut",
    15: "ServerRestarting", 16: "SessionTokenNotFound", 17: "ServerUserDoesNotExist",
    18: "InvalidCredentialsNullUser",
}
PERMANENT_REASONS = {0, 1, 2, 6, 9, 17, 18}


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


# ---------------------------------------------------------------------------------------------
# Encoding


def frame(code, payload=b""):
    payload = bytes(payload)
    if len(payload) > 255:
        raise ValueError("frame payload too large")
    return bytes((len(payload), code)) + payload


def fit_row(values):
    """Nibble-packs one row: the values separated by 0xB and ended by 0xD."""
    nibbles = []
    for i, v in enumerate(values):
        if i:
            nibbles.append(0xB)
        if v < 0:
            nibbles.append(0xE)
        nibbles.extend(int(d) for d in str(abs(v)))
    nibbles.append(0xD)
    if len(nibbles) % 2:
        nibbles.append(0x0)  # the nibble after 0xD is never read
    return bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))


EMPTY_ROW = bytes((0xCE, 0xD0))


def contract_record(symbol, sec_type, expiration=None, is_call=None, strike=None):
    root = symbol.encode()
    if sec_type == OPTION:
        return (bytes((len(root) + 12, len(root))) + root + bytes((sec_type,))
                + struct.pack(">i", expiration or 0) + bytes((1 if is_call else 0,))
                + struct.pack(">i", strike or 0))
    return bytes((len(root) + 3, len(root))) + root + bytes((sec_type & 0xFF,))


def contract_message(contract_id, symbol, sec_type, expiration=None, is_call=None, strike=None):
    return frame(CONTRACT, struct.pack(">i", contract_id)
                 + contract_record(symbol, sec_type, expiration, is_call, strike))


def req_response(req_id, result):
    return frame(REQ_RESPONSE, struct.pack(">II", req_id & 0xFFFFFFFF, result & 0xFFFFFFFF))


def disconnected(reason):
    return frame(DISCONNECTED, struct.pack(">H", reason & 0xFFFF))


class DeltaEncoder:
    """Sends absolute rows as the feed does: the first row of a chain whole, later rows as
    differences, optionally dropping trailing fields that did not change."""

    def __init__(self):
        self.previous = {}

    def reset(self):
        self.previous.clear()

    def row(self, key, contract_id, fields, trim=False):
        prev = self.previous.get((key, contract_id))
        self.previous[(key, contract_id)] = list(fields)
        if prev is None:
            return fit_row([contract_id] + list(fields))
        deltas = [wrap32(f - p) for f, p in zip(fields, prev)]
        if trim:
            while deltas and deltas[-1] == 0:
                deltas.pop()
        return fit_row([contract_id] + deltas)

    def tick(self, code, contract_id, fields, index=False, trim=False):
        """One tick frame of `code` with absolute `fields` in wire order."""
        if code == MARKET_VALUE:
            key = TRADE_LAYOUT[0] if index else QUOTE_LAYOUT[0]
        else:
            key = LAYOUT_OF_CODE[code][0]
        return frame(code, self.row(key, contract_id, fields, trim))


# ---------------------------------------------------------------------------------------------
# Decoding


def iter_frames(data):
    """(code, payload) for each whole frame of `data`; a partial tail is left out."""
    i = 0
    n = len(data)
    while i + 2 <= n:
        length, code = data[i], data[i + 1]
        if i + 2 + length > n:
            return
        yield code, data[i + 2:i + 2 + length]
        i += 2 + length


class FitReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.skip_row = False
        self.complete = False

    def read(self, capacity):
        """One row: (count, values) with at most `capacity` values kept."""
        self.skip_row = self.complete = False
        data, n = self.data, len(self.data)
        values = [0] * capacity
        if self.pos >= n:
            return 0, values
        if data[self.pos] == 0xCE:
            self.skip_row = True
            for i in range(self.pos + 1, n):
                b = data[i]
                if b >> 4 == 0xD or b & 0xF == 0xD:
                    self.pos = i + 1
                    self.complete = True
                    return 0, values
            self.pos = n
            return 0, values
        index, mag, digits, neg, overflow = 0, 0, 0, False, False

        def value():
            return wrap32(-mag if neg else mag)

        for i in range(self.pos, n):
            b = data[i]
            for sym in (b >> 4, b & 0xF):
                if sym <= 9:
                    if digits == 10:
                        overflow = True
                    else:
                        mag = mag * 10 + sym
                        digits += 1
                elif sym == 0xB or sym == 0xC:
                    if index < capacity:
                        values[index] = value()
                    if sym == 0xC and index + 1 <= 4:
                        for j in range(index + 1, 5):
                            if j < capacity:
                                values[j] = 0
                        index = 5
                    else:
                        index += 1
                    mag, digits, neg = 0, 0, False
                elif sym == 0xD:
                    self.pos = i + 1
                    if index < capacity:
                        values[index] = value()
                    self.complete = not overflow
                    return index + 1, values
                elif sym == 0xE:
                    neg = True
        self.pos = n
        if digits or neg:
            if index < capacity:
                values[index] = value()
            return index + 1, values
        return index, values


SCALES = [0.0] + [10.0 ** (t - 10) for t in range(1, 20)]


def price(raw, ptype):
    if ptype == 0:
        return 0.0
    if ptype < 10:
        return raw / 10.0 ** (10 - ptype)
    return raw * 10.0 ** (ptype - 10)


def nudge(b, a, bid_size, ask_size):
    top = 2**31 - 1
    if ask_size > bid_size:
        ma = a if a == top else a + 1
        mb = ma if b == a else (b - 1 if b >= 2 else b)
        return mb, ma
    ma = a - 1 if a >= 3 else a
    if b == a:
        mb = ma
    elif b == 0:
        mb = 0
    elif b >= ma:
        mb = b if b == top else b + 1
    else:
        mb = min(b if b == top else b + 1, max(ma, 1) - 1)
    return mb, ma


def _trunc_div2(v):
    return int(v / 2) if v >= 0 else -int(-v / 2)


def midpoint(b, a):
    # Integer arithmetic truncating toward zero, like the library's.
    rb = b - 2 * _trunc_div2(b)
    ra = a - 2 * _trunc_div2(a)
    return _trunc_div2(b) + _trunc_div2(a) + _trunc_div2(rb + ra)


class Decoder:
    """Frames in, events out, as plain tuples: (class name, {field: value}). Index market values
    are returned before the library's random offset (`market_price_raw`)."""

    def __init__(self):
        self.previous = {}
        self.contracts = {}
        self.skip_row = False

    def reset(self):
        self.previous.clear()
        self.contracts.clear()
        self.skip_row = False

    def _row(self, payload):
        self.skip_row = False
        if not payload:
            return None
        reader = FitReader(payload)
        count, values = reader.read(12)
        if not reader.complete:
            return None
        if reader.skip_row:
            self.skip_row = True
            return None
        if count == 0:
            return None
        return values[0], count - 1, values

    def _delta(self, key, head, expected):
        cid, got, scratch = head
        if got > expected:
            return None
        prev = self.previous.get((key, cid))
        if prev is None and got != expected:
            return None
        out = [0] * 11
        for i in range(expected):
            out[i] = scratch[i + 1]
        if prev is not None:
            for i in range(expected):
                out[i] = wrap32(out[i] + prev[i]) if i < got else prev[i]
        self.previous[(key, cid)] = out
        return out

    def _contract(self, cid):
        return self.contracts.get(cid, ("__pending:%d" % cid, -1, None, None, None))

    def decode(self, code, payload):
        payload = bytes(payload)
        if code == METADATA:
            return ("LoginSuccess", {"permissions": payload.decode("utf-8", "replace")})
        if code == CONNECTED:
            return ("Connected", {})
        if code == PING:
            return ("Ping", {"payload": payload})
        if code == ERROR:
            if any(b < 9 or 14 <= b <= 31 for b in payload):
                return None
            return ("ServerError", {"message": payload.decode("utf-8", "replace")})
        if code == DISCONNECTED:
            reason = -1
            if len(payload) >= 2:
                raw = struct.unpack(">H", payload[:2])[0]
                reason = raw if raw in REASON_NAMES else -1
            return ("Disconnected", {"reason": reason})
        if code == RECONNECTED:
            self.reset()
            return ("ReconnectedServer", {})
        if code == CONTRACT:
            c = self._decode_contract(payload)
            if isinstance(c, str):
                return ("ParseError", {"message": "failed to parse CONTRACT message: " + c})
            cid, contract = c
            self.contracts[cid] = contract
            return ("ContractAssigned", {"id": cid, "contract": contract})
        if code in (QUOTE, TRADE, OPEN_INTEREST, OHLCVC, MARKET_VALUE):
            return self._tick(code, payload)
        if code == START:
            self.reset()
            return ("MarketOpen", {})
        if code == RESTART:
            self.reset()
            return ("Restart", {})
        if code == STOP:
            self.reset()
            return ("MarketClose", {})
        if code == REQ_RESPONSE:
            if len(payload) < 8:
                return ("ParseError", {"message": "failed to parse REQ_RESPONSE: stream error "
                                       "(ProtocolError): REQ_RESPONSE payload too short: %d bytes,"
                                       " expected 8" % len(payload)})
            req_id, result = struct.unpack(">iI", payload[:8])
            if result >= 4:
                return ("ParseError", {"message": "failed to parse REQ_RESPONSE: stream error "
                                       "(ProtocolError): unknown REQ_RESPONSE code: %d"
                                       % wrap32(result)})
            return ("ReqResponse", {"req_id": req_id, "result": result})
        return ("UnknownFrame", {"code": code, "payload": payload})

    @staticmethod
    def _decode_contract(payload):
        n = len(payload)
        if n <= 4:
            return "CONTRACT payload too short: %d bytes" % n
        cid = struct.unpack(">i", payload[:4])[0]
        rec = payload[4:]
        if not rec or len(rec) < rec[0]:
            return "failed to parse contract: contract data too short"
        total, root_len = rec[0], rec[1] if len(rec) > 1 else 0
        if total < 3 or total < root_len + 3:
            return "failed to parse contract: invalid contract total_size: %d" % total
        try:
            root = rec[2:2 + root_len].decode("utf-8")
        except UnicodeDecodeError:
            return "failed to parse contract: contract root is not valid UTF-8"
        sec = rec[2 + root_len]
        if sec > 3:
            return "failed to parse contract: unknown sec_type code: %d" % sec
        if sec == OPTION:
            if total != root_len + 12:
                return "failed to parse contract: invalid contract total_size: %d" % total
            exp, call, strike = struct.unpack(">iBi", rec[3 + root_len:3 + root_len + 9])
            contract = (root, sec, exp, call != 0, strike)
        else:
            if total != root_len + 3:
                return "failed to parse contract: invalid contract total_size: %d" % total
            contract = (root, sec, None, None, None)
        if n != 4 + total:
            return ("CONTRACT frame has %d trailing byte(s) after the contract record"
                    % (n - 4 - total))
        return cid, contract

    def _tick(self, code, payload):
        head = self._row(payload)
        if head is None:
            return None if self.skip_row else ("Empty", {})
        index = False
        if code == MARKET_VALUE:
            c = self.contracts.get(head[0])
            index = c is not None and c[1] == INDEX
            key, count, pt_pos = TRADE_LAYOUT if index else QUOTE_LAYOUT
        else:
            key, count, pt_pos = LAYOUT_OF_CODE[code]
        f = self._delta(key, head, count)
        if f is None:
            return ("Empty", {})
        pt = f[pt_pos] if pt_pos is not None else 0
        if pt_pos is not None and not 0 <= pt <= 19:
            return ("Empty", {})
        contract = self._contract(head[0])
        if code == QUOTE:
            return ("Quote", {"ms_of_day": f[0], "bid_size": f[1], "bid_exchange": f[2],
                              "bid": price(f[3], pt), "bid_condition": f[4], "ask_size": f[5],
                              "ask_exchange": f[6], "ask": price(f[7], pt),
                              "ask_condition": f[8], "date": f[10], "contract": contract})
        if code == TRADE:
            return ("Trade", {"ms_of_day": f[0], "sequence": f[1], "condition": f[3],
                              "size": f[2], "exchange": f[5], "price": price(f[4], pt),
                              "date": f[7], "contract": contract})
        if code == OPEN_INTEREST:
            return ("OpenInterest", {"ms_of_day": f[0], "open_interest": f[1], "date": f[2],
                                     "contract": contract})
        if code == OHLCVC:
            return ("Ohlcvc", {"ms_of_day": f[0], "open": price(f[1], pt), "high": price(f[2], pt),
                               "low": price(f[3], pt), "close": price(f[4], pt),
                               "volume": f[5] & 0xFFFFFFFF, "count": f[6] & 0xFFFFFFFF,
                               "date": f[8], "contract": contract})
        if index:
            return ("IndexMarketValue", {"ms_of_day": f[0], "market_price_raw": f[4],
                                         "price_type": pt, "date": f[7], "contract": contract})
        mb, ma = nudge(f[3], f[7], f[1], f[5])
        return ("MarketValue", {"ms_of_day": f[0], "market_bid": price(mb, pt),
                                "market_ask": price(ma, pt),
                                "market_price": price(midpoint(mb, ma), pt), "date": f[10],
                                "contract": contract})


def _jsonable(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, tuple):
        return [_jsonable(v) for v in value]
    return value


def main(argv):
    """python -m testing.strelq_wire decode PATH: one JSON line per event of a frame file."""
    import json
    import sys
    if len(argv) != 3 or argv[1] != "decode":
        sys.exit("usage: python -m testing.strelq_wire decode PATH")
    with open(argv[2], "rb") as f:
        data = f.read()
    decoder = Decoder()
    out = sys.stdout
    for code, payload in iter_frames(data):
        event = decoder.decode(code, payload)
        if event is None:
            out.write("null\n")
            continue
        name, fields = event
        out.write(json.dumps([name, {k: _jsonable(v) for k, v in fields.items()}]) + "\n")


if __name__ == "__main__":
    import sys as _sys
    main(_sys.argv)
