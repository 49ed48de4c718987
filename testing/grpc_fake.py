"""A standard gRPC server (grpcio) with one generic server-streaming handler for every method.

Each call is scripted by its request message, a JSON object:
  count, size      stream `count` messages of `size` bytes (message i starts with i as 4 bytes
                   big-endian, then repeats the byte i % 251)
  echo             first message: JSON of the method, the request metadata and the raw request
  code, message    final status (default 0) and status message
  retry_ms         attach a google.rpc.RetryInfo with that delay to the status details
  http_status_code trailing metadata entry "http_status_code" with this text
  hang_before      hang before the first message (the response head is never sent)
  hang_after       hang after this many messages
  abort_after      abort with `code`/`message` after this many messages

Usage: python -m testing.grpc_fake [--tls CERT KEY]. Prints "PORT <n>". Commands on stdin:
  sent     -> the number of messages the most recent call has handed to grpcio
  calls    -> how many calls arrived
  active   -> how many handlers are still running (a cancelled call ends its handler)
"""

import json
import sys
import threading
import time
from concurrent import futures

import grpc

from testing.pbwire import status_details

_state = {"sent": 0, "calls": 0, "active": 0}
_lock = threading.Lock()
_stop = threading.Event()


def payload(i, size):
    head = i.to_bytes(4, "big")
    return (head + bytes([i % 251]) * max(size - 4, 0))[:size] if size >= 4 else head[:size]


def _hang(context):
    while context.is_active() and not _stop.is_set():
        time.sleep(0.05)


def handle(request, context):
    script = json.loads(request.decode() or "{}")
    with _lock:
        _state["sent"] = 0
        _state["calls"] += 1
    if script.get("echo"):
        info = {
            "method": _method_of(context),
            "metadata": [[k, v if isinstance(v, str) else v.hex()] for k, v in context.invocation_metadata()],
            "request": request.hex(),
        }
        yield json.dumps(info).encode()
    if script.get("hang_before"):
        _hang(context)
        return
    code = script.get("code", 0)
    message = script.get("message", "")
    trailing = []
    if "http_status_code" in script:
        trailing.append(("http_status_code", script["http_status_code"]))
    if "retry_ms" in script:
        trailing.append(("grpc-status-details-bin", status_details(code, message, script["retry_ms"])))
    for i in range(script.get("count", 0)):
        if script.get("hang_after") == i:
            _hang(context)
            return
        if script.get("abort_after") == i:
            context.abort(grpc.StatusCode(_code_enum(code)), message)
        yield payload(i, script.get("size", 16))
        with _lock:
            _state["sent"] += 1
    if script.get("hang_after") == script.get("count", 0) and "hang_after" in script:
        _hang(context)
        return
    if trailing:
        context.set_trailing_metadata(tuple(trailing))
    if code:
        context.set_code(_code_enum(code))
        context.set_details(message)


def _code_enum(code):
    for c in grpc.StatusCode:
        if c.value[0] == code:
            return c
    raise ValueError(code)


_method_local = threading.local()


def _method_of(context):
    return getattr(_method_local, "method", "")


class Generic(grpc.GenericRpcHandler):
    def service(self, handler_call_details):
        method = handler_call_details.method

        def run(request, context):
            _method_local.method = method
            with _lock:
                _state["active"] += 1
            try:
                yield from handle(request, context)
            finally:
                with _lock:
                    _state["active"] -= 1

        return grpc.unary_stream_rpc_method_handler(run)


def main():
    args = sys.argv[1:]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                         options=[("grpc.max_send_message_length", 256 * 1024 * 1024)])
    server.add_generic_rpc_handlers((Generic(),))
    if args[:1] == ["--tls"]:
        with open(args[1], "rb") as f:
            cert = f.read()
        with open(args[2], "rb") as f:
            key = f.read()
        creds = grpc.ssl_server_credentials([(key, cert)])
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"PORT {port}", flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        with _lock:
            if cmd == "sent":
                print(_state["sent"], flush=True)
            elif cmd == "calls":
                print(_state["calls"], flush=True)
            elif cmd == "active":
                print(_state["active"], flush=True)
            else:
                print("unknown", flush=True)
    _stop.set()
    server.stop(0)


if __name__ == "__main__":
    main()
