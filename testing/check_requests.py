"""Checks request messages written by our encoder against the generated Python messages.

Input: a JSON list of cases, each with the request message name, the encoded bytes (hex),
and the field values we meant (null for an absent field). Every field must parse back with
that value and presence, no unknown field may appear, and protobuf's own serialisation of the
parsed message must reproduce our bytes. Prints "OK <n>" when every case passes.
"""

import json
import struct
import sys

from google.protobuf import unknown_fields
from google.protobuf.descriptor import FieldDescriptor

from testing import proto_gen


def same_value(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return struct.pack("<d", float(a)) == struct.pack("<d", float(b))
    return a == b


def check_field(msg, field, meant, path, errors):
    name = field.name
    got = getattr(msg, name)
    if field.is_repeated:
        if list(got) != list(meant or []):
            errors.append(f"{path}.{name}: {list(got)!r} != {meant!r}")
        return
    if field.type == FieldDescriptor.TYPE_MESSAGE:
        if msg.HasField(name) != (meant is not None):
            errors.append(f"{path}.{name}: presence {msg.HasField(name)}")
        elif meant is not None:
            for sub in field.message_type.fields:
                check_field(got, sub, meant.get(sub.name), f"{path}.{name}", errors)
        return
    if field.has_presence:
        if msg.HasField(name) != (meant is not None):
            errors.append(f"{path}.{name}: presence {msg.HasField(name)}, meant {meant!r}")
        elif meant is not None and not same_value(got, meant):
            errors.append(f"{path}.{name}: {got!r} != {meant!r}")
        return
    default = field.default_value
    if not same_value(got, default if meant is None else meant):
        errors.append(f"{path}.{name}: {got!r} != {meant!r}")


def no_unknown_fields(msg, path, errors):
    if len(unknown_fields.UnknownFieldSet(msg)):
        errors.append(f"{path}: unknown fields")
    for field, value in msg.ListFields():
        if field.type == FieldDescriptor.TYPE_MESSAGE and not field.is_repeated:
            no_unknown_fields(value, f"{path}.{field.name}", errors)


def check(pb, case):
    errors = []
    raw = bytes.fromhex(case["hex"])
    msg = getattr(pb, case["request"]).FromString(raw)
    where = f"{case['endpoint']}"
    q = case["query_info"]
    if not msg.HasField("query_info") or not msg.query_info.HasField("auth_token"):
        errors.append(f"{where}: query_info or auth_token missing")
    if msg.query_info.auth_token.session_uuid != q["session_uuid"]:
        errors.append(f"{where}: session {msg.query_info.auth_token.session_uuid!r}")
    if msg.query_info.client_type != q["client_type"]:
        errors.append(f"{where}: client_type")
    if msg.query_info.client_version != q["client_version"]:
        errors.append(f"{where}: client_version")
    if msg.query_info.empty_text != "":
        errors.append(f"{where}: empty_text sent")
    if dict(msg.query_info.query_parameters) != q["query_parameters"]:
        errors.append(f"{where}: query_parameters")
    if not msg.HasField("params"):
        errors.append(f"{where}: params missing")
    meant = case["params"]
    declared = {f.name for f in msg.params.DESCRIPTOR.fields}
    if declared != set(meant):
        errors.append(f"{where}: fields {sorted(declared)} != {sorted(meant)}")
    for field in msg.params.DESCRIPTOR.fields:
        check_field(msg.params, field, meant.get(field.name), where, errors)
    no_unknown_fields(msg, where, errors)
    again = msg.SerializeToString(deterministic=True)
    if again != raw:
        errors.append(f"{where}: protobuf writes {again.hex()} where we wrote {raw.hex()}")
    return errors


def main(path):
    pb = proto_gen.load("service_pb2")
    with open(path) as f:
        cases = json.load(f)
    failures = []
    for case in cases:
        failures.extend(check(pb, case))
    for line in failures:
        print(line)
    if failures:
        return 1
    print(f"OK {len(cases)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
