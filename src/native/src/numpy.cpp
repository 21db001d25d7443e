#include "orvana_native/numpy.h"

namespace orv::numpy {

namespace {

// The leading fields of numpy's array object (PyArrayObject_fields).
struct ArrayFields {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

// The leading fields of numpy's dtype descriptor (PyArray_Descr), alike in numpy 1 and 2.
struct DescrFields {
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char former_flags;
  int type_num;
};

PyObject* numpy_attr(const char* name) {
  nb::object numpy = nb::module_::import_("numpy");
  return numpy.attr(name).inc_ref().ptr();  // kept for the process
}

}  // namespace

PyTypeObject* ndarray_type() {
  static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(numpy_attr("ndarray"));
  return type;
}

bool view(PyObject* obj, View* out, bool subclasses) {
  PyTypeObject* type = ndarray_type();
  if (subclasses ? !PyObject_TypeCheck(obj, type) : Py_TYPE(obj) != type) return false;
  const auto* a = reinterpret_cast<const ArrayFields*>(obj);
  const auto* d = reinterpret_cast<const DescrFields*>(a->descr);
  out->data = a->data;
  out->nd = a->nd;
  out->shape = a->dimensions;
  out->strides = a->strides;
  out->kind = d->kind;
  out->type_num = d->type_num;
  out->native = d->byteorder == '=' || d->byteorder == '|' || d->byteorder == (PY_LITTLE_ENDIAN ? '<' : '>');
  out->flags = a->flags;
  return true;
}

PyObject* dtype_of(PyObject* array) { return reinterpret_cast<const ArrayFields*>(array)->descr; }

nb::object contiguous_int64(nb::handle obj) {
  static PyObject* const convert = numpy_attr("ascontiguousarray");
  static PyObject* const int64 = numpy_attr("int64");
  return call(convert, obj.ptr(), int64);
}

nb::object contiguous_float64(nb::handle obj) {
  static PyObject* const convert = numpy_attr("ascontiguousarray");
  static PyObject* const float64 = numpy_attr("float64");
  return call(convert, obj.ptr(), float64);
}

}  // namespace orv::numpy
