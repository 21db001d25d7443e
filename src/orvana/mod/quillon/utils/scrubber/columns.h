// The cleaning methods on one factor column at a time: a column is n contiguous
// doubles, cleaned in place, NaN standing for a missing value.
//
// Every statistic follows pandas on a float64 column with its NaN skipped: sums in
// numpy's pairwise order (NaN counted as 0), medians and quartiles of the non-missing
// values by selection (numpy's linear interpolation), the sample standard deviation
// with divisor n - 1, ranks with ties given their average rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scrub {

enum class Method : uint8_t {
  MedianExtremum,
  TripleDeviation,
  FourPoint,
  Standardize,
  RangeStandardize,
  RangeNormalization,
  PercentageScore,
};

struct MethodInfo {
  const char* keyword;  // the chain keyword; the module function is "_" + keyword
  Method method;
  bool clips;           // limits extremes (and so needs at least one row)
};

constexpr size_t kMethods = 7;
extern const MethodInfo kMethodTable[kMethods];

// Working space for one column, reused from column to column.
struct Scratch {
  std::vector<double> values;
  std::vector<uint64_t> keys, keys_out;        // sort keys of the values being ranked
  std::vector<uint32_t> rows, rows_out;        // and the rows they came from
  uint32_t counts[8][256];                     // the radix sort's count of each byte
};

// The most rows a column may have (rows are counted in 32 bits while ranking).
constexpr size_t kMaxRows = 0xFFFFFFFFu;

// Applies `chain`, left to right, to column `x` of `n` values.
void clean_column(double* x, size_t n, const std::vector<Method>& chain, Scratch& scratch);

}  // namespace scrub
