#include "core/registry.h"

namespace {

void translate_errors() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (p && !quarn::set_python_error(p)) std::rethrow_exception(p);  // pybind11's own handling
  });
}

}  // namespace

PYBIND11_MODULE(quarn_core, m) {
  // torch._C must be loaded before any tensor crosses the boundary.
  py::module_ torch = py::module_::import("torch");
  const std::string runtime = torch.attr("__version__").cast<std::string>();
  if (runtime != QUARN_TORCH_BUILD_VERSION) {
    throw py::import_error("quarn_core was built against torch " QUARN_TORCH_BUILD_VERSION
                           " but torch " + runtime + " is installed; rebuild quarn_core");
  }
  quarn::set_module(m);
  quarn::set_assertions_enabled(py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0);
  translate_errors();

  // The binding order matters: each step uses what the steps before it bound.
  quarn::register_kernels(m);  // first: a platform that cannot compile them cannot load the module
  quarn::register_vocabulary(m);
  quarn::register_exceptions(m);
  quarn::register_quant_functions(m);
  quarn::register_calib_functions(m);
  quarn::register_api_functions(m);
  quarn::register_quant_layers(m);
  quarn::register_adapter_interfaces(m);
  quarn::register_selection(m);
  quarn::register_stage_frame(m);
  quarn::register_logging(m);
  quarn::register_release(m);
  quarn::register_adapter_families(m);
  quarn::register_pipeline(m);
  quarn::register_entry(m);
  m.attr("__version__") = "0.10";
}
