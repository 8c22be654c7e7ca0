// Steps of the placement registrar, bound in the order the registrar calls them.
#pragma once
#include <c10/core/ScalarType.h>

#include <string>

#include "core/pyclass.h"

namespace quarn {
void register_offload_hook(py::module_& m);   // AsyncCpuOffloadHook
void register_block_offload(py::module_& m);  // sequential_block_offload
void register_module_utils(py::module_& m);   // replace_submodule, forward_hooks_disabled, free_device_memory
void register_precision(py::module_& m);      // _fast_cpu_matmul

// The element type calibration computes in for `model` on `device`, and the sentence that
// says it and why. `upcast`: the decoder blocks run in float32 (a half-precision model on
// a CPU without fast matrix products of its type).
struct CalibrationPrecision {
  at::ScalarType model_type;
  bool upcast;
  std::string note;
};
CalibrationPrecision calibration_precision(py::handle model, py::handle device);

// Each block's half-precision tensors read float32 copies while its forward runs, and its
// own tensors again when it returns; its inputs go in as float32, and the last block's
// floating outputs come out in `model_type`. Returns what restore_upcast_blocks undoes.
py::object upcast_blocks(py::handle blocks, at::ScalarType model_type);
void restore_upcast_blocks(py::handle records);

// Binds a context-manager class `name`: its constructor takes `fields` (all required,
// public calling convention) and keeps each as the attribute "_<field>"; `enter` gets
// self, `exit` gets (self, exc_type, exc, tb). The scope never swallows a failure.
void bind_scope_class(const char* name, const std::vector<const char*>& fields,
                      std::function<void(py::object)> enter, std::function<void(Bound&)> exit);

// Moves the parameters and buffers outside the `exclude` subtrees to `device`, keeping
// ties, requires_grad and buffer persistence.
void move_model_to_device(py::handle model, py::handle device, py::handle exclude);
}  // namespace quarn
