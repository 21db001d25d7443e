// The kinds of packet the broker terminal and the system exchange.
#include "orvana_native/native.h"

ORVANA_MODULE(tethercodes, m) {
  nb::object enum_base = nb::module_::import_("enum").attr("Enum");
  m.attr("Enum") = enum_base;
  orv::make_enum(m, enum_base, "PacketType",
                 {{"Request", nb::int_(1)}, {"Response", nb::int_(2)}, {"Push", nb::int_(4)}});
}
