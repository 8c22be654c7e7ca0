// The installed version of the distribution, and the queries about published releases
// and loadable dependencies.
#include "api/api_py.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

// The index may keep a connection open indefinitely; without a limit the query could hang.
constexpr double kReleaseQueryTimeoutSeconds = 10.0;

py::object parse_version(py::handle text) { return py::module_::import("packaging.version").attr("parse")(text); }

py::object get_latest_version(Bound&) {
  const std::string url = py::str(mod_attr("PACKAGE_INDEX_URL")).cast<std::string>() + "/" +
                          py::str(mod_attr("PACKAGE_NAME")).cast<std::string>() + "/json";
  // Looked up per call so the opener can be replaced (tests, proxies).
  py::object urlopen = py::module_::import("urllib.request").attr("urlopen");
  py::object response = urlopen(url, "timeout"_a = kReleaseQueryTimeoutSeconds);
  py::object document;
  try {
    document = py::module_::import("json").attr("loads")(response.attr("read")());
  } catch (py::error_already_set&) {
    try {
      response.attr("close")();
    } catch (py::error_already_set&) {
      // The read or decode failure is the one to report.
    }
    throw;
  }
  response.attr("close")();
  return parse_version(document["info"]["version"]);
}

py::object is_latest_version(Bound& a) {
  py::object version = parse_version(a[0]);  // before the request: a bad text needs no network
  py::object latest = mod_attr("get_latest_version")();
  return py::bool_(version >= latest);
}

py::object check_dependencies(Bound& a) {
  py::module_ importlib = py::module_::import("importlib");
  for (py::handle name : a[0]) {
    try {
      importlib.attr("import_module")(name);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_ImportError)) return py::bool_(false);
      throw;
    }
  }
  return py::bool_(true);
}

}  // namespace

void register_release_queries(py::module_& m) {
  m.attr("get_installed_version") = flex_function("get_installed_version", {}, [](Bound&) -> py::object {
    return py::module_::import("importlib.metadata").attr("version")(mod_attr("PACKAGE_NAME"));
  });
  m.attr("PACKAGE_INDEX_URL") = "https://pypi.org/pypi";
  m.attr("get_latest_version") = flex_function("get_latest_version", {}, get_latest_version);
  m.attr("is_latest_version") = flex_function("is_latest_version", {{"ver"}}, is_latest_version);
  m.attr("check_dependencies") = flex_function("check_dependencies", {{"deps"}}, check_dependencies);
  m.attr("check_required_dependencies") = flex_function("check_required_dependencies", {}, [](Bound&) {
    py::list required;
    required.append("torch");
    required.append("transformers");
    return mod_attr("check_dependencies")(required);
  });
}

}  // namespace quarn::api
