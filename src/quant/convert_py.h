// Conversions between the Python vocabulary (QuantDtype, QuantScheme, QuantizedTensor)
// and the numeric types of quantizers.h.
#pragma once
#include "core/registry.h"
#include "quant/quantizers.h"

namespace quarn {

// Text of a value as format(value, "") gives it.
py::str format_text(py::handle value);
// a == b (a as the left operand) and the truth value, as the interpreter takes them.
bool py_equals(py::handle a, py::handle b);
bool py_truth(py::handle v);
// A value equal to a QuantDtype member (compared FP8, INT8, UINT8, INT4, UINT4);
// anything else raises NotSupportedError "Given quant dtype(...) is not supported.".
QDtype quant_dtype_arg(py::handle value);
// A value equal to a QuantScheme member (compared PER_CHANNEL, PER_TENSOR, PER_GROUP);
// anything else raises NotSupportedError with the value as detail.
QScheme quant_scheme_arg(py::handle value);
std::optional<int64_t> optional_int_arg(py::handle value);

// One tensor a quantized layer saves: its name after the layer's own, element type and shape.
struct SavedTensor {
  const char* name;
  at::ScalarType dtype;
  std::vector<int64_t> shape;
};
// The tensors that a layer of the quantized type `layer_type` saves for a weight [out, in], in the
// order it registers them, with scales kept in `scale_dtype` (the model's type) and a bias of
// `bias` where it has one. Widths that the "awq" layout cannot hold count only whole groups and words.
std::vector<SavedTensor> saved_layer_tensors(py::handle layer_type, int64_t out, int64_t in,
                                             at::ScalarType scale_dtype,
                                             std::optional<at::ScalarType> bias = std::nullopt);

py::object to_py(const QTensor& q);
QTensor qtensor_arg(py::handle record);

}  // namespace quarn
