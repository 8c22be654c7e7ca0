#include "core/registry.h"

namespace quarn {
// Statistic hooks, then the calibration searches, then placement and module utilities.
void register_stat_hooks(py::module_& m);
void register_searches(py::module_& m);
void register_placement(py::module_& m);

void register_calib_functions(py::module_& m) {
  register_stat_hooks(m);
  register_searches(m);
  register_placement(m);
}
}  // namespace quarn
