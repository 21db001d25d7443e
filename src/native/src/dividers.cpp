#include "orvana_native/dividers.h"

#include "orvana_native/numpy.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace orv::dividers {

namespace {

constexpr const char* kNames[kKernels] = {
    "get_divider_idx",      "get_divider_fdx",      "next_divider_idx", "next_divider_fdx",
    "previous_divider_idx", "previous_divider_fdx", "previous_bar_idx", "previous_bar_fdx",
    "ensure_divider_idx",   "ensure_divider_fdx",
};

bool is_float(Kernel k) { return static_cast<int>(k) % 2 == 1; }

// ---- scalars ------------------------------------------------------------------------------

// An exact int that fits 64 bits: true with its value, or false for anything else
// (another type, a larger int), which then takes the general conversion.
//
// On the interpreters whose int layout is known here (3.11 to 3.13, 30-bit digits) the
// up to three digits of a time in nanoseconds are read in place, about 85 instructions a
// call less than the public conversion; elsewhere the public conversion answers.
inline bool exact_int64(PyObject* obj, long long* out) {
  if (!PyLong_CheckExact(obj)) return false;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && PyLong_SHIFT == 30
#if PY_VERSION_HEX >= 0x030C0000
  const auto* value = &reinterpret_cast<PyLongObject*>(obj)->long_value;
  const uintptr_t tag = value->lv_tag;
  const size_t ndigits = tag >> 3;
  const bool negative = (tag & 3) == 2;
  const digit* d = value->ob_digit;
#else
  const Py_ssize_t size = Py_SIZE(obj);
  const size_t ndigits = static_cast<size_t>(size < 0 ? -size : size);
  const bool negative = size < 0;
  const digit* d = reinterpret_cast<PyLongObject*>(obj)->ob_digit;
#endif
  unsigned long long magnitude;
  switch (ndigits) {
    case 0:
      magnitude = 0;
      break;
    case 1:
      magnitude = d[0];
      break;
    case 2:
      magnitude = d[0] | static_cast<unsigned long long>(d[1]) << 30;
      break;
    case 3:
      if (d[2] >= 8) return false;  // 2**63 or more
      magnitude = d[0] | static_cast<unsigned long long>(d[1]) << 30 | static_cast<unsigned long long>(d[2]) << 60;
      break;
    default:
      return false;
  }
  *out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
#else
  static_assert(sizeof(long) == sizeof(long long), "long holds 64 bits");
  int overflow = 0;
  long value = PyLong_AsLongAndOverflow(obj, &overflow);  // cannot fail on an exact int
  if (overflow) return false;
  *out = value;
  return true;
#endif
}

// An integer parameter: an integer object, or any object with an integer conversion
// (numpy integers; a float is truncated toward zero).
long long as_int64(PyObject* obj) {
  long long quick;
  if (exact_int64(obj, &quick)) return quick;
  if (!PyLong_Check(obj)) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || (!nb->nb_index && !nb->nb_int)) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw_error();
    }
    nb::object converted = steal(PyNumber_Long(obj));
    return as_int64(converted.ptr());
  }
  long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) throw_error();
  return value;
}

int as_int32(PyObject* obj) {
  long long value = as_int64(obj);
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw_error();
  }
  return static_cast<int>(value);
}

nb::object result(long long value) {
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw_error();
  }
  return steal(PyLong_FromLong(static_cast<long>(value)));
}

// ---- the array ----------------------------------------------------------------------------

struct Column {
  const char* data;
  Py_ssize_t size;
  Py_ssize_t stride;

  template <class T>
  T at(Py_ssize_t k) const {
    T value;
    std::memcpy(&value, data + k * stride, sizeof(T));
    return value;
  }
};

[[noreturn]] void wrong_element(PyObject* array, bool want_float) {
  nb::object got = steal(PyObject_Str(numpy::dtype_of(array)));
  PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%U'",
               want_float ? "float64" : "int64", got.ptr());
  throw_error();
}

Column checked_column(PyObject* dividers, bool want_float, bool first_column) {
  numpy::View a;
  if (dividers == Py_None || !numpy::view(dividers, &a)) {
    PyErr_Format(PyExc_TypeError, "Argument 'dividers' has incorrect type (expected numpy.ndarray, got %.200s)",
                 Py_TYPE(dividers)->tp_name);
    throw_error();
  }
  if (!first_column && a.nd != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", a.nd);
    throw_error();
  }
  if (!(want_float ? a.is_float64() : a.is_int64())) wrong_element(dividers, want_float);
  if (a.shape[0] > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw_error();
  }
  return Column{a.data, a.shape[0], a.strides[0]};
}

// ---- searches --------------------------------------------------------------------------------

// Whether element e lies before v: below it (side "left"), or at or below it ("right").
// The time is an integer, so as a float it is never NaN, and a NaN element, which numpy
// sorts after everything, is neither below nor at it: the plain comparisons give
// numpy's float order.
template <class T, bool Right>
inline bool before(T e, T v) {
  return Right ? e <= v : e < v;
}

// The search of count() below, from the range [first, first + n] at `base` on: each step
// keeps the lower or the upper part of the range by a conditional move, and before it reads
// its own element it asks the memory for the two elements the next step may read, one in
// either part. On a large array read in random order every step of the lower levels misses
// the caches; this way the miss of the next step is under way while the current one waits,
// instead of starting after it.
template <class T, bool Right>
Py_ssize_t finish_count(const char* base, Py_ssize_t first, Py_ssize_t n, Py_ssize_t stride, T v) {
  while (n > 1) {
    const Py_ssize_t half = n >> 1;
    const Py_ssize_t next = (n - half) >> 1;  // the next step's half
    const Py_ssize_t step = half * stride;
    __builtin_prefetch(base + next * stride);
    __builtin_prefetch(base + step + next * stride);
    T e;
    std::memcpy(&e, base + step, sizeof(T));
    // All ones when the upper part is kept: a mask, not a branch the compiler could make of
    // a choice, which would guess wrong on every other step of a search in random order.
    const Py_ssize_t keep_upper = -static_cast<Py_ssize_t>(before<T, Right>(e, v));
    base += step & keep_upper;
    first += half & keep_upper;
    n -= half;
  }
  T e;
  std::memcpy(&e, base, sizeof(T));
  return first + (before<T, Right>(e, v) ? 1 : 0);
}

// ---- probe trees of large columns ---------------------------------------------------------
//
// The elements a search reads form a fixed binary tree: a step turns a range of n into one of
// n - n/2 whichever part it keeps, so step l reads the element at first + half_l, with half_l
// the same for every search of the column. A copy of the top levels of that tree, dense and in
// breadth-first order (node k's children at 2k and 2k + 1), gives the path of a search from a
// few cache lines; the array's elements along that path are then reads that do not wait for
// one another, which the memory serves together instead of one after the other.
//
// The copy is never trusted. Each decision it gives is taken again on the array's own element,
// and one that differs (the array was written since the copy was made, or another array now
// lies at the same place) sends that search the plain way and drops the copy. So every answer
// is the plain search's, for any content (unsorted, NaN), and a stale copy costs time only.
//
// A few copies are kept for the process, each made for a column (its data, length, stride and
// element type) once it has been searched often enough to pay for the copy, again only after
// twice as many searches each time one is dropped.
constexpr Py_ssize_t kTreeMinRows = Py_ssize_t(1) << 16;
constexpr int kTreeMaxLevels = 16;  // at most 512 KiB a column
constexpr int kTreeSlots = 4;
constexpr uint32_t kTreeFirstWait = 2048;
constexpr uint32_t kTreeMaxWait = uint32_t(1) << 24;

struct ProbeTree {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  Py_ssize_t stride = 0;
  bool is_float = false;
  int levels = 0;                       // 0 while there is no copy
  std::unique_ptr<uint64_t[]> nodes;    // elements as stored, node k at nodes[k]
  Py_ssize_t halves[kTreeMaxLevels];    // step l reads at first + halves[l]
  Py_ssize_t steps[kTreeMaxLevels];     // halves[l] * stride
  Py_ssize_t rest = 0;                  // the length of the range after the copy's steps
  uint32_t searches = 0;                // since the slot was taken or the copy dropped
  uint32_t wait = kTreeFirstWait;       // searches before a copy is made
  uint64_t used = 0;                    // when last searched, for the choice of a slot to reuse
};

ProbeTree g_trees[kTreeSlots];
uint64_t g_tree_clock = 0;

void fill_tree(uint64_t* nodes, const Column& d, const Py_ssize_t* halves, int levels, size_t k, int level,
               Py_ssize_t first) {
  const Py_ssize_t at = first + halves[level];
  std::memcpy(&nodes[k], d.data + at * d.stride, sizeof(uint64_t));
  if (level + 1 < levels) {
    fill_tree(nodes, d, halves, levels, 2 * k, level + 1, first);
    fill_tree(nodes, d, halves, levels, 2 * k + 1, level + 1, at);
  }
}

void make_tree(ProbeTree& t, const Column& d) {
  int levels = 0;
  while ((Py_ssize_t(16) << levels) <= d.size && levels < kTreeMaxLevels) ++levels;  // 8 or more left below
  Py_ssize_t halves[kTreeMaxLevels];
  Py_ssize_t n = d.size;
  for (int l = 0; l < levels; ++l) {
    halves[l] = n >> 1;
    n -= halves[l];
  }
  t.nodes.reset(new (std::nothrow) uint64_t[size_t(1) << levels]);
  if (!t.nodes) return;  // no memory for it: the plain search serves
  fill_tree(t.nodes.get(), d, halves, levels, 1, 0, 0);
  for (int l = 0; l < levels; ++l) {
    t.halves[l] = halves[l];
    t.steps[l] = halves[l] * d.stride;
  }
  t.rest = n;
  t.levels = levels;
}

void drop_tree(ProbeTree& t) {
  t.nodes.reset();
  t.levels = 0;
  t.searches = 0;
  t.wait = t.wait < kTreeMaxWait ? t.wait * 2 : t.wait;
}

// The copy for this column, made now if it is due; null while there is none.
ProbeTree* tree_for(const Column& d, bool is_float) {
  ++g_tree_clock;
  ProbeTree* reuse = &g_trees[0];
  for (ProbeTree& t : g_trees) {
    if (t.data == d.data && t.size == d.size && t.stride == d.stride && t.is_float == is_float) {
      t.used = g_tree_clock;
      if (t.levels) return &t;
      if (++t.searches < t.wait) return nullptr;
      make_tree(t, d);
      return t.levels ? &t : nullptr;
    }
    if (t.used < reuse->used) reuse = &t;
  }
  reuse->nodes.reset();
  reuse->data = d.data;
  reuse->size = d.size;
  reuse->stride = d.stride;
  reuse->is_float = is_float;
  reuse->levels = 0;
  reuse->searches = 1;
  reuse->wait = kTreeFirstWait;
  reuse->used = g_tree_clock;
  return nullptr;
}

// count() along the path the copy gives: true with the count, or false when an element of
// the array decides otherwise than the copy. A step's read of the array depends only on the
// copy's decisions before it, never on an earlier read of the array, so the reads of all the
// steps are under way together.
template <class T, bool Right>
bool count_along(const Column& d, const ProbeTree& t, T v, Py_ssize_t* out) {
  const int levels = t.levels;
  const uint64_t* nodes = t.nodes.get();
  const char* base = d.data;
  Py_ssize_t first = 0;
  size_t k = 1;
  unsigned differs = 0;
  for (int l = 0; l < levels; ++l) {
    // The line holding the copy's node four levels down (16 consecutive nodes), asked for ahead.
    if (l + 4 < levels) __builtin_prefetch(nodes + 16 * k);
    T kept, e;
    std::memcpy(&kept, &nodes[k], sizeof(T));
    std::memcpy(&e, base + t.steps[l], sizeof(T));
    const unsigned upper = before<T, Right>(kept, v) ? 1u : 0u;
    differs |= (before<T, Right>(e, v) ? 1u : 0u) ^ upper;
    const Py_ssize_t keep_upper = -static_cast<Py_ssize_t>(upper);
    base += t.steps[l] & keep_upper;
    first += t.halves[l] & keep_upper;
    k = 2 * k + upper;
  }
  const Py_ssize_t count = finish_count<T, Right>(base, first, t.rest, d.stride, v);
  if (differs) return false;
  *out = count;
  return true;
}

// The number of elements below v (side "left") or at or below it (side "right"), by a
// bisection without branches on the data (finish_count); on a large column searched often,
// along the path of its probe tree.
template <class T, bool Right>
Py_ssize_t count(const Column& d, T v) {
  if (d.size == 0) return 0;
  if (d.size >= kTreeMinRows) {
    if (ProbeTree* t = tree_for(d, std::is_same_v<T, double>)) {
      Py_ssize_t along;
      if (count_along<T, Right>(d, *t, v, &along)) return along;
      drop_tree(*t);
    }
  }
  return finish_count<T, Right>(d.data, 0, d.size, d.stride, v);
}

template <bool Right>
Py_ssize_t search(const Column& d, long long v, bool is_float_array) {
  return is_float_array ? count<double, Right>(d, static_cast<double>(v)) : count<long long, Right>(d, v);
}

// The element that the clamped index j reads; the array must not be empty.
void need_elements(const Column& d) {
  if (d.size == 0) {
    PyErr_SetString(PyExc_IndexError, "dividers is empty: there is no bar to search");
    throw_error();
  }
}

// The scalars of a call after `dividers`, converted: the time, then `bar_val` or
// `offset` and `match_plus`.
struct Scalars {
  long long v = 0;
  long long bar = 0;
  int offset = 0;
  int match_plus = 0;
};

// A search on a checked column: the result, or a thrown error (the previous-divider
// searches before the first divider, previous_bar and ensure_divider on an empty array).
long long answer(Kernel k, const Column& d, const Scalars& s) {
  const bool fl = is_float(k);
  const long long v = s.v;
  switch (k) {
    case Kernel::GetDividerIdx:
    case Kernel::GetDividerFdx:
      return static_cast<long long>(search<true>(d, v, fl)) - 1;
    case Kernel::NextDividerIdx:
    case Kernel::NextDividerFdx:
      return search<true>(d, v, fl);
    case Kernel::PreviousDividerIdx:
    case Kernel::PreviousDividerFdx: {
      Py_ssize_t left = search<false>(d, v, fl);
      if (left == 0) raise(PyExc_ValueError, "Cannot go earlier in calendar!");
      return static_cast<long long>(left) - 1;
    }
    case Kernel::PreviousBarIdx:
    case Kernel::PreviousBarFdx: {
      need_elements(d);
      long long i = static_cast<long long>(search<false>(d, v, fl)) - 1;
      Py_ssize_t j = i >= 0 ? static_cast<Py_ssize_t>(i) : 0;
      bool within;
      if (fl) {
        within = static_cast<double>(s.bar) > static_cast<double>(v) - d.at<double>(j);
      } else {
        // Signed 64-bit difference, wrapping as the machine does.
        auto diff = static_cast<long long>(static_cast<unsigned long long>(v) -
                                           static_cast<unsigned long long>(d.at<long long>(j)));
        within = diff < s.bar;
      }
      return within ? i - 1 : i;
    }
    case Kernel::EnsureDividerIdx:
    case Kernel::EnsureDividerFdx: {
      need_elements(d);
      long long i = static_cast<long long>(search<true>(d, v, fl)) - 1;
      Py_ssize_t j = i >= 0 ? static_cast<Py_ssize_t>(i) : 0;
      bool match = fl ? d.at<double>(j) == static_cast<double>(v) : d.at<long long>(j) == v;
      long long r = match ? i + s.match_plus : i + s.offset + (s.offset < 0 ? 1 : 0);
      return r < 0 ? 0 : r;
    }
  }
  raise(PyExc_SystemError, "unknown divider search");
}

}  // namespace

const char* name(Kernel k) { return kNames[static_cast<int>(k)]; }

int arity(Kernel k) {
  switch (k) {
    case Kernel::PreviousBarIdx:
    case Kernel::PreviousBarFdx:
      return 3;
    case Kernel::EnsureDividerIdx:
    case Kernel::EnsureDividerFdx:
      return 4;
    default:
      return 2;
  }
}

const Params& params(Kernel k) {
  static const Params two = {"dividers", "minute_val"};
  static const Params bar = {"dividers", "minute_val", "bar_val"};
  static const Params ensure = {"dividers", "minute_val", "offset", "match_plus"};
  switch (arity(k)) {
    case 3:
      return bar;
    case 4:
      return ensure;
    default:
      return two;
  }
}

const Signature& signature(Kernel k) {
  static const Signature* made[kKernels] = {};
  int i = static_cast<int>(k);
  if (!made[i]) made[i] = new Signature(kNames[i], params(k), false);
  return *made[i];
}

bool is_plain_2d_array(PyObject* obj) {
  numpy::View a;
  return numpy::view(obj, &a, /*subclasses=*/false) && a.nd == 2 && a.shape[1] > 0;
}

nb::object run(Kernel k, PyObject* const* bound, bool first_column) {
  // Scalars first, in parameter order; then the array.
  Scalars s;
  s.v = as_int64(bound[1]);
  if (arity(k) == 3) s.bar = as_int64(bound[2]);
  if (arity(k) == 4) {
    s.offset = as_int32(bound[2]);
    s.match_plus = as_int32(bound[3]);
  }
  Column d = checked_column(bound[0], is_float(k), first_column);
  return result(answer(k, d, s));
}

bool run_plain(Kernel k, PyObject* const* args, PyObject** out) {
  // The array: exactly numpy's ndarray, two dimensions, a column 0, the kernel's element
  // type in this machine's byte order, and a length whose results fit the result type.
  numpy::View a;
  if (!numpy::view(args[0], &a, /*subclasses=*/false) || a.nd != 2 || a.shape[1] <= 0 ||
      !(is_float(k) ? a.is_float64() : a.is_int64()) || a.shape[0] >= INT_MAX)
    return false;
  Scalars s;
  if (!exact_int64(args[1], &s.v)) return false;
  const int n = arity(k);
  if (n == 3 && !exact_int64(args[2], &s.bar)) return false;
  if (n == 4) {
    long long offset, match_plus;
    if (!exact_int64(args[2], &offset) || !exact_int64(args[3], &match_plus) || offset < INT_MIN ||
        offset > INT_MAX || match_plus < INT_MIN || match_plus > INT_MAX)
      return false;
    s.offset = static_cast<int>(offset);
    s.match_plus = static_cast<int>(match_plus);
  }
  const Column d{a.data, a.shape[0], a.strides[0]};
  *out = guarded([&] { return result(answer(k, d, s)); });
  return true;
}

}  // namespace orv::dividers
