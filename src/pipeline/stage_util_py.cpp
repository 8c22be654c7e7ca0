#include "pipeline/stage_util.h"

#include <c10/core/InferenceMode.h>
#include <pybind11/gil_safe_call_once.h>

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

std::optional<py::object> next_item(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item) return py::reinterpret_steal<py::object>(item);
  if (PyErr_Occurred()) throw py::error_already_set();
  return std::nullopt;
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

// What the head's pre-hook raises, caught by OutputHeadStop::call alone. A BaseException, so
// that no `except Exception` in model code takes it (transformers retries calls on TypeError).
py::handle head_reached_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        PyObject* cls = PyErr_NewException("quarn_core._OutputHeadReached", PyExc_BaseException, nullptr);
        if (cls == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(cls);
      })
      .get_stored();
}

bool has_module_hooks(py::handle module) {
  for (py::handle sub : module.attr("modules")()) {
    for (const char* table : {"_forward_hooks", "_forward_pre_hooks"}) {
      py::object hooks = py::getattr(sub, table, py::none());
      if (!hooks.is_none() && py::len(hooks) > 0) return true;
    }
  }
  return false;
}

// The iterator over `batches` and its first batch. torch warns, as it makes a DataLoader's
// iterator (at iter(), or at the first next() of a wrapper such as a progress display), that
// pin_memory finds no accelerator: the calibration loader pins for whatever device is there, and
// on the CPU there is none to pin for. That warning alone is hidden, and only here.
std::pair<py::object, std::optional<py::object>> start_batches(py::handle batches) {
  py::module_ warnings = py::module_::import("warnings");
  std::pair<py::object, std::optional<py::object>> started;
  with_scope(warnings.attr("catch_warnings")(), [&] {
    warnings.attr("filterwarnings")(
        "ignore", py::arg("message") = "'pin_memory' argument is set as true but no accelerator is found",
        py::arg("category") = py::module_::import("builtins").attr("UserWarning"));
    started.first = py::iter(batches);
    started.second = next_item(started.first);
    return py::none();
  });
  return started;
}

// Runs every batch through the model under inference mode, with use_cache=False, up to
// the output head. A RuntimeError becomes QuarnException with its text.
void run_calibration_pass(py::handle model, py::handle batches, py::handle device) {
  try {
    c10::InferenceMode guard;
    const OutputHeadStop stop(model);
    auto [it, batch] = start_batches(batches);
    for (; batch; batch = next_item(it)) {
      py::dict kwargs = batch_kwargs(batch->attr("to")(device));
      if (kwargs.contains("use_cache")) {
        throw py::type_error("forward() got multiple values for keyword argument 'use_cache'");
      }
      kwargs["use_cache"] = py::bool_(false);
      stop.call(model, kwargs);
    }
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RuntimeError)) raise_from("QuarnException", py::str(e.value()), e);
    throw;
  }
}

}  // namespace

OutputHeadStop::OutputHeadStop(py::handle model) {
  py::object getter = py::getattr(model, "get_output_embeddings", py::none());
  if (getter.is_none()) return;
  py::object head;
  try {
    head = getter();
  } catch (py::error_already_set& e) {
    // transformers' own convention for a model without such a module (speech and vision backbones);
    // its default getter asks get_input_embeddings, which custom code may lack on its base model.
    if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    return;
  }
  if (!py::isinstance(head, py::module_::import("torch.nn").attr("Module")) || has_module_hooks(head)) return;
  py::cpp_function stop(
      [](py::args) {
        PyErr_SetNone(head_reached_class().ptr());
        throw py::error_already_set();
      },
      py::name("stop_at_output_head"));
  handle_ = head.attr("register_forward_pre_hook")(stop);
}

OutputHeadStop::~OutputHeadStop() {
  if (!handle_) return;
  try {
    handle_.attr("remove")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("removing the output-head stop");
  }
}

void OutputHeadStop::call(py::handle model, const py::dict& kwargs) const {
  try {
    model(**kwargs);
  } catch (py::error_already_set& e) {
    if (!handle_ || !e.matches(head_reached_class())) throw;
  }
}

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
