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

}  // namespace api

void register_api_functions(py::module_& m) { api::register_config_loading(m); }

void register_release(py::module_& m) {
  m.attr("PACKAGE_NAME") = "quarn-core";
  api::register_release_queries(m);
}

void register_entry(py::module_& m) { api::register_quantize_entry(m); }

}  // namespace quarn
