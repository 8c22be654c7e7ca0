/*
 * Defines two registration hooks whose empty bodies leave the module passed in unchanged.
 */
#include "core/registry.h"

namespace quarn {
void register_quant_layers(py::module_& m) {}
void register_selection(py::module_& m) {}
}  // namespace quarn
