// Placement of a model on the accelerator for one stage, with per-block offload.
#include <ATen/core/grad_mode.h>

#include <unordered_map>
#include <unordered_set>

#include "calib/placement.h"
#include "core/registry.h"

namespace quarn {
namespace {

// State of one recursive pass over the module tree. A tie between two distant modules is
// recognised because `moved` outlives the visit of the first one.
struct MoveWalk {
  py::handle device;
  // Bare pointers compared by identity; the list built in move_model_to_device owns the modules
  // while the walk runs.
  std::unordered_set<PyObject*> excluded;
  // Old and new parameter objects (both kept alive so ids stay unique) -> the moved
  // parameter; a parameter shared by several modules stays one parameter.
  std::unordered_map<PyObject*, std::pair<py::object, py::object>> moved;
  py::object parameter_cls;

  void visit(py::handle m) {
    // Stopping here also skips the children, so the whole subtree stays where it is.
    if (excluded.count(m.ptr())) return;
    // Duplicates are kept so that a parameter held under two names in one module is rebound under
    // both.
    py::list params(m.attr("named_parameters")(py::arg("recurse") = false, py::arg("remove_duplicate") = false));
    for (py::handle item : params) {
      py::object name = item[py::int_(0)], p = item[py::int_(1)];
      py::object moved_p;
      if (auto it = moved.find(p.ptr()); it != moved.end()) {
        moved_p = it->second.second;
      } else {
        // Parameter defaults to requires_grad=True, which would unfreeze a frozen weight and fail
        // on an integer one, so the old flag is passed on.
        moved_p = parameter_cls(p.attr("to")(device), py::arg("requires_grad") = p.attr("requires_grad"));
        moved[p.ptr()] = {p, moved_p};
        // A module reachable through two parents is visited twice. On the second visit it already
        // holds the moved parameter, and this entry maps that to itself instead of making another
        // copy.
        moved[moved_p.ptr()] = {moved_p, moved_p};
      }
      m.attr("register_parameter")(name, moved_p);
    }
    py::object non_persistent = m.attr("_non_persistent_buffers_set");
    py::list buffers(m.attr("named_buffers")(py::arg("recurse") = false));
    for (py::handle item : buffers) {
      py::object name = item[py::int_(0)], b = item[py::int_(1)];
      // register_buffer makes a buffer persistent by default; without the flag, a non-persistent
      // one would start to appear in the state dict.
      m.attr("register_buffer")(name, b.attr("to")(device), py::arg("persistent") = !non_persistent.contains(name));
    }
    for (py::handle child : m.attr("children")()) visit(child);
  }
};

// Leaves its undo state on `self` for placement_exit: `_upcast` holds the records of the wrapped
// forwards, `_inner` the entered offload scope. Without offload the whole model moves, blocks
// included, and `_inner` is never set.
void placement_enter(py::object self) {
  py::object model = self.attr("_model"), blocks = self.attr("_offload_modules"), device = self.attr("_device");
  const int offload = PyObject_IsTrue(self.attr("_offload").ptr());
  // A negative result means that the truth test itself raised a Python error.
  if (offload < 0) throw py::error_already_set();
  const CalibrationPrecision precision = calibration_precision(model, device);
  if (offload == 0) {
    model.attr("to")(device);
    if (precision.upcast) self.attr("_upcast") = upcast_blocks(blocks, precision.model_type);
    return;
  }
  move_model_to_device(model, device, blocks);
  // Under the offload hooks: a block is upcast once it is on its device, and restored before it leaves.
  if (precision.upcast) self.attr("_upcast") = upcast_blocks(blocks, precision.model_type);
  py::object inner = mod_attr("sequential_block_offload")(blocks, device);
  try {
    inner.attr("__enter__")();
  } catch (py::error_already_set&) {
    // Python does not call `__exit__` when `__enter__` fails, so the wrapped forwards have to be
    // put back here.
    restore_upcast_blocks(py::getattr(self, "_upcast", py::list()));
    self.attr("_upcast") = py::none();
    throw;
  }
  // Stored only once the inner scope has been entered, so placement_exit cannot exit one that was
  // not.
  self.attr("_inner") = inner;
}

void placement_exit(Bound& a) {
  py::object inner = py::getattr(a[0], "_inner", py::none());
  py::object upcast = py::getattr(a[0], "_upcast", py::none());
  // Both attributes are cleared before the undo steps run, so a repeated exit finds None and does
  // nothing, even after a failure.
  a[0].attr("_inner") = py::none();
  a[0].attr("_upcast") = py::none();
  try {
    // The inner scope gets the body's failure, so its exit steps run for it too.
    if (!inner.is_none()) inner.attr("__exit__")(a[1], a[2], a[3]);
  } catch (py::error_already_set&) {
    // The caught exception has taken the Python error with it, so restoring can call into Python
    // before the rethrow.
    if (!upcast.is_none()) restore_upcast_blocks(upcast);
    throw;
  }
  if (!upcast.is_none()) restore_upcast_blocks(upcast);
}

}  // namespace

void move_model_to_device(py::handle model, py::handle device, py::handle exclude) {
  // Reads `exclude` once, so a generator works too, and holds references for the pointers in
  // `walk.excluded`.
  py::list keep_alive(py::reinterpret_borrow<py::object>(exclude));
  MoveWalk walk{device, {}, {}, py::module_::import("torch.nn").attr("Parameter")};
  for (py::handle m : keep_alive) walk.excluded.insert(m.ptr());
  at::NoGradGuard no_grad;
  walk.visit(model);
}

// The lambdas copy `fields`, `enter` and `exit` because they outlive this call. The copied vector
// still holds plain char pointers, so the names must live as long as the class, as string literals
// do.
void bind_scope_class(const char* name, const std::vector<const char*>& fields,
                      std::function<void(py::object)> enter, std::function<void(Bound&)> exit) {
  ParamList init_params{{"self"}};
  for (const char* f : fields) init_params.push_back({f});
  ClassBuilder(name, {py::module_::import("builtins").attr("object")})
      .def_init_flex(init_params,
                     [fields](Bound& a) {
                       for (size_t i = 0; i < fields.size(); ++i) {
                         // Slot 0 is self, so field i sits in slot i + 1: "model", the first
                         // field, comes from a[1] and becomes `_model`.
                         py::setattr(a[0], py::str("_") + py::str(fields[i]), a[i + 1]);
                       }
                       return py::none();
                     })
      .def("__enter__",
           [enter](py::object self) {
             enter(self);
             return py::none();  // the scope gives its body no value
           })
      .def_flex("__exit__", {{"self"}, {"exc_type", py::none()}, {"exc", py::none()}, {"tb", py::none()}},
                [exit](Bound& a) {
                  exit(a);
                  return py::bool_(false);
                })
      .build();
}

void register_placement(py::module_& m) {
  register_offload_hook(m);
  // placement_enter reads these fields by name as `_model`, `_offload_modules`, `_device` and
  // `_offload`; a rename here without one there fails only at run time.
  bind_scope_class("model_placement", {"model", "offload_modules", "device", "offload"}, placement_enter,
                   placement_exit);

  register_block_offload(m);

  // `exclude` is keyword-only: a third positional argument is ignored like any extra.
  m.attr("move_model_to_device") = py::cpp_function(
      [](py::args args, py::kwargs kwargs) {
        Bound a = bind_params({{"model"}, {"device"}}, args, kwargs);
        // Without `exclude` the empty tuple skips nothing and the whole model moves.
        py::object exclude = kwargs.contains("exclude") ? py::object(kwargs["exclude"]) : py::object(py::tuple());
        move_model_to_device(a[0], a[1], exclude);
      },
      py::name("move_model_to_device"));

  register_module_utils(m);
  register_precision(m);
}

}  // namespace quarn
