#include "core/registry.h"

namespace quarn {
void register_adapter_interfaces(py::module_& m) {}
void register_adapter_families(py::module_& m) {}
}  // namespace quarn
