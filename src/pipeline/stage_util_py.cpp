#include "pipeline/stage_util.h"

#include <c10/core/InferenceMode.h>

namespace quarn::pipeline {

py::object accept_everything(Bound&) { return py::none(); }

void store_fields(Bound& args, std::initializer_list<const char*> names) {
  size_t i = 1;
  for (const char* name : names) args[0].attr(name) = args[i++];
}

void remove_hooks(HookHandles& handles) {
  for (py::object& handle : handles) handle.attr("remove")();
  handles.clear();
}

void raise_from(const char* class_name, const py::str& detail, py::error_already_set& cause) {
  py::object cls = mod_attr(class_name);
  py::object exc = cls(detail);
  py::object cause_value = cause.value();
  // Both steal a reference.
  PyException_SetCause(exc.ptr(), cause_value.inc_ref().ptr());
  PyException_SetContext(exc.ptr(), cause_value.inc_ref().ptr());
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

py::dict batch_kwargs(py::handle batch) {
  py::dict kwargs;
  if (PyDict_Merge(kwargs.ptr(), batch.ptr(), 1) != 0) throw py::error_already_set();
  return kwargs;
}

namespace {

// len(obj), or none for an iterable without a length.
py::object length_or_none(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  return py::int_(n);
}

// Runs every batch through the model under inference mode, with use_cache=False.
// A RuntimeError becomes QuarnException with its text.
void run_calibration_pass(py::handle model, py::handle batches, py::handle device) {
  try {
    c10::InferenceMode guard;
    for (py::handle batch : batches) {
      py::dict kwargs = batch_kwargs(batch.attr("to")(device));
      if (kwargs.contains("use_cache")) {
        throw py::type_error("forward() got multiple values for keyword argument 'use_cache'");
      }
      kwargs["use_cache"] = py::bool_(false);
      model(**kwargs);
    }
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RuntimeError)) raise_from("QuarnException", py::str(e.value()), e);
    throw;
  }
}

}  // namespace

void run_hooked_pass(py::handle model, py::handle batches, py::handle device, py::handle bar,
                     const std::function<void(HookHandles&)>& register_hooks) {
  HookHandles handles;
  try {
    try {
      register_hooks(handles);
      run_calibration_pass(model, batches, device);
    } catch (...) {
      remove_hooks(handles);
      throw;
    }
    remove_hooks(handles);
  } catch (...) {
    bar.attr("close")();
    throw;
  }
  bar.attr("close")();
}

py::object progress_bar(py::handle total, py::handle desc) {
  return py::module_::import("tqdm").attr("tqdm")(py::arg("total") = total, py::arg("desc") = desc);
}

py::object pass_total(size_t per_batch, py::handle loader) {
  py::object batches = length_or_none(loader);
  if (batches.is_none()) return batches;
  return py::int_(per_batch * batches.cast<size_t>());
}

void log_info_args(const char* message_template, py::handle arg) {
  mod_attr("logger").attr("info")(message_template, arg);
}

}  // namespace quarn::pipeline
