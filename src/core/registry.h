// One registrar per subsystem step; the module entry calls them in start-up order.
#pragma once
#include "core/pyclass.h"

namespace quarn {
void register_kernels(py::module_& m);            // 1
void register_vocabulary(py::module_& m);         // 2
void register_exceptions(py::module_& m);         // 3
void register_quant_functions(py::module_& m);    // 4: tensor functions
void register_calib_functions(py::module_& m);    // 4: statistic hooks, searches, offload, module utilities
void register_api_functions(py::module_& m);      // 4: configuration loading
void register_quant_layers(py::module_& m);       // 5
void register_adapter_interfaces(py::module_& m); // 6
void register_selection(py::module_& m);          // 7
void register_stage_frame(py::module_& m);        // 8
void register_logging(py::module_& m);            // 9
void register_release(py::module_& m);            // 10
void register_adapter_families(py::module_& m);   // 11
void register_pipeline(py::module_& m);           // 12
void register_entry(py::module_& m);              // 13
}  // namespace quarn
