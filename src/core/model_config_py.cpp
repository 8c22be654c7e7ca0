/*
 * Finds the floating-point type a model works in by asking its configuration first and its
 * parameters second. Each source passes through the same dtype test, so an unusable answer moves
 * the search on instead of raising.
 */
#include "core/model_config.h"
#include "quant/convert_py.h"

namespace quarn {

std::optional<at::ScalarType> floating_dtype(py::handle value) {
  py::module_ torch = py::module_::import("torch");
  py::object dtype = py::reinterpret_borrow<py::object>(value);
  // A name that torch lacks, such as "auto", becomes None here and fails the dtype test below.
  if (py::isinstance<py::str>(value)) dtype = py::getattr(torch, value, py::none());
  if (!py::isinstance(dtype, torch.attr("dtype")) || !py::bool_(dtype.attr("is_floating_point"))) {
    return std::nullopt;
  }
  return dtype.cast<at::ScalarType>();
}

py::object config_dtype(py::handle config) {
  py::object dtype = py::getattr(config, "dtype", py::none());
  // The older attribute is read only when this one is missing or falsy.
  if (py_truth(dtype)) return dtype;
  return py::getattr(config, "torch_dtype", py::none());
}

at::ScalarType model_element_type(py::handle model) {
  py::object config = py::getattr(model, "config", py::none());
  if (!config.is_none()) {
    if (auto dtype = floating_dtype(config_dtype(config))) return *dtype;
  }
  for (py::handle p : model.attr("parameters")()) {
    if (auto dtype = floating_dtype(p.attr("dtype"))) return *dtype;
  }
  return at::kFloat;
}

}  // namespace quarn
