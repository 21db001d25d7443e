// The fields of a fill (orvana.mod.stock.trade.Trade) that the deciders and the positions
// read for every fill, read where the fill keeps them.
#pragma once

#include "core.h"

namespace orv {

// `trade.<name>` for the fields a fill is priced and applied with. While type(trade)
// reads the name through the fill class's own property of it (no override in a subclass,
// no patch of the class) and the field's slot is still the class's own, the value is read
// at its place in the fill; `transaction_cost` is then the sum of the stored tax and
// commission, as the fill's property computes it. Anything else, and an empty slot, goes
// through the ordinary attribute read (its errors included).
class FillFields {
 public:
  enum Field : unsigned char { kOrderBookId, kSide, kLastPrice, kLastQuantity, kTransactionCost, kCount };
  // A new reference; throws on error.
  nb::object get(PyObject* trade, Field field) {
    PyTypeObject* type = Py_TYPE(trade);
    if (!guard_.holds(type)) refresh(type);
    if (direct_ & (1u << field)) {
      if (field != kTransactionCost) {
        if (PyObject* value = at(trade, offsets_[field])) return borrow(value);
      } else if (PyObject* cost = transaction_cost(trade)) {
        return steal(cost);
      }
    }
    return steal(PyObject_GetAttr(trade, name(field)));
  }

 private:
  static PyObject* at(PyObject* trade, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(trade) + offset);
  }
  // tax + commission from the slots: a new reference, or null (no error set) when a slot
  // is empty; throws when the sum does.
  PyObject* transaction_cost(PyObject* trade);
  static PyObject* name(Field field);
  void refresh(PyTypeObject* type);
  TypeGuard guard_;
  unsigned direct_ = 0;                // bit per field: read at its place
  Py_ssize_t offsets_[kCount] = {};    // the slot of each stored field
  Py_ssize_t tax_ = 0, commission_ = 0;  // the slots transaction_cost adds
};

}  // namespace orv
