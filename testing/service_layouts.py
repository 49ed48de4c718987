"""Prints, as JSON, the historical service as protoc reads core/proto/service.proto: its methods
in order, each with its request message and the fields of the parameter message (name, number,
kind), and the fields of the envelope's messages. The C++ tests compare this reading with the
endpoint table, which is written separately.

Kinds: "text", "optional text", "repeated text", "optional int32", "optional double",
"optional bool", "ContractSpec", or the protobuf type name of anything else.
"""

import json
import sys

from google.protobuf.descriptor import FieldDescriptor

from testing import proto_gen

_SCALARS = {
    FieldDescriptor.TYPE_STRING: "text",
    FieldDescriptor.TYPE_INT32: "int32",
    FieldDescriptor.TYPE_DOUBLE: "double",
    FieldDescriptor.TYPE_BOOL: "bool",
}


def kind(field):
    if field.type == FieldDescriptor.TYPE_MESSAGE:
        if field.message_type.GetOptions().map_entry:
            return "map"
        return field.message_type.name
    base = _SCALARS.get(field.type, f"type {field.type}")
    if field.is_repeated:
        return "repeated " + base
    if field.has_presence:
        return "optional " + base
    return base


def fields(message):
    return [{"name": f.name, "number": f.number, "kind": kind(f)} for f in message.fields]


def main():
    pb = proto_gen.load("service_pb2")
    service = pb.DESCRIPTOR.services_by_name["BetaQuorvinDesk"]
    methods = []
    for m in service.methods:
        request = m.input_type
        envelope = fields(request)
        params = request.fields_by_name.get("params")
        methods.append({
            "method": m.name,
            "request": request.name,
            "envelope": envelope,
            "params_message": params.message_type.name if params else None,
            "params": fields(params.message_type) if params else None,
            "server_streaming": m.server_streaming,
            "client_streaming": m.client_streaming,
            "response": m.output_type.name,
        })
    out = {
        "service": service.full_name,
        "methods": methods,
        "messages": {name: fields(pb.DESCRIPTOR.message_types_by_name[name])
                     for name in ("QueryInfo", "AuthToken", "ContractSpec")},
    }
    json.dump(out, sys.stdout, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
