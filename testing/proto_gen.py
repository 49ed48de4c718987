"""Python messages generated from core/proto/*.proto, for the fakes and the tests.

The product never uses generated code; the tests use these messages as an independent
implementation to cross-check our encoder and decoder.
"""

import importlib
import os
import pathlib
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROTO_DIR = ROOT / "core" / "proto"
OUT_DIR = ROOT / "testing" / "generated"
_lock = threading.Lock()


def _stale(protos):
    stamp = OUT_DIR / ".stamp"
    if not stamp.exists():
        return True
    built = stamp.stat().st_mtime
    return any(p.stat().st_mtime > built for p in protos)


def generate():
    """Compiles every .proto (messages and gRPC stubs) when any changed; returns OUT_DIR."""
    with _lock:
        protos = sorted(PROTO_DIR.glob("*.proto"))
        if protos and _stale(protos):
            from grpc_tools import protoc
            import grpc_tools

            OUT_DIR.mkdir(parents=True, exist_ok=True)
            include = pathlib.Path(grpc_tools.__file__).parent / "_proto"
            tmp = OUT_DIR.with_name(f"generated.tmp{os.getpid()}")
            tmp.mkdir(parents=True, exist_ok=True)
            args = ["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={tmp}",
                    f"--grpc_python_out={tmp}"] + [str(p) for p in protos]
            if protoc.main(args) != 0:
                raise RuntimeError("protoc failed on " + ", ".join(p.name for p in protos))
            for f in tmp.iterdir():
                os.replace(f, OUT_DIR / f.name)
            tmp.rmdir()
            (OUT_DIR / ".stamp").touch()
        if str(OUT_DIR) not in sys.path:
            sys.path.insert(0, str(OUT_DIR))
        return OUT_DIR


def load(name):
    """Imports a generated module by its name, e.g. load("response_pb2")."""
    generate()
    return importlib.import_module(name)
