// Start-up step 7 (quant): layer-type and smoothing-scheme selection by method and
// pedantic level, or by the dynamic flag when one is given.
#include "quant/convert_py.h"

namespace quarn {
namespace {

// table[method][level]; only a missing level becomes NotSupportedError (chained to the
// KeyError). A method without a row fails with the table's own KeyError.
py::object lookup_level(const char* table_name, py::handle method, py::handle level) {
  py::object table = mod_attr(table_name);
  py::object row = table[method];
  PyObject* found = PyObject_GetItem(row.ptr(), level.ptr());
  if (found) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  py::error_already_set key_error;
  const std::string detail = "`" + format_text(method).cast<std::string>() +
                             "` quantization only supports following pedantic_levels: " +
                             py::str(py::list(row)).cast<std::string>();
  py::raise_from(key_error, mod_attr("NotSupportedError").ptr(), detail.c_str());
  throw py::error_already_set();
}

py::object get_quant_layer_type(py::handle method, py::handle dynamic, py::handle level) {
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
