// Module-tree helpers and statistic hook factories for the pipeline stages and the
// calibration searches. Binding-side: callers hold the GIL.
#pragma once
#include <string>

#include "core/pyclass.h"

namespace quarn {

// Puts `new_module` in the place of the module at the qualified `name` of `model`.
// Refuses (NotFoundError) a name whose last component names no existing child.
void replace_submodule(py::handle model, const std::string& name, py::handle new_module);

// Suspends the forward hooks of `module` and of every submodule for the life of the
// object; the very same hook tables come back on restore() or destruction. Nests.
class ForwardHooksDisabled {
 public:
  explicit ForwardHooksDisabled(py::handle module);
  ~ForwardHooksDisabled();
  ForwardHooksDisabled(const ForwardHooksDisabled&) = delete;
  ForwardHooksDisabled& operator=(const ForwardHooksDisabled&) = delete;

  // Puts the tables back now; errors propagate (the destructor can only report them).
  void restore();

 private:
  py::object module_;
  py::dict record_;
  bool restored_ = false;
};

// Qualified name -> forward-hook table for the subtree, each table swapped for an empty one.
py::dict suspend_forward_hooks(py::handle module);
// Gives every module of the subtree the table recorded under its name.
void restore_forward_hooks(py::handle module, py::handle record);

// Garbage collection first, then the accelerator's cache goes back to the device.
void free_device_memory();

// make_hook(name) -> forward hook (module, inputs, output) folding |inputs[0]| reduced
// along `dim` into stats[name]: running maximum, or pairwise running mean.
py::object max_input_stat_hook_factory(py::handle max_input_stats, py::handle dim);
py::object mean_input_stat_hook_factory(py::handle mean_input_stats, py::handle dim);

}  // namespace quarn
