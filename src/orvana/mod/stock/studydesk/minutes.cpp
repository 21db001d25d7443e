// Minute bars of several minutes each, with the step still in progress as one bar, and
// the relabelling that moves a bar ending at a minute ..4 or ..9 to the minute it
// closes (11:29 to 11:30, 14:59 to 15:00, 10:04 to 10:05).
#include "studydesk.h"

#include "orvana_native/numpy.h"

namespace studydesk {

namespace {

// The result lies in 0 to unit - 1 even for times before 1970, where the % operator would give a
// negative remainder. One minute before the epoch thus counts as minute 59 of its hour.
int64_t floor_mod(int64_t ns, int64_t unit) { return ns - times::floor_div(ns, unit) * unit; }
int64_t minute_of_hour(int64_t ns) { return floor_mod(ns, times::kHour) / times::kMinute; }
int64_t hour_of_day(int64_t ns) { return floor_mod(ns, times::kDay) / times::kHour; }
bool at(int64_t ns, int hour, int minute) { return hour_of_day(ns) == hour && minute_of_hour(ns) == minute; }
// Builds the time from the start of the day, so any seconds in ns are dropped.
int64_t day_at(int64_t ns, int hour, int minute) {
  return times::floor_day(ns) + hour * times::kHour + minute * times::kMinute;
}

// The label a bar that is not the last moves to: the minute it closes.
int64_t closing_label(int64_t ns) {
  // The two session ends are set to the exact minute, while other labels just move on by 60
  // seconds and keep their seconds, if any.
  if (at(ns, 14, 59)) return day_at(ns, 15, 0);
  if (at(ns, 11, 29)) return day_at(ns, 11, 30);
  return ns + times::kMinute;
}

// get_trade_minutes(securities, start_date=None, end_date=end_date, count=step)
nb::object minute_query(PyObject* securities, PyObject* end_date, PyObject* step) {
  // With no start date, the count alone decides how far back from end_date the query reaches.
  nb::object fn = orv::global(ORV_STR("get_trade_minutes"));
  return fn(orv::borrow(securities), nb::arg("start_date") = nb::none(), nb::arg("end_date") = orv::borrow(end_date),
            nb::arg("count") = orv::borrow(step));
}

// Goes through the module's operate_index, leaving oneminute at its default of False, so the
// multi-minute rules apply.
nb::object relabelled(PyObject* frame, PyObject* end_date) {
  return orv::call(orv::global(ORV_STR("operate_index")).ptr(), frame, end_date);
}

}  // namespace

// operate_index(result_frame, end_dt, oneminute=False)
nb::object operate_index(Call& c) {
  PyObject* frame = c[0];
  nb::object index = orv::getattr(frame, ORV_STR("index"));
  // v points into this array's memory, so ns has to stay alive for as long as t is read.
  nb::object ns = nanoseconds(orv::getattr(index.ptr(), ORV_STR("values")).ptr());
  orv::numpy::View v;
  orv::numpy::view(ns.ptr(), &v);
  const auto* t = reinterpret_cast<const int64_t*>(v.data);
  const Py_ssize_t n = v.size();
  // An empty frame is handed back as the same object. The code below reads t[n - 1] and needs at
  // least one bar.
  if (n == 0) return orv::borrow(frame);

  // A last bar at 14:59 is the day's close, unless the request itself ends at 14:59.
  const int64_t end = timestamp_ns(c[1]);
  const bool ends_at_1459 = at(end, 14, 59);
  const bool one_minute = pysem::truthy(c[2]);
  std::vector<int64_t> labels;
  // Room for one label more than there are bars, which the one-minute close can need.
  labels.reserve(static_cast<size_t>(n) + 1);
  {
    // The loop works only on the raw times and the vector, so it can run without the interpreter
    // lock. No Python object may be touched inside this block.
    nb::gil_scoped_release quiet;
    // The last bar is left out because each step looks at t[p + 1]; it gets its own rule below.
    for (Py_ssize_t p = 0; p + 1 < n; ++p) {
      int64_t label = t[p];
      if (!one_minute) {
        // The last digit of the minute finds the ends of five-minute steps: 10:04 gives 4 and
        // 10:09 gives 9.
        const int64_t digit = minute_of_hour(label) % 10;
        // moved only where it does not reach the next bar: a relabel never merges two bars
        if ((digit == 4 || digit == 9) && closing_label(label) < t[p + 1]) label = closing_label(label);
      }
      labels.push_back(label);
    }
    const int64_t last = t[n - 1];
    const bool close = at(last, 14, 59) && !ends_at_1459;
    // For one-minute bars the 14:59 label stays and a 15:00 label is added, making n + 1 labels.
    // For longer bars 15:00 takes the place of 14:59.
    if (one_minute && close) labels.push_back(last);
    labels.push_back(close ? day_at(last, 15, 0) : last);
  }
  // Padding gives each label the latest bar at or before it. With bars at 10:04 and 10:09, the
  // label 10:05 takes the 10:04 bar. This needs the frame's times in ascending order.
  nb::object reindexed = orv::getattr(frame, ORV_STR("reindex"))(datetime_array(labels), nb::arg("method") = "pad");
  // When the 15:00 label was added, the earliest row is dropped so that the frame keeps its n
  // rows.
  if (static_cast<Py_ssize_t>(labels.size()) > n) {
    nb::object rest = orv::steal(PySlice_New(orv::steal(PyLong_FromLong(1)).ptr(), nullptr, nullptr));
    return orv::steal(PyObject_GetItem(orv::getattr(reindexed.ptr(), ORV_STR("iloc")).ptr(), rest.ptr()));
  }
  return reindexed;
}

// minute_step_process(securities, fre_step, fields, skip_paused, fq, end_date, step, bar_count,
//                     frequency, is_panel)
nb::object minute_step_process(Call& c) {
  PyObject* securities = c[0];
  PyObject* fre_step = c[1];
  PyObject* fields = c[2];
  PyObject* skip_paused = c[3];
  PyObject* fq = c[4];
  PyObject* end_date = c[5];
  PyObject* step = c[6];
  PyObject* bar_count = c[7];
  PyObject* frequency = c[8];
  nb::object get_price = orv::global(ORV_STR("get_price"));

  // The walk below relies on the newest minute coming first.
  nb::list newest_first = newest_minutes(securities, end_date, step);

  nb::object check = orv::borrow(end_date);
  nb::object in_progress = nb::none();
  nb::object walked = nb::int_(0);
  nb::object in_progress_minutes = nb::list();
  // Walks back to the minute where the running step began, counting minutes on the way. With step
  // 5 and minutes 10:07, 10:06, 10:05, it stops at 10:05 with walked at 3, and a frequency of "m"
  // asks for one "3m" bar.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(newest_first.ptr()); ++i) {
    PyObject* minute = PyList_GET_ITEM(newest_first.ptr(), i);
    walked = pysem::add(walked.ptr(), orv::steal(PyLong_FromLong(1)).ptr());
    nb::object of_hour = orv::getattr(timestamp(minute).ptr(), ORV_STR("minute"));
    nb::object rest = orv::steal(PyNumber_Remainder(of_hour.ptr(), step));
    // The newest minute is never taken as the start, even on a step boundary, but it has already
    // been counted in walked.
    if (pysem::truthy(rest.ptr()) || i == 0) continue;
    check = orv::borrow(minute);
    in_progress_minutes = orv::steal(PySequence_List(minute_query(securities, end_date, step).ptr()));
    nb::object first = orv::call_method(PyList_GET_ITEM(in_progress_minutes.ptr(), 0), ORV_STR("to_pydatetime"));
    nb::object last = orv::steal(PySequence_GetItem(in_progress_minutes.ptr(), -1));
    nb::object frequency_text = pysem::add(pysem::str(walked.ptr()).ptr(), frequency);
    in_progress = get_price(orv::borrow(securities), first, last, frequency_text, orv::borrow(fields),
                            orv::borrow(skip_paused), orv::borrow(fq), nb::arg("bar_count") = 0);
    if (length(in_progress.ptr()) >= 1) {
      nb::object minute_length = orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("timedelta"))(
          nb::arg("seconds") = 60);
      // Finished bars must end one minute before the running step starts, 10:04 in the example, or
      // the 10:05 minute would enter both parts.
      check = pysem::sub(minute, minute_length.ptr());
      break;
    }
  }

  // One bar fewer is requested, which leaves room for the bar in progress.
  nb::object finished_count = pysem::sub(bar_count, orv::steal(PyLong_FromLong(1)).ptr());
  nb::object finished = get_price(orv::borrow(securities), nb::none(), check, orv::borrow(fre_step),
                                  orv::borrow(fields), orv::borrow(skip_paused), orv::borrow(fq),
                                  nb::arg("bar_count") = finished_count);
  if (PyList_Check(securities)) {
    if (pysem::truthy(in_progress.ptr())) {
      nb::object first_key = orv::steal(PySequence_GetItem(orv::steal(PySequence_List(in_progress.ptr())).ptr(), 0));
      // The first code's frame decides for the whole list whether there is a bar to append.
      if (length(orv::steal(PyObject_GetItem(in_progress.ptr(), first_key.ptr())).ptr()) >= 1) {
        // The keys are copied into a list first, as the loop replaces values in the same mapping.
        for (nb::handle key : orv::steal(PySequence_List(finished.ptr()))) {
          nb::object done = orv::steal(PyObject_GetItem(finished.ptr(), key.ptr()));
          nb::object newest = orv::steal(PyObject_GetItem(in_progress.ptr(), key.ptr()));
          nb::object joined = relabelled(concat({done.ptr(), newest.ptr()}).ptr(), end_date);
          orv::check(PyObject_SetItem(finished.ptr(), key.ptr(), joined.ptr()));
        }
      }
    }
    if (pysem::truthy(c[9])) return panel_of(finished.ptr());
    return finished;
  }
  if (is_text(securities)) {
    nb::object frame = finished;
    // The minute list is tested first because in_progress is still None when no step start was
    // found, and None has no length.
    if (PyList_GET_SIZE(in_progress_minutes.ptr()) && length(in_progress.ptr()) >= 1) {
      nb::list label;
      label.append(orv::steal(PySequence_GetItem(in_progress_minutes.ptr(), -1)));
      nb::object loc = orv::getattr(in_progress.ptr(), ORV_STR("loc"));
      // Selecting with a one-element list keeps the row as a frame, which concat needs to append
      // it as a row.
      frame = concat({finished.ptr(), orv::steal(PyObject_GetItem(loc.ptr(), label.ptr())).ptr()});
    }
    return relabelled(frame.ptr(), end_date);
  }
  // Securities that are neither a list nor a text give None.
  return nb::none();
}

}  // namespace studydesk
