// Text of fundamentals queries, built from table and column objects:
//
//   str(StrQuery(valuation.code, valuation.pe).filter(valuation.pe > 0).limit(10))
//   -> "query(valuation.code, valuation.pe).filter(valuation.pe>0).limit(10)"
//
// Operands are written into the text as they are, quotes unescaped, so the text is
// only ever input for the query service that parses it.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kModuleDoc =
    "Builds the text of fundamentals queries from table and column objects.\n"
    "\n"
    "The text is handed to the fundamentals query service, which parses it. Operands are\n"
    "written into it unescaped (a text holding a quote stays as it is), so the text must\n"
    "never be evaluated as code.";

// format(value, ""), what "{}".format(value) puts in a placeholder.
nb::object formatted(PyObject* value) {
  // Made once and kept for the life of the process, so the static pointer stays valid across
  // calls.
  static PyObject* const empty = PyUnicode_FromString("");
  // Formatting follows the value's own `__format__`: None becomes None, and a list becomes its
  // repr, with quotes around the texts inside it.
  return orv::steal(PyObject_Format(value, empty));
}

nb::object concat(std::initializer_list<PyObject*> parts) {
  nb::object text = orv::borrow(ORV_STR(""));
  // Each step makes a new text and releases the previous one. Every part must already be a str, as
  // PyUnicode_Concat raises TypeError for anything else.
  for (PyObject* part : parts) text = orv::steal(PyUnicode_Concat(text.ptr(), part));
  return text;
}

nb::object join(PyObject* separator, PyObject* items) { return orv::steal(PyUnicode_Join(separator, items)); }

// ---- StrModelAttr -----------------------------------------------------------------------------

// StrModelAttr.__init__(self, name, key)
nb::object attr_init(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("name"), c[0]));
  orv::check(PyObject_SetAttr(c.self, ORV_STR("key"), c[1]));
  return nb::none();
}

nb::object quoted(PyObject* o) {
  nb::object text = formatted(o);
  return concat({ORV_STR("'"), text.ptr(), ORV_STR("'")});
}

// StrModelAttr._encode(self, o, top=1)
nb::object attr_encode(Call& c) {
  PyObject* o = c[0];
  // `top` is true for the operand itself and false for an element of a sequence. Elements get no
  // quotes here because the repr of the finished list adds them: ["a", "b"] is encoded as a list
  // of bare texts and written as ['a', 'b'].
  bool top = pysem::truthy(c[1]);
  // Text has to be tested before Iterable, since a str is iterable too and would be split into its
  // characters.
  if (PyUnicode_Check(o)) return top ? quoted(o) : pysem::str(o);
  if (o == Py_None || o == Py_True || o == Py_False) return orv::borrow(o);
  // Numbers are handed back unchanged and so are written without quotes: 0 gives pe>0, not pe>'0'.
  if (orv::check(PyObject_IsInstance(o, orv::global(ORV_STR("Number")).ptr()))) return orv::borrow(o);
  // Any iterable ends up as a list, so a tuple, a set and a generator are all written in square
  // brackets. A generator is used up by this, and a dict contributes its keys.
  if (orv::check(PyObject_IsInstance(o, orv::global(ORV_STR("Iterable")).ptr()))) {
    static PyObject* const zero = PyLong_FromLong(0);
    nb::list items;
    nb::object iterator = orv::steal(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
      nb::object element = nb::steal(item);
      // Calls back through the method with `top` 0, so nested iterables become nested lists.
      items.append(orv::call_method(c.self, ORV_STR("_encode"), element.ptr(), zero));
    }
    // A null from PyIter_Next may also mean that the iterable failed; without this check a partly
    // read operand would be written as if it were complete.
    if (PyErr_Occurred()) orv::throw_error();
    return std::move(items);
  }
  // Whatever is left is written as its text, quoted at the top level: a date operand becomes
  // '2024-01-02'.
  return top ? quoted(o) : pysem::str(o);
}

// "{name}.{key}"
nb::object column_text(PyObject* self) {
  nb::object name = formatted(orv::getattr(self, ORV_STR("name")).ptr());
  nb::object key = formatted(orv::getattr(self, ORV_STR("key")).ptr());
  return concat({name.ptr(), ORV_STR("."), key.ptr()});
}

// StrModelAttr.__str__(self)
nb::object attr_str(Call& c) { return column_text(c.self); }

// "{name}.{key}" + before + "{encoded operand}" + after, the operand through self._encode(obj).
nb::object condition(Call& c, PyObject* before, PyObject* after) {
  // Called as a Python method with `top` left at its default of 1, so a subclass that overrides
  // `_encode` changes every condition at once.
  nb::object encoded = orv::call_method(c.self, ORV_STR("_encode"), c[0]);
  nb::object operand = formatted(encoded.ptr());
  nb::object column = column_text(c.self);
  return concat({column.ptr(), before, operand.ptr(), after});
}

// Comparisons answer text instead of a bool: valuation.pe == 5 gives "valuation.pe==5". That text
// is never empty, so it counts as true whatever the operands are; it is meant for `filter`, not
// for an if.
nb::object attr_eq(Call& c) { return condition(c, ORV_STR("=="), ORV_STR("")); }
nb::object attr_ne(Call& c) { return condition(c, ORV_STR("!="), ORV_STR("")); }
nb::object attr_lt(Call& c) { return condition(c, ORV_STR("<"), ORV_STR("")); }
nb::object attr_gt(Call& c) { return condition(c, ORV_STR(">"), ORV_STR("")); }
nb::object attr_le(Call& c) { return condition(c, ORV_STR("<="), ORV_STR("")); }
nb::object attr_ge(Call& c) { return condition(c, ORV_STR(">="), ORV_STR("")); }
// The closing parenthesis comes after the encoded operand: valuation.code.in_(["a", "b"]) gives
// "valuation.code.in_(['a', 'b'])".
nb::object attr_in(Call& c) { return condition(c, ORV_STR(".in_("), ORV_STR(")")); }
nb::object attr_is(Call& c) { return condition(c, ORV_STR(".is_("), ORV_STR(")")); }
nb::object attr_any(Call& c) { return condition(c, ORV_STR(".any_("), ORV_STR(")")); }
nb::object attr_all(Call& c) { return condition(c, ORV_STR(".all_("), ORV_STR(")")); }
nb::object attr_label(Call& c) { return condition(c, ORV_STR(".label("), ORV_STR(")")); }

// Like a condition, an ordering term is finished text, which is the form `order_by` needs when the
// query is written out.
nb::object attr_asc(Call& c) {
  nb::object column = column_text(c.self);
  return concat({column.ptr(), ORV_STR(".asc()")});
}
nb::object attr_desc(Call& c) {
  nb::object column = column_text(c.self);
  return concat({column.ptr(), ORV_STR(".desc()")});
}

// ---- StrModel ---------------------------------------------------------------------------------

// StrModel.__init__(self, name)
nb::object model_init(Call& c) {
  // Stored as an ordinary instance attribute, so reading `name` succeeds by normal lookup and does
  // not reach `__getattr__`.
  orv::check(PyObject_SetAttr(c.self, ORV_STR("name"), c[0]));
  return nb::none();
}

// StrModel.__str__(self): the name itself (a name that is not a text fails in str()).
nb::object model_str(Call& c) { return orv::getattr(c.self, ORV_STR("name")); }

// StrModel.__getattr__(self, key): a column of this table. The table's own name is read
// without falling back here, so a table object that has none (a copy being made) gives
// AttributeError instead of asking itself for its name again and again.
nb::object model_getattr(Call& c) {
  nb::object name = orv::steal(PyObject_GenericGetAttr(c.self, ORV_STR("name")));
  // Python comes here only after normal lookup has failed, and the key is not checked against any
  // list of columns: a misspelt column still yields a column object and shows up only in the query
  // text.
  return orv::call(orv::global(ORV_STR("StrModelAttr")).ptr(), name.ptr(), c[0]);
}

// ---- StrQuery ---------------------------------------------------------------------------------

// StrQuery.__init__(self, *args)
nb::object query_init(Call& c) {
  // The fields are kept as passed, in a tuple, and turned into text only when the query is written
  // out.
  orv::check(PyObject_SetAttr(c.self, ORV_STR("fields"), c.varargs.ptr()));
  // Each query gets a list of its own, because `filter` extends it in place.
  orv::check(PyObject_SetAttr(c.self, ORV_STR("filters"), nb::list().ptr()));
  // None marks a part as not set, and `__str__` then leaves that part out.
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_order"), Py_None));
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_limit"), Py_None));
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_offset"), Py_None));
  return nb::none();
}

// StrQuery.filter(self, *args)
nb::object query_filter(Call& c) {
  nb::object filters = orv::getattr(c.self, ORV_STR("filters"));
  // Repeated calls add up, in call order. The query itself is changed and returned, so a query
  // kept as a common base also receives the filters chained onto it later.
  orv::call_method(filters.ptr(), ORV_STR("extend"), c.varargs.ptr());
  return orv::borrow(c.self);
}

// StrQuery.order_by(self, *order)
nb::object query_order_by(Call& c) {
  // Unlike `filter`, a second call replaces the first. A call without arguments stores an empty
  // tuple, which is not None and is written as ".order_by()".
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_order"), c.varargs.ptr()));
  return orv::borrow(c.self);
}

// StrQuery.limit(self, limit), StrQuery.offset(self, limit)
nb::object query_limit(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_limit"), c[0]));
  return orv::borrow(c.self);
}
nb::object query_offset(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_offset"), c[0]));
  return orv::borrow(c.self);
}

// `template % value` for a suffix that is set (not None), else "".
nb::object suffix(PyObject* self, PyObject* field, PyObject* format) {
  nb::object value = orv::getattr(self, field);
  // Only None counts as unset, so a limit or offset of 0 is still written: ".limit(0)".
  if (value.is_none()) return orv::borrow(ORV_STR(""));
  return orv::steal(PyUnicode_Format(format, value.ptr()));
}

// StrQuery.__str__(self)
nb::object query_str(Call& c) {
  nb::list fields;
  nb::object iterator = orv::steal(PyObject_GetIter(orv::getattr(c.self, ORV_STR("fields")).ptr()));
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    nb::object field = nb::steal(item);
    // A column becomes "table.column" and a whole table just its name; texts pass through
    // untouched.
    fields.append(PyUnicode_Check(item) ? field : pysem::str(item));
  }
  if (PyErr_Occurred()) orv::throw_error();
  nb::object field_part = join(ORV_STR(", "), fields.ptr());
  // The filters are joined without conversion, so each must already be text, as the column
  // conditions are; anything else makes the join raise TypeError.
  nb::object filter_part = join(ORV_STR(", "), orv::getattr(c.self, ORV_STR("filters")).ptr());

  nb::object order = orv::getattr(c.self, ORV_STR("_order"));
  nb::object order_part = orv::borrow(ORV_STR(""));
  if (!order.is_none()) {
    // Ordering terms must be texts as well, such as those from `asc` and `desc`.
    nb::object terms = join(ORV_STR(","), order.ptr());
    order_part = orv::steal(PyUnicode_Format(ORV_STR(".order_by(%s)"), terms.ptr()));
  }
  nb::object limit_part = suffix(c.self, ORV_STR("_limit"), ORV_STR(".limit(%s)"));
  nb::object offset_part = suffix(c.self, ORV_STR("_offset"), ORV_STR(".offset(%s)"));
  // The filter part is written even when it is empty: "query(valuation.code).filter()". The
  // suffixes come in a fixed order, so calling `offset` before `limit` gives the same text as the
  // reverse.
  return concat({ORV_STR("query("), field_part.ptr(), ORV_STR(").filter("), filter_part.ptr(), ORV_STR(")"),
                 order_part.ptr(), limit_part.ptr(), offset_part.ptr()});
}

// A name added here is published as a table object and listed in `__all__` by the loop at the end
// of the module.
constexpr const char* kTables[] = {
    "bonus",       "valuation",     "balance",    "cashflow",     "income",    "profit_report", "profit_forecast",
    "operating",   "debtrepay",     "profit",     "growth",       "cashflow_sq", "income_sq",   "profit_sq",
    "growth_sq",   "asharevalue",   "ashareoperate", "asharedebt", "ashareprofit",
};

}  // namespace

ORVANA_MODULE(querysmith, m) {
  m.doc() = kModuleDoc;
  // `_encode` looks up Number and Iterable as module globals on each call, so both have to stay
  // attributes of this module.
  m.attr("Number") = nb::module_::import_("numbers").attr("Number");
  m.attr("Iterable") = nb::module_::import_("collections.abc").attr("Iterable");
  nb::object object = nb::module_::import_("builtins").attr("object");

  // __eq__ in the class body and no __hash__: column objects are unhashable
  orv::ClassBuilder(m, "StrModelAttr", {object})
      .method<attr_init>("__init__", {"name", "key"})
      .method<attr_encode>("_encode", {"o", orv::arg("top") = nb::int_(1)})
      .method<attr_str>("__str__", {})
      .method<attr_eq>("__eq__", {"obj"})
      .method<attr_ne>("__ne__", {"obj"})
      .method<attr_lt>("__lt__", {"obj"})
      .method<attr_gt>("__gt__", {"obj"})
      .method<attr_le>("__le__", {"obj"})
      .method<attr_ge>("__ge__", {"obj"})
      .method<attr_in>("in_", {"obj"})
      .method<attr_is>("is_", {"obj"})
      .method<attr_any>("any_", {"obj"})
      .method<attr_all>("all_", {"obj"})
      .method<attr_label>("label", {"obj"})
      .method<attr_asc>("asc", {})
      .method<attr_desc>("desc", {})
      .finish();
  // The class is kept in a variable because the loop below creates the table objects from it.
  nb::object model = orv::ClassBuilder(m, "StrModel", {object})
                         .method<model_init>("__init__", {"name"})
                         .method<model_str>("__str__", {})
                         .method<model_getattr>("__getattr__", {"key"})
                         .finish();
  orv::ClassBuilder(m, "StrQuery", {object})
      .method<query_init>("__init__", {orv::varargs("args")})
      .method<query_filter>("filter", {orv::varargs("args")})
      .method<query_order_by>("order_by", {orv::varargs("order")})
      .method<query_limit>("limit", {"limit"})
      .method<query_offset>("offset", {"limit"})
      .method<query_str>("__str__", {})
      .finish();

  nb::list names;
  for (const char* table : kTables) {
    m.attr(table) = model(table);
    names.append(nb::str(table));
  }
  // Only the tables are listed, so a star import brings in the tables but not StrQuery, which has
  // to be imported by name.
  m.attr("__all__") = names;
}
