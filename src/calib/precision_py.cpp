// The element type calibration computes in. A CPU without fast half-precision matrix
// products runs each decoder block in float32 while it runs, and gives the block its own
// tensors back when it is done, so the model keeps its element type everywhere else.
#include <torch/csrc/autograd/python_variable.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "calib/placement.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/registry.h"

namespace quarn {
namespace {

bool is_half(at::ScalarType t) { return t == at::kBFloat16 || t == at::kHalf; }

std::string type_name(at::ScalarType t) { return t == at::kBFloat16 ? "bfloat16" : t == at::kHalf ? "float16" : "float32"; }

// Whether torch's CPU matrix products are fast for `dtype`, from its capability queries
// (no timing: the answer, and so the checkpoint, does not depend on the machine's load).
// Torch multiplies half-precision matrices fast only through oneDNN's native kernels; the oneDNN
// queries honour ONEDNN_MAX_CPU_ISA: float16 needs AVX-512 FP16 (AMX-FP16 CPUs have it too);
// bfloat16 is also reported on plain AVX-512, where oneDNN only emulates it, so x86 additionally
// needs the hardware's AVX-512 BF16 or AMX. Tests replace `_fast_cpu_matmul` on the module.
bool fast_cpu_matmul(py::handle dtype) {
  py::module_ torch = py::module_::import("torch");
  if (!torch.attr("backends").attr("mkldnn").attr("enabled").cast<bool>()) return !is_half(dtype.cast<at::ScalarType>());
  py::object mkldnn = torch.attr("ops").attr("mkldnn");
  if (dtype.equal(torch.attr("float16"))) return mkldnn.attr("_is_mkldnn_fp16_supported")().cast<bool>();
  if (!dtype.equal(torch.attr("bfloat16"))) return true;
  if (!mkldnn.attr("_is_mkldnn_bf16_supported")().cast<bool>()) return false;
  const std::string machine = py::module_::import("platform").attr("machine")().cast<std::string>();
  const bool x86 = machine == "x86_64" || machine == "AMD64" || machine == "i686" || machine == "i386";
  py::object cpu = torch.attr("cpu");
  return !x86 || cpu.attr("_is_avx512_bf16_supported")().cast<bool>() || cpu.attr("_is_amx_tile_supported")().cast<bool>();
}

bool is_cpu(py::handle device) {
  return py::module_::import("torch").attr("device")(device).attr("type").cast<std::string>() == "cpu";
}

// Floating tensors of `from` inside tuples, lists and dicts become `to`; all else stays the same object.
py::object cast_floating(py::handle obj, at::ScalarType from, at::ScalarType to) {
  if (THPVariable_Check(obj.ptr())) {
    const at::Tensor& t = THPVariable_Unpack(obj.ptr());
    return t.scalar_type() == from ? py::cast(t.to(to)) : py::reinterpret_borrow<py::object>(obj);
  }
  if (PyTuple_CheckExact(obj.ptr()) || PyList_CheckExact(obj.ptr())) {
    py::list items;
    for (py::handle item : obj) items.append(cast_floating(item, from, to));
    return PyTuple_CheckExact(obj.ptr()) ? py::object(py::tuple(items)) : py::object(items);
  }
  if (PyDict_CheckExact(obj.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = cast_floating(item.second, from, to);
    return out;
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// Every half-precision parameter and buffer of the block now reads a float32 copy; `saved`
// keeps (tensor, its own data) so that the very same storage comes back, bit for bit.
void upcast_block(py::handle block, py::list& saved) {
  for (py::object tensors : {block.attr("parameters")(), block.attr("buffers")()}) {
    for (py::handle obj : tensors) {
      at::Tensor t = THPVariable_Unpack(obj.ptr());
      if (!is_half(t.scalar_type())) continue;
      at::Tensor own = t.variable_data();
      saved.append(py::make_tuple(obj, py::cast(own)));
      t.set_data(own.to(at::kFloat));
    }
  }
}

void restore_block(py::list& saved) {
  if (saved.empty()) return;  // not upcast: nothing to give back, no heap to trim
  for (py::handle item : saved) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    THPVariable_Unpack(entry[0].ptr()).set_data(THPVariable_Unpack(entry[1].ptr()));
  }
  if (PyList_SetSlice(saved.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) throw py::error_already_set();
  // glibc raises its mmap threshold to the largest block it has freed, so the float32 copies and
  // activations of a block, twice their half-precision size, come from its heap and stay resident
  // once freed: handed back after every block, host memory stays near the half-precision run's.
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The block's forward while it is upcast: partial(upcast_forward, block, saved, model_type, output_type, inner).
// A nested call (a search running the block again from inside its pass) finds it upcast and
// leaves the restore to the outer call; a failure restores it too. `output_type` (the last
// block's) gives the modules after the blocks their inputs in the model's type.
py::object upcast_forward(py::args a, py::kwargs kwargs) {
  py::object block = a[0], output_type = a[3], inner = a[4];
  py::list saved = a[1].cast<py::list>();
  const auto model_type = a[2].cast<at::ScalarType>();
  py::tuple args(a.size() - 5);
  for (size_t i = 5; i < a.size(); ++i) args[i - 5] = a[i];
  py::object call_args = cast_floating(args, model_type, at::kFloat);
  py::object call_kwargs = cast_floating(kwargs, model_type, at::kFloat);
  if (py::len(saved) > 0) return inner(*call_args, **call_kwargs);

  py::object out;
  try {
    upcast_block(block, saved);
    out = inner(*call_args, **call_kwargs);
  } catch (...) {
    py::error_scope keep;  // the failure stays the one raised
    restore_block(saved);
    throw;
  }
  restore_block(saved);
  if (output_type.is_none()) return out;
  return cast_floating(out, at::kFloat, output_type.cast<at::ScalarType>());
}

}  // namespace

CalibrationPrecision calibration_precision(py::handle model, py::handle device) {
  const at::ScalarType type = model_element_type(model);
  const std::string name = type_name(type);
  if (!is_half(type)) return {type, false, "Calibrating in " + name + ", the model's element type."};
  if (!is_cpu(device)) {
    return {type, false,
            "Calibrating in " + name + ", the model's element type, on " + py::str(device).cast<std::string>() + "."};
  }
  const std::string capability =
      py::module_::import("torch").attr("backends").attr("cpu").attr("get_cpu_capability")().cast<std::string>();
  if (mod_attr("_fast_cpu_matmul")(py::cast(type)).cast<bool>()) {
    return {type, false,
            "Calibrating in " + name + ", the model's element type: this CPU (" + capability + ") has fast " + name +
                " matrix products."};
  }
  return {type, true,
          name + " matrix products are slow on this CPU (" + capability +
              "); calibrating in float32, one decoder block at a time. The saved checkpoint keeps " + name + "."};
}

py::object upcast_blocks(py::handle blocks, at::ScalarType model_type) {
  py::list records;
  py::object partial = py::module_::import("functools").attr("partial");
  py::cpp_function forward(&upcast_forward, py::name("upcast_forward"));
  py::list all(py::reinterpret_borrow<py::object>(blocks));
  for (size_t i = 0; i < all.size(); ++i) {
    py::object block = all[i];
    const bool had_forward = block.attr("__dict__").contains("forward");
    py::object previous = block.attr("forward");
    py::object output_type = i + 1 == all.size() ? py::cast(model_type) : py::none();
    py::list saved;
    block.attr("forward") = partial(forward, block, saved, py::cast(model_type), output_type, previous);
    records.append(py::make_tuple(block, saved, py::bool_(had_forward), previous));
  }
  return records;
}

void restore_upcast_blocks(py::handle records) {
  for (py::handle item : records) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(item);
    py::list saved = r[1].cast<py::list>();
    restore_block(saved);  // a pass that ended by an interrupt left its block upcast
    if (r[2].cast<bool>()) {
      r[0].attr("forward") = r[3];
    } else {
      r[0].attr("__dict__").attr("pop")("forward", py::none());
    }
  }
}

void register_precision(py::module_& m) {
  m.attr("_fast_cpu_matmul") =
      py::cpp_function([](py::object dtype) { return fast_cpu_matmul(dtype); }, py::name("_fast_cpu_matmul"),
                       py::arg("dtype"));
}

}  // namespace quarn
