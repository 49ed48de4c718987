"""A fake of the historical service: a grpcio server answering every method of
BetaEndpoints.BetaQuorvinDesk from scripts that a test sends over stdin.

Started by the tests (`python -u -m testing.dravoq_fake`); prints "PORT <n>" once it listens on
127.0.0.1. Each stdin line is one JSON command; each gets one JSON reply line:

  {"cmd": "script", "method": "GetStockHistoryEod", "calls": [CALL, ...]}
      queue replies for the next calls of that method ("*" matches any method); each call of
      the method takes the next CALL; when the queue is empty the last CALL taken repeats.
  {"cmd": "script", "method": ..., "match": "20240101", "calls": [...]}
      the same, only for calls whose request body contains this text, or every text of a list
      of texts (checked before the scripts without "match")
  {"cmd": "requests"}      -> {"requests": [{"method": ..., "body": hex, "metadata": {...}}]}
  {"cmd": "cancelled"}     -> {"cancelled": n}: calls the client cancelled
  {"cmd": "sent"}          -> {"sent": n}: messages handed to the transport (each is counted
                              once grpc has taken it, so flow control holds the count back)
  {"cmd": "let_go", "name": NAME}  ends the holds of that name (below), also those to come
  {"cmd": "in_flight"}     -> {"in_flight": n, "peak": n, "refused": n}: calls being served now,
                              the most served at once since the last reset, and the calls
                              refused by the limit below
  {"cmd": "limit_in_flight", "limit": n, "retry_after_ms": n}
                              a call that finds n calls being served is refused at once with
                              ResourceExhausted (status 8) and that retry hint, as the service
                              answers past an account's limit (null: no limit, the default)
  {"cmd": "plans", "account": {"options": 1, ...}, "needs": {"GetOptionHistoryGreeksAll":
          ["options", 3], ...}}
                              the account's subscription plan of each asset class, as the login
                              gives its tiers (0 Free, 1 Value, 2 Standard, 3 Pro), and the plan
                              that a method needs: a call of a method that needs more than the
                              account's plan of its class is refused at once with
                              PermissionDenied (status 7), as the service refuses a request the
                              account's plan does not cover (null account: no plans, the default)
  {"cmd": "reset"}         drops scripts, recorded requests and counters, the plans, and the
                           holds let go

A CALL is a list of steps, run in order:
  {"table": TABLE, "chunk_rows": n, "zstd": true}   send the rows as ResponseData chunks
  {"table": TABLE, ..., "window": true}               only the rows the request asks for, as the
                                                      service answers: those whose `date` lies in
                                                      its date or start_date..end_date and whose
                                                      `ms_of_day` in its start_time..end_time
                                                      (bounds included; a bound the request
                                                      leaves out, or a column the table lacks,
                                                      does not filter); none of them ends the
                                                      call with NotFound (status 5), and a date
                                                      or time it cannot read (a date other than
                                                      a real YYYYMMDD or YYYY-MM-DD day, a time
                                                      other than H:M[:S[.fff]]) with
                                                      InvalidArgument (status 3)
  {"raw": hex}                                        send these bytes as one message
  {"file": path}                                      send the pre-encoded messages of a file
                                                      written by write_messages (read once,
                                                      when the script arrives)
  {"bench_rows": "trade", "days": [YYYYMMDD, ...], "rows_per_day": n, "chunk_rows": n}
                                                      the benchmarks' rows (testing.bench_rows)
                                                      of the listed days inside the request's
                                                      dates, each day's made and encoded when the
                                                      answer reaches it: the same messages as a
                                                      file of those days encoded beforehand
  {"delay_ms": n}                                     sleep
  {"hang": true}                                      wait until the client goes away
  {"hold": NAME}                                      wait until a test lets NAME go (or the
                                                      client goes away), then go on
  {"status": code, "message": text, "retry_after_ms": n, "http_status": n}
                                                      end the call with this status
A TABLE is {"headers": [...], "rows": [[cell, ...], ...]} with cells: an int (number), a str
(text), null (explicit null), {"price": [value, type]}, {"ts": [epoch_ms, zone]}, {"unset": 1}.
"""

import datetime
import re
import threading
import time
from concurrent import futures

import grpc

from testing import bench_rows, proto_gen
from testing.fake_procs import serve_json_commands
from testing.pbwire import status_details

SERVICE = "BetaEndpoints.BetaQuorvinDesk"
# The subscription plans by tier, as the login names them.
PLANS = ["Free", "Value", "Standard", "Pro"]


def plan_refusal(method, account, needs):
    """The service's answer to a call its account's plan does not cover, or None."""
    if account is None or method not in needs:
        return None
    asset, needed = needs[method]
    held = account.get(asset, 0)
    if held >= needed:
        return None
    return (f"subscription required: the request needs the {PLANS[needed]} {asset} plan or above; "
            f"this account's {asset} plan is {PLANS[held]}")


def _cell(pb, v):
    c = pb.DataValue()
    if v is None:
        c.null = 0
    elif isinstance(v, bool):
        raise ValueError("booleans are not cells")
    elif isinstance(v, int):
        c.number = v
    elif isinstance(v, str):
        c.text = v
    elif "price" in v:
        c.price.value, c.price.type = v["price"]
    elif "ts" in v:
        c.timestamp.epoch_ms, c.timestamp.zone = v["ts"]
    elif "unset" in v:
        pass
    else:
        raise ValueError(f"unknown cell {v!r}")
    return c


def encode_chunks(table, chunk_rows=None, use_zstd=False, level=3):
    """The ResponseData messages (bytes) of a table cut into chunks of chunk_rows rows."""
    pb = proto_gen.load("response_pb2")
    rows = table.get("rows", [])
    n = chunk_rows or max(len(rows), 1)
    out = []
    for start in range(0, max(len(rows), 1), n):
        dt = pb.DataTable()
        dt.headers.extend(table.get("headers", []))
        for row in rows[start:start + n]:
            r = dt.data_table.add()
            r.values.extend(_cell(pb, v) for v in row)
        payload = dt.SerializeToString()
        rd = pb.ResponseData()
        if use_zstd:
            import zstandard

            rd.compressed_data = zstandard.ZstdCompressor(level=level).compress(payload)
            rd.compression_description.algo = 1
            rd.compression_description.level = level
        else:
            rd.compressed_data = payload
        rd.original_size = len(payload)
        out.append(rd.SerializeToString())
    return out


class Unreadable(ValueError):
    """A date or time of a request that the service cannot read: its answer is InvalidArgument."""


def _day(name, text):
    """The YYYYMMDD number of a "YYYYMMDD" or "YYYY-MM-DD" text naming a real day."""
    m = re.fullmatch(r"(\d{4})(\d{2})(\d{2})|(\d{4})-(\d{2})-(\d{2})", text)
    try:
        day = datetime.date(*(int(g) for g in m.groups() if g is not None))
    except (AttributeError, ValueError):  # no match, or no such day
        raise Unreadable(f"invalid {name}: {text!r} is not a date (YYYYMMDD)") from None
    return day.year * 10000 + day.month * 100 + day.day


def _time_of_day_ms(name, text):
    """Milliseconds after midnight of "H:M[:S[.fff]]"."""
    m = re.fullmatch(r"(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{1,3}))?)?", text.strip())
    if not m or int(m[1]) > 23 or int(m[2]) > 59 or int(m[3] or 0) > 59:
        raise Unreadable(f"invalid {name}: {text!r} is not a time of day (HH:MM:SS.mmm)")
    h, mi, sec, frac = m.groups()
    return ((int(h) * 60 + int(mi)) * 60 + int(sec or 0)) * 1000 + int((frac or "0").ljust(3, "0"))


def request_window(method, body):
    """What a request asks for: {"date": (first, last), "ms_of_day": (first, last)}, YYYYMMDD
    numbers and milliseconds of the day, each bound None where the request leaves it open.
    A date or time it cannot read raises Unreadable."""
    pb = proto_gen.load("service_pb2")
    service = pb.DESCRIPTOR.services_by_name[SERVICE.rsplit(".", 1)[1]]
    request = getattr(pb, service.methods_by_name[method].input_type.name).FromString(body)
    params = request.params

    def text(name):
        return getattr(params, name, "") if name in params.DESCRIPTOR.fields_by_name else ""

    def bound(read, name):
        return read(name, text(name)) if text(name) else None

    if text("date"):
        days = (bound(_day, "date"),) * 2
    else:
        days = (bound(_day, "start_date"), bound(_day, "end_date"))
    times = (bound(_time_of_day_ms, "start_time"), bound(_time_of_day_ms, "end_time"))
    return {"date": days, "ms_of_day": times}


def rows_in_window(table, window):
    """The rows of a table inside a request's window (request_window)."""
    headers = table.get("headers", [])
    bounds = [(headers.index(col), lo, hi) for col, (lo, hi) in window.items() if col in headers]

    def inside(row):
        return all((lo is None or row[i] >= lo) and (hi is None or row[i] <= hi)
                   for i, lo, hi in bounds)

    return [row for row in table.get("rows", []) if inside(row)]


def write_messages(path, messages):
    """Stores encoded messages (bytes) for a {"file": path} step: each as a 4-byte big-endian
    length and the bytes."""
    with open(path, "wb") as f:
        for m in messages:
            f.write(len(m).to_bytes(4, "big"))
            f.write(m)


def read_messages(path):
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def _load_files(calls):
    """Reads the files of {"file": ...} steps up front, so serving them costs no disk reads."""
    for call in calls:
        for step in call:
            if "file" in step:
                step["messages"] = read_messages(step["file"])
    return calls


class Fake:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.matched = {}
        self.last = {}
        self.requests = []
        self.cancelled = 0
        self.sent = 0
        self.generation = 0  # of the last reset: a call of an earlier test counts nowhere
        self.let_go = {}  # name -> threading.Event, set once the test lets the hold go
        self.in_flight = 0
        self.peak = 0
        self.refused = 0
        self.limit = None  # (calls at once, retry hint in ms) or None
        self.plans = None  # the account's tiers by asset class, or None
        self.needs = {}  # method -> (asset class, tier it needs)

    def _count(self, message):
        with self.lock:
            self.sent += 1
        return message

    def next_call(self, method, body=b""):
        with self.lock:
            for (m, match), q in self.matched.items():
                if m in (method, "*") and all(t in body for t in match) and q:
                    return q.pop(0) if len(q) > 1 else q[0]
            for key in (method, "*"):
                q = self.scripts.get(key)
                if q:
                    self.last[key] = q.pop(0)
                    return self.last[key]
                if key in self.last:
                    return self.last[key]
        return [{"status": 12, "message": f"no script for {method}"}]

    def handle(self, method, request, context):
        with self.lock:
            generation = self.generation
            self.requests.append({
                "method": method,
                "body": request.hex(),
                "metadata": {k: v for k, v in context.invocation_metadata()
                             if isinstance(v, str)},
            })
            refuse = self.limit is not None and self.in_flight >= self.limit[0]
            hint = self.limit[1] if refuse else 0
            refusal = plan_refusal(method, self.plans, self.needs)
            if refuse:
                self.refused += 1
            elif refusal is None:
                self.in_flight += 1
                self.peak = max(self.peak, self.in_flight)
        if refusal is not None and not refuse:
            context.abort(grpc.StatusCode.PERMISSION_DENIED, refusal)
        if refuse:
            context.set_trailing_metadata([("grpc-status-details-bin", status_details(
                8, "too many requests in flight", hint))])
            context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, "too many requests in flight")
        try:
            yield from self._serve(method, request, context, generation)
        finally:
            with self.lock:
                self.in_flight -= 1

    def _serve(self, method, request, context, generation):
        done = threading.Event()

        def on_done():
            if not done.is_set():
                with self.lock:
                    if generation == self.generation:
                        self.cancelled += 1

        context.add_callback(on_done)
        try:
            for step in self.next_call(method, request):
                if "table" in step:
                    table = step["table"]
                    if step.get("window"):
                        try:
                            window = request_window(method, request)
                        except Unreadable as e:
                            done.set()
                            context.abort(grpc.StatusCode.INVALID_ARGUMENT, str(e))
                        rows = rows_in_window(table, window)
                        if not rows:
                            done.set()
                            context.abort(grpc.StatusCode.NOT_FOUND, "no data for the request")
                        table = dict(table, rows=rows)
                    for chunk in encode_chunks(table, step.get("chunk_rows"),
                                               step.get("zstd", False)):
                        yield chunk
                        self._count(chunk)
                elif "bench_rows" in step:
                    # The benchmarks' rows of the days asked for, each day's made and encoded
                    # when the answer reaches it.
                    try:
                        first, last = request_window(method, request)["date"]
                    except Unreadable as e:
                        done.set()
                        context.abort(grpc.StatusCode.INVALID_ARGUMENT, str(e))
                    n, chunk = step["rows_per_day"], step["chunk_rows"]
                    for i, day in enumerate(step["days"]):
                        if (first or 0) <= int(day) <= (last or 99991231):
                            for chunk_message in bench_rows.encode_band(step["bench_rows"], n, day,
                                                                        chunk, i * n):
                                yield chunk_message
                                self._count(chunk_message)
                elif "file" in step:
                    for message in step["messages"]:
                        yield message
                        self._count(message)
                elif "raw" in step:
                    yield bytes.fromhex(step["raw"])
                    self._count(None)
                elif "delay_ms" in step:
                    time.sleep(step["delay_ms"] / 1000)
                elif "hang" in step:
                    while context.is_active():
                        time.sleep(0.01)
                    return
                elif "hold" in step:
                    with self.lock:
                        gone = self.let_go.setdefault(step["hold"], threading.Event())
                    while not gone.wait(0.01):
                        if not context.is_active():
                            return
                elif "status" in step:
                    trailers = []
                    if "retry_after_ms" in step:
                        trailers.append(("grpc-status-details-bin",
                                         status_details(step["status"], step.get("message", ""), step["retry_after_ms"])))
                    if "http_status" in step:
                        trailers.append(("http_status_code", str(step["http_status"])))
                    if trailers:
                        context.set_trailing_metadata(trailers)
                    done.set()
                    context.abort(grpc.StatusCode(_code(step["status"])), step.get("message", ""))
            done.set()
        finally:
            if context.is_active():
                done.set()

    def command(self, cmd):
        kind = cmd.get("cmd")
        with self.lock:
            if kind == "script" and "match" in cmd:
                texts = cmd["match"] if isinstance(cmd["match"], list) else [cmd["match"]]
                key = (cmd["method"], tuple(t.encode() for t in texts))
                self.matched.setdefault(key, []).extend(_load_files(cmd["calls"]))
                return {"ok": True}
            if kind == "script":
                self.scripts.setdefault(cmd["method"], []).extend(_load_files(cmd["calls"]))
                return {"ok": True}
            if kind == "requests":
                return {"requests": list(self.requests)}
            if kind == "cancelled":
                return {"cancelled": self.cancelled}
            if kind == "sent":
                return {"sent": self.sent}
            if kind == "in_flight":
                return {"in_flight": self.in_flight, "peak": self.peak, "refused": self.refused}
            if kind == "limit_in_flight":
                self.limit = (None if cmd.get("limit") is None
                              else (cmd["limit"], cmd.get("retry_after_ms", 50)))
                return {"ok": True}
            if kind == "plans":
                self.plans = cmd.get("account")
                self.needs = {m: tuple(need) for m, need in cmd.get("needs", {}).items()}
                return {"ok": True}
            if kind == "let_go":
                self.let_go.setdefault(cmd["name"], threading.Event()).set()
                return {"ok": True}
            if kind == "reset":
                self.scripts.clear()
                self.matched.clear()
                self.last.clear()
                self.requests.clear()
                self.cancelled = 0
                self.sent = 0
                self.let_go.clear()
                self.peak = self.in_flight
                self.refused = 0
                self.limit = None
                self.plans, self.needs = None, {}
                self.generation += 1
                return {"ok": True}
        return {"error": f"unknown command {kind!r}"}


def _code(n):
    for c in grpc.StatusCode:
        if c.value[0] == n:
            return c.value
    raise ValueError(n)


class _Handler(grpc.GenericRpcHandler):
    def __init__(self, fake):
        self.fake = fake

    def service(self, details):
        prefix = f"/{SERVICE}/"
        if not details.method.startswith(prefix):
            return None
        method = details.method[len(prefix):]
        return grpc.unary_stream_rpc_method_handler(
            lambda req, ctx: self.fake.handle(method, req, ctx))


def serve(port=0, fake=None):
    """Starts the server; returns (server, port, fake)."""
    fake = fake or Fake()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64),
                         options=[("grpc.max_send_message_length", 64 << 20)])
    server.add_generic_rpc_handlers((_Handler(fake),))
    port = server.add_insecure_port(f"127.0.0.1:{port}")
    server.start()
    return server, port, fake


def main():
    server, port, fake = serve()
    print(f"PORT {port}", flush=True)
    serve_json_commands(fake.command)
    server.stop(0)


if __name__ == "__main__":
    main()
