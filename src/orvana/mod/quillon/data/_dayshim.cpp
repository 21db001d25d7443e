// One entry point per divider search that takes either an in-memory bar array, whose
// column 0 (the bar times) is searched, or an on-disk table, which is handed whole to the
// float searches of `_calendar_bisect`.
//
// Column 0 of a plain two-dimensional bar array is searched in place by the same kernel
// as `_dayslots`, with the same argument rules and errors as a call of the `_dayslots`
// function on the column view; anything else goes through the view.
#include "orvana_native/native.h"
#include "orvana_native/dividers.h"
#include "orvana_native/numpy.h"

#include <array>
#include <utility>
#include <vector>

namespace {

using orv::Call;
namespace dividers = orv::dividers;

constexpr const char* kQualname = "_wrapfunc.<locals>._divider_func";

// An adapter's state: (array_fn, bcolz_fn). `kernel` is the search array_fn is, or -1.
PyObject* general_call(long kernel, PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    PyObject* array_fn = orv::fn_state(fn, 0);
    PyObject* bcolz_fn = orv::fn_state(fn, 1);

    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t by_keyword = -1;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (key == ORV_STR("dividers") || PyUnicode_Compare(key, ORV_STR("dividers")) == 0) {
        by_keyword = k;
        break;
      }
    }
    if (nargs > 0 && by_keyword >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'dividers'", kQualname);
      orv::throw_error();
    }
    if (nargs == 0 && by_keyword < 0) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'dividers'", kQualname);
      orv::throw_error();
    }

    // The call passed on: dividers first, then the other arguments as they came. Slot 0
    // is scratch space for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* local[8];
    std::vector<PyObject*> spilled;
    size_t needed = static_cast<size_t>(2 + nargs + nkw);
    if (needed > 8) spilled.resize(needed);
    PyObject** argv = needed > 8 ? spilled.data() : local;
    nb::object names = orv::borrow(kwnames ? kwnames : Py_None);
    Py_ssize_t passed_nargs = nargs;
    if (by_keyword < 0) {
      std::copy(args, args + nargs + nkw, argv + 1);
    } else {
      argv[1] = args[nargs + by_keyword];
      passed_nargs = 1;
      nb::object rest = orv::steal(PyTuple_New(nkw - 1));
      size_t out = 2;
      for (Py_ssize_t k = 0, r = 0; k < nkw; ++k) {
        if (k == by_keyword) continue;
        argv[out++] = args[nargs + k];
        PyTuple_SET_ITEM(rest.ptr(), r++, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
      }
      names = rest;
    }
    PyObject* passed_kwnames = names.is_none() || PyTuple_GET_SIZE(names.ptr()) == 0 ? nullptr : names.ptr();
    PyObject* dividers_obj = argv[1];

    auto forward = [&](PyObject* callable) {
      return orv::steal(PyObject_Vectorcall(callable, argv + 1,
                                            static_cast<size_t>(passed_nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            passed_kwnames));
    };

    nb::object ndarray = orv::global(ORV_STR("ndarray"));
    if (!orv::check(PyObject_IsInstance(dividers_obj, ndarray.ptr()))) return forward(bcolz_fn);

    if (kernel >= 0 && dividers::is_plain_2d_array(dividers_obj)) {
      auto k = static_cast<dividers::Kernel>(kernel);
      PyObject* bound[orv::Signature::kMaxParams];
      if (!dividers::signature(k).bind(argv + 1, passed_nargs, passed_kwnames, bound, nullptr, nullptr))
        orv::throw_error();
      return dividers::run(k, bound, true);
    }

    static PyObject* const column0 = Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), 0);
    nb::object view = orv::steal(PyObject_GetItem(dividers_obj, column0));
    argv[1] = view.ptr();
    return forward(array_fn);
  });
}

// The common call, with every argument by position and a plain bar array, goes straight
// to the kernel: the global `ndarray` is still numpy's, so the array is an instance of it,
// and the kernel reads column 0 in place as it would read the view.
template <int K>
PyObject* divider_func(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if constexpr (K >= 0) {
    constexpr auto k = static_cast<dividers::Kernel>(K);
    if (!kwnames && PyVectorcall_NARGS(nargsf) == static_cast<size_t>(dividers::arity(k)) &&
        Py_TYPE(args[0]) == orv::numpy::ndarray_type()) {
      PyObject* ndarray = orv::guarded([] { return orv::global(ORV_STR("ndarray")); });
      if (!ndarray) return nullptr;
      Py_DECREF(ndarray);  // held by the module
      PyObject* result;
      if (ndarray == reinterpret_cast<PyObject*>(orv::numpy::ndarray_type()) && dividers::run_plain(k, args, &result))
        return result;
    }
  }
  return general_call(K, fn, args, nargsf, kwnames);
}

template <size_t... I>
constexpr auto entries(std::index_sequence<I...>) {
  return std::array<orv::RawCall, sizeof...(I)>{divider_func<static_cast<int>(I)>...};
}
constexpr auto kByKernel = entries(std::make_index_sequence<dividers::kKernels>());

// _wrapfunc(array_fn, bcolz_fn)
nb::object wrapfunc(Call& c) {
  long kernel = -1;
  nb::object searches = orv::global(ORV_STR("array_bisect"));
  for (int k = 0; k < dividers::kKernels; ++k) {
    PyObject* same = PyObject_GetAttrString(searches.ptr(), dividers::name(static_cast<dividers::Kernel>(k)));
    if (!same) {
      PyErr_Clear();
      continue;
    }
    bool is_it = same == c[0];
    Py_DECREF(same);
    if (is_it) {
      kernel = k;
      break;
    }
  }
  nb::tuple state = nb::make_tuple(orv::borrow(c[0]), orv::borrow(c[1]));
  return orv::make_raw_function("_divider_func", kQualname, kernel >= 0 ? kByKernel[kernel] : divider_func<-1>, state);
}

}  // namespace

ORVANA_MODULE(_dayshim, m) {
  m.attr("ndarray") = nb::module_::import_("numpy").attr("ndarray");
  m.attr("array_bisect") = nb::module_::import_("orvana.mod.quillon.data._dayslots");
  m.attr("bcolz_bisect") = nb::module_::import_("orvana.mod.quillon.data._calendar_bisect");
  nb::object wrap = orv::def_function<wrapfunc>(m, "_wrapfunc", {"array_fn", "bcolz_fn"});

  const char* const adapters[][3] = {
      {"get_divider_idx", "get_divider_idx", "get_divider_fdx"},
      {"get_divider_fdx", "get_divider_fdx", "get_divider_fdx"},
      {"next_divider_idx", "next_divider_idx", "next_divider_fdx"},
      {"next_divider_fdx", "next_divider_fdx", "next_divider_fdx"},
      {"previous_divider_idx", "previous_divider_idx", "previous_divider_fdx"},
      {"previous_divider_fdx", "previous_divider_fdx", "previous_divider_fdx"},
      {"ensure_divider_idx", "ensure_divider_idx", "ensure_divider_fdx"},
      {"ensure_divider_fdx", "ensure_divider_fdx", "ensure_divider_fdx"},
  };
  nb::object array_bisect = m.attr("array_bisect");
  nb::object bcolz_bisect = m.attr("bcolz_bisect");
  for (const auto& row : adapters)
    m.attr(row[0]) = wrap(nb::arg("array_fn") = array_bisect.attr(row[1]),
                          nb::arg("bcolz_fn") = bcolz_bisect.attr(row[2]));
}
