// Start-up step 7 (quant): layer-type and smoothing-scheme selection by method and
// pedantic level, or by the dynamic flag when one is given.
#include <torch/csrc/autograd/python_variable.h>

#include "quant/convert_py.h"

namespace quarn {
namespace {

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// The QuantMethod member equal to `method` (a member or its text). Anything else is
// UnknownMethodError, which stays a KeyError for callers that caught the table lookup.
py::object method_member(py::handle method) {
  std::string accepted;
  for (py::handle member : mod_attr("QUANT_LAYER_TYPE_TABLE")) {  // FP8, INT8, AWQ
    if (py_equals(member, method)) return py::reinterpret_borrow<py::object>(member);
    accepted += (accepted.empty() ? "" : ", ") + repr_text(py::str(member));
  }
  raise_py("UnknownMethodError", "`method` " + repr_text(method) + " is not a quantization method: pass one of " +
                                     accepted + " or a `QuantMethod` member.");
}

// Python's bool, numpy's, or a one-element torch bool tensor.
bool is_boolean(py::handle value) {
  if (PyBool_Check(value.ptr())) return true;
  if (THPVariable_Check(value.ptr())) {
    const at::Tensor& t = THPVariable_Unpack(value.ptr());
    return t.scalar_type() == at::kBool && t.numel() == 1;
  }
  py::dict loaded = py::module_::import("sys").attr("modules");
  return loaded.contains("numpy") && py::isinstance(value, loaded["numpy"].attr("bool_"));
}

// `dynamic` decides the layer type by its truth value: only None and booleans say what they mean.
void check_dynamic(py::handle dynamic) {
  if (dynamic.is_none() || is_boolean(dynamic)) return;
  raise_py("NotSupportedError", "`dynamic` must be None, True or False; got " + repr_text(dynamic) + " (" +
                                    type_name(dynamic) + ").");
}

// table[method][level]; a missing level becomes NotSupportedError chained to the lookup's
// error, saying the type is wrong when the level is no integer.
py::object lookup_level(const char* table_name, py::handle method, py::handle level) {
  py::object table = mod_attr(table_name);
  py::object member = method_member(method);
  py::object row = table[member];
  PyObject* found = PyObject_GetItem(row.ptr(), level.ptr());
  if (found) return py::reinterpret_steal<py::object>(found);
  const bool is_integer = PyIndex_Check(level.ptr());
  if (!PyErr_ExceptionMatches(PyExc_KeyError) && (is_integer || !PyErr_ExceptionMatches(PyExc_TypeError))) {
    throw py::error_already_set();
  }
  py::error_already_set lookup_error;
  const std::string levels = py::str(py::list(row)).cast<std::string>();
  const std::string detail =
      is_integer ? "`" + format_text(member).cast<std::string>() +
                       "` quantization only supports following pedantic_levels: " + levels
                 : "`pedantic_level` must be an integer, one of " + levels + " for `" +
                       format_text(member).cast<std::string>() + "`; got " + repr_text(level) + " (" +
                       type_name(level) + ").";
  py::raise_from(lookup_error, mod_attr("NotSupportedError").ptr(), detail.c_str());
  throw py::error_already_set();
}

py::object get_quant_layer_type(py::handle method_arg, py::handle dynamic, py::handle level) {
  py::object method = method_member(method_arg);
  check_dynamic(dynamic);
  if (!dynamic.is_none()) {
    py::object methods = mod_attr("QuantMethod");
    if (py_equals(method, methods.attr("FP8"))) {
      return mod_attr(py_truth(dynamic) ? "Fp8PerChannelQuantLayer" : "Fp8PerTensorQuantLayer");
    }
    if (py_equals(method, methods.attr("INT8"))) {
      if (py_truth(dynamic)) return mod_attr("Int8PerChannelQuantLayer");
      raise_py("NotSupportedError", "Currently, QUARN does not support static int8 quantization.");
    }
    if (py_equals(method, methods.attr("AWQ"))) {
      if (py_truth(dynamic)) return mod_attr("Uint4PerGroupQuantLayer");
      raise_py("NotSupportedError", "AWQ only supports dynamic quantization.");
    }
  }
  return lookup_level("QUANT_LAYER_TYPE_TABLE", method, level);
}

py::object get_smoothing_scheme(py::handle method, py::handle dynamic_quant, py::handle level) {
  check_dynamic(dynamic_quant);
  if (!dynamic_quant.is_none()) return mod_attr("SmoothingScheme").attr("DYNAMIC");
  return lookup_level("SMOOTHING_SCHEME_TABLE", method, level);
}

// Rows in the order FP8, INT8, AWQ and levels ascending: refusals list them in this order.
py::dict make_table(const char* const (&rows)[3][3], py::object values) {
  static constexpr const char* kMethods[] = {"FP8", "INT8", "AWQ"};
  py::dict table;
  for (int r = 0; r < 3; ++r) {
    py::dict row;
    for (int level = 0; level < 3; ++level) {
      if (rows[r][level]) row[py::int_(level)] = values.attr(rows[r][level]);
    }
    table[mod_attr("QuantMethod").attr(kMethods[r])] = row;
  }
  return table;
}

}  // namespace

void register_selection(py::module_& m) {
  static constexpr const char* kLayerTypes[3][3] = {
      {"Fp8PerTensorQuantLayer", "Fp8PerTensorQuantLayer", "Fp8PerChannelQuantLayer"},
      {"Int8PerChannelQuantLayer", "Int8PerChannelQuantLayer", nullptr},
      {"Uint4PerGroupQuantLayer", "Uint4PerGroupQuantLayer", nullptr}};
  static constexpr const char* kSmoothing[3][3] = {{"NO_SMOOTHING", "DYNAMIC", "DYNAMIC"},
                                                   {"STATIC", "DYNAMIC", nullptr},
                                                   {"STATIC", "DYNAMIC", nullptr}};
  m.attr("QUANT_LAYER_TYPE_TABLE") = make_table(kLayerTypes, m);
  m.attr("SMOOTHING_SCHEME_TABLE") = make_table(kSmoothing, mod_attr("SmoothingScheme"));

  m.attr("get_quant_layer_type") =
      flex_function("get_quant_layer_type", {{"method"}, {"dynamic"}, {"pedantic_level"}},
                    [](Bound& a) { return get_quant_layer_type(a[0], a[1], a[2]); });
  m.attr("get_smoothing_scheme") =
      flex_function("get_smoothing_scheme", {{"method"}, {"dynamic_quant"}, {"pedantic_level"}},
                    [](Bound& a) { return get_smoothing_scheme(a[0], a[1], a[2]); });
}

}  // namespace quarn
