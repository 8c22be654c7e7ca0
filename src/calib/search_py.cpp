#include "core/registry.h"

namespace quarn {
void register_searches(py::module_& m) {}
}  // namespace quarn
