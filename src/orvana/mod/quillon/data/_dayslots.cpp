// Bar-boundary searches over divider arrays: where does a time fall among the ascending
// boundary times of consecutive bars? Each search comes as an `_idx` function for int64
// arrays and an `_fdx` function for float64 arrays, of any stride (a column view of a
// bar array is searched in place). One bisection per call; nothing is kept.
#include "orvana_native/native.h"
#include "orvana_native/dividers.h"

namespace {

using orv::Call;
using orv::dividers::Kernel;

template <Kernel K>
nb::object search(Call& c) {
  return orv::dividers::run(K, c.argv, false);
}

template <Kernel K>
void define(nb::module_& m) {
  orv::def_function<search<K>>(m, orv::dividers::name(K), orv::dividers::params(K));
}

}  // namespace

ORVANA_MODULE(_dayslots, m) {
  define<Kernel::GetDividerIdx>(m);
  define<Kernel::GetDividerFdx>(m);
  define<Kernel::NextDividerIdx>(m);
  define<Kernel::NextDividerFdx>(m);
  define<Kernel::PreviousDividerIdx>(m);
  define<Kernel::PreviousDividerFdx>(m);
  define<Kernel::PreviousBarIdx>(m);
  define<Kernel::PreviousBarFdx>(m);
  define<Kernel::EnsureDividerIdx>(m);
  define<Kernel::EnsureDividerFdx>(m);
}
