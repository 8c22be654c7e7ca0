// Placement of a model on the accelerator for one stage, with per-block offload.
#include <ATen/core/grad_mode.h>

#include <unordered_map>
#include <unordered_set>

#include "calib/placement.h"
#include "core/registry.h"

namespace quarn {
namespace {

struct MoveWalk {
  py::handle device;
  std::unordered_set<PyObject*> excluded;
  // Old and new parameter objects (both kept alive so ids stay unique) -> the moved
  // parameter; a parameter shared by several modules stays one parameter.
  std::unordered_map<PyObject*, std::pair<py::object, py::object>> moved;
  py::object parameter_cls;

  void visit(py::handle m) {
    if (excluded.count(m.ptr())) return;
    py::list params(m.attr("named_parameters")(py::arg("recurse") = false, py::arg("remove_duplicate") = false));
    for (py::handle item : params) {
      py::object name = item[py::int_(0)], p = item[py::int_(1)];
      py::object moved_p;
      if (auto it = moved.find(p.ptr()); it != moved.end()) {
        moved_p = it->second.second;
      } else {
        moved_p = parameter_cls(p.attr("to")(device), py::arg("requires_grad") = p.attr("requires_grad"));
        moved[p.ptr()] = {p, moved_p};
        moved[moved_p.ptr()] = {moved_p, moved_p};
      }
      m.attr("register_parameter")(name, moved_p);
    }
    py::object non_persistent = m.attr("_non_persistent_buffers_set");
    py::list buffers(m.attr("named_buffers")(py::arg("recurse") = false));
    for (py::handle item : buffers) {
      py::object name = item[py::int_(0)], b = item[py::int_(1)];
      m.attr("register_buffer")(name, b.attr("to")(device), py::arg("persistent") = !non_persistent.contains(name));
    }
    for (py::handle child : m.attr("children")()) visit(child);
  }
};

py::object placement_enter(py::object self) {
  py::object model = self.attr("_model"), blocks = self.attr("_offload_modules"), device = self.attr("_device");
  if (!self.attr("_offload").cast<bool>()) {
    model.attr("to")(device);
    return py::none();
  }
  move_model_to_device(model, device, blocks);
  py::object inner = mod_attr("sequential_block_offload")(blocks, device);
  inner.attr("__enter__")();
  self.attr("_inner") = inner;
  return py::none();
}

py::object placement_exit(Bound& a) {
  py::object inner = a[0].attr("_inner");
  a[0].attr("_inner") = py::none();
  if (!inner.is_none()) inner.attr("__exit__")(a[1], a[2], a[3]);
  return py::bool_(false);  // a failure of the body goes on unchanged
}

}  // namespace

void move_model_to_device(py::handle model, py::handle device, py::handle exclude) {
  py::list keep_alive(py::reinterpret_borrow<py::object>(exclude));
  MoveWalk walk{device, {}, {}, py::module_::import("torch.nn").attr("Parameter")};
  for (py::handle m : keep_alive) walk.excluded.insert(m.ptr());
  at::NoGradGuard no_grad;
  walk.visit(model);
}

void register_placement(py::module_& m) {
  register_offload_hook(m);

  ClassBuilder("model_placement", {object_type()})
      .def_init_flex({{"self"}, {"model"}, {"offload_modules"}, {"device"}, {"offload"}},
                     [](Bound& a) {
                       a[0].attr("_model") = a[1];
                       a[0].attr("_offload_modules") = a[2];
                       a[0].attr("_device") = a[3];
                       a[0].attr("_offload") = py::bool_(PyObject_IsTrue(a[4].ptr()) == 1);
                       a[0].attr("_inner") = py::none();
                       return py::none();
                     })
      .def("__enter__", placement_enter)
      .def_flex("__exit__", {{"self"}, {"exc_type", py::none()}, {"exc", py::none()}, {"tb", py::none()}},
                placement_exit)
      .build();

  register_block_offload(m);

  // `exclude` is keyword-only: a third positional argument is ignored like any extra.
  m.attr("move_model_to_device") = py::cpp_function(
      [](py::args args, py::kwargs kwargs) {
        Bound a = bind_params({{"model"}, {"device"}}, args, kwargs);
        py::object exclude = kwargs.contains("exclude") ? py::object(kwargs["exclude"]) : py::object(py::tuple());
        move_model_to_device(a[0], a[1], exclude);
      },
      py::name("move_model_to_device"));

  register_module_utils(m);
}

}  // namespace quarn
