// Factor table cleaning: extreme values clipped and columns rescaled, one column at a
// time, on the floating-point columns of a data frame.
//
// The cleaning chain is read once, each float column is copied into one float64
// block, every method of the chain runs on each column in turn (without the GIL), and
// the block becomes the new frame's columns without another copy.
#include "orvana_native/native.h"
#include "orvana_native/numpy.h"

#include "columns.h"

namespace {

using orv::Call;
using scrub::Method;

nb::object pd() { return orv::global(ORV_STR("pd")); }
nb::object np() { return orv::global(ORV_STR("np")); }

// ---- the chain ------------------------------------------------------------------------------

std::string known_keywords() {
  std::string text;
  for (const scrub::MethodInfo& info : scrub::kMethodTable) {
    if (!text.empty()) text += ", ";
    text += info.keyword;
  }
  return text;
}

const scrub::MethodInfo& method_named(PyObject* keyword) {
  if (PyUnicode_Check(keyword)) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (!text) orv::throw_error();
    for (const scrub::MethodInfo& info : scrub::kMethodTable)
      if (std::string_view(text, size) == info.keyword) return info;
  }
  orv::raise(PyExc_AttributeError, "unknown cleaning method " + orv::utf8(orv::pysem::repr(keyword)) +
                                       "; the known methods are " + known_keywords());
}

struct Chain {
  std::vector<Method> methods;
  const char* first_clipper = nullptr;  // keyword of the first method that limits extremes
};

// `clean_ty.split("-")`, each keyword looked up in the table of the seven methods.
Chain read_chain(PyObject* clean_ty) {
  nb::object keywords = orv::call_method(clean_ty, ORV_STR("split"), ORV_STR("-"));
  Chain chain;
  for (nb::handle keyword : keywords) {
    const scrub::MethodInfo& info = method_named(keyword.ptr());
    chain.methods.push_back(info.method);
    if (info.clips && !chain.first_clipper) chain.first_clipper = info.keyword;
  }
  return chain;
}

Chain single(Method method) {
  const scrub::MethodInfo& info = scrub::kMethodTable[static_cast<size_t>(method)];
  return Chain{{method}, info.clips ? info.keyword : nullptr};
}

// ---- the frame ------------------------------------------------------------------------------

void require_frame(PyObject* df, const char* function) {
  if (orv::check(PyObject_IsInstance(df, orv::getattr(pd().ptr(), ORV_STR("DataFrame")).ptr()))) return;
  orv::raise(PyExc_TypeError, std::string(function) + " takes a pandas DataFrame, not " + Py_TYPE(df)->tp_name);
}

// The columns a call cleans: their positions in the frame, and for each the dtype it
// comes back as when that is not float64 (the numbers are worked in float64).
struct Working {
  std::vector<Py_ssize_t> positions;
  std::vector<Py_ssize_t> others;  // the columns set aside, in their order
  std::vector<std::pair<size_t, nb::object>> cast_back;
  bool extension = false;          // a pandas extension dtype (missing values as NA) among them
};

// Parts the frame's columns: the floating-point ones (numpy's and pandas' nullable
// ones) are worked, the rest set aside; with `every_column` all are worked (the method
// functions, whose frames hold float columns only).
Working classify(nb::handle df, bool every_column) {
  Working w;
  nb::object dtype_type = np().attr("dtype");
  nb::object float64 = dtype_type("float64");
  Py_ssize_t i = 0;
  for (nb::handle dtype : df.attr("dtypes")) {
    bool exact = orv::pysem::equal(dtype.ptr(), float64.ptr());
    bool floating = exact || orv::utf8(dtype.attr("kind")) == "f";
    if (!floating && !every_column) {
      w.others.push_back(i++);
      continue;
    }
    if (floating && !exact) w.cast_back.emplace_back(w.positions.size(), nb::borrow(dtype));
    if (!orv::check(PyObject_IsInstance(dtype.ptr(), dtype_type.ptr()))) w.extension = true;
    w.positions.push_back(i++);
  }
  return w;
}

nb::list position_list(const std::vector<Py_ssize_t>& positions) {
  nb::list list;
  for (Py_ssize_t p : positions) list.append(nb::int_(p));
  return list;
}

// df.iloc[:, which]: a frame for a list of positions, a column for one position.
nb::object iloc_columns(nb::handle df, nb::handle which) {
  nb::object all = orv::steal(PySlice_New(nullptr, nullptr, nullptr));
  return orv::steal(PyObject_GetItem(df.attr("iloc").ptr(), nb::make_tuple(all, which).ptr()));
}
nb::object columns_at(nb::handle df, const std::vector<Py_ssize_t>& positions) {
  return iloc_columns(df, position_list(positions));
}

// The working columns cleaned by the chain, as a new frame with the rows and row labels
// of `df`.
nb::object cleaned_frame(nb::handle df, const Working& w, const Chain& chain, Py_ssize_t rows) {
  if (rows == 0 && chain.first_clipper)
    orv::raise(PyExc_ValueError, std::string(chain.first_clipper) + " needs at least one row to take its bounds from");
  if (static_cast<size_t>(rows) > scrub::kMaxRows) orv::raise(PyExc_ValueError, "the frame has too many rows to clean");
  const size_t n = static_cast<size_t>(rows), k = w.positions.size();
  const bool whole = w.others.empty();
  nb::object columns = df.attr("columns");
  if (!whole) columns = columns.attr("take")(position_list(w.positions));

  nb::object block = np().attr("empty")(nb::make_tuple(nb::int_(k), nb::int_(n)));
  orv::numpy::View out;
  orv::numpy::view(block.ptr(), &out);
  if (k > 0 && n > 0) {
    nb::object source = whole ? nb::borrow(df) : columns_at(df, w.positions);
    nb::dict options;
    options["dtype"] = "float64";
    if (w.extension) options["na_value"] = np().attr("nan");  // pandas' NA as NaN
    nb::object values = source.attr("to_numpy")(**options);
    orv::numpy::View in;
    if (!orv::numpy::view(values.ptr(), &in) || in.nd != 2 || !in.is_float64() ||
        static_cast<size_t>(in.shape[0]) != n || static_cast<size_t>(in.shape[1]) != k)
      orv::raise(PyExc_RuntimeError, "the frame's float columns did not come out as one float64 block");
    double* cells = reinterpret_cast<double*>(out.data);
    nb::gil_scoped_release unlocked;
    scrub::Scratch scratch;
    for (size_t j = 0; j < k; ++j) {
      double* column = cells + j * n;
      const char* first = in.data + j * in.strides[1];
      if (in.strides[0] == sizeof(double))
        std::memcpy(column, first, n * sizeof(double));
      else
        for (size_t i = 0; i < n; ++i) std::memcpy(column + i, first + i * in.strides[0], sizeof(double));
      scrub::clean_column(column, n, chain.methods, scratch);
    }
  }
  nb::object frame = pd().attr("DataFrame")(block.attr("T"), nb::arg("index") = df.attr("index"),
                                             nb::arg("columns") = columns, nb::arg("copy") = false);
  for (const auto& [i, dtype] : w.cast_back) {
    nb::object column = iloc_columns(frame, nb::int_(i));
    frame.attr("isetitem")(nb::int_(i), column.attr("astype")(dtype).attr("array"));
  }
  return frame;
}

// ---- the module's functions -----------------------------------------------------------------

// factor_clean(df, clean_ty)
nb::object factor_clean(Call& c) {
  PyObject* df = c[0];
  if (!orv::pysem::truthy(c[1])) return orv::borrow(df);
  Chain chain = read_chain(c[1]);
  require_frame(df, "factor_clean");
  nb::handle frame(df);
  Working w = classify(frame, false);
  Py_ssize_t rows = orv::check(PyObject_Length(df));
  nb::object cleaned = cleaned_frame(frame, w, chain, rows);
  if (w.others.empty()) return cleaned;
  // the set-aside columns first, then the cleaned ones, every row once, in its order
  std::vector<Py_ssize_t> order = w.others;
  order.insert(order.end(), w.positions.begin(), w.positions.end());
  nb::object parts = nb::make_tuple(columns_at(frame, w.others), cleaned);
  nb::object result = pd().attr("concat")(nb::list(parts), nb::arg("axis") = 1);
  result.attr("columns") = frame.attr("columns").attr("take")(position_list(order));
  return result;
}

template <Method M>
nb::object method(Call& c) {
  const scrub::MethodInfo& info = scrub::kMethodTable[static_cast<size_t>(M)];
  std::string name = std::string("_") + info.keyword;
  require_frame(c[0], name.c_str());
  nb::handle frame(c[0]);
  return cleaned_frame(frame, classify(frame, true), single(M), orv::check(PyObject_Length(c[0])));
}

}  // namespace

ORVANA_MODULE(scrubber, m) {
  m.doc() = "Cleaning of factor tables: extreme values limited and columns rescaled.";
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("np") = nb::module_::import_("numpy");

  orv::def_function<factor_clean>(
      m, "factor_clean", {"df", "clean_ty"},
      "Cleans the floating-point columns of `df` with the methods named in `clean_ty`, joined by \"-\" and\n"
      "applied from left to right: median_extremum, triple_deviation, four_point (extreme values),\n"
      "standardize, range_standardize, range_normalization, percentage_score (rescaling).\n"
      "The other columns come first, unchanged; `df` itself is answered when `clean_ty` is empty.");
  orv::def_function<method<Method::MedianExtremum>>(m, "_median_extremum", {"df"},
                                                    "Clips each column to its median +/- 5.2 median absolute deviations.");
  orv::def_function<method<Method::TripleDeviation>>(m, "_triple_deviation", {"df"},
                                                     "Clips each column to its mean +/- 3 sample standard deviations.");
  orv::def_function<method<Method::FourPoint>>(
      m, "_four_point", {"df"},
      "Clips each column to [q1 - 1.5 (median - q1), q3 + 1.5 (q3 - median)] of its own quartiles.");
  orv::def_function<method<Method::Standardize>>(m, "_standardize", {"df"},
                                                 "(x - mean) / sample standard deviation, per column.");
  orv::def_function<method<Method::RangeStandardize>>(m, "_range_standardize", {"df"},
                                                      "(x - mean) / (max - min), per column.");
  orv::def_function<method<Method::RangeNormalization>>(m, "_range_normalization", {"df"},
                                                        "(x - min) / (max - min), per column.");
  orv::def_function<method<Method::PercentageScore>>(
      m, "_percentage_score", {"df"},
      "Ascending rank of each value in its column (ties averaged) over the column's count of values.");
}
