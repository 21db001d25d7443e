// Decorators and cached-attribute descriptors: retry on an exception or on a result,
// computed-once attributes (per instance, per class, with a time to live), live
// mapping views, the shared result cache and the copy decorator.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// Raised by lazyval_set. Having __set__ at all makes lazyval and its subclasses data descriptors,
// so an entry of the same name in an instance's dictionary cannot shadow them and reads keep going
// through __get__.
constexpr const char* kReadOnly = "Can't set read-only attribute.";

// ---- shared pieces ------------------------------------------------------------------------

// functools.wraps(wrapped)(wrapper), through the module's own `wraps`.
nb::object wrap_like(nb::handle wrapper, nb::handle wrapped) { return orv::global("wraps")(wrapped)(wrapper); }

void sleep_for(PyObject* seconds) {
  nb::object time = orv::global(ORV_STR("time"));
  orv::call(orv::getattr(time.ptr(), ORV_STR("sleep")).ptr(), seconds);
}

// `mtries > 1`, `mtries - 1`, `mdelay * backoff`, with Python's number semantics.
bool more_than_one(PyObject* tries) {
  static PyObject* const one = PyLong_FromLong(1);
  return orv::check(PyObject_RichCompareBool(tries, one, Py_GT)) != 0;
}
nb::object minus_one(PyObject* tries) {
  static PyObject* const one = PyLong_FromLong(1);
  return orv::steal(PyNumber_Subtract(tries, one));
}

// `result == expected` taken for its truth (no identity shortcut, as the operator).
bool equals(PyObject* result, PyObject* expected) {
  // Taking the truth of the == result means that an expected float NaN does not match even when
  // the result is the very same object; PyObject_RichCompareBool would report that pair as equal.
  return pysem::truthy(orv::steal(PyObject_RichCompare(result, expected, Py_EQ)).ptr());
}

nb::object percent(const char* format, nb::tuple values) {
  return orv::steal(PyUnicode_Format(nb::str(format).ptr(), values.ptr()));
}

// ---- retry ----------------------------------------------------------------------------------
// state of a retry wrapper: (f, except_check, tries, delay, backoff, logger)

PyObject* retry_call(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    PyObject* f = orv::fn_state(fn, 0);
    PyObject* except_check = orv::fn_state(fn, 1);
    PyObject* backoff = orv::fn_state(fn, 4);
    PyObject* logger = orv::fn_state(fn, 5);
    // Count and delay start from the state at each call of the wrapper, and only these locals
    // change. With tries=3, delay=1 and backoff=2 a failing f gives: attempt, wait 1, attempt,
    // wait 2, final attempt.
    nb::object mtries = orv::borrow(orv::fn_state(fn, 2));
    nb::object mdelay = orv::borrow(orv::fn_state(fn, 3));
    while (more_than_one(mtries.ptr())) {
      if (PyObject* result = PyObject_Vectorcall(f, args, nargsf, kwnames)) return orv::steal(result);
      // An exception outside except_check leaves at once, without using up the remaining tries.
      // The default, Exception, lets KeyboardInterrupt and SystemExit through this way.
      if (!PyErr_ExceptionMatches(except_check)) orv::throw_error();
      PyObject *type, *value, *trace;
      // The pending exception has to be taken out of the interpreter before the logger and sleep
      // run Python code. Normalizing makes value an instance, so that its text can go in the
      // message. The fetch hands over three references: value goes to error, the other two are
      // dropped.
      PyErr_Fetch(&type, &value, &trace);
      PyErr_NormalizeException(&type, &value, &trace);
      nb::object error = nb::steal<nb::object>(value);
      Py_XDECREF(type);
      Py_XDECREF(trace);
      nb::object message = percent("%s, Retrying in %d seconds...", nb::make_tuple(pysem::str(error.ptr()), mdelay));
      orv::call_method(logger, ORV_STR("warn"), message.ptr());
      sleep_for(mdelay.ptr());
      mtries = minus_one(mtries.ptr());
      mdelay = orv::steal(PyNumber_Multiply(mdelay.ptr(), backoff));
    }
    // The last attempt stands outside the loop, so except_check, the logger and the wait do not
    // apply to it. With tries of 1 or less it is the sole attempt, which means f runs at least
    // once whatever tries says.
    return orv::steal(PyObject_Vectorcall(f, args, nargsf, kwnames));
  });
}

// deco_retry(f): state (except_check, tries, delay, backoff, logger)
nb::object deco_retry(Call& c) {
  nb::tuple config = nb::borrow<nb::tuple>(reinterpret_cast<orv::NativeFunction*>(c.fn)->state);
  // Puts f in front of the five settings, which shifts them by one: config[1], the tries, becomes
  // slot 2. retry_call reads the slots by number, so this order and its fn_state indices must
  // change together.
  nb::tuple state = nb::make_tuple(c.arg(0), config[0], config[1], config[2], config[3], config[4]);
  nb::object wrapper = orv::make_raw_function("f_retry", "retry.<locals>.deco_retry.<locals>.f_retry", retry_call, state);
  return wrap_like(wrapper, c.arg(0));
}

// retry(except_check=Exception, tries=1, delay=1, backoff=1, logger=system_log)
nb::object retry(Call& c) {
  nb::tuple config = nb::make_tuple(c.arg(0), c.arg(1), c.arg(2), c.arg(3), c.arg(4));
  return orv::make_function("deco_retry", "retry.<locals>.deco_retry", {"f"}, deco_retry, false, nullptr, config);
}

// ---- retry_on_result ---------------------------------------------------------------------
// state of the wrapper: (f, except_result, except_return, tries, delay, backoff, logger)

PyObject* retry_on_result_call(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    PyObject* f = orv::fn_state(fn, 0);
    PyObject* except_result = orv::fn_state(fn, 1);
    PyObject* except_return = orv::fn_state(fn, 2);
    PyObject* backoff = orv::fn_state(fn, 5);
    PyObject* logger = orv::fn_state(fn, 6);
    nb::object mtries = orv::borrow(orv::fn_state(fn, 3));
    nb::object mdelay = orv::borrow(orv::fn_state(fn, 4));
    while (more_than_one(mtries.ptr())) {
      nb::object result = orv::steal(PyObject_Vectorcall(f, args, nargsf, kwnames));
      // A result other than except_result goes back right away. Exceptions from f are not matched
      // against anything here, unlike in retry_call.
      if (!equals(result.ptr(), except_result)) return result;
      nb::object message = percent("Retrying in %d seconds...", nb::make_tuple(mdelay));
      orv::call_method(logger, ORV_STR("warn"), message.ptr());
      sleep_for(mdelay.ptr());
      mtries = minus_one(mtries.ptr());
      mdelay = orv::steal(PyNumber_Multiply(mdelay.ptr(), backoff));
    }
    nb::object result = orv::steal(PyObject_Vectorcall(f, args, nargsf, kwnames));
    // None as except_return means no substitute, so the last result goes back even when it equals
    // except_result. With except_result=0, except_return=-1 and tries=2, an f that gives 0 twice
    // yields -1; without except_return it yields 0.
    if (except_return != Py_None && equals(result.ptr(), except_result)) return orv::borrow(except_return);
    return result;
  });
}

nb::object deco_retry_on_result(Call& c) {
  nb::tuple config = nb::borrow<nb::tuple>(reinterpret_cast<orv::NativeFunction*>(c.fn)->state);
  // The extra except_return setting moves tries to slot 3 and the logger to slot 6, one further
  // than in retry_call's state.
  nb::tuple state =
      nb::make_tuple(c.arg(0), config[0], config[1], config[2], config[3], config[4], config[5]);
  nb::object wrapper = orv::make_raw_function("f_retry", "retry_on_result.<locals>.deco_retry.<locals>.f_retry",
                                              retry_on_result_call, state);
  return wrap_like(wrapper, c.arg(0));
}

// retry_on_result(except_result, except_return=None, tries=1, delay=1, backoff=1, logger=system_log)
nb::object retry_on_result(Call& c) {
  nb::tuple config = nb::make_tuple(c.arg(0), c.arg(1), c.arg(2), c.arg(3), c.arg(4), c.arg(5));
  return orv::make_function("deco_retry", "retry_on_result.<locals>.deco_retry", {"f"}, deco_retry_on_result, false,
                            nullptr, config);
}

// ---- lazy_property -------------------------------------------------------------------------

// An attribute the descriptor keeps in its own dictionary (the ordinary lookup, with
// its error, when it is not there).
nb::object own_attr(PyObject* self, PyObject* name) {
  if (PyObject* value = orv::dict_item(self, name)) return orv::borrow(value);
  return orv::getattr(self, name);
}

void store_func(Call& c) { orv::check(PyObject_SetAttr(c.self, ORV_STR("func"), c[0])); }

// lazy_property.__init__(func)
nb::object lazy_property_init(Call& c) {
  store_func(c);
  return nb::none();
}

// lazy_property.__get__(instance, cls)
nb::object lazy_property_get(Call& c) {
  if (c.is_none(0)) return orv::borrow(c.self);
  nb::object func = own_attr(c.self, ORV_STR("func"));
  nb::object value = orv::call(func.ptr(), c[0]);
  nb::object name = orv::getattr(func.ptr(), ORV_STR("__name__"));
  // The value is stored on the instance under func's own name. As lazy_property defines no
  // __set__, that entry shadows the descriptor and later reads do not come here. The attribute
  // therefore has to carry the function's name, and deleting it from the instance makes the next
  // read compute again.
  orv::check(PyObject_SetAttr(c[0], name.ptr(), value.ptr()));
  return value;
}

// ---- activedictval and its view ----------------------------------------------------------

PyObject* g_view_type = nullptr;  // ActiveDescriptor

// The mapping of the moment: func(instance) of the view's descriptor.
nb::object view_mapping(PyObject* view) {
  // Both entries are read straight from the view's dictionary. An ordinary attribute read would
  // enter view_getattribute, which calls this function again, without end.
  PyObject* descriptor = orv::dict_item(view, ORV_STR("_descriptor"));
  PyObject* instance = orv::dict_item(view, ORV_STR("_instance"));
  if (!descriptor || !instance) orv::raise(PyExc_AttributeError, "ActiveDescriptor is not bound");
  return orv::call(own_attr(descriptor, ORV_STR("func")).ptr(), instance);
}

// activedictval.__init__(func)
nb::object activedictval_init(Call& c) {
  store_func(c);
  return nb::none();
}

// activedictval.__get__(instance, owner): a new view bound to this descriptor and instance.
nb::object activedictval_get(Call& c) {
  static PyObject* const no_args = PyTuple_New(0);
  auto* type = reinterpret_cast<PyTypeObject*>(g_view_type);
  // Calls tp_new directly, so no __init__ runs; the two entries written below are what
  // view_mapping needs to work. The view holds a strong reference to the instance and keeps it
  // alive as long as the view lives.
  nb::object view = orv::steal(type->tp_new(type, no_args, nullptr));
  PyObject* dict = orv::instance_dict(view.ptr());
  orv::check(PyDict_SetItem(dict, ORV_STR("_descriptor"), c.self));
  orv::check(PyDict_SetItem(dict, ORV_STR("_instance"), c[0]));
  return view;
}

// ActiveDescriptor.__getattr__(item): the mapping's entry, or None.
nb::object view_getattr(Call& c) {
  nb::object mapping = view_mapping(c.self);
  return orv::call_method(mapping.ptr(), ORV_STR("get"), c[0]);
}

// ActiveDescriptor.__getattribute__(item): the mapping's attribute of that name, or,
// when it has none, its entry under that name.
nb::object view_getattribute(Call& c) {
  nb::object mapping = view_mapping(c.self);
  // The mapping's own attributes win over its entries. For a dict {'keys': 1, 'price': 2},
  // view.keys is the dict's method, view.price is 2 and view.other is None; the entry under 'keys'
  // is reached as view['keys'].
  if (nb::object found = orv::attr_or_null(mapping.ptr(), c[0])) return found;
  // The mapping is asked for anew, so a read that ends at an entry runs func twice.
  return orv::call_method(view_mapping(c.self).ptr(), ORV_STR("get"), c[0]);
}

// ActiveDescriptor.__getitem__(item)
nb::object view_getitem(Call& c) {
  nb::object mapping = view_mapping(c.self);
  // Unlike the attribute form, a missing key raises whatever the mapping raises, KeyError for a
  // plain dict.
  return orv::steal(PyObject_GetItem(mapping.ptr(), c[0]));
}

// ActiveDescriptor.__get__(instance, owner): the current mapping of its own instance.
nb::object view_get(Call& c) { return view_mapping(c.self); }

// ---- the lazyval family -----------------------------------------------------------------

// weak-keyed map reads: straight into the WeakKeyDictionary's `data` when it is one.
PyObject* g_weak_key_dict = nullptr;

// A plain weak reference to `key` (borrowed) to look the map's entries up with. The last
// few made are kept: while one is alive the interpreter hands it out again for the same
// object, and a kept one whose object has gone refers to nothing and is replaced.
PyObject* weak_key(PyObject* key) {
  constexpr int kKept = 4;
  // A ring of strong references to the weakref objects, not to their targets, so it keeps no
  // instance alive. `next` is the slot to overwrite: a fifth new key replaces the first of the
  // four.
  static PyObject* kept[kKept] = {};
  static int next = 0;
  for (PyObject* ref : kept) {
    if (!ref) continue;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    int alive = PyWeakref_GetRef(ref, &target);
    Py_XDECREF(target);  // only compared
    if (alive == 1 && target == key) return ref;
#else
    if (PyWeakref_GET_OBJECT(ref) == key) return ref;
#endif
  }
  // Fails with TypeError for an object that cannot be weakly referenced, such as an instance of a
  // class with __slots__ and no __weakref__. The check comes before the ring is touched, so a
  // failure leaves the kept references as they were.
  PyObject* ref = PyWeakref_NewRef(key, nullptr);
  if (!ref) orv::throw_error();
  Py_XSETREF(kept[next], ref);
  next = (next + 1) % kKept;
  return ref;
}

// The value under `key` (a new reference), or a null handle when missing. Other failures throw.
nb::object weak_get(PyObject* cache, PyObject* key) {
  if (Py_TYPE(cache) == reinterpret_cast<PyTypeObject*>(g_weak_key_dict)) {
    PyObject* data = orv::dict_item(cache, ORV_STR("data"));
    if (data && PyDict_CheckExact(data)) {
      PyObject* ref = weak_key(key);
      // A plain reference finds the entry because weak references to live objects hash and compare
      // as their targets do. By the same rule, two instances that compare equal share one entry.
      PyObject* value = PyDict_GetItemWithError(data, ref);
      if (!value && PyErr_Occurred()) orv::throw_error();
      return value ? orv::borrow(value) : nb::object();
    }
  }
  PyObject* value = PyObject_GetItem(cache, key);
  if (value) return orv::steal(value);  // a mapping may make its answer afresh: ours to hold
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
  PyErr_Clear();
  return nb::object();
}

// Weak keys let an entry disappear together with its instance. A value that refers back to its
// instance strongly holds it in place, and the entry with it.
nb::object new_cache() { return orv::call(orv::global(ORV_STR("WeakKeyDictionary")).ptr()); }

// lazyval.__init__(get)
nb::object lazyval_init(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_get"), c[0]));
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_cache"), new_cache().ptr()));
  return nb::none();
}

// lazyval.__get__(instance, owner)
nb::object lazyval_get(Call& c) {
  PyObject* instance = c[0];
  if (instance == Py_None) return orv::borrow(c.self);
  nb::object cache = own_attr(c.self, ORV_STR("_cache"));
  // The test is on the handle and not on the value, so a memoised None is a hit and the getter is
  // not run again.
  if (nb::object value = weak_get(cache.ptr(), instance); value.is_valid()) return value;
  nb::object value = orv::call(own_attr(c.self, ORV_STR("_get")).ptr(), instance);
  orv::check(PyObject_SetItem(cache.ptr(), instance, value.ptr()));
  return value;
}

// lazyval.__set__(instance, value)
nb::object lazyval_set(Call&) { orv::raise(PyExc_AttributeError, kReadOnly); }

// lazyval.__delitem__(instance)
nb::object lazyval_delitem(Call& c) {
  // Used on the descriptor itself: `del Report.total[r]` works since the class read returns the
  // descriptor, and the next r.total computes again. For classlazyval the class read gives the
  // value, so the descriptor must come from the class dictionary, with the class as key. An
  // instance without an entry raises KeyError.
  orv::check(PyObject_DelItem(own_attr(c.self, ORV_STR("_cache")).ptr(), c[0]));
  return nb::none();
}

// The base class's read with the owner class in place of the instance: one entry per
// class (classlazyval and classttllazyval).
nb::object read_for_owner(Call& c) {
  PyObject* base_get = orv::super_lookup(c.cls, c.self, ORV_STR("__get__"));
  // The owner fills the instance position, so reads through the class and through an instance meet
  // in one entry, and the None branch of the base is not taken. A subclass is an owner of its own
  // and gets its own entry.
  return orv::call(base_get, c.self, c[1], c[1]);
}
nb::object classlazyval_get(Call& c) { return read_for_owner(c); }
nb::object classttllazyval_get(Call& c) { return read_for_owner(c); }

// ttllazyval.__init__(ttl=None)
nb::object ttllazyval_init(Call& c) {
  // Two forms of use: a bare @ttllazyval passes the getter here, and the value then has no time
  // limit; @ttllazyval(ttl=60) passes a number, and the getter arrives afterwards through
  // __call__. Being callable is the whole test.
  if (PyCallable_Check(c[0])) {
    orv::check(PyObject_SetAttr(c.self, ORV_STR("_get"), c[0]));
    orv::check(PyObject_SetAttr(c.self, ORV_STR("ttl"), Py_None));
  } else {
    orv::check(PyObject_SetAttr(c.self, ORV_STR("ttl"), c[0]));
  }
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_cache"), new_cache().ptr()));
  return nb::none();
}

// ttllazyval.__call__(get)
nb::object ttllazyval_call(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_get"), c[0]));
  return orv::borrow(c.self);
}

// time.time() through the module's own `time`, read at call time (tests set the clock).
nb::object wall_clock() {
  nb::object time = orv::global(ORV_STR("time"));
  PyObject* clock = nullptr;
  if (PyModule_CheckExact(time.ptr())) clock = PyDict_GetItemWithError(PyModule_GetDict(time.ptr()), ORV_STR("time"));
  if (clock) return orv::call(clock);
  return orv::call(orv::getattr(time.ptr(), ORV_STR("time")).ptr());
}

// `ttl < now - stamp`: whether a held pair has expired (ttl is true).
bool expired(PyObject* ttl, PyObject* now, PyObject* stamp) {
  if (PyFloat_CheckExact(now) && PyFloat_CheckExact(stamp)) {
    double age = PyFloat_AS_DOUBLE(now) - PyFloat_AS_DOUBLE(stamp);
    // The comparison is strict: with ttl 60 and a stamp of 100.0, a read at 160.0 still gets the
    // held value and one at 160.5 computes again. If the clock has gone back, the age is negative
    // and a positive ttl has not run out.
    if (PyFloat_CheckExact(ttl)) return PyFloat_AS_DOUBLE(ttl) < age;
    if (PyLong_CheckExact(ttl)) {
      int overflow = 0;
      long long seconds = PyLong_AsLongLongAndOverflow(ttl, &overflow);
      // Integers below 2^53 in size convert to double exactly, so this gives the same answer as
      // Python's comparison; larger ones take the general path.
      if (!overflow && seconds > -(1LL << 53) && seconds < (1LL << 53)) return static_cast<double>(seconds) < age;
    }
  }
  nb::object age = orv::steal(PyNumber_Subtract(now, stamp));
  return orv::check(PyObject_RichCompareBool(ttl, age.ptr(), Py_LT)) != 0;
}

// ttllazyval.__get__(instance, owner)
nb::object ttllazyval_get(Call& c) {
  PyObject* instance = c[0];
  if (instance == Py_None) return orv::borrow(c.self);
  // Read before the getter runs, and the same reading becomes the stamp: a getter that takes 5
  // seconds with a ttl of 60 leaves the value 55 seconds of use after it returns.
  nb::object now = wall_clock();
  nb::object cache = own_attr(c.self, ORV_STR("_cache"));
  if (nb::object kept = weak_get(cache.ptr(), instance); kept.is_valid()) {
    PyObject* pair = kept.ptr();
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
      orv::raise(PyExc_ValueError, "ttllazyval: the cache entry of the instance is not a (value, time) pair");
    nb::object ttl = own_attr(c.self, ORV_STR("ttl"));
    // A false ttl, None or 0 alike, means no expiry. `kept` owns the pair through the return, and
    // the value is given its own reference.
    if (!pysem::truthy(ttl.ptr()) || !expired(ttl.ptr(), now.ptr(), PyTuple_GET_ITEM(pair, 1)))
      return orv::borrow(PyTuple_GET_ITEM(pair, 0));
  }
  nb::object value = orv::call(own_attr(c.self, ORV_STR("_get")).ptr(), instance);
  nb::tuple pair = nb::make_tuple(value, now);
  orv::check(PyObject_SetItem(cache.ptr(), instance, pair.ptr()));
  return value;
}

// ---- shared result cache and copy decorator ----------------------------------------------

void vector_to_args(PyObject* const* args, size_t nargsf, PyObject* kwnames, nb::object& tuple, nb::object& dict) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  tuple = orv::steal(PyTuple_New(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.ptr(), i, args[i]);
  }
  dict = orv::steal(PyDict_New());
  // Keyword values follow the positional ones in args: for f(1, 2, x=3), nargs is 2, kwnames is
  // ('x',) and the value of x is args[2].
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k)
    orv::check(PyDict_SetItem(dict.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]));
}

// state: (func,)
PyObject* global_cache_call(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    PyObject* func = orv::fn_state(fn, 0);
    nb::object positional, keywords;
    vector_to_args(args, nargsf, kwnames, positional, keywords);
    nb::object name = orv::getattr(func, ORV_STR("__name__"));
    // The arguments enter the key as text: f(1, a=2) gives f-(1,)-{'a': 2}. Passing the same value
    // by position and by keyword gives two keys, as does a different order of keywords.
    nb::object key = orv::steal(PyUnicode_FromFormat("%S-%S-%S", name.ptr(), positional.ptr(), keywords.ptr()));
    nb::object cache = orv::global(ORV_STR("GLOBAL_CACHE"));
    // A hit hands out the stored object itself, so a change a caller makes to it is seen by later
    // callers.
    if (PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr())) return orv::steal(hit);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
    PyErr_Clear();
    nb::object value = orv::steal(PyObject_Vectorcall(func, args, nargsf, kwnames));
    orv::check(PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()));
    return orv::steal(PyObject_GetItem(cache.ptr(), key.ptr()));
  });
}

nb::object global_cache(Call& c) {
  nb::object wrapper = orv::make_raw_function("_wrapper", "global_cache.<locals>._wrapper", global_cache_call,
                                              nb::make_tuple(c.arg(0)));
  return wrap_like(wrapper, c.arg(0));
}

PyObject* copy_val_call(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    nb::object result = orv::steal(PyObject_Vectorcall(orv::fn_state(fn, 0), args, nargsf, kwnames));
    // copy.copy is shallow: for a list the caller gets a new list whose elements are still shared
    // with the one the function returned.
    return orv::call(orv::global(ORV_STR("copy")).ptr(), result.ptr());
  });
}

nb::object copy_val(Call& c) {
  nb::object wrapper = orv::make_raw_function("__wrapper", "copy_val.<locals>.__wrapper", copy_val_call,
                                              nb::make_tuple(c.arg(0)));
  return wrap_like(wrapper, c.arg(0));
}

// ---- documentation ----------------------------------------------------------------------

constexpr const char* kRetryDoc = "重试机制修饰器\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    ";
constexpr const char* kRetryOnResultDoc =
    "重试机制修饰器by结果\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    ";
constexpr const char* kGlobalCacheDoc = "全局所有函数的缓存,只为了加速一点\n    ";

constexpr const char* kLazyvalDoc = R"(Computed attribute of an instance: the getter runs at the first read and its
    result is memoised for that instance.

    Example
    -------
    >>> class Report(object):
    ...     @lazyval
    ...     def total(self):
    ...         print("computing")
    ...         return 42
    >>> r = Report()
    >>> r.total
    computing
    42
    >>> r.total
    42
    )";
constexpr const char* kClassLazyvalDoc = R"(Computed attribute of a class: the getter runs once per class, with the
    class as its argument, and its result is memoised for that class and its instances.

    Example
    -------
    >>> class Table(object):
    ...     @classlazyval
    ...     def columns(cls):
    ...         return ["open", "close"]
    >>> Table.columns is Table().columns
    True
    )";
constexpr const char* kTtlLazyvalDoc = R"(Computed attribute of an instance with time-to-live support: the memoised
    result is computed again at the first read after `ttl` seconds.

    Example
    -------
    >>> class Source(object):
    ...     @ttllazyval(ttl=60)
    ...     def table(self):
    ...         return load_table()
    )";
constexpr const char* kClassTtlLazyvalDoc = R"(Computed attribute of a class with time-to-live support: memoised once
    per class, computed again at the first read after `ttl` seconds.

    Example
    -------
    >>> class Source(object):
    ...     @classttllazyval(ttl=60)
    ...     def calendar(cls):
    ...         return load_calendar()
    )";

}  // namespace

ORVANA_MODULE(decokit, m) {
  nb::object object = nb::module_::import_("builtins").attr("object");
  // orv::global finds these attributes when the code above runs, so their names must match the
  // strings used there. Setting another object under one of them on the module changes what later
  // lookups use.
  m.attr("time") = nb::module_::import_("time");
  m.attr("copy") = nb::module_::import_("copy").attr("copy");
  m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
  m.attr("LRUCache") = nb::module_::import_("cachetools").attr("LRUCache");
  m.attr("WeakKeyDictionary") = nb::module_::import_("weakref").attr("WeakKeyDictionary");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");
  // Borrowed pointer: the module attribute and the weakref module hold the type. It stays the type
  // seen at import even if the attribute is replaced later, in which case weak_get takes its
  // general path.
  g_weak_key_dict = m.attr("WeakKeyDictionary").ptr();

  nb::object exception = orv::borrow(PyExc_Exception);
  nb::object system_log = m.attr("system_log");
  nb::int_ one(1);
  orv::def_function<retry>(m, "retry",
                           {orv::arg("except_check") = exception, orv::arg("tries") = one, orv::arg("delay") = one,
                            orv::arg("backoff") = one, orv::arg("logger") = system_log},
                           kRetryDoc);
  orv::def_function<retry_on_result>(m, "retry_on_result",
                                     {"except_result", orv::arg("except_return") = Py_None, orv::arg("tries") = one,
                                      orv::arg("delay") = one, orv::arg("backoff") = one,
                                      orv::arg("logger") = system_log},
                                     kRetryOnResultDoc);

  orv::ClassBuilder(m, "lazy_property", {object})
      .doc("lazy_property for lazy load only once")
      .method<lazy_property_init>("__init__", {"func"})
      .method<lazy_property_get>("__get__", {"instance", "cls"})
      .finish();
  orv::ClassBuilder(m, "activedictval", {object})
      .method<activedictval_init>("__init__", {"func"})
      .method<activedictval_get>("__get__", {"instance", "owner"})
      .finish();
  // release() gives the global a reference of its own, which is not dropped, so activedictval_get
  // can use the type at any time after import.
  g_view_type = orv::ClassBuilder(m, "ActiveDescriptor", {object})
                    .method<view_get>("__get__", {"instance", "owner"})
                    .method<view_getattr>("__getattr__", {"item"})
                    .method<view_getitem>("__getitem__", {"item"})
                    .method<view_getattribute>("__getattribute__", {"item"})
                    .finish()
                    .release()
                    .ptr();

  nb::object lazyval = orv::ClassBuilder(m, "lazyval", {object})
                           .doc(kLazyvalDoc)
                           .method<lazyval_init>("__init__", {"get"})
                           .method<lazyval_get>("__get__", {"instance", "owner"})
                           .method<lazyval_set>("__set__", {"instance", "value"})
                           .method<lazyval_delitem>("__delitem__", {"instance"})
                           .finish();
  orv::ClassBuilder(m, "classlazyval", {lazyval})
      .doc(kClassLazyvalDoc)
      .method<classlazyval_get>("__get__", {"instance", "owner"})
      .finish();
  nb::object ttllazyval = orv::ClassBuilder(m, "ttllazyval", {lazyval})
                              .doc(kTtlLazyvalDoc)
                              .method<ttllazyval_init>("__init__", {orv::arg("ttl") = Py_None})
                              .method<ttllazyval_call>("__call__", {"get"})
                              .method<ttllazyval_get>("__get__", {"instance", "owner"})
                              .finish();
  orv::ClassBuilder(m, "classttllazyval", {ttllazyval})
      .doc(kClassTtlLazyvalDoc)
      .method<classttllazyval_get>("__get__", {"instance", "owner"})
      .finish();

  // One cache for all functions wrapped by global_cache: a 129th distinct key pushes out the least
  // recently used entry, whichever function it belongs to.
  m.attr("GLOBAL_CACHE") = m.attr("LRUCache")(nb::arg("maxsize") = 128);
  orv::def_function<global_cache>(m, "global_cache", {"func"}, kGlobalCacheDoc);
  orv::def_function<copy_val>(m, "copy_val", {"func"});
}
