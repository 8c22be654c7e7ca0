// Pieces of the placement registrar, bound in the order the registrar calls them.
#pragma once
#include "core/pyclass.h"

namespace quarn {
void register_offload_hook(py::module_& m);   // AsyncCpuOffloadHook
void register_block_offload(py::module_& m);  // sequential_block_offload
void register_module_utils(py::module_& m);   // replace_submodule, forward_hooks_disabled, free_device_memory

// Moves the parameters and buffers outside the `exclude` subtrees to `device`, keeping
// ties, requires_grad and buffer persistence.
// Base of the scope classes (plain context managers).
inline py::object object_type() { return py::module_::import("builtins").attr("object"); }

void move_model_to_device(py::handle model, py::handle device, py::handle exclude);
}  // namespace quarn
