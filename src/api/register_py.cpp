#include "core/registry.h"

namespace quarn {
void register_api_functions(py::module_& m) {}
void register_release(py::module_& m) { m.attr("PACKAGE_NAME") = "quarn-core"; }
void register_entry(py::module_& m) {}
}  // namespace quarn
