#include "orvana_native/fills.h"

#include "orvana_native/pysem.h"

#include <structmember.h>

#include <cstring>

namespace orv {

namespace {

// What the fill class keeps, taken from the class itself the first time a fill is read
// and held for the life of the process: each property read straight, with the slot it
// reads, and the slots of the computed transaction cost.
struct Canon {
  PyObject* property[FillFields::kCount] = {};  // strong
  PyObject* member[FillFields::kCount] = {};    // strong; null for the computed cost
  PyObject* tax = nullptr;                      // strong
  PyObject* commission = nullptr;
  bool ready = false;
};

const char* const kNames[FillFields::kCount] = {"order_book_id", "side", "last_price", "last_quantity",
                                                "transaction_cost"};
const char* const kSlots[FillFields::kCount] = {"_order_book_id", "_side", "_price", "_amount", nullptr};

PyObject* own(PyObject* dict, const char* name) {
  PyObject* found = PyDict_GetItemString(dict, name);
  return found ? Py_NewRef(found) : nullptr;
}

const Canon& canon() {
  static Canon c;
  if (c.ready) return c;
  nb::object trade = module_attr(ORV_STR("orvana.mod.stock.trade"), ORV_STR("Trade"));
  if (!PyType_Check(trade.ptr())) throw_error();
  PyObject* dict = reinterpret_cast<PyTypeObject*>(trade.ptr())->tp_dict;
  for (int f = 0; f < FillFields::kCount; ++f) {
    c.property[f] = own(dict, kNames[f]);
    if (kSlots[f]) c.member[f] = own(dict, kSlots[f]);
  }
  c.tax = own(dict, "_tax");
  c.commission = own(dict, "_commission");
  c.ready = true;
  return c;
}

// A property the helper library made (in whichever module: each has its own copy of the
// type, all of one name), not a Python property put in its place.
bool is_library_property(PyObject* descr) {
  return descr && Py_TYPE(descr)->tp_base == &PyProperty_Type &&
         std::strcmp(Py_TYPE(descr)->tp_name, "orvana.native_property") == 0;
}

// The offset of a slot member that `type` still has as the fill class's own; 0 otherwise.
Py_ssize_t slot_of(PyTypeObject* type, PyObject* member, const char* name) {
  if (!member || !Py_IS_TYPE(member, &PyMemberDescr_Type)) return 0;
  nb::str key(name);
  if (type_lookup(type, key.ptr()) != member) return 0;
  return reinterpret_cast<PyMemberDescrObject*>(member)->d_member->offset;
}

}  // namespace

PyObject* FillFields::name(Field field) {
  static PyObject* names[kCount] = {};
  if (!names[field]) names[field] = intern(kNames[field]);
  return names[field];
}

void FillFields::refresh(PyTypeObject* type) {
  unsigned int tag = version_tag(type);
  const Canon& c = canon();
  unsigned direct = 0;
  if (reads_generically(type)) {
    for (int f = 0; f < kCount; ++f) {
      PyObject* property = c.property[f];
      // The class's own native property, not replaced along type(trade)'s classes.
      if (!is_library_property(property) || type_lookup(type, name(static_cast<Field>(f))) != property) continue;
      if (f == kTransactionCost) {
        tax_ = slot_of(type, c.tax, "_tax");
        commission_ = slot_of(type, c.commission, "_commission");
        if (tax_ && commission_) direct |= 1u << f;
      } else if ((offsets_[f] = slot_of(type, c.member[f], kSlots[f]))) {
        direct |= 1u << f;
      }
    }
  }
  direct_ = direct;
  guard_.keep(type, tag);
}

PyObject* FillFields::transaction_cost(PyObject* trade) {
  PyObject* tax = at(trade, tax_);
  PyObject* commission = at(trade, commission_);
  if (!tax || !commission) return nullptr;
  if (PyObject* sum = pysem::exact_op(pysem::Op::Add, tax, commission)) return sum;
  return check(PyNumber_Add(tax, commission));
}

}  // namespace orv
