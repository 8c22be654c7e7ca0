#include "core/registry.h"

namespace quarn {
void register_stage_frame(py::module_& m) {}
void register_pipeline(py::module_& m) {}
}  // namespace quarn
