#include "columns.h"

#include "orvana_native/numpy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace scrub {

const MethodInfo kMethodTable[kMethods] = {
    {"median_extremum", Method::MedianExtremum, true},
    {"triple_deviation", Method::TripleDeviation, true},
    {"four_point", Method::FourPoint, true},
    {"standardize", Method::Standardize, false},
    {"range_standardize", Method::RangeStandardize, false},
    {"range_normalization", Method::RangeNormalization, false},
    {"percentage_score", Method::PercentageScore, false},
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool missing(double v) { return v != v; }

size_t count_present(const double* x, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += !missing(x[i]);
  return count;
}

// A column's sum with NaN as 0, as numpy reduces it.
double sum_skipna(const double* x, size_t n) {
  return orv::numpy::sum_of(x, n, [](double v) { return missing(v) ? 0.0 : v; });
}

double mean(const double* x, size_t n, size_t count) { return sum_skipna(x, n) / static_cast<double>(count); }

// Sample standard deviation (divisor count - 1) about the column's mean `avg`; NaN
// with fewer than two values.
double sample_std(const double* x, size_t n, size_t count, double avg) {
  if (count <= 1) return kNaN;
  double squares = orv::numpy::sum_of(x, n, [avg](double v) {
    if (missing(v)) return 0.0;
    double d = avg - v;
    return d * d;
  });
  return std::sqrt(squares / (static_cast<double>(count) - 1.0));
}

// Smallest and largest non-missing value (NaN for none), over four running pairs.
void min_max(const double* x, size_t n, double* lo, double* hi) {
  *lo = kNaN;
  *hi = kNaN;
  size_t i = 0;
  while (i < n && missing(x[i])) ++i;
  if (i == n) return;
  double a[4] = {x[i], x[i], x[i], x[i]}, b[4] = {x[i], x[i], x[i], x[i]};
  for (; i + 4 <= n; i += 4)
    for (size_t j = 0; j < 4; ++j) {
      double v = x[i + j];  // a NaN compares false and changes nothing
      a[j] = v < a[j] ? v : a[j];
      b[j] = v > b[j] ? v : b[j];
    }
  for (; i < n; ++i) {
    a[0] = x[i] < a[0] ? x[i] : a[0];
    b[0] = x[i] > b[0] ? x[i] : b[0];
  }
  *lo = std::min(std::min(a[0], a[1]), std::min(a[2], a[3]));
  *hi = std::max(std::max(b[0], b[1]), std::max(b[2], b[3]));
}

// The non-missing values of x, copied into the scratch buffer (whose order selection
// then changes freely).
double* present_values(const double* x, size_t n, Scratch& s, size_t* count) {
  s.values.resize(n);
  double* out = s.values.data();
  size_t m = 0;
  for (size_t i = 0; i < n; ++i)
    if (!missing(x[i])) out[m++] = x[i];
  *count = m;
  return out;
}

// The median of buf[0, m) (reordered): the middle value, or the mean of the middle two.
double median_of(double* buf, size_t m) {
  if (m == 0) return kNaN;
  size_t h = m / 2;
  std::nth_element(buf, buf + h, buf + m);
  double high = buf[h];
  if (m % 2) return high;
  double low = *std::max_element(buf, buf + h);
  return (low + high) / 2.0;
}

// The q-quantile of buf[0, m) (reordered), as numpy's linear method interpolates at
// the virtual position (m - 1) * q.
double quantile_of(double* buf, size_t m, double q) {
  if (m == 0) return kNaN;
  double position = static_cast<double>(m - 1) * q;
  size_t below, above;
  double gamma;
  if (position >= static_cast<double>(m - 1)) {  // numpy takes the last value, at index -1
    below = above = m - 1;
    gamma = position + 1.0;
  } else {
    double floor = std::floor(position);
    below = static_cast<size_t>(floor);
    above = below + 1;
    gamma = position - floor;
  }
  std::nth_element(buf, buf + below, buf + m);
  double a = buf[below];
  double b = above == below ? a : *std::min_element(buf + below + 1, buf + m);
  double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

// Values at or below `lo` become `lo`, at or above `hi` become `hi`; a NaN bound
// leaves its side alone, and NaN values stay.
void clip(double* x, size_t n, double lo, double hi) {
  bool has_lo = !missing(lo), has_hi = !missing(hi);
  for (size_t i = 0; i < n; ++i) {
    double v = x[i];
    if (has_lo && v <= lo) v = lo;
    if (has_hi && v >= hi) v = hi;
    x[i] = v;
  }
}

void rescale(double* x, size_t n, double offset, double spread) {
  for (size_t i = 0; i < n; ++i) x[i] = (x[i] - offset) / spread;
}

void median_extremum(double* x, size_t n, Scratch& s) {
  size_t m;
  double* buf = present_values(x, n, s, &m);
  double med = median_of(buf, m);
  for (size_t i = 0; i < m; ++i) buf[i] = std::fabs(buf[i] - med);
  double mad = median_of(buf, m);
  clip(x, n, med - 5.2 * mad, med + 5.2 * mad);
}

void triple_deviation(double* x, size_t n) {
  size_t count = count_present(x, n);
  double mu = mean(x, n, count);
  double sd = sample_std(x, n, count, mu);
  clip(x, n, mu - 3 * sd, mu + 3 * sd);
}

// Each column's own quartiles and median, its NaN skipped.
void four_point(double* x, size_t n, Scratch& s) {
  size_t m;
  double* buf = present_values(x, n, s, &m);
  double med = median_of(buf, m);
  double q1 = quantile_of(buf, m, 0.25);
  double q3 = quantile_of(buf, m, 0.75);
  clip(x, n, q1 - 1.5 * (med - q1), q3 + 1.5 * (q3 - med));
}

void standardize(double* x, size_t n) {
  size_t count = count_present(x, n);
  double mu = mean(x, n, count);
  rescale(x, n, mu, sample_std(x, n, count, mu));
}

void range_standardize(double* x, size_t n) {
  double mu = mean(x, n, count_present(x, n));
  double lo, hi;
  min_max(x, n, &lo, &hi);
  rescale(x, n, mu, hi - lo);
}

void range_normalization(double* x, size_t n) {
  double lo, hi;
  min_max(x, n, &lo, &hi);
  rescale(x, n, lo, hi - lo);
}

// An unsigned key that sorts as the double does (-0.0 just before +0.0).
inline uint64_t sort_key(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// The rows of the non-missing values of x in ascending order of value: a radix sort
// of their keys, one byte a pass, passes in which every key has the same byte skipped.
// Answers the number of rows; the order is in s.rows.
size_t sorted_rows(const double* x, size_t n, Scratch& s) {
  s.keys.resize(n);
  s.rows.resize(n);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (missing(x[i])) continue;
    s.keys[m] = sort_key(x[i]);
    s.rows[m++] = static_cast<uint32_t>(i);
  }
  s.keys_out.resize(m);
  s.rows_out.resize(m);
  std::memset(s.counts, 0, sizeof s.counts);
  for (size_t i = 0; i < m; ++i)
    for (int pass = 0; pass < 8; ++pass) ++s.counts[pass][(s.keys[i] >> (8 * pass)) & 0xFF];
  for (int pass = 0; pass < 8 && m > 1; ++pass) {
    uint32_t* count = s.counts[pass];
    if (count[(s.keys[0] >> (8 * pass)) & 0xFF] == m) continue;
    uint32_t offset = 0;
    for (int digit = 0; digit < 256; ++digit) {
      uint32_t c = count[digit];
      count[digit] = offset;
      offset += c;
    }
    for (size_t i = 0; i < m; ++i) {
      uint32_t at = count[(s.keys[i] >> (8 * pass)) & 0xFF]++;
      s.keys_out[at] = s.keys[i];
      s.rows_out[at] = s.rows[i];
    }
    s.keys.swap(s.keys_out);
    s.rows.swap(s.rows_out);
  }
  return m;
}

// Ascending rank (ties averaged) over the number of non-missing values.
void percentage_score(double* x, size_t n, Scratch& s) {
  const size_t count = sorted_rows(x, n, s);
  const uint32_t* rows = s.rows.data();
  const double total = static_cast<double>(count);
  for (size_t i = 0; i < count;) {
    const double value = x[rows[i]];
    size_t j = i + 1;
    while (j < count && x[rows[j]] == value) ++j;
    // ranks i + 1 .. j, summed exactly as integers
    int64_t dups = static_cast<int64_t>(j - i);
    int64_t rank_sum = (static_cast<int64_t>(i) + 1 + static_cast<int64_t>(j)) * dups / 2;
    double score = static_cast<double>(rank_sum) / static_cast<double>(dups) / total;
    for (size_t k = i; k < j; ++k) x[rows[k]] = score;
    i = j;
  }
}

}  // namespace

void clean_column(double* x, size_t n, const std::vector<Method>& chain, Scratch& scratch) {
  for (Method method : chain) {
    switch (method) {
      case Method::MedianExtremum: median_extremum(x, n, scratch); break;
      case Method::TripleDeviation: triple_deviation(x, n); break;
      case Method::FourPoint: four_point(x, n, scratch); break;
      case Method::Standardize: standardize(x, n); break;
      case Method::RangeStandardize: range_standardize(x, n); break;
      case Method::RangeNormalization: range_normalization(x, n); break;
      case Method::PercentageScore: percentage_score(x, n, scratch); break;
    }
  }
}

}  // namespace scrub
