// Which store answers an order book id, and the bar operations on top of that choice.
//
// An id is classified into a class word ("futures", "option", "fund", "repo", "stock");
// the class word, "_" and the frequency's unit letter ("d", "m", "k") name its store in
// `_frequncy_bars` and its history loader in `_frequncy_loader`.
//
// get_offset_bars, get_bar and history_bars are the hot paths: the price board asks for
// an offset bar at every bar of a backtest. They take the class's own routing members
// directly unless a subclass has replaced them, and read rows straight from the bar array.
// The class word of an id is remembered for the life of the instrument table it was read
// from (see "remembered class words" below), so a hot path classifies each id once.
#include "swiftfeed.h"

#include "orvana_native/numpy.h"

namespace swiftfeed {

namespace {


// ---- the class's own members, to tell when a subclass replaced one ---------------------------

struct OwnMembers {
  PyObject* bar_obj = nullptr;     // _convert_to_type_bar_obj
  PyObject* loader_obj = nullptr;  // _covert_to_type_loader_obj
  PyObject* rough = nullptr;       // get_symbol_type_rough
  PyObject* view = nullptr;        // the activedictval of _instruments_dict
  PyObject* view_func = nullptr;   // ... and its function
  PyObject* table = nullptr;       // the ttllazyval of instrument_dict
} g_own;

bool is_own(PyObject* self, PyObject* name, PyObject* mine) {
  return mine && orv::type_lookup(Py_TYPE(self), name) == mine;
}

// Whether the live view `_instruments_dict` is the class's own and still reads the
// instrument dictionary through its own function.
bool own_view(PyObject* self) {
  return is_own(self, ORV_STR("_instruments_dict"), g_own.view) &&
         orv::dict_item(g_own.view, ORV_STR("func")) == g_own.view_func;
}

// ---- remembered class words -------------------------------------------------------------
//
// The class word of an order book id depends only on the instrument of the id in the
// instrument dictionary of the moment (and on the account groups, which are fixed). So
// while the class's own classification reads the class's own table, the word of each id
// is kept together with the instrument object it was worked out from, for the life of
// that dictionary: building a new one (the eight-hour refresh of `instrument_dict`)
// forgets every word, and an id whose entry in the dictionary is another instrument
// object than the one remembered is classified again.
struct Routes {
  PyObject* owner = nullptr;       // the data source the words belong to (strong)
  PyObject* table = nullptr;       // the instrument dictionary they were read from (strong)
  PyObject* words = nullptr;       // order book id -> (instrument, class word) (strong)
  PyTypeObject* type = nullptr;    // the class whose members were found to be its own ...
  unsigned int version = 0;        // ... at this version of it (0: not checked)
} g_routes;

// Whether the classification of `self` is the class's own: its get_symbol_type_rough,
// its view and its instrument dictionary. The type lookups are made again only when the
// class changes (a new version tag); a tag of 0 is never trusted.
bool own_classification(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (type == g_routes.type && g_routes.version != 0 && type->tp_version_tag == g_routes.version) return true;
  if (!is_own(self, ORV_STR("get_symbol_type_rough"), g_own.rough) ||
      !is_own(self, ORV_STR("_instruments_dict"), g_own.view) ||
      !is_own(self, ORV_STR("instrument_dict"), g_own.table))
    return false;
  g_routes.type = type;
  g_routes.version = type->tp_version_tag;  // assigned by the lookups above, where the type allows it
  return true;
}

// The remembered word of `order_book_id` (borrowed), or null when there is none to trust.
PyObject* remembered_word(PyObject* self, PyObject* order_book_id) {
  if (self != g_routes.owner || !PyUnicode_CheckExact(order_book_id) || !own_classification(self) ||
      orv::dict_item(g_own.view, ORV_STR("func")) != g_own.view_func)
    return nullptr;
  PyObject* entry = PyDict_GetItemWithError(g_routes.words, order_book_id);
  if (!entry) {
    if (PyErr_Occurred()) orv::throw_error();
    return nullptr;
  }
  PyObject* instrument = PyDict_GetItemWithError(g_routes.table, order_book_id);
  if (!instrument && PyErr_Occurred()) orv::throw_error();
  return instrument == PyTuple_GET_ITEM(entry, 0) ? PyTuple_GET_ITEM(entry, 1) : nullptr;
}

// Keeps the word worked out from `instrument`, the entry of `table` (the instrument
// dictionary `self` read) for `order_book_id`.
void remember_word(PyObject* self, PyObject* table, PyObject* order_book_id, PyObject* instrument, PyObject* word) {
  if (!PyUnicode_CheckExact(order_book_id) || !PyDict_CheckExact(table)) return;
  if (self != g_routes.owner || table != g_routes.table) {
    nb::object words = orv::steal(PyDict_New());
    forget_routes();
    g_routes.owner = Py_NewRef(self);
    g_routes.table = Py_NewRef(table);
    g_routes.words = words.release().ptr();
  }
  nb::object entry = orv::steal(PyTuple_Pack(2, instrument, word));
  orv::check(PyDict_SetItem(g_routes.words, order_book_id, entry.ptr()));
}

// ---- remembered history routes ---------------------------------------------------------------
//
// A history read goes from (order book id, unit letter) to a loader of `_frequncy_loader`
// and a time normaliser of `_frequncy_dt_normal`. The pair found is kept while nothing it
// was found from has changed: the data source is the one the class words belong to, its
// class is at the version at which its routing members were found to be its own, the
// view still reads through its own function, the instrument dictionary the words were
// read from is unchanged, and so are both catalogues. The dictionaries are exact dicts,
// whose version changes with every change made to them, to a number no dict had before;
// a catalogue replaced on the instance is another object. Only a loader and a normaliser
// that are there are kept (the errors of a missing one are the ordinary path's).
constexpr size_t kRouteSlots = 64;

struct HistoryRoutes {
  PyTypeObject* type = nullptr;  // the class whose routing was found to be its own ...
  unsigned int tag = 0;          // ... at this version of it (0: nothing is kept)
  PyObject* table = nullptr;     // g_routes.table when the routes were found (held there) ...
  uint64_t table_version = 0;    // ... at this version
  PyObject* loaders = nullptr;   // the catalogues (strong) at their versions
  uint64_t loaders_version = 0;
  PyObject* normalisers = nullptr;
  uint64_t normalisers_version = 0;
  struct Slot {
    PyObject* id = nullptr;  // strong, as are the unit letter, the loader and the normaliser
    Py_hash_t hash = 0;
    PyObject* unit = nullptr;
    PyObject* loader = nullptr;
    PyObject* normaliser = nullptr;
  } slots[kRouteSlots];
} g_history;

// Readers of self._frequncy_loader, self._frequncy_dt_normal and the view's func.
orv::InstanceAttr& loaders_attr() {
  static orv::InstanceAttr attr(ORV_STR("_frequncy_loader"));
  return attr;
}
orv::InstanceAttr& normalisers_attr() {
  static orv::InstanceAttr attr(ORV_STR("_frequncy_dt_normal"));
  return attr;
}
orv::InstanceAttr& view_func_attr() {
  static orv::InstanceAttr attr(ORV_STR("func"));
  return attr;
}

// Puts `fresh` (its references owned) in the slot, then releases what the slot held, so
// that code run by a release sees the slot whole.
void put_slot(HistoryRoutes::Slot& slot, HistoryRoutes::Slot fresh) {
  HistoryRoutes::Slot old = slot;
  slot = fresh;
  Py_XDECREF(old.id);
  Py_XDECREF(old.unit);
  Py_XDECREF(old.loader);
  Py_XDECREF(old.normaliser);
}

void forget_history_routes() {
  HistoryRoutes& h = g_history;
  h.tag = 0;
  h.type = nullptr;
  h.table = nullptr;
  PyObject* loaders = h.loaders;
  PyObject* normalisers = h.normalisers;
  h.loaders = h.normalisers = nullptr;
  for (HistoryRoutes::Slot& slot : h.slots) put_slot(slot, {});
  Py_XDECREF(loaders);
  Py_XDECREF(normalisers);
}

// The slot of (order book id, unit letter): by the id's hash and the letter object (a
// slot holds its letter, so that the address cannot come to name another one).
HistoryRoutes::Slot& route_slot(Py_hash_t hash, PyObject* unit) {
  size_t mixed = static_cast<size_t>(hash) ^ (reinterpret_cast<uintptr_t>(unit) >> 4);
  return g_history.slots[(mixed ^ (mixed >> 17)) % kRouteSlots];
}

// The hash of an exact text, kept with it once worked out; -1 with no error left set
// when it cannot be had.
Py_hash_t text_hash(PyObject* text) {
  Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(text)->hash;
  if (hash != -1) return hash;
  hash = PyObject_Hash(text);
  if (hash == -1) PyErr_Clear();
  return hash;
}

// self.<name> through a reader kept for that name: a new reference, or null (no error
// left set; the ordinary path reads it again and raises).
PyObject* read_or_null(orv::InstanceAttr& attr, PyObject* self) {
  PyObject* value = attr.get(self);
  if (!value) PyErr_Clear();
  return value;
}

// self.<name> through a reader kept for that name: the answer remembered for self's
// unchanged state where there is one (borrowed), else read (held until released). Null
// when the read fails (no error left set; the ordinary path reads it again and raises).
struct Read {
  PyObject* value;
  bool owned = false;
  Read(orv::InstanceAttr& attr, PyObject* self) : value(attr.remembered(self)) {
    if (!value) {
      value = read_or_null(attr, self);
      owned = true;
    }
  }
  void release() {
    if (owned) Py_XDECREF(value);
    owned = false;
  }
  ~Read() { release(); }
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
};

// The remembered loader and normaliser of (order_book_id, unit); false when there are
// none to trust.
bool remembered_route(PyObject* self, PyObject* order_book_id, PyObject* unit, nb::object* loader,
                      nb::object* normaliser) {
  HistoryRoutes& h = g_history;
  if (h.tag == 0 || self != g_routes.owner || !g_own.view || !PyUnicode_CheckExact(order_book_id)) return false;
  // What may run Python code is read first, and everything is compared after. Where the
  // reads gave what the routes were found from, the routes hold those objects.
  Read loaders(loaders_attr(), self), normalisers(normalisers_attr(), self), func(view_func_attr(), g_own.view);
  PyTypeObject* type = Py_TYPE(self);
  bool same = type == h.type && type->tp_version_tag == h.tag && self == g_routes.owner &&
              h.table == g_routes.table && orv::dict_version(h.table) == h.table_version &&
              loaders.value == h.loaders && orv::dict_version(h.loaders) == h.loaders_version &&
              normalisers.value == h.normalisers && orv::dict_version(h.normalisers) == h.normalisers_version &&
              func.value == g_own.view_func;
  loaders.release();
  normalisers.release();
  func.release();
  if (!same) return false;
  Py_hash_t hash = text_hash(order_book_id);
  if (hash == -1) return false;
  HistoryRoutes::Slot& slot = route_slot(hash, unit);
  if (slot.unit != unit || slot.hash != hash ||
      (slot.id != order_book_id && PyUnicode_Compare(slot.id, order_book_id) != 0))
    return false;
  *loader = orv::borrow(slot.loader);
  *normaliser = orv::borrow(slot.normaliser);
  return true;
}

nb::object store_key(PyObject* word, PyObject* unit);

// Keeps `loader` and `normaliser`, what the ordinary path found for (order_book_id, unit),
// where the same is found again, from the catalogues as they are now, by the remembered
// class word of the id.
void remember_route(PyObject* self, PyObject* order_book_id, PyObject* unit, PyObject* loader,
                    PyObject* normaliser) try {
  PyObject* table = g_routes.table;
  if (!table || loader == Py_None || !PyUnicode_CheckExact(order_book_id) || !PyUnicode_CheckExact(unit) ||
      !is_own(self, ORV_STR("_covert_to_type_loader_obj"), g_own.loader_obj))
    return;
  PyTypeObject* type = Py_TYPE(self);
  const unsigned int tag = type->tp_version_tag;
  const uint64_t table_version = orv::dict_version(table);
  // (the class's own classification, at its version, with its own view, or none)
  PyObject* word = remembered_word(self, order_book_id);
  if (!word || !PyUnicode_CheckExact(word)) return;
  nb::object loaders = nb::steal(read_or_null(loaders_attr(), self));
  nb::object normalisers = nb::steal(read_or_null(normalisers_attr(), self));
  if (!loaders || !normalisers || !PyDict_CheckExact(loaders.ptr()) || !PyDict_CheckExact(normalisers.ptr())) return;
  const uint64_t loaders_version = orv::dict_version(loaders.ptr());
  const uint64_t normalisers_version = orv::dict_version(normalisers.ptr());
  nb::object key = store_key(word, unit);
  PyObject* found_loader = PyDict_GetItemWithError(loaders.ptr(), key.ptr());
  PyObject* found_normaliser = found_loader ? PyDict_GetItemWithError(normalisers.ptr(), unit) : nullptr;
  if (PyErr_Occurred()) PyErr_Clear();
  Py_hash_t hash = text_hash(order_book_id);
  // Kept only when all that was read is as it was before the reads.
  auto unchanged = [&] {
    return tag != 0 && type->tp_version_tag == tag && g_routes.table == table &&
           orv::dict_version(table) == table_version && orv::dict_version(loaders.ptr()) == loaders_version &&
           orv::dict_version(normalisers.ptr()) == normalisers_version;
  };
  if (found_loader != loader || found_normaliser != normaliser || hash == -1 || !unchanged()) return;
  HistoryRoutes& h = g_history;
  if (h.tag != tag || h.type != type || h.table != table || h.table_version != table_version ||
      h.loaders != loaders.ptr() || h.loaders_version != loaders_version || h.normalisers != normalisers.ptr() ||
      h.normalisers_version != normalisers_version) {
    forget_history_routes();
    // (what the release of the old routes ran may have changed what they are found from)
    if (h.loaders || h.normalisers || !unchanged()) return;
    h.type = type;
    h.table = table;
    h.table_version = table_version;
    h.loaders = loaders.release().ptr();
    h.loaders_version = loaders_version;
    h.normalisers = normalisers.release().ptr();
    h.normalisers_version = normalisers_version;
    h.tag = tag;
  }
  HistoryRoutes::Slot& slot = route_slot(hash, unit);
  put_slot(slot, {Py_NewRef(order_book_id), hash, Py_NewRef(unit), Py_NewRef(loader), Py_NewRef(normaliser)});
} catch (nb::python_error&) {
  // nothing is kept; the call has its answer already
}

// ---- classification -------------------------------------------------------------------------

// The `value`s of an account group's members, as a new list; a group that is a frozenset
// or a tuple (of enumeration members, whose values never change) is read once.
struct GroupValues {
  PyObject* group = nullptr;
  PyObject* values = nullptr;
};

nb::object group_values(PyObject* name, GroupValues& cache) {
  nb::object group = orv::global(name);
  if (group.ptr() == cache.group) return orv::borrow(cache.values);
  nb::list values;
  for (nb::handle member : group) values.append(orv::getattr(member.ptr(), ORV_STR("value")));
  if (PyFrozenSet_CheckExact(group.ptr()) || PyTuple_CheckExact(group.ptr())) {
    Py_XDECREF(cache.group);
    Py_XDECREF(cache.values);
    cache.group = group.inc_ref().ptr();
    cache.values = values.inc_ref().ptr();
  }
  return std::move(values);
}

GroupValues g_futures_group, g_option_group;

// INSTRUMENT_TYPE.REPO.value. The members of an enumeration class can be neither replaced
// nor changed, so the value is read once per enumeration class.
nb::object repo_value() {
  static PyObject* kinds = nullptr;
  static PyObject* value = nullptr;
  nb::object current = orv::global(ORV_STR("INSTRUMENT_TYPE"));
  if (current.ptr() == kinds) return orv::borrow(value);
  nb::object repo = orv::getattr(current.ptr(), ORV_STR("REPO"));
  nb::object v = orv::getattr(repo.ptr(), ORV_STR("value"));
  static PyObject* const enum_class = nb::object(nb::module_::import_("enum").attr("EnumMeta")).release().ptr();
  if (orv::check(PyObject_IsInstance(current.ptr(), enum_class))) {
    Py_XDECREF(kinds);
    Py_XDECREF(value);
    kinds = current.inc_ref().ptr();
    value = v.inc_ref().ptr();
  }
  return v;
}

// The instrument of `order_book_id` through the live view `_instruments_dict`, or None.
// `table` is set to the instrument dictionary read, when the class's own view read it.
nb::object instrument_of(PyObject* self, PyObject* order_book_id, nb::object* table = nullptr) {
  if (own_view(self)) {
    // What the view's `get` would read: the instrument dictionary of this moment.
    nb::object mapping = orv::getattr(self, ORV_STR("instrument_dict"));
    nb::object instrument = mapping_get(mapping.ptr(), order_book_id);
    if (table) *table = std::move(mapping);
    return instrument;
  }
  nb::object view = orv::getattr(self, ORV_STR("_instruments_dict"));
  return orv::call_method(view.ptr(), ORV_STR("get"), order_book_id);
}

bool is_fund_code(PyObject* order_book_id) {
  if (PyUnicode_Check(order_book_id)) {
    static PyObject* const prefixes[] = {ORV_STR("5"), ORV_STR("15"), ORV_STR("16"), ORV_STR("18")};
    for (PyObject* p : prefixes)
      if (orv::check(PyUnicode_Tailmatch(order_book_id, p, 0, PY_SSIZE_T_MAX, -1))) return true;
    return false;
  }
  static PyObject* const prefixes = Py_BuildValue("(ssss)", "5", "15", "16", "18");
  return orv::pysem::truthy(orv::call_method(order_book_id, ORV_STR("startswith"), prefixes).ptr());
}

// The class word of `order_book_id`, worked out afresh. `table` and `instrument`, when
// given, are set to the instrument dictionary read (when the class's own view read it)
// and to the id's instrument.
nb::object rough_class(PyObject* self, PyObject* order_book_id, nb::object* table = nullptr,
                       nb::object* found = nullptr) {
  nb::object instrument = instrument_of(self, order_book_id, table);
  if (found) *found = instrument;
  if (instrument.is_none()) {
    nb::object message =
        orv::steal(PyUnicode_FromFormat("unknown order book id %R: it is not in the instrument table", order_book_id));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
  auto type = [&] { return orv::getattr(instrument.ptr(), ORV_STR("type")); };
  auto in = [](const nb::object& values, const nb::object& t) {
    return orv::check(PySequence_Contains(values.ptr(), t.ptr())) != 0;
  };
  if (in(group_values(ORV_STR("INST_TYPE_IN_FUTURE_ACCOUNT"), g_futures_group), type()))
    return orv::borrow(ORV_STR("futures"));
  if (in(group_values(ORV_STR("INST_TYPE_IN_OPTION_ACCOUNT"), g_option_group), type()))
    return orv::borrow(ORV_STR("option"));
  if (is_fund_code(order_book_id)) return orv::borrow(ORV_STR("fund"));
  if (orv::pysem::equal(type().ptr(), repo_value().ptr())) return orv::borrow(ORV_STR("repo"));
  return orv::borrow(ORV_STR("stock"));
}

// "<class word>_<unit letter>"; the keys of the catalogue come interned.
nb::object store_key(PyObject* word, PyObject* unit) {
  static PyObject* const words[] = {ORV_STR("stock"), ORV_STR("futures"), ORV_STR("fund"), ORV_STR("repo"),
                                    ORV_STR("option")};
  static PyObject* const units[] = {ORV_STR("d"), ORV_STR("m"), ORV_STR("k")};
  static PyObject* keys[5][3] = {};
  for (int w = 0; w < 5; ++w) {
    if (word != words[w]) continue;
    for (int u = 0; u < 3; ++u) {
      if (unit != units[u]) continue;
      if (!keys[w][u]) {
        keys[w][u] = PyUnicode_FromFormat("%U_%U", word, unit);
        PyUnicode_InternInPlace(&keys[w][u]);
      }
      return orv::borrow(keys[w][u]);
    }
  }
  nb::object w = orv::pysem::str(word), u = orv::pysem::str(unit);
  return orv::steal(PyUnicode_FromFormat("%U_%U", w.ptr(), u.ptr()));
}

// self.<name> through a reader kept for that name, which skips the generic lookup while
// the class stays as it was.
nb::object read_attr(orv::InstanceAttr& attr, PyObject* self) {
  PyObject* value = attr.get(self);
  if (!value) orv::throw_error();
  return orv::steal(value);
}

nb::object catalogue_entry(PyObject* self, PyObject* catalogue, PyObject* order_book_id, PyObject* unit) {
  nb::object key = store_key(class_word(self, order_book_id).ptr(), unit);
  static orv::InstanceAttr bars(ORV_STR("_frequncy_bars"));
  nb::object entries = catalogue == bars.name()             ? read_attr(bars, self)
                       : catalogue == loaders_attr().name() ? read_attr(loaders_attr(), self)
                                                            : orv::getattr(self, catalogue);
  return mapping_get(entries.ptr(), key.ptr());
}

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  orv::throw_error();
}

// ---- times and normalisers --------------------------------------------------------------------

nb::object ns_object(int64_t ns) { return orv::steal(PyLong_FromLongLong(ns)); }

// The module's own normalisers (borrowed; made once and kept).
PyObject* own_day_normaliser() {
  static PyObject* const fn = day_normaliser().release().ptr();
  return fn;
}
PyObject* own_time_normaliser() {
  static PyObject* const fn = time_normaliser().release().ptr();
  return fn;
}
bool own_normaliser(PyObject* normaliser) {
  return normaliser == own_time_normaliser() || normaliser == own_day_normaliser();
}

// pd.Timestamp where pd is a module, read from the module's dictionary and kept while
// that dictionary is unchanged (its version changes with every change); borrowed. Null,
// with no error set, where pd is no module or its dictionary has no Timestamp.
PyObject* module_stamp_class() {
  static orv::GlobalSite pd_site;
  static PyObject* seen_dict = nullptr;  // strong, as is the class
  static uint64_t seen_version = 0;
  static PyObject* seen_stamp = nullptr;
  PyObject* pandas = pd_site.get(ORV_STR("pd"));
  if (!PyModule_CheckExact(pandas)) return nullptr;
  PyObject* dict = PyModule_GetDict(pandas);
  if (dict == seen_dict && orv::dict_version(dict) == seen_version) return seen_stamp;
  PyObject* stamp = PyDict_GetItemWithError(dict, ORV_STR("Timestamp"));
  if (!stamp) {
    if (PyErr_Occurred()) orv::throw_error();
    return nullptr;
  }
  PyObject* old_dict = seen_dict;
  PyObject* old_stamp = seen_stamp;
  seen_dict = Py_NewRef(dict);
  seen_version = orv::dict_version(dict);
  seen_stamp = Py_NewRef(stamp);
  Py_XDECREF(old_dict);
  Py_XDECREF(old_stamp);
  return stamp;
}

// `ns`, an exact int of nanoseconds, where the normaliser gives back an equal int: any
// time, of the time normaliser; a midnight or the not-a-time integer, of the day
// normaliser (the day of any other time is made here). Empty for an int out of the
// nanosecond range, and for the first days of it, which are pandas' to read.
nb::object handed_on(PyObject* ns, bool to_day) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(ns, &overflow);  // an exact int: no other failure
  if (overflow) return nb::object();
  if (!to_day || v == times::kNaT) return orv::borrow(ns);
  if (v <= INT64_MIN + 2 * times::kDay) return nb::object();
  int64_t midnight = times::floor_day(v);
  return midnight == v ? orv::borrow(ns) : ns_object(midnight);
}

// normaliser(value): the module's own normalisers are worked out here. An int the
// normaliser would give back as an equal int is handed on itself: the caller's own, or
// the `value` of a naive pandas Timestamp.
nb::object normalised(PyObject* normaliser, PyObject* value) {
  PyObject* const day = own_day_normaliser();
  PyObject* const time = own_time_normaliser();
  if (normaliser == day || normaliser == time) {
    const bool to_day = normaliser == day;
    if (PyLong_CheckExact(value))
      if (nb::object given = handed_on(value, to_day)) return given;
    int64_t ns;
    if (times::quick_ns(value, nullptr, to_day, &ns)) return ns_object(ns);
    // pd.Timestamp read from the module's dictionary where pd is a module, as its
    // attribute otherwise
    PyObject* stamp = module_stamp_class();
    if (nb::object given = nb::steal(times::stamp_value(value, stamp)); given && PyLong_CheckExact(given.ptr()))
      if (nb::object answer = handed_on(given.ptr(), to_day)) return answer;
    return ns_object(times::timestamp_ns(value, stamp ? stamp : timestamp_class().ptr(), to_day));
  }
  return orv::call(normaliser, value);
}

// ---- the bar array ----------------------------------------------------------------------------

// Rows of a two-dimensional float64 ndarray in native byte order, read in place.
struct FloatRows {
  const char* data = nullptr;
  Py_ssize_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;

  static bool from(PyObject* obj, FloatRows* out) {
    orv::numpy::View a;
    if (!orv::numpy::view(obj, &a, /*subclasses=*/false) || a.nd != 2 || !a.is_float64()) return false;
    *out = FloatRows{a.data, a.shape[0], a.shape[1], a.strides[0], a.strides[1]};
    return true;
  }
  double at(Py_ssize_t r, Py_ssize_t k) const {
    double v;
    std::memcpy(&v, data + r * row_stride + k * col_stride, sizeof v);
    return v;
  }
};

// dict(zip(fields, row)) for row `r` of a float array.
nb::object row_dict(PyObject* fields, const FloatRows& bars, Py_ssize_t r) {
  nb::object result = orv::steal(PyDict_New());
  if (PyList_CheckExact(fields) || PyTuple_CheckExact(fields)) {
    Py_ssize_t n = std::min(PySequence_Fast_GET_SIZE(fields), bars.cols);
    PyObject** names = PySequence_Fast_ITEMS(fields);
    for (Py_ssize_t k = 0; k < n; ++k) {
      nb::object v = orv::steal(PyFloat_FromDouble(bars.at(r, k)));
      orv::check(PyDict_SetItem(result.ptr(), names[k], v.ptr()));
    }
    return result;
  }
  nb::object it = orv::steal(PyObject_GetIter(fields));
  for (Py_ssize_t k = 0; k < bars.cols; ++k) {
    PyObject* name = PyIter_Next(it.ptr());
    if (!name) {
      if (PyErr_Occurred()) orv::throw_error();
      break;
    }
    nb::object owned = orv::steal(name);
    nb::object v = orv::steal(PyFloat_FromDouble(bars.at(r, k)));
    orv::check(PyDict_SetItem(result.ptr(), name, v.ptr()));
  }
  return result;
}

// dict(zip(fields, row)) for any row object.
nb::object zip_dict(PyObject* fields, PyObject* row) {
  nb::object result = orv::steal(PyDict_New());
  nb::object names = orv::steal(PyObject_GetIter(fields));
  nb::object values = orv::steal(PyObject_GetIter(row));
  while (true) {
    PyObject* name = PyIter_Next(names.ptr());
    if (!name) break;
    nb::object owned_name = orv::steal(name);
    PyObject* value = PyIter_Next(values.ptr());
    if (!value) break;
    nb::object owned_value = orv::steal(value);
    orv::check(PyDict_SetItem(result.ptr(), name, value));
  }
  if (PyErr_Occurred()) orv::throw_error();
  return result;
}

bool take_index_error() {
  if (!PyErr_ExceptionMatches(PyExc_IndexError)) return false;
  PyErr_Clear();
  return true;
}

// The offset row (its position already chosen) of `data`, or the last row when that
// position is past the end.
nb::object offset_row(PyObject* fields, PyObject* data, PyObject* position) {
  FloatRows bars;
  bool floats = FloatRows::from(data, &bars);
  if (position) {
    Py_ssize_t i = PyLong_AsSsize_t(position);
    if (i == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) orv::throw_error();
      PyErr_Clear();
      i = PY_SSIZE_T_MAX;  // far past the end
    }
    if (i < 0) i = 0;
    if (floats) {
      if (i < bars.rows) return row_dict(fields, bars, i);
    } else {
      nb::object index = orv::steal(PyLong_FromSsize_t(i));
      if (PyObject* row = PyObject_GetItem(data, index.ptr())) return zip_dict(fields, orv::steal(row).ptr());
      if (!take_index_error()) orv::throw_error();
    }
  }
  // past the end: the last bar
  if (floats && bars.rows > 0) return row_dict(fields, bars, bars.rows - 1);
  static PyObject* const minus_one = PyLong_FromLong(-1);
  nb::object row = orv::steal(PyObject_GetItem(data, minus_one));
  return zip_dict(fields, row.ptr());
}

// Whether `fq_date` (a normalised one, or one the module's own normalisers would give
// as the not-a-time integer) says "no reference date".
bool no_reference_date(PyObject* fq_date) {
  if (fq_date == Py_None) return true;
  if (!PyLong_CheckExact(fq_date)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(fq_date, &overflow);
  return !overflow && v == times::kNaT;
}

// Whether `loader` is of exactly the module's HistoryLoader class.
bool plain_loader(PyObject* loader) {
  static orv::GlobalSite site;
  return reinterpret_cast<PyObject*>(Py_TYPE(loader)) == site.get(ORV_STR("HistoryLoader"));
}

// loader.history(*positional, fq_date=..., include_now=...) or with positional only. To a
// loader of exactly the module's HistoryLoader class the two keywords are left out when
// they say what its defaults say: no reference date (None or the not-a-time integer, which
// it reads alike) and include_now False.
nb::object call_history(PyObject* loader, std::initializer_list<PyObject*> positional, PyObject* fq_date = nullptr,
                        PyObject* include_now = nullptr) {
  PyObject* argv[12];
  size_t n = 0;
  argv[n++] = loader;
  for (PyObject* a : positional) argv[n++] = a;
  size_t nargs = n;
  PyObject* kwnames = nullptr;
  if (fq_date && !(include_now == Py_False && no_reference_date(fq_date) && plain_loader(loader))) {
    static PyObject* const both = PyTuple_Pack(2, ORV_STR("fq_date"), ORV_STR("include_now"));
    argv[n++] = fq_date;
    argv[n++] = include_now;
    kwnames = both;
  }
  return orv::steal(ORV_METHOD("history").call(argv, nargs, kwnames));
}

}  // namespace

void remember_routing(PyObject* cls) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  auto keep = [dict](const char* name) {
    PyObject* found = PyDict_GetItemString(dict, name);
    Py_XINCREF(found);  // kept for the process, so the identity stays meaningful
    return found;
  };
  g_own.bar_obj = keep("_convert_to_type_bar_obj");
  g_own.loader_obj = keep("_covert_to_type_loader_obj");
  g_own.rough = keep("get_symbol_type_rough");
  g_own.view = keep("_instruments_dict");
  g_own.table = keep("instrument_dict");
  if (g_own.view) {
    g_own.view_func = orv::dict_item(g_own.view, ORV_STR("func"));
    Py_XINCREF(g_own.view_func);
  }
}

// ---- routing --------------------------------------------------------------------------------

void forget_routes() {
  forget_history_routes();
  Py_CLEAR(g_routes.words);
  Py_CLEAR(g_routes.table);
  Py_CLEAR(g_routes.owner);
}

nb::object class_word(PyObject* self, PyObject* order_book_id) {
  if (PyObject* word = remembered_word(self, order_book_id)) return orv::borrow(word);
  if (!own_classification(self)) {
    if (is_own(self, ORV_STR("get_symbol_type_rough"), g_own.rough)) return rough_class(self, order_book_id);
    return orv::call_method(self, ORV_STR("get_symbol_type_rough"), order_book_id);
  }
  nb::object table, instrument;
  nb::object word = rough_class(self, order_book_id, &table, &instrument);
  if (table.is_valid()) remember_word(self, table.ptr(), order_book_id, instrument.ptr(), word.ptr());
  return word;
}

nb::object bar_store(PyObject* self, PyObject* order_book_id, PyObject* unit) {
  if (is_own(self, ORV_STR("_convert_to_type_bar_obj"), g_own.bar_obj))
    return catalogue_entry(self, ORV_STR("_frequncy_bars"), order_book_id, unit);
  return orv::call_method(self, ORV_STR("_convert_to_type_bar_obj"), order_book_id, unit);
}

nb::object loader(PyObject* self, PyObject* order_book_id, PyObject* unit) {
  if (is_own(self, ORV_STR("_covert_to_type_loader_obj"), g_own.loader_obj))
    return catalogue_entry(self, ORV_STR("_frequncy_loader"), order_book_id, unit);
  return orv::call_method(self, ORV_STR("_covert_to_type_loader_obj"), order_book_id, unit);
}

nb::object need_store(PyObject* self, PyObject* order_book_id, PyObject* unit) {
  nb::object store = bar_store(self, order_book_id, unit);
  if (store.is_none()) not_implemented();
  return store;
}

nb::object day_bar(PyObject* self, PyObject* instrument, PyObject* dt) {
  return orv::call_method(self, ORV_STR("get_bar"), instrument, dt, ORV_STR("1d"));
}

nb::object day_key(PyObject* self, PyObject* value) {
  nb::object normalisers = orv::getattr(self, ORV_STR("_frequncy_dt_normal"));
  nb::object day = orv::steal(PyObject_GetItem(normalisers.ptr(), ORV_STR("d")));
  return normalised(day.ptr(), value);
}

// get_symbol_type_rough(order_book_id)
nb::object sf_get_symbol_type_rough(Call& c) { return rough_class(c.self, c[0]); }

// _convert_to_type_bar_obj(order_book_id, date_type)
nb::object sf_convert_to_type_bar_obj(Call& c) {
  return catalogue_entry(c.self, ORV_STR("_frequncy_bars"), c[0], c[1]);
}

// _covert_to_type_loader_obj(order_book_id, date_type)
nb::object sf_covert_to_type_loader_obj(Call& c) {
  return catalogue_entry(c.self, ORV_STR("_frequncy_loader"), c[0], c[1]);
}

// ---- bars -------------------------------------------------------------------------------------

// get_bar(instrument, dt, frequency): the store's record at `dt` itself (not its midnight).
nb::object sf_get_bar(Call& c) {
  static orv::InstanceAttr order_book_id_attr(ORV_STR("order_book_id"));
  nb::object order_book_id = read_attr(order_book_id_attr, c[0]);
  nb::object store = need_store(c.self, order_book_id.ptr(), unit_letter(c[2]).ptr());
  nb::object ns = normalised(time_normaliser().ptr(), c[1]);
  return orv::call_method(store.ptr(), ORV_STR("get_bar"), order_book_id.ptr(), ns.ptr());
}

// get_offset_bars(order_book_id, index_dt, frequency, offset=0): the bar `offset` stored
// bars away from `index_dt`, as {field: value}; past the last bar, the last bar.
nb::object sf_get_offset_bars(Call& c) {
  PyObject* order_book_id = c[0];
  PyObject* index_dt = c[1];
  PyObject* offset = c[3];
  nb::object store = need_store(c.self, order_book_id, unit_letter(c[2]).ptr());
  nb::object data = orv::call_method(store.ptr(), ORV_STR("get_bars"), order_book_id, index_dt);
  nb::object fields = orv::getattr(store.ptr(), ORV_STR("fields"));

  nb::object search = orv::global(ORV_STR("ensure_divider_fdx"));
  PyObject* argv[] = {data.ptr(), index_dt, offset, offset};
  PyObject* position = PyObject_Vectorcall(search.ptr(), argv, 4, nullptr);
  if (!position && !take_index_error()) orv::throw_error();
  nb::object owned = nb::steal<nb::object>(position);
  return offset_row(fields.ptr(), data.ptr(), position);
}

// What both history reads start from: the instrument's id, the history loader of the
// frequency's unit (NotImplementedError without one), that unit's time normaliser and
// the bar step.
struct HistoryRead {
  nb::object order_book_id, history, normaliser, step;
};
// The unit letter and the bar step of the last frequency text read (all three strong): a
// text cannot change, and the history reads of a strategy ask one frequency again and again.
struct FrequencyParts {
  PyObject* text = nullptr;
  PyObject* unit = nullptr;
  PyObject* step = nullptr;
} g_frequency;

HistoryRead history_read(PyObject* self, PyObject* instrument, PyObject* frequency) {
  HistoryRead r;
  static orv::InstanceAttr order_book_id(ORV_STR("order_book_id"));
  r.order_book_id = read_attr(order_book_id, instrument);
  const bool known = frequency == g_frequency.text;
  nb::object unit = known ? orv::borrow(g_frequency.unit) : unit_letter(frequency);
  if (!remembered_route(self, r.order_book_id.ptr(), unit.ptr(), &r.history, &r.normaliser)) {
    r.history = loader(self, r.order_book_id.ptr(), unit.ptr());
    if (r.history.is_none()) not_implemented();
    nb::object normalisers = read_attr(normalisers_attr(), self);
    r.normaliser = mapping_get(normalisers.ptr(), unit.ptr());
    remember_route(self, r.order_book_id.ptr(), unit.ptr(), r.history.ptr(), r.normaliser.ptr());
  }
  if (known) {
    r.step = orv::borrow(g_frequency.step);
  } else {
    r.step = step_of(frequency);  // (its errors come after those of the loader's choice)
    if (PyUnicode_CheckExact(frequency)) {
      FrequencyParts old = g_frequency;
      g_frequency = {Py_NewRef(frequency), unit.inc_ref().ptr(), r.step.inc_ref().ptr()};
      Py_XDECREF(old.text);
      Py_XDECREF(old.unit);
      Py_XDECREF(old.step);
    }
  }
  return r;
}

// history_bars(instrument, bar_count, frequency, fields, dt, skip_suspended=False,
//              include_now=False, adjust_type=None, adjust_orig=None)
nb::object sf_history_bars(Call& c) {
  HistoryRead r = history_read(c.self, c[0], c[2]);
  nb::object dt = normalised(r.normaliser.ptr(), c[4]);
  std::initializer_list<PyObject*> positional = {r.order_book_id.ptr(), dt.ptr(), c[1], r.step.ptr(), c[3], c[5], c[7]};
  // No reference date, which the module's own normalisers give as the not-a-time integer,
  // and include_now False: what HistoryLoader's defaults say, so nothing more to pass.
  if (c[6] == Py_False && own_normaliser(r.normaliser.ptr()) && no_reference_date(c[8]) &&
      plain_loader(r.history.ptr()))
    return call_history(r.history.ptr(), positional);
  nb::object fq_date = normalised(r.normaliser.ptr(), c[8]);
  return call_history(r.history.ptr(), positional, fq_date.ptr(), c[6]);
}

// date_range_bars(instrument, start_date, end_date, frequency, fields, skip_suspended=False,
//                 include_now=False, adjust_type=None, adjust_orig=None)
nb::object sf_date_range_bars(Call& c) {
  HistoryRead r = history_read(c.self, c[0], c[3]);
  nb::object start = normalised(r.normaliser.ptr(), c[1]);
  nb::object end = normalised(r.normaliser.ptr(), c[2]);
  // The caller's include_now goes on to the loader, as history_bars passes it.
  return call_history(r.history.ptr(),
                      {r.order_book_id.ptr(), end.ptr(), Py_None, r.step.ptr(), c[4], c[5], c[7], start.ptr()},
                      c[8], c[6]);
}

// history_window(symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt=None,
//                fq_date=None, df=True): the research form; times go to the loader as given.
nb::object sf_history_window(Call& c) {
  nb::object history = loader(c.self, c[0], unit_letter(c[3]).ptr());
  if (history.is_none()) not_implemented();
  nb::object step = step_of(c[3]);
  nb::object raw = call_history(history.ptr(), {c[0], c[1], c[2], step.ptr(), c[4], c[5], c[6], c[7], c[8]});
  nb::object data = orv::steal(PyObject_GetItem(raw.ptr(), ORV_STR("data")));
  if (!orv::pysem::truthy(c[9])) return data;
  nb::object index = orv::steal(PyObject_GetItem(raw.ptr(), ORV_STR("index")));
  index = orv::call_method(index.ptr(), ORV_STR("astype"), ORV_STR("datetime64[ns]"));
  nb::object frame_class = orv::getattr(pd().ptr(), ORV_STR("DataFrame"));
  return frame_class(nb::arg("index") = index, nb::arg("data") = data);
}

// The first match of the pattern "[a-z,A-Z]*\\d+" in `text`, found in one pass (the
// pattern's backtracking takes time quadratic in a long run of letters without a
// digit): the first digit, with the run of Latin letters and commas just before it and
// the run of digits from it. An empty object when there is no digit.
nb::object code_digits(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  auto letter = [](Py_UCS4 ch) { return ch == ',' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  Py_ssize_t first = 0, start = 0;
  while (first < n && !Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, first))) {
    if (!letter(PyUnicode_READ(kind, data, first))) start = first + 1;
    ++first;
  }
  if (first == n) return nb::object();
  Py_ssize_t end = first;
  while (end < n && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, end))) ++end;
  return orv::steal(PyUnicode_Substring(text, start, end));
}

// normalize_instryment(order_book_id, ty=None): the first id of the instrument table that
// contains the code's letters and digits (funds, stocks and the like; or of type `ty`).
nb::object sf_normalize_instryment(Call& c) {
  PyObject* order_book_id = c[0];
  nb::object symbol_num;
  if (PyUnicode_Check(order_book_id)) {
    symbol_num = code_digits(order_book_id);
  } else {  // the pattern's own error for anything but text
    nb::object match = orv::global(ORV_STR("re")).attr("search")(nb::str(R"([a-z,A-Z]*\d+)"), orv::borrow(order_book_id));
    if (!match.is_none()) symbol_num = match.attr("group")();
  }
  if (!symbol_num.is_valid()) {
    nb::object message = orv::steal(PyUnicode_FromFormat("no code digits in %R", order_book_id));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
  nb::object df = orv::getattr(c.self, ORV_STR("instruments_df"));
  nb::object type = df["type"];
  nb::object mask = c.is_none(1) ? nb::object((type.attr("__ne__")("FUTURE")).attr("__and__")(type.attr("__ne__")("INDX")))
                                 : nb::object(type.attr("__eq__")(orv::borrow(c[1])));
  nb::object ids = df.attr("__getitem__")(mask)["order_book_id"].attr("values");
  for (nb::handle id : ids)
    if (orv::check(PySequence_Contains(id.ptr(), symbol_num.ptr()))) return orv::borrow(id.ptr());
  return orv::borrow(order_book_id);
}

}  // namespace swiftfeed
