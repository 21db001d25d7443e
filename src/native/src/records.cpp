#include "orvana_native/records.h"

namespace orv::records {

namespace {

// The memo of the event being shown, one per interpreter, so that every module linking
// the helper library reads the same one: kept in the interpreter's state dictionary as
// a list [event, now, {id(position): (position, quantity, avg price, last price, records)}].
PyObject* memo() {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state) throw_error();
  static PyObject* const key = PyUnicode_InternFromString("orvana.native.position_records");
  PyObject* found = PyDict_GetItemWithError(state, key);
  if (found) return found;
  if (PyErr_Occurred()) throw_error();
  nb::object made = steal(Py_BuildValue("[OO{}]", Py_None, Py_None));
  check(PyDict_SetItem(state, key, made.ptr()));
  return made.ptr();
}

bool same(PyObject* a, PyObject* b) { return a == b || check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

}  // namespace

nb::object output_json(PyObject* event, PyObject* position, PyObject* now) {
  if (!event) return call_method(position, ORV_STR("output_json"));
  PyObject* fields[] = {ORV_STR("_quantity"), ORV_STR("_avg_price"), ORV_STR("_last_price")};
  nb::object values[3];
  for (int k = 0; k < 3; ++k) {
    PyObject* value = getattr_or_null(position, fields[k]);
    if (!value) return call_method(position, ORV_STR("output_json"));  // not a position with those fields
    values[k] = steal(value);
  }
  PyObject* state = memo();
  PyObject* shown = PyList_GET_ITEM(state, 2);
  if (PyList_GET_ITEM(state, 0) != event || PyList_GET_ITEM(state, 1) != now) {
    nb::object fresh = steal(PyDict_New());
    Py_INCREF(event);
    Py_INCREF(now);
    Py_INCREF(fresh.ptr());
    PyObject* old[] = {PyList_GET_ITEM(state, 0), PyList_GET_ITEM(state, 1), shown};
    PyList_SET_ITEM(state, 0, event);
    PyList_SET_ITEM(state, 1, now);
    PyList_SET_ITEM(state, 2, fresh.ptr());
    for (PyObject* o : old) Py_DECREF(o);
    shown = fresh.ptr();
  }
  nb::object key = steal(PyLong_FromVoidPtr(position));
  PyObject* entry = PyDict_GetItemWithError(shown, key.ptr());
  if (!entry && PyErr_Occurred()) throw_error();
  if (entry && PyTuple_GET_ITEM(entry, 0) == position && same(PyTuple_GET_ITEM(entry, 1), values[0].ptr()) &&
      same(PyTuple_GET_ITEM(entry, 2), values[1].ptr()) && same(PyTuple_GET_ITEM(entry, 3), values[2].ptr()))
    return borrow(PyTuple_GET_ITEM(entry, 4));
  nb::object records = call_method(position, ORV_STR("output_json"));
  nb::object made = steal(PyTuple_Pack(5, position, values[0].ptr(), values[1].ptr(), values[2].ptr(), records.ptr()));
  check(PyDict_SetItem(shown, key.ptr(), made.ptr()));
  return records;
}

}  // namespace orv::records
