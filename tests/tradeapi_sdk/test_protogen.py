"""The gateway account schema and the gateway frame codec."""
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, symbol_database

from orvana.mod.tradeapi.sdk.protogen import framecodec, ledgerwire
from orvana.mod.tradeapi.sdk.protogen.ledgerwire import UserAuthReq, UserAuthRsp

REQ_FIELDS = [("client_id", 1, "TYPE_STRING"), ("password", 2, "TYPE_STRING"), ("version", 3, "TYPE_STRING"),
              ("pc_name", 4, "TYPE_STRING"), ("host_name", 5, "TYPE_STRING")]
RSP_FIELDS = [("client_id", 1, "TYPE_STRING"), ("code", 2, "TYPE_INT32"), ("message", 3, "TYPE_BYTES"),
              ("permission", 4, "TYPE_STRING"), ("last_version", 5, "TYPE_STRING"), ("url", 6, "TYPE_STRING"),
              ("expiry_date", 7, "TYPE_STRING"), ("client_key", 8, "TYPE_UINT64")]


def test_schema_as_registered():
    proto = descriptor_pb2.FileDescriptorProto()
    ledgerwire.DESCRIPTOR.CopyToProto(proto)
    assert (proto.name, proto.package, proto.syntax) == ("account.proto", "account", "proto3")
    assert len(proto.SerializeToString()) == 299
    assert [m.name for m in proto.message_type] == ["UserAuthReq", "UserAuthRsp"]
    for message, fields in zip(proto.message_type, [REQ_FIELDS, RSP_FIELDS]):
        assert [(f.name, f.number, descriptor_pb2.FieldDescriptorProto.Type.Name(f.type)) for f in message.field] \
            == fields
        assert {descriptor_pb2.FieldDescriptorProto.Label.Name(f.label) for f in message.field} == {"LABEL_OPTIONAL"}
        assert not any(f.HasField("default_value") or f.HasField("oneof_index") for f in message.field)
    assert descriptor_pool.Default().FindFileByName("account.proto") is ledgerwire.DESCRIPTOR
    assert list(ledgerwire.DESCRIPTOR.message_types_by_name) == ["UserAuthReq", "UserAuthRsp"]
    assert UserAuthReq.DESCRIPTOR is ledgerwire._USERAUTHREQ and UserAuthRsp.DESCRIPTOR is ledgerwire._USERAUTHRSP
    assert UserAuthRsp.DESCRIPTOR.full_name == "account.UserAuthRsp"
    assert UserAuthRsp.DESCRIPTOR.fields_by_name["client_key"].full_name == "account.UserAuthRsp.client_key"
    assert symbol_database.Default().GetSymbol("account.UserAuthReq") is UserAuthReq
    assert ledgerwire._sym_db is symbol_database.Default()
    assert ledgerwire._b("\x00\xffa") == b"\x00\xffa"


def test_messages():
    assert UserAuthReq().SerializeToString() == b"" and UserAuthRsp.FromString(b"") == UserAuthRsp()
    empty = UserAuthRsp.FromString(b"")
    assert (empty.client_id, empty.code, empty.message, empty.client_key) == ("", 0, b"", 0)
    rsp = UserAuthRsp(client_id="用户", code=-7, message=b"\xff\x00", client_key=2 ** 64 - 1, url="")
    back = UserAuthRsp.FromString(rsp.SerializeToString())
    assert back == rsp and back.code == -7 and back.client_key == 2 ** 64 - 1 and back.message == b"\xff\x00"
    with pytest.raises(ValueError):
        UserAuthRsp(client_key=2 ** 64)


def test_worked_frame():
    frame = framecodec.encode(UserAuthReq(client_id="abc"))
    assert frame == bytes.fromhex("14000000" + b"account.UserAuthReq".hex() + "00" + "0a03616263")
    assert len(frame) == 29 and framecodec.decode(frame) == bytes.fromhex("0a03616263")
    empty = framecodec.encode(s=UserAuthReq())
    assert len(empty) == 24 and framecodec.decode(s=empty) == b""


@pytest.mark.parametrize("message", [UserAuthReq(password="p", pc_name="机器"),
                                     UserAuthRsp(code=1, message=b"m", client_key=5)])
def test_round_trip(message):
    assert framecodec.decode(framecodec.encode(message)) == message.SerializeToString()


@pytest.mark.parametrize("data, payload", [
    (b"", b""), (b"\x05", b""), (b"\x01\x00\x00", b""), (b"\x00\x00\x00\x00", b""),
    (b"\x00\x00\x00\x00rest", b"rest"), (b"\xff\x00\x00\x00short", b""), (b"\xff\xff\xff\xffx", b""),
])
def test_decode_verifies_nothing(data, payload):
    assert framecodec.decode(data) == payload


def test_decode_keeps_the_input_type():
    assert framecodec.decode(bytearray(b"\x01\x00\x00\x00\x00ab")) == bytearray(b"ab")
    with pytest.raises(TypeError):
        framecodec.decode("\x01\x00\x00\x00\x00ab")


def test_encode_needs_a_message():
    with pytest.raises(AttributeError):
        framecodec.encode(b"not a message")
