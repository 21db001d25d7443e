// Futures candles at a step: minutes (1, 5, 15, 30, 60), a number of days, weeks,
// months and years. Minute and day candles are the platform's bars at that step; week,
// month and year candles are folded from day bars over calendar intervals. A minute
// candle still in progress is answered as the finished candles up to the last step
// boundary followed by the newest one-minute bar as it is.
#include "studydesk.h"

namespace studydesk {

namespace {

// Each step divides 60, so step boundaries restart at every full hour and a bar's minute number
// alone tells whether it lies on one. minute_candles answers None for a step not listed here.
const long kMinuteSteps[] = {1, 5, 15, 30, 60};

// One field is enough for get_trade_minutes, which keeps only the index of the frame.
nb::object open_only() {
  nb::list fields;
  fields.append(orv::borrow(ORV_STR("open")));
  return std::move(fields);
}

// get_price(securities, None, end, frequency, fields, skip_paused, fq, bar_count=..., is_panel=...)
nb::object bars(PyObject* securities, PyObject* end, PyObject* frequency, PyObject* fields, PyObject* skip_paused,
                PyObject* fq, PyObject* bar_count, PyObject* is_panel) {
  // The start is passed as None, so the end and bar_count alone decide which bars come back.
  nb::object get_price = orv::global(ORV_STR("get_price"));
  return get_price(orv::borrow(securities), nb::none(), orv::borrow(end), orv::borrow(frequency),
                   orv::borrow(fields), orv::borrow(skip_paused), orv::borrow(fq),
                   nb::arg("bar_count") = orv::borrow(bar_count), nb::arg("is_panel") = orv::borrow(is_panel));
}

// The literal 00 in the format drops the seconds: 10:07:42 becomes 10:07:00.
nb::object minute_text(PyObject* when) {
  return orv::call_method(timestamp(when).ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d %H:%M:00"));
}

// Minute candles: the platform's bars at the step when the newest minute closes a step;
// else the finished candles up to the last step boundary, then the newest one-minute bar.
nb::object minute_candles(PyObject* securities, PyObject* end_date, PyObject* fre_step, long step, PyObject* fields,
                          PyObject* skip_paused, PyObject* fq, PyObject* bar_count, PyObject* is_panel) {
  if (std::find(std::begin(kMinuteSteps), std::end(kMinuteSteps), step) == std::end(kMinuteSteps))
    return nb::none();
  nb::object now = orv::call_method(orv::getattr(pd().ptr(), ORV_STR("Timestamp")).ptr(), ORV_STR("now"));
  nb::object end = orv::borrow(end_date);
  // An end in the future is pulled back to the current minute, so the search for a boundary below
  // starts from the present.
  if (pysem::less(now.ptr(), timestamp(end_date).ptr()))
    end = orv::call_method(now.ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d %H:%M:00"));

  nb::object step_number = orv::steal(PyLong_FromLong(step));
  // Asking for as many one-minute bars as the step has minutes gives a window wide enough to hold
  // a boundary when the minutes are consecutive.
  nb::list newest_first = newest_minutes(securities, end.ptr(), step_number.ptr());

  Py_ssize_t index = 0;
  const Py_ssize_t count = PyList_GET_SIZE(newest_first.ptr());
  // Walks back from the newest minute to the first one on a boundary. With step 5 and newest bar
  // 10:07, the minutes 7 and 6 fail and 5 matches, so index is 2. Step 1 matches at once. If
  // nothing matches, index stays on the oldest bar.
  for (Py_ssize_t i = 0; i < count; ++i) {
    index = i;
    nb::object minute = orv::getattr(timestamp(PyList_GET_ITEM(newest_first.ptr(), i)).ptr(), ORV_STR("minute"));
    long m = static_cast<long>(pysem::as_int(minute.ptr()));
    if (step == 60 ? m == 0 : m % step == 0) break;
  }
  // For an hour step, index 59 is the oldest of sixty bars, as when the newest is 10:59 and the
  // oldest 10:00. That case is answered with plain hour bars, like a newest minute on the hour.
  if (step == 60 && index == 59) index = 0;

  if (index == 0) return bars(securities, end.ptr(), fre_step, fields, skip_paused, fq, bar_count, is_panel);
  // With a bar_count of 1 or 0 there is no room for finished candles before the running one, so
  // the one-minute bars are the whole answer.
  if (!pysem::less(orv::steal(PyLong_FromLong(1)).ptr(), bar_count))
    return bars(securities, end.ptr(), ORV_STR("1m"), fields, skip_paused, fq, bar_count, is_panel);

  // is_panel is held at False here and for the finished candles, because the two results are
  // joined code by code below; a panel is built only after that.
  nb::object latest = bars(securities, end.ptr(), ORV_STR("1m"), fields, skip_paused, fq,
                           orv::steal(PyLong_FromLong(1)).ptr(), Py_False);
  nb::object boundary = minute_text(PyList_GET_ITEM(newest_first.ptr(), index));
  // One place is kept for the running candle: a bar_count of 10 gives 9 finished candles up to the
  // boundary plus the newest minute.
  nb::object finished_count = pysem::sub(bar_count, orv::steal(PyLong_FromLong(1)).ptr());
  nb::object finished = bars(securities, boundary.ptr(), fre_step, fields, skip_paused, fq, finished_count.ptr(),
                             Py_False);
  if (PyList_Check(securities)) {
    // Looping over a copy keeps the walk steady even if Python code run inside it changes the
    // caller's list.
    for (nb::handle code : orv::steal(PySequence_List(securities))) {
      // A code without a newest minute keeps its finished candles as they are; one without
      // finished candles gets the newest minute alone.
      if (!orv::check(PySequence_Contains(latest.ptr(), code.ptr()))) continue;
      nb::object newest = orv::steal(PyObject_GetItem(latest.ptr(), code.ptr()));
      if (orv::check(PySequence_Contains(finished.ptr(), code.ptr()))) {
        nb::object done = orv::steal(PyObject_GetItem(finished.ptr(), code.ptr()));
        // Finished candles go first so that the running one ends up last.
        newest = concat({done.ptr(), newest.ptr()});
      }
      orv::check(PyObject_SetItem(finished.ptr(), code.ptr(), newest.ptr()));
    }
    if (pysem::truthy(is_panel)) return panel_of(finished.ptr());
    return finished;
  }
  if (is_text(securities)) return concat({finished.ptr(), latest.ptr()});
  return finished;
}

nb::object calendar_candles(PyObject* interval_function, PyObject* securities, PyObject* end_date, PyObject* fields,
                            PyObject* skip_paused, PyObject* fq, PyObject* bar_count, PyObject* is_panel) {
  nb::object intervals = orv::call(orv::global(interval_function).ptr(), end_date, bar_count);
  // The intervals are copied into a new list because PyList_Reverse works in place and needs a
  // real list; the interval function's own result stays unchanged.
  nb::object latest_first = orv::steal(PySequence_List(intervals.ptr()));
  orv::check(PyList_Reverse(latest_first.ptr()));
  return orv::call(orv::global(ORV_STR("day_step_process")).ptr(), ORV_STR("d"), latest_first.ptr(), securities,
                   fields, skip_paused, fq, bar_count, is_panel);
}

}  // namespace

// get_candle_stick_future(securities, end_date="20180101", fre_step="1d", fields=None,
//                         skip_paused=False, fq="pre", bar_count=0, is_panel=False)
nb::object get_candle_stick_future(Call& c) {
  PyObject* securities = c[0];
  PyObject* end_date = c[1];
  nb::object fre_step = orv::borrow(c[2]);
  PyObject* fields = c[3];
  PyObject* skip_paused = c[4];
  PyObject* fq = c[5];
  PyObject* bar_count = c[6];
  PyObject* is_panel = c[7];
  // A negative bar_count is refused, while zero goes on to the platform calls.
  if (securities == Py_None || pysem::less(bar_count, orv::steal(PyLong_FromLong(0)).ptr())) return nb::none();

  // This array and calendar_steps are paired by position, so both must keep the same order.
  PyObject* const interval_functions[] = {ORV_STR("get_wek_interval"), ORV_STR("get_mon_interval"),
                                          ORV_STR("get_yea_interval")};
  const char* const calendar_steps[] = {"week", "month", "year"};
  // The words must be matched before the number and unit are split: "week" would otherwise be cut
  // into "wee" and "k", and "wee" does not parse as a number.
  for (int k = 0; k < 3; ++k)
    if (pysem::equal(fre_step.ptr(), orv::str_of(calendar_steps[k]).ptr()))
      return calendar_candles(interval_functions[k], securities, end_date, fields, skip_paused, fq, bar_count,
                              is_panel);

  nb::object unit;
  nb::object step;
  nb::object trimmed = orv::call_method(fre_step.ptr(), ORV_STR("strip"));
  // A bare unit means one of it: "d" is rebuilt as "1d", since the full text is what get_price
  // receives.
  if (length(trimmed.ptr()) == 1) {
    step = nb::int_(1);
    unit = trimmed;
    fre_step = pysem::add(pysem::str(step.ptr()).ptr(), unit.ptr());
  } else {
    // The last character is the unit and the rest the number, so "15m" gives 15 and "m".
    nb::object head = orv::steal(PySequence_GetSlice(fre_step.ptr(), 0, length(fre_step.ptr()) - 1));
    step = orv::steal(PyNumber_Long(head.ptr()));
    unit = orv::steal(PySequence_GetItem(fre_step.ptr(), -1));
  }
  if (pysem::equal(unit.ptr(), ORV_STR("d")))
    return bars(securities, end_date, fre_step.ptr(), fields, skip_paused, fq, bar_count, is_panel);
  if (!pysem::equal(unit.ptr(), ORV_STR("m"))) return nb::none();
  int overflow = 0;
  long number = PyLong_AsLongAndOverflow(step.ptr(), &overflow);
  // A number too large for a C long cannot be a listed minute step, so it gets the same None as
  // other unsupported steps.
  if (overflow) return nb::none();
  return minute_candles(securities, end_date, fre_step.ptr(), number, fields, skip_paused, fq, bar_count, is_panel);
}

// get_trade_minutes(symbol, start_date, end_date, count): the newest one-minute bar times
nb::object get_trade_minutes(Call& c) {
  nb::object symbol = orv::borrow(c[0]);
  // For a list of codes, the first one alone supplies the minutes.
  if (PyList_Check(symbol.ptr())) symbol = orv::steal(PySequence_GetItem(symbol.ptr(), 0));
  nb::object get_price = orv::global(ORV_STR("get_price"));
  // A truthy start selects the range from start to end and leaves count unused; otherwise count
  // bars up to the end are taken.
  nb::object frame =
      pysem::truthy(c[1])
          ? get_price(symbol, orv::borrow(c[1]), orv::borrow(c[2]), "1m", open_only(), nb::arg("skip_paused") = false,
                      nb::arg("fq") = "pre")
          : get_price(symbol, nb::none(), orv::borrow(c[2]), "1m", open_only(), nb::arg("skip_paused") = false,
                      nb::arg("fq") = "pre", nb::arg("bar_count") = orv::borrow(c[3]));
  if (length(frame.ptr()) < 1) return nb::none();
  return orv::steal(PySequence_List(orv::getattr(frame.ptr(), ORV_STR("index")).ptr()));
}

nb::list newest_minutes(PyObject* securities, PyObject* end_date, PyObject* count) {
  // The None start makes get_trade_minutes go by count.
  nb::object minutes = orv::global(ORV_STR("get_trade_minutes"))(orv::borrow(securities), nb::none(),
                                                                 nb::arg("end_date") = orv::borrow(end_date),
                                                                 nb::arg("count") = orv::borrow(count));
  nb::list newest_first;
  for (nb::handle t : minutes) newest_first.append(orv::call_method(t.ptr(), ORV_STR("to_pydatetime")));
  // minute_candles relies on this order: position 0 must be the newest minute, and a larger index
  // an earlier one.
  newest_first.attr("sort")(nb::arg("reverse") = true);
  return newest_first;
}

}  // namespace studydesk
