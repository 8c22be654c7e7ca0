#include "core/registry.h"

namespace quarn {
void register_placement(py::module_& m) {}
}  // namespace quarn
