#include "core/registry.h"

namespace quarn {
void register_stat_hooks(py::module_& m) {}
}  // namespace quarn
