// The gateway's user-authentication schema "account.proto": its file descriptor in the
// installed protobuf's default pool and the message classes `UserAuthReq` and
// `UserAuthRsp`, made as the protobuf code generator's modules make them.
//
// The serialized descriptor is compiled from account.proto beside this file by
// scripts/gen_account_descriptor.py.
#include "orvana_native/native.h"

#include "account_descriptor.h"

namespace {

using orv::Call;

// _b(x): a text whose characters are byte values, as bytes.
nb::object latin1_bytes(Call& c) { return orv::steal(PyUnicode_AsLatin1String(c[0])); }

nb::object message_class(nb::module_& m, const char* name, nb::handle descriptor) {
  nb::dict body;
  body["DESCRIPTOR"] = descriptor;
  body["__module__"] = m.attr("__name__");
  nb::object cls =
      m.attr("_reflection")
          .attr("GeneratedProtocolMessageType")(name, nb::make_tuple(m.attr("_message").attr("Message")), body);
  m.attr("_sym_db").attr("RegisterMessage")(cls);
  m.attr(name) = cls;
  return cls;
}

}  // namespace

ORVANA_MODULE(ledgerwire, m) {
  orv::def_function<latin1_bytes>(m, "_b", {"x"});
  m.attr("_descriptor") = nb::module_::import_("google.protobuf.descriptor");
  m.attr("_descriptor_pool") = nb::module_::import_("google.protobuf.descriptor_pool");
  m.attr("_message") = nb::module_::import_("google.protobuf.message");
  m.attr("_reflection") = nb::module_::import_("google.protobuf.reflection");
  m.attr("_symbol_database") = nb::module_::import_("google.protobuf.symbol_database");
  m.attr("_sym_db") = m.attr("_symbol_database").attr("Default")();

  nb::bytes serialized(reinterpret_cast<const char*>(kAccountProtoDescriptor), sizeof(kAccountProtoDescriptor));
  nb::object file = m.attr("_descriptor_pool").attr("Default")().attr("AddSerializedFile")(serialized);
  m.attr("DESCRIPTOR") = file;
  m.attr("_sym_db").attr("RegisterFileDescriptor")(file);

  nb::object by_name = file.attr("message_types_by_name");
  m.attr("_USERAUTHREQ") = by_name["UserAuthReq"];
  m.attr("_USERAUTHRSP") = by_name["UserAuthRsp"];
  message_class(m, "UserAuthReq", m.attr("_USERAUTHREQ"));
  message_class(m, "UserAuthRsp", m.attr("_USERAUTHRSP"));
}
