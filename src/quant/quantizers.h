// Tensor quantizers: scales and zero points per tensor, channel, token or group.
#pragma once
#include <ATen/ATen.h>

#include <optional>

namespace quarn {

enum class QDtype { Int8, Int4, Uint8, Uint4, Fp8 };
enum class QScheme { PerTensor, PerChannel, PerGroup };

struct DtypeInfo {
  double max;
  double min;
  bool use_symmetric;
  at::ScalarType torch_dtype;
};

struct QTensor {
  at::Tensor q_tensor;
  at::Tensor scales;
  at::Tensor q_zeros;
  std::optional<int64_t> group_size;
};

DtypeInfo get_quant_dtype_info(QDtype dtype);

// float32, bfloat16 or float16: the element types the quantizers accept.
bool has_supported_float_dtype(const at::Tensor& t);
// Applies given scales and float zero points (broadcast against t) through the kernel entry.
at::Tensor quantize_tensor(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& float_q_zeros,
                           const DtypeInfo& info);

// One scale for the whole tensor (0-dim scales and zeros).
QTensor quantize_per_tensor(const at::Tensor& t, QDtype q_dtype);
// One scale per row of the last dimension (kept with size 1).
QTensor quantize_per_row(const at::Tensor& t, QDtype q_dtype);
inline QTensor quantize_per_channel(const at::Tensor& t, QDtype q_dtype) { return quantize_per_row(t, q_dtype); }
inline QTensor quantize_per_token(const at::Tensor& t, QDtype q_dtype) { return quantize_per_row(t, q_dtype); }
// One scale per run of group_size consecutive elements; q_tensor stays [N / group_size, group_size].
QTensor quantize_per_group(const at::Tensor& t, QDtype q_dtype, int64_t group_size);

QTensor quantize_with_scheme(const at::Tensor& t, QDtype q_dtype, QScheme scheme, bool is_act,
                             std::optional<int64_t> group_size);
at::Tensor dequantize_tensor(const QTensor& q, at::ScalarType dtype);
// Quantize then dequantize, back in the element type and shape of t (2-D or 3-D).
at::Tensor fake_quantize(const at::Tensor& t, QDtype q_dtype, QScheme scheme, bool is_act,
                         std::optional<int64_t> group_size);

}  // namespace quarn
