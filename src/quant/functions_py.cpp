// Start-up step 4 (quant): the tensor quantizers, dequantization and fake quantization.
#include "quant/convert_py.h"
#include "quant/packing.h"

namespace quarn {

// Exposes the tensor quantizers to Python: each binding reads its arguments, calls the numeric
// code and wraps the result. The conversion helpers come first and are shared with the layer code;
// register_quant_functions then attaches the bindings to the module. Enum members and records are
// matched by Python equality and attribute name, so the Python classes must be reachable through
// mod_attr when a binding runs. Python failures leave as C++ exceptions, and argument checks run
// in a fixed order so that a call with several bad arguments reports the same one each time.
py::str format_text(py::handle value) {
  PyObject* s = PyObject_Format(value.ptr(), py::str("").ptr());
  if (!s) throw py::error_already_set();
  // PyObject_Format hands back a new reference; stealing it passes ownership on, where borrowing
  // would leak the string.
  return py::reinterpret_steal<py::str>(s);
}

// Identical objects count as equal without their __eq__ being called. A negative result means a
// Python exception is pending, so it must be thrown and not read as "different".
bool py_equals(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool py_truth(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

at::Tensor tensor_arg(py::handle v) { return v.cast<at::Tensor>(); }

// The element-type assertion that every quantizer makes before looking at q_type.
void check_float_input(const at::Tensor& t) { check(has_supported_float_dtype(t)); }

DtypeInfo dtype_info_arg(py::handle record) {
  // Positional: max comes before min, and both are doubles, so a swap would still compile and
  // reverse the clamp bounds.
  return {record.attr("max").cast<double>(), record.attr("min").cast<double>(),
          py_truth(record.attr("use_symmetric")), record.attr("torch_dtype").cast<at::ScalarType>()};
}

py::object dtype_info_to_py(QDtype d) {
  const DtypeInfo info = get_quant_dtype_info(d);
  // The integer types report integer limits, as the integer type information does.
  py::object max = d == QDtype::Fp8 ? py::object(py::float_(info.max)) : py::object(py::int_(int64_t(info.max)));
  py::object min = d == QDtype::Fp8 ? py::object(py::float_(info.min)) : py::object(py::int_(int64_t(info.min)));
  return mod_attr("QuantDtypeInfo")(py::arg("max") = max, py::arg("min") = min,
                                    py::arg("use_symmetric") = info.use_symmetric,
                                    py::arg("torch_dtype") = py::cast(info.torch_dtype));
}

struct SchemeArgs {
  QDtype q_dtype;
  QScheme scheme;
  bool is_act;
  std::optional<int64_t> group_size;
};

// Scheme first, then the group size, then the input's element type, then q_dtype:
// the order in which the failures surface.
SchemeArgs scheme_args(const at::Tensor& t, py::handle q_dtype, py::handle scheme_obj, py::handle is_act,
                       py::handle group_obj) {
  const QScheme scheme = quant_scheme_arg(scheme_obj);
  // is_act matters only per channel, where it selects per-token quantization. The short circuit
  // leaves its truth value unasked for the other schemes, so an object whose truth test raises is
  // harmless there.
  const bool act = scheme == QScheme::PerChannel && py_truth(is_act);
  // Stays empty unless the scheme is per group, so a group size given with another scheme is
  // ignored and never converted.
  std::optional<int64_t> group;
  if (scheme == QScheme::PerGroup) {
    check(!group_obj.is_none());
    group = optional_int_arg(group_obj);
  }
  check_float_input(t);
  // Only the element count has to divide: a [2, 6] tensor with group size 4 passes as three
  // groups, the second crossing the row end, while [2, 5] fails.
  if (group) (void)t.reshape({-1, *group});  // a size that does not divide fails before q_dtype is read
  return {quant_dtype_arg(q_dtype), scheme, act, group};
}

}  // namespace

QDtype quant_dtype_arg(py::handle value) {
  py::object members = mod_attr("QuantDtype");
  static constexpr std::pair<const char*, QDtype> kOrder[] = {
      {"FP8", QDtype::Fp8}, {"INT8", QDtype::Int8}, {"UINT8", QDtype::Uint8},
      {"INT4", QDtype::Int4}, {"UINT4", QDtype::Uint4}};
  for (const auto& [name, d] : kOrder) {
    // An exception from a comparison ends the search instead of counting as a mismatch.
    if (py_equals(value, members.attr(name))) return d;
  }
  raise_py("NotSupportedError", std::string("Given quant dtype(") + format_text(value).cast<std::string>() +
                                    ") is not supported.");
}

QScheme quant_scheme_arg(py::handle value) {
  py::object members = mod_attr("QuantScheme");
  static constexpr std::pair<const char*, QScheme> kOrder[] = {
      {"PER_CHANNEL", QScheme::PerChannel}, {"PER_TENSOR", QScheme::PerTensor}, {"PER_GROUP", QScheme::PerGroup}};
  for (const auto& [name, s] : kOrder) {
    if (py_equals(value, members.attr(name))) return s;
  }
  raise_py("NotSupportedError", value);
}

// Only None means absent; 0 stays a present value.
std::optional<int64_t> optional_int_arg(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<int64_t>();
}

py::object to_py(const QTensor& q) {
  return mod_attr("QuantizedTensor")(
      py::arg("q_tensor") = q.q_tensor, py::arg("scales") = q.scales, py::arg("q_zeros") = q.q_zeros,
      py::arg("group_size") = q.group_size ? py::object(py::int_(*q.group_size)) : py::object(py::none()));
}

// Inverse of to_py, by the same four attribute names. A present group_size makes dequantize_tensor
// regroup the codes into rows of that length, so it has to survive the round trip.
QTensor qtensor_arg(py::handle record) {
  return {tensor_arg(record.attr("q_tensor")), tensor_arg(record.attr("scales")), tensor_arg(record.attr("q_zeros")),
          optional_int_arg(record.attr("group_size"))};
}

void register_quant_functions(py::module_& m) {
  m.attr("get_quant_dtype_info") = flex_function(
      "get_quant_dtype_info", {{"dtype"}}, [](Bound& a) { return dtype_info_to_py(quant_dtype_arg(a[0])); });

  m.attr("has_supported_float_dtype") = flex_function("has_supported_float_dtype", {{"t"}}, [](Bound& a) {
    // Reads nothing but t.dtype.
    py::object dt = a[0].attr("dtype");
    py::module_ torch = py::module_::import("torch");
    for (const char* name : {"float32", "bfloat16", "float16"}) {
      // Compared as Python objects with no tensor cast, so anything carrying a dtype attribute is
      // accepted.
      if (py_equals(dt, torch.attr(name))) return py::object(py::bool_(true));
    }
    return py::object(py::bool_(false));
  });

  m.attr("quantize_tensor") =
      flex_function("quantize_tensor", {{"t"}, {"scales"}, {"float_q_zeros"}, {"dtype_info"}}, [](Bound& a) {
        return py::cast(quantize_tensor(tensor_arg(a[0]), tensor_arg(a[1]), tensor_arg(a[2]), dtype_info_arg(a[3])));
      });

  using RowQuantizer = QTensor (*)(const at::Tensor&, QDtype);
  const std::pair<const char*, RowQuantizer> kQuantizers[] = {{"quantize_per_tensor", &quantize_per_tensor},
                                                              {"quantize_per_row", &quantize_per_row},
                                                              {"quantize_per_channel", &quantize_per_channel},
                                                              {"quantize_per_token", &quantize_per_token}};
  for (const auto& [name, fn] : kQuantizers) {
    // The function pointer is copied into the closure, which outlives this loop and the local
    // kQuantizers table; a reference would dangle.
    m.attr(name) = flex_function(name, {{"t"}, {"q_type"}}, [fn = fn](Bound& a) {
      const at::Tensor t = tensor_arg(a[0]);
      check_float_input(t);
      return to_py(fn(t, quant_dtype_arg(a[1])));
    });
  }

  m.attr("quantize_per_group") =
      flex_function("quantize_per_group", {{"t"}, {"q_type"}, {"group_size"}}, [](Bound& a) {
        const at::Tensor t = tensor_arg(a[0]);
        check_float_input(t);
        // Converted before q_type is read, so a group size that is no integer is reported first.
        const int64_t g = a[2].cast<int64_t>();
        (void)t.reshape({-1, g});  // the reshape fails before q_type is looked up
        return to_py(quantize_per_group(t, quant_dtype_arg(a[1]), g));
      });

  m.attr("quantize_with_scheme") = flex_function(
      "quantize_with_scheme", {{"t"}, {"q_dtype"}, {"quant_scheme"}, {"is_act"}, {"quant_group_size", py::none()}},
      [](Bound& a) {
        const at::Tensor t = tensor_arg(a[0]);
        const SchemeArgs s = scheme_args(t, a[1], a[2], a[3], a[4]);
        return to_py(quantize_with_scheme(t, s.q_dtype, s.scheme, s.is_act, s.group_size));
      });

  m.attr("dequantize_tensor") =
      flex_function("dequantize_tensor", {{"quant_res"}, {"torch_org_dtype"}}, [](Bound& a) {
        return py::cast(dequantize_tensor(qtensor_arg(a[0]), a[1].cast<at::ScalarType>()));
      });

  m.attr("fake_quantize") = flex_function(
      "fake_quantize", {{"t"}, {"q_dtype"}, {"quant_scheme"}, {"is_act"}, {"quant_group_size", py::none()}},
      [](Bound& a) {
        const at::Tensor t = tensor_arg(a[0]);
        check(t.dim() == 2 || t.dim() == 3);
        // The checks see t flattened to rows, [2, 3, 8] as [6, 8], while fake_quantize below gets
        // the original t and returns its shape.
        const SchemeArgs s = scheme_args(t.reshape({-1, t.size(-1)}), a[1], a[2], a[3], a[4]);
        return py::cast(fake_quantize(t, s.q_dtype, s.scheme, s.is_act, s.group_size));
      });

  // A [4, 16] input gives [4, 2]; [4, 10] gives [4, 1], the last two columns having no full word.
  m.attr("pack_uint4_columns") = flex_function(
      "pack_uint4_columns", {{"t"}}, [](Bound& a) { return py::cast(pack_uint4_columns(tensor_arg(a[0]))); });
}

}  // namespace quarn
