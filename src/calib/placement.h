// Steps of the placement registrar, bound in the order the registrar calls them.
#pragma once
#include "core/pyclass.h"

namespace quarn {
void register_offload_hook(py::module_& m);   // AsyncCpuOffloadHook
void register_block_offload(py::module_& m);  // sequential_block_offload
void register_module_utils(py::module_& m);   // replace_submodule, forward_hooks_disabled, free_device_memory

// Binds a context-manager class `name`: its constructor takes `fields` (all required,
// public calling convention) and keeps each as the attribute "_<field>"; `enter` gets
// self, `exit` gets (self, exc_type, exc, tb). The scope never swallows a failure.
void bind_scope_class(const char* name, const std::vector<const char*>& fields,
                      std::function<void(py::object)> enter, std::function<void(Bound&)> exit);

// Moves the parameters and buffers outside the `exclude` subtrees to `device`, keeping
// ties, requires_grad and buffer persistence.
void move_model_to_device(py::handle model, py::handle device, py::handle exclude);
}  // namespace quarn
