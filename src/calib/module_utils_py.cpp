/*
 * Swaps modules in a PyTorch module tree, switches forward hooks off and on, and releases cached
 * GPU memory, for C++ and Python callers alike. Suspending returns a record of the hook tables
 * keyed by qualified name, and restoring walks the tree again and looks each name up in it. The
 * C++ guard and the Python context manager both rest on that pair of functions, so a module
 * renamed in between does not get its table back.
 */
#include "calib/module_utils.h"
#include "calib/placement.h"
#include "core/registry.h"

namespace quarn {

void replace_submodule(py::handle model, const std::string& name, py::handle new_module) {
  py::object parent = py::reinterpret_borrow<py::object>(model);
  std::string child = name;
  // For "layers.3.fc" the parent path is "layers.3" and the child "fc"; a name without a dot is a
  // direct child of the model itself.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    const std::string parent_path = name.substr(0, dot);
    child = name.substr(dot + 1);
    try {
      parent = model.attr("get_submodule")(parent_path);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      // The parent may be an element of a ModuleList that the path lookup could not walk.
      const size_t list_dot = parent_path.rfind('.');
      if (list_dot == std::string::npos) throw py::value_error("not enough values to unpack (expected 2, got 1)");
      py::object list = model.attr("get_submodule")(parent_path.substr(0, list_dot));
      check(py::isinstance(list, py::module_::import("torch.nn").attr("ModuleList")));
      // Python's int() parses the component, so one that is not a number raises ValueError here.
      py::object index =
          py::reinterpret_steal<py::object>(PyNumber_Long(py::str(parent_path.substr(list_dot + 1)).ptr()));
      if (!index) throw py::error_already_set();
      parent = list[index];
    }
  }
  // Setting an unknown name would add a stray child (or grow a ModuleList) and leave
  // the module meant to be replaced in place.
  if (!parent.attr("_modules").contains(py::str(child))) {
    raise_py("NotFoundError", "no submodule '" + name + "' to replace: " +
                                  py::str(py::type::of(parent).attr("__name__")).cast<std::string>() +
                                  " has no child '" + child + "'");
  }
  py::setattr(parent, py::str(child), new_module);
}

py::dict suspend_forward_hooks(py::handle module) {
  py::object ordered_dict = py::module_::import("collections").attr("OrderedDict");
  py::dict record;
  // named_modules yields a shared module once, so its real table is not recorded again as the
  // empty one.
  for (py::handle item : module.attr("named_modules")()) {
    py::object name = item[py::int_(0)], sub = item[py::int_(1)];
    if (!py::hasattr(sub, "_forward_hooks")) continue;
    record[name] = sub.attr("_forward_hooks");
    // Hooks registered while suspended land in this temporary table and go away with it on
    // restore.
    sub.attr("_forward_hooks") = ordered_dict();
  }
  return record;
}

void restore_forward_hooks(py::handle module, py::handle record) {
  for (py::handle item : module.attr("named_modules")()) {
    py::object name = item[py::int_(0)], sub = item[py::int_(1)];
    // The lookup is by name, so a module put in under the same name meanwhile receives its
    // predecessor's table.
    if (record.contains(name)) sub.attr("_forward_hooks") = record[name];
  }
}

ForwardHooksDisabled::ForwardHooksDisabled(py::handle module)
    : module_(py::reinterpret_borrow<py::object>(module)), record_(suspend_forward_hooks(module)) {}

ForwardHooksDisabled::~ForwardHooksDisabled() {
  if (restored_) return;
  try {
    restore();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("restoring forward hooks");
  } catch (...) {
  }
}

void ForwardHooksDisabled::restore() {
  if (restored_) return;
  // Set before the work, so if restoring throws, the destructor does not try a second time.
  restored_ = true;
  restore_forward_hooks(module_, record_);
}

void free_device_memory() {
  // Tensors held only by reference cycles must die first, since empty_cache releases only blocks
  // no tensor occupies.
  py::module_::import("gc").attr("collect")();
  py::module_::import("torch").attr("cuda").attr("empty_cache")();
}

void register_module_utils(py::module_& m) {
  m.attr("replace_submodule") =
      flex_function("replace_submodule", {{"model"}, {"name"}, {"new_module"}}, [](Bound& a) {
        replace_submodule(a[0], a[1].cast<std::string>(), a[2]);
        return py::none();
      });

  ClassBuilder("forward_hooks_disabled", {object_type()})
      .def_init_flex({{"self"}, {"module"}},
                     [](Bound& a) {
                       a[0].attr("_module") = a[1];
                       a[0].attr("_record") = py::none();
                       return py::none();
                     })
      .def("__enter__",
           [](py::object self) {
             self.attr("_record") = suspend_forward_hooks(self.attr("_module"));
             return py::none();
           })
      .def_flex("__exit__", {{"self"}, {"exc_type", py::none()}, {"exc", py::none()}, {"tb", py::none()}},
                [](Bound& a) {
                  py::object record = a[0].attr("_record");
                  // Cleared before restoring, so a repeated exit, or one without an enter,
                  // restores nothing.
                  a[0].attr("_record") = py::none();
                  if (!record.is_none()) restore_forward_hooks(a[0].attr("_module"), record);
                  return py::bool_(false);  // the body's failure goes on unchanged
                })
      .build();

  m.attr("free_device_memory") = flex_function("free_device_memory", {}, [](Bound&) {
    free_device_memory();
    return py::none();
  });
}

}  // namespace quarn
