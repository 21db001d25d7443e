// One fill: the execution of (part of) an order at one price, with its costs, ids and
// the run times at which it happened; its saved state and its display record.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// The thirteen fields, in the order the constructor sets them. They live in __slots__
// (beside a __dict__ for attributes of others): the deciders, the positions and the
// analyser read them for every fill.
enum Field {
  // The order here must match kFieldNames entry by entry, because the module body builds
  // `g_fields[f]` from `kFieldNames[f]`. A field added to one list only, or at different places,
  // would make get and set work on another field's slot. kFieldCount stays last, so that it equals
  // the number of fields.
  kCalendarDt, kTradingDt, kPrice, kAmount, kOrderId, kCommission, kTax, kTradeId, kCloseTodayAmount, kSide,
  kPositionEffect, kOrderBookId, kFrozenPrice, kFieldCount
};
// Each name must also stand in the `slots` list of the class below, since it is looked up on the
// finished class.
const char* const kFieldNames[kFieldCount] = {
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
    "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"};
// Filled in at the very end of the module body, once the class exists; get, set and the property
// getters all go through it.
orv::Slot g_fields[kFieldCount];

nb::object get(PyObject* self, Field f) { return orv::steal(g_fields[f].get(self)); }
void set(PyObject* self, Field f, PyObject* value) { orv::check(g_fields[f].set(self, value)); }
// The overload for attributes of the class, not of one fill: `_trade_id_gen` and `_trade_id_floor`
// are written through it.
void set(PyObject* cls, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(cls, name, value)); }

using orv::environment;

// A field read as it is stored; the closure is the field's slot.
PyObject* field_get(PyObject* self, void* slot) { return static_cast<const orv::Slot*>(slot)->get(self); }

// Trade.__init__(self)
nb::object trade_init(Call& c) {
  // A Python slot that was never assigned has no value to read, so a bare `Trade()` starts with
  // None in all fields until `__from_create__` or `set_state` fills them.
  for (int f = 0; f < kFieldCount; ++f) set(c.self, static_cast<Field>(f), Py_None);
  return nb::none();
}

// next(cls._trade_id_gen), making the iterator afresh when that fails.
nb::object draw_id(PyObject* cls) {
  // The module body gives the class no `_trade_id_gen`, so a first draw normally fails here with
  // AttributeError and goes on to the fresh iterator below.
  PyObject* gen = PyObject_GetAttr(cls, ORV_STR("_trade_id_gen"));
  PyObject* id = nullptr;
  if (gen) {
    // PyIter_Next may only be called on an iterator, hence the check; anything else gets the
    // TypeError that Python's `next` would give.
    if (PyIter_Check(gen)) {
      id = PyIter_Next(gen);
      // PyIter_Next returns null without an exception when the iterator is used up. StopIteration
      // is set by hand, because the ExceptionMatches test below needs a pending exception.
      if (!id && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    } else {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(gen)->tp_name);
    }
    Py_DECREF(gen);
  }
  if (id) return orv::steal(id);
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead of
  // being swallowed by the retry.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
  PyErr_Clear();
  nb::object fresh = orv::call(orv::global(ORV_STR("id_gen")).ptr());
  set(cls, ORV_STR("_trade_id_gen"), fresh.ptr());
  // There is no second retry: if the fresh iterator yields nothing either, its own error or
  // StopIteration is what remains.
  id = PyIter_Next(fresh.ptr());
  if (!id && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return orv::steal(id);
}

// Python ints and numpy integers pass. A bool is left out although it is an int subclass, and
// strings and floats have no `__index__`, so such ids take no part in the floor.
bool is_integer(PyObject* value) { return PyIndex_Check(value) && !PyBool_Check(value); }

// The class attribute `_trade_id_floor`: the highest integer fill id restored into a
// fill of the class (or of a base); None when nothing was restored.
nb::object id_floor(PyObject* cls) {
  nb::object floor = orv::attr_or_null(cls, ORV_STR("_trade_id_floor"));
  return floor ? floor : nb::none();
}

// The integer test comes first because comparing, say, a string id with an integer floor would
// raise TypeError; such an id counts as not below. `floor` must not be None, which the caller
// tests beforehand.
bool at_or_below(PyObject* id, PyObject* floor) {
  return is_integer(id) && orv::check(PyObject_RichCompareBool(id, floor, Py_LE));
}

// Trade.trade_id_gen(cls). A new fill never reuses the id of a restored one: an iterator
// that is not yet past the highest restored id is replaced at once by the engine's
// `id_gen` started just after it, whatever the distance (ids restored from a resumed run,
// such as 20250630000001, lie far ahead of a new process's iterator).
nb::object trade_id_gen(Call& c) {
  nb::object id = draw_id(c.self);
  nb::object floor = id_floor(c.self);
  // The usual way out: nothing was restored, or the iterator is already past the floor. Otherwise
  // the id just drawn is thrown away.
  if (floor.is_none() || !at_or_below(id.ptr(), floor.ptr())) return id;
  // With a floor of 20250630000001 and a drawn id of 5, `id_gen` is called with 20250630000002.
  // The new iterator stays on the class, so later draws go on from it and return early above
  // unless a higher id is restored.
  nb::object start = orv::steal(PyNumber_Add(floor.ptr(), orv::steal(PyLong_FromLong(1)).ptr()));
  nb::object fresh = orv::call(orv::global(ORV_STR("id_gen")).ptr(), start.ptr());
  set(c.self, ORV_STR("_trade_id_gen"), fresh.ptr());
  PyObject* next = PyIter_Next(fresh.ptr());
  if (!next && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  id = orv::steal(next);
  // The new id is tested again, not assumed to be higher: a generator that ignored its start would
  // otherwise hand out an id that a restored fill may hold.
  if (at_or_below(id.ptr(), floor.ptr()))
    orv::raise(PyExc_OverflowError, "cannot draw a new fill id: the id generator does not count past the highest "
                                    "restored fill id");
  return id;
}

// Trade.__from_create__(cls, order_id, price, amount, side, position_effect, order_book_id,
//                       commission=0.0, tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)
nb::object trade_from_create(Call& c) {
  nb::object env = environment();
  // Calling the class runs `__init__` without arguments, so a subclass used here must be
  // constructible that way. The indices into `c` below follow the Python parameter list, not the
  // Field order.
  nb::object trade = orv::call(c.self);
  PyObject* t = trade.ptr();
  set(t, kCalendarDt, orv::getattr(env.ptr(), ORV_STR("calendar_dt")).ptr());
  set(t, kTradingDt, orv::getattr(env.ptr(), ORV_STR("trading_dt")).ptr());
  set(t, kPrice, c[1]);
  set(t, kAmount, c[2]);
  set(t, kOrderId, c[0]);
  set(t, kCommission, c[6]);
  set(t, kTax, c[7]);
  // Only None draws an id; 0 or an empty string is stored as given. The draw goes through the
  // attribute of the fill, so a subclass's own `trade_id_gen` is used.
  if (c.is_none(8)) {
    set(t, kTradeId, orv::call_method(t, ORV_STR("trade_id_gen")).ptr());
  } else {
    set(t, kTradeId, c[8]);
  }
  set(t, kCloseTodayAmount, c[9]);
  set(t, kSide, c[3]);
  set(t, kPositionEffect, c[4]);
  set(t, kOrderBookId, c[5]);
  set(t, kFrozenPrice, c[10]);
  return trade;
}

// Trade._enum_to_str(v)
nb::object enum_to_str(Call& c) { return orv::getattr(c[0], ORV_STR("name")); }

// Trade._str_to_enum(enum_class, s)
nb::object str_to_enum(Call& c) {
  // The lookup is by member name, not by value, which makes it the inverse of `_enum_to_str`; an
  // unknown name raises KeyError.
  nb::object members = orv::getattr(c[0], ORV_STR("__members__"));
  return orv::steal(PyObject_GetItem(members.ptr(), c[1]));
}

// `enum_global` names a module global that is looked up at the call, so an enum replaced in the
// module takes effect here.
nb::object member_named(const char* enum_global, PyObject* name) {
  nb::object members = orv::getattr(orv::global(enum_global).ptr(), ORV_STR("__members__"));
  return orv::steal(PyObject_GetItem(members.ptr(), name));
}

// Trade.get_state(self)
nb::object trade_get_state(Call& c) {
  PyObject* t = c.self;
  nb::dict state;
  auto put = [&](PyObject* key, nb::object value) { orv::check(PyDict_SetItem(state.ptr(), key, value.ptr())); };
  put(ORV_STR("order_id"), get(t, kOrderId));
  put(ORV_STR("calendar_dt"), get(t, kCalendarDt));
  put(ORV_STR("trading_dt"), get(t, kTradingDt));
  put(ORV_STR("order_book_id"), get(t, kOrderBookId));
  put(ORV_STR("price"), get(t, kPrice));
  put(ORV_STR("amount"), get(t, kAmount));
  // The enums are saved by name, and `set_state` turns the names back into members. The side has
  // no None case: a fill without a side cannot be saved, since None has no `name`.
  put(ORV_STR("side"), orv::getattr(get(t, kSide).ptr(), ORV_STR("name")));
  nb::object effect = get(t, kPositionEffect);
  // A fill may have no position effect; None is then saved as None, and `set_state` has the
  // matching branch.
  put(ORV_STR("position_effect"), effect.is_none() ? effect : orv::getattr(effect.ptr(), ORV_STR("name")));
  put(ORV_STR("frozen_price"), get(t, kFrozenPrice));
  put(ORV_STR("commission"), get(t, kCommission));
  put(ORV_STR("tax"), get(t, kTax));
  put(ORV_STR("trade_id"), get(t, kTradeId));
  put(ORV_STR("close_today_amount"), get(t, kCloseTodayAmount));
  return std::move(state);
}

// Ids drawn later for the fill's class go past a restored integer id.
void note_restored_id(PyObject* self, PyObject* id) {
  if (!is_integer(id)) return;
  // The floor is written on the fill's own class but read through inheritance. If Trade has floor
  // 10, restoring id 7 into a subclass fill writes nothing, while id 12 sets 12 on the subclass
  // and leaves Trade at 10.
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  nb::object floor = id_floor(cls);
  // The floor only rises, so the order of restoring does not matter: ids 5, 9, 7 give 5, 9, 9.
  // PyNumber_Index then stores a plain int even for a numpy integer, so adding 1 to it later
  // cannot overflow.
  if (!floor.is_none() && !orv::check(PyObject_RichCompareBool(id, floor.ptr(), Py_GT))) return;
  set(cls, ORV_STR("_trade_id_floor"), orv::steal(PyNumber_Index(id)).ptr());
}

// Trade.set_state(self, d)
nb::object trade_set_state(Call& c) {
  PyObject* t = c.self;
  PyObject* d = c[0];
  // All thirteen keys that `get_state` writes are required; a missing one raises KeyError.
  auto item = [&](PyObject* key) { return orv::steal(PyObject_GetItem(d, key)); };
  set(t, kOrderId, item(ORV_STR("order_id")).ptr());
  set(t, kCalendarDt, item(ORV_STR("calendar_dt")).ptr());
  set(t, kTradingDt, item(ORV_STR("trading_dt")).ptr());
  set(t, kOrderBookId, item(ORV_STR("order_book_id")).ptr());
  set(t, kPrice, item(ORV_STR("price")).ptr());
  set(t, kAmount, item(ORV_STR("amount")).ptr());
  set(t, kSide, member_named("SIDE", item(ORV_STR("side")).ptr()).ptr());
  // None must not reach member_named, where it would be looked up as a member name and raise
  // KeyError.
  nb::object effect = item(ORV_STR("position_effect"));
  set(t, kPositionEffect, effect.is_none() ? Py_None : member_named("POSITION_EFFECT", effect.ptr()).ptr());
  set(t, kFrozenPrice, item(ORV_STR("frozen_price")).ptr());
  set(t, kCommission, item(ORV_STR("commission")).ptr());
  set(t, kTax, item(ORV_STR("tax")).ptr());
  nb::object id = item(ORV_STR("trade_id"));
  set(t, kTradeId, id.ptr());
  set(t, kCloseTodayAmount, item(ORV_STR("close_today_amount")).ptr());
  // This comes last, so that a state that fails on a missing key or an unknown enum name does not
  // raise the floor.
  note_restored_id(t, id.ptr());
  return nb::none();
}

nb::object trade_transaction_cost(PyObject* self) {
  // Worked out anew at each read, so it follows a later `set_state`.
  nb::object tax = get(self, kTax);
  nb::object commission = get(self, kCommission);
  return pysem::add(tax.ptr(), commission.ptr());
}

// Trade.__simple_object__(self)
nb::object trade_simple_object(Call& c) { return orv::call(orv::global(ORV_STR("properties")).ptr(), c.self); }

// ---- display record ---------------------------------------------------------------------------

using pysem::mul;

// Trade.output_json(self)
nb::object trade_output_json(Call& c) {
  static PyObject* const one = PyLong_FromLong(1);
  static PyObject* const minus_one = PyLong_FromLong(-1);
  PyObject* self = c.self;
  nb::object side_enum = orv::module_attr(ORV_STR("qlcore.const"), ORV_STR("SIDE"));
  nb::object futures = orv::module_attr(ORV_STR("orvana.mod.stock.model"), ORV_STR("INST_TYPE_IN_FUTURE_ACCOUNT"));
  nb::object options = orv::module_attr(ORV_STR("orvana.mod.stock.model"), ORV_STR("INST_TYPE_IN_OPTION_ACCOUNT"));
  nb::object env = environment();
  nb::object buy_member = orv::getattr(side_enum.ptr(), ORV_STR("BUY"));
  // The record reads the public properties instead of the slots, so a subclass that overrides one
  // changes the record too.
  auto attr = [&](PyObject* name) { return orv::getattr(self, name); };
  // Any side other than BUY is treated as a sale throughout the record.
  auto is_buy = [&] { return pysem::equal(attr(ORV_STR("side")).ptr(), buy_member.ptr()); };

  nb::object amount = attr(ORV_STR("last_quantity"));
  // Sales get a negative amount: 300 sold is shown as -300.
  if (!is_buy()) amount = mul(amount.ptr(), minus_one);
  // Only floats are rounded, to two places: a sale of 100.456 becomes -100.46. Float subclasses
  // such as numpy's float64 go through their own `__round__` below, and integers stay as they are.
  if (PyFloat_CheckExact(amount.ptr())) {
    amount = pysem::to_float(pysem::round(PyFloat_AS_DOUBLE(amount.ptr()), 2));
  } else if (PyFloat_Check(amount.ptr())) {
    amount = orv::steal(PyObject_CallMethod(amount.ptr(), "__round__", "i", 2));
  }

  nb::dict record;
  auto put = [&](PyObject* key, nb::handle value) { orv::check(PyDict_SetItem(record.ptr(), key, value.ptr())); };
  put(ORV_STR("symbol_ty"), ORV_STR("CUSTOM"));
  put(ORV_STR("dt"), attr(ORV_STR("trading_datetime")));
  // `exec_id` is the id of the fill, so this entry identifies the fill and not the order it
  // belongs to.
  put(ORV_STR("order_id"), attr(ORV_STR("exec_id")));
  put(ORV_STR("asset_code"), attr(ORV_STR("order_book_id")));
  put(ORV_STR("trade_price"), attr(ORV_STR("last_price")));
  put(ORV_STR("commissions"), attr(ORV_STR("commission")));
  put(ORV_STR("trade_amount"), amount);
  // The value starts from the unrounded quantity, so it can differ slightly from trade_amount
  // times trade_price. A buy of 100 at 10.5 gives 1050.0, a sale -1050.0.
  nb::object value = mul(attr(ORV_STR("last_quantity")).ptr(), attr(ORV_STR("last_price")).ptr());
  put(ORV_STR("trade_value"), mul(value.ptr(), is_buy() ? one : minus_one));
  put(ORV_STR("operation_type"), is_buy() ? ORV_STR("BUY") : ORV_STR("SALE"));
  // Only a sale shows a cost, the absolute tax; a buy has None. Commission has its own entry
  // above.
  put(ORV_STR("cost"), is_buy() ? nb::none() : orv::steal(PyNumber_Absolute(attr(ORV_STR("tax")).ptr())));

  nb::object proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
  nb::object inst = orv::call_method(proxy.ptr(), ORV_STR("instruments"), attr(ORV_STR("order_book_id")).ptr());
  nb::object type = orv::getattr(inst.ptr(), ORV_STR("enum_type"));
  // Only futures get a `margin` entry, so a reader of the record must allow for its absence. With
  // 2 lots, a frozen price of 3000 and a rate of 0.1 it is 600; it is not negated for sales.
  if (pysem::member_in(type.ptr(), futures.ptr())) {
    nb::object broker = orv::getattr(env.ptr(), ORV_STR("broker"));
    nb::object rate = orv::call_method(broker.ptr(), ORV_STR("get_margin_rate"), attr(ORV_STR("order_book_id")).ptr(),
                                       is_buy() ? ORV_STR("long") : ORV_STR("short"));
    nb::object frozen = mul(attr(ORV_STR("last_quantity")).ptr(), attr(ORV_STR("frozen_price")).ptr());
    put(ORV_STR("margin"), mul(frozen.ptr(), rate.ptr()));
  } else if (pysem::member_in(type.ptr(), options.ptr())) {
    // For options the `trade_value` put above is replaced by one that includes the contract
    // multiplier: 5 contracts at 0.02 with a multiplier of 10000 give 1000, or -1000 for a sale.
    nb::object traded = mul(attr(ORV_STR("last_quantity")).ptr(), attr(ORV_STR("last_price")).ptr());
    traded = mul(traded.ptr(), orv::getattr(inst.ptr(), ORV_STR("contract_multiplier")).ptr());
    put(ORV_STR("trade_value"), mul(traded.ptr(), is_buy() ? one : minus_one));
  }
  return std::move(record);
}

}  // namespace

ORVANA_MODULE(trade, m) {
  nb::module_ engine_const = nb::module_::import_("qlcore.const");
  // SIDE, POSITION_EFFECT, `id_gen` and `properties` are looked up by these names when a method
  // runs, so a renamed one would fail at the call and not at import.
  m.attr("SIDE") = engine_const.attr("SIDE");
  m.attr("POSITION_EFFECT") = engine_const.attr("POSITION_EFFECT");
  m.attr("id_gen") = nb::module_::import_("qlcore.utils").attr("id_gen");
  nb::module_ engine_repr = nb::module_::import_("qlcore.utils.repr");
  m.attr("property_repr") = engine_repr.attr("property_repr");
  m.attr("properties") = engine_repr.attr("properties");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");

  orv::ClassBuilder trade(m, "Trade", {nb::module_::import_("builtins").attr("object")});
  trade.slots({"_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
               "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price", "__dict__"})
      .attr("__repr__", m.attr("property_repr"))
      .method<trade_init>("__init__", {})
      .classmethod<trade_from_create>("__from_create__",
                                      {"order_id", "price", "amount", "side", "position_effect", "order_book_id",
                                       orv::arg("commission") = nb::float_(0.0), orv::arg("tax") = nb::float_(0.0),
                                       orv::arg("trade_id") = Py_None, orv::arg("close_today_amount") = nb::int_(0),
                                       orv::arg("frozen_price") = nb::int_(0)})
      .classmethod<trade_id_gen>("trade_id_gen", {})
      .staticmethod<enum_to_str>("_enum_to_str", {"v"})
      .staticmethod<str_to_enum>("_str_to_enum", {"enum_class", "s"})
      .method<trade_get_state>("get_state", {})
      .method<trade_set_state>("set_state", {"d"});
  // Public names differ from the stored ones in places: `exec_id` reads `_trade_id`, `last_price`
  // reads `_price` and `last_quantity` reads `_amount`.
  const std::pair<const char*, Field> properties[] = {
      {"datetime", kCalendarDt},          {"trading_datetime", kTradingDt},   {"order_book_id", kOrderBookId},
      {"side", kSide},                    {"position_effect", kPositionEffect}, {"exec_id", kTradeId},
      {"order_id", kOrderId},             {"last_price", kPrice},             {"last_quantity", kAmount},
      {"commission", kCommission},        {"tax", kTax},                      {"frozen_price", kFrozenPrice},
      {"close_today_amount", kCloseTodayAmount}};
  // The closure is the address of an element of g_fields that is not filled yet. This works
  // because the loop at the end assigns in place; the array must stay static and never be moved.
  for (const auto& [name, field] : properties) trade.property_raw(name, field_get, nullptr, &g_fields[field]);
  trade.property<trade_transaction_cost>("transaction_cost")
      .method<trade_simple_object>("__simple_object__", {})
      .method<trade_output_json>("output_json", {});
  // The slots can be resolved only on the finished class, so this order is fixed; no fill may be
  // created or read before the loop has run.
  nb::object cls = trade.finish();
  for (int f = 0; f < kFieldCount; ++f) g_fields[f] = orv::Slot(cls, kFieldNames[f]);
}
