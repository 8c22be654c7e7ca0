// The element-wise kernel entry that every quantization and dequantization ends in.
// CUDA tensors go through the scripted kernels compiled at start-up; every other
// device uses the C++ kernel below, which has the same arithmetic.
#pragma once
#include <ATen/ATen.h>

namespace quarn {

// v = clamp(t * (1 / scales) + float_q_zeros, dtype_min, dtype_max); q = convert(v, q_dtype),
// with v first rounded to the nearest integer (ties to even) for integer storage types.
// Half-precision operands compute in float32; a zero scale yields code 0.
at::Tensor quantize_elementwise(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& float_q_zeros,
                                double dtype_max, double dtype_min, at::ScalarType q_dtype);
// (quantized_t - float_q_zeros) * scales, in the promoted type of the three operands.
at::Tensor dequantize_elementwise(const at::Tensor& quantized_t, const at::Tensor& scales,
                                  const at::Tensor& float_q_zeros);

// dequantize_elementwise(quantize_elementwise(t, scales, q_zeros, ...), scales, dq_zeros), bit for
// bit, in t's element type. On CPU, with all four operands of that type, it is one pass that
// keeps no codes; otherwise it is those two calls.
at::Tensor fake_quantize_elementwise(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& q_zeros,
                                     const at::Tensor& dq_zeros, double dtype_max, double dtype_min,
                                     at::ScalarType q_dtype);

// The C++ kernels themselves, for any device ATen supports (one fused parallel pass on CPU).
at::Tensor quantize_elementwise_native(const at::Tensor& t, const at::Tensor& scales,
                                       const at::Tensor& float_q_zeros, double dtype_max, double dtype_min,
                                       at::ScalarType q_dtype);
at::Tensor dequantize_elementwise_native(const at::Tensor& quantized_t, const at::Tensor& scales,
                                         const at::Tensor& float_q_zeros);

// Installed by start-up: calls into the scripted kernels (needs the GIL).
using ScriptedQuantizeFn = at::Tensor (*)(const at::Tensor&, const at::Tensor&, const at::Tensor&, double, double,
                                          at::ScalarType);
using ScriptedDequantizeFn = at::Tensor (*)(const at::Tensor&, const at::Tensor&, const at::Tensor&);
void set_scripted_kernels(ScriptedQuantizeFn quantize, ScriptedDequantizeFn dequantize);

}  // namespace quarn
