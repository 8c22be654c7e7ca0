// Start-up step 1: compile the two scripted kernels from their embedded source.
#include <unistd.h>

#include "core/kernels.h"
#include "core/pyclass.h"
#include "core/registry.h"

namespace quarn {
namespace {

// Written to a real file because TorchScript needs source it can read back.
constexpr const char* kJitScriptSource = R"PY(
import torch

@torch.jit.script
def jit_quantize_tensor(t, scales, float_q_zeros, dtype_max: float, dtype_min: float, torch_q_dtype: torch.dtype):
    """Jit compiled quantization."""
    inv_scales = torch.reciprocal(scales)
    with torch.jit.strict_fusion():
        scaled_t = t * inv_scales
        t = torch.clamp(scaled_t + float_q_zeros, dtype_min, dtype_max)
    if not torch.empty(0, dtype=torch_q_dtype).is_floating_point():
        t = torch.round(t)
    return t.to(torch_q_dtype)

@torch.jit.script
def jit_dequantize_tensor(quantized_t, scales, float_q_zeros):
    """Jit compiled de-quantization."""
    with torch.jit.strict_fusion():
        t = (quantized_t - float_q_zeros) * scales
    return t
)PY";

at::Tensor scripted_quantize(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& zeros, double dtype_max,
                             double dtype_min, at::ScalarType q_dtype) {
  py::gil_scoped_acquire gil;
  return mod_attr("jit_quantize_tensor")(t, scales, zeros, dtype_max, dtype_min, q_dtype).cast<at::Tensor>();
}

at::Tensor scripted_dequantize(const at::Tensor& q, const at::Tensor& scales, const at::Tensor& zeros) {
  py::gil_scoped_acquire gil;
  return mod_attr("jit_dequantize_tensor")(q, scales, zeros).cast<at::Tensor>();
}

}  // namespace

void register_kernels(py::module_& m) {
  py::module_ atexit = py::module_::import("atexit");
  py::module_ os = py::module_::import("os");
  py::module_ runpy = py::module_::import("runpy");
  py::object named_temporary_file = py::module_::import("tempfile").attr("NamedTemporaryFile");

  m.attr("JIT_SCRIPT_SOURCE") = py::str(kJitScriptSource);
  py::object file = named_temporary_file("w", py::arg("suffix") = ".py", py::arg("delete") = false);
  with_scope(file, [&] {
    file.attr("write")(m.attr("JIT_SCRIPT_SOURCE"));
    m.attr("jit_script_path") = file.attr("name");
    return py::none();
  });
  {
    // torch 2.13 marks torch.jit.script deprecated; the pinned torch still compiles it, and
    // the warning must not stop the import under -W error.
    py::module_ warnings = py::module_::import("warnings");
    with_scope(warnings.attr("catch_warnings")(), [&] {
      warnings.attr("filterwarnings")("ignore", py::arg("message") = ".*torch.jit.script.* is deprecated",
                                      py::arg("category") = py::module_::import("builtins").attr("DeprecationWarning"));
      m.attr("jit_script_namespace") = runpy.attr("run_path")(m.attr("jit_script_path"));
      return py::none();
    });
  }

  // A forked child shares the file with the process that wrote it: only that process removes it.
  const pid_t owner = ::getpid();
  m.attr("remove_jit_script") = py::cpp_function(
      [owner](py::args, py::kwargs) {
        if (::getpid() != owner) return;
        py::module_ os = py::module_::import("os");
        py::object path = mod_attr("jit_script_path");
        if (os.attr("path").attr("exists")(path).cast<bool>()) os.attr("remove")(path);
      },
      py::name("remove_jit_script"));
  atexit.attr("register")(m.attr("remove_jit_script"));

  py::object ns = m.attr("jit_script_namespace");
  m.attr("jit_quantize_tensor") = ns["jit_quantize_tensor"];
  m.attr("jit_dequantize_tensor") = ns["jit_dequantize_tensor"];
  set_scripted_kernels(&scripted_quantize, &scripted_dequantize);

  // The C++ kernels, reachable for tests and benchmarks.
  m.def("quantize_elementwise", &quantize_elementwise, py::arg("t"), py::arg("scales"), py::arg("float_q_zeros"),
        py::arg("dtype_max"), py::arg("dtype_min"), py::arg("torch_q_dtype"));
  m.def("dequantize_elementwise", &dequantize_elementwise, py::arg("quantized_t"), py::arg("scales"),
        py::arg("float_q_zeros"));
  (void)os;
}

}  // namespace quarn
