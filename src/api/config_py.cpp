// load_model_config: the checkpoint's configuration, with the loader's failures
// turned into NotSupportedError / NotFoundError.
#include "api/api_py.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

py::object absolute_path(py::module_& pathlib, py::object path) {
  if (py_truth(path.attr("is_absolute")())) return path;
  return pathlib.attr("Path").attr("cwd")().attr("__truediv__")(path);
}

// The detail for a missing checkpoint, or the dedicated one when the checkpoint
// directory is the parent of the output directory (a common mix-up of the two).
py::str not_found_detail(py::handle model_name_or_path, py::handle model_output_path, py::str detail) {
  py::module_ os_path = py::module_::import("os.path");
  if (py_truth(os_path.attr("exists")(model_name_or_path))) {
    py::module_ pathlib = py::module_::import("pathlib");
    py::object model_path = pathlib.attr("Path")(model_name_or_path);
    // Lexical parent: "." for a single relative component. pathlib drops empty and
    // "." components but keeps ".." and never resolves links.
    py::object output_parent = pathlib.attr("Path")(model_output_path).attr("parent");
    if (absolute_path(pathlib, output_parent).equal(absolute_path(pathlib, model_path))) {
      return py::str("'output_dir' (" + py::str(output_parent.attr("as_posix")()).cast<std::string>() +
                     ") and 'model_name_or_path' (" + py::str(model_name_or_path).cast<std::string>() +
                     ") are the same. In such a case, checkpoints should be prepared in 'output_dir'.");
    }
  }
  return detail;
}

// A folder without config.json: the loader takes the model type from the folder's path
// when that holds a type's name (an "empty" folder is an MPT model) and otherwise rejects
// it, listing every type it knows. What is wrong is the missing file.
bool is_folder_without_config(py::handle model_name_or_path) {
  py::module_ os_path = py::module_::import("os.path");
  return is_local_folder(model_name_or_path) &&
         !py_truth(os_path.attr("isfile")(os_path.attr("join")(model_name_or_path, "config.json")));
}

py::str missing_config_detail(Bound& a) {
  return not_found_detail(a[0], a[1],
                          py::str("`model_name_or_path` (" + py::str(a[0]).cast<std::string>() +
                                  ") is a folder without config.json, the checkpoint's configuration."));
}

py::object load_model_config(Bound& a) {
  py::object auto_config = py::module_::import("transformers").attr("AutoConfig");
  py::object config;
  try {
    config = auto_config.attr("from_pretrained")(a[0], "cache_dir"_a = a[2], "trust_remote_code"_a = a[3]);
  } catch (py::error_already_set& e) {
    const std::string reason = loader_text(e);
    if (e.matches(PyExc_ValueError) && is_folder_without_config(a[0])) {
      raise_from("NotFoundError", missing_config_detail(a), e);
    }
    // ValueError first: an error of both families is a rejection, not a missing file.
    if (e.matches(PyExc_ValueError)) {
      const std::string detail = reason +
                                 " With `trust_remote_code=True`, the `model_load_cls_type` should be specified. "
                                 "Supported `model_load_cls_type`: " +
                                 load_cls_type_values();
      raise_from("NotSupportedError", py::str(detail), e);
    }
    if (e.matches(PyExc_OSError)) raise_from("NotFoundError", not_found_detail(a[0], a[1], py::str(reason)), e);
    throw;
  }
  if (is_folder_without_config(a[0])) raise_py("NotFoundError", missing_config_detail(a));
  return config;
}

}  // namespace

void register_config_loading(py::module_& m) {
  m.attr("load_model_config") = flex_function(
      "load_model_config",
      {{"model_name_or_path"}, {"model_output_path"}, {"cache_dir", py::none()}, {"trust_remote_code", py::bool_(false)}},
      load_model_config);
}

}  // namespace quarn::api
