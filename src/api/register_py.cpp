#include "api/api_py.h"

namespace quarn {
namespace api {

std::string load_cls_type_values() {
  std::string out = "[";
  bool first = true;
  for (py::handle member : mod_attr("ModelLoadClsType")) {
    if (!first) out += ", ";
    out += "'" + py::str(member.attr("value")).cast<std::string>() + "'";
    first = false;
  }
  return out + "]";
}

void raise_from(const char* class_name, py::handle detail, const py::error_already_set& cause) {
  py::object cls = mod_attr(class_name);
  py::object exc = cls(detail);
  exc.attr("__cause__") = cause.value();
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace api

void register_api_functions(py::module_& m) { api::register_config_loading(m); }

void register_release(py::module_& m) {
  m.attr("PACKAGE_NAME") = "quarn-core";
  api::register_release_queries(m);
}

void register_entry(py::module_& m) { api::register_quantize_entry(m); }

}  // namespace quarn
