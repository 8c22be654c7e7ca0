// Tensor quantizers: scales and zero points per tensor, channel, token or group.
#pragma once
#include <ATen/ATen.h>

#include <optional>
#include <string_view>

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

// Text value ("int8", "per_tensor", ...) to mode; nullopt for an unknown text.
std::optional<QDtype> parse_quant_dtype(std::string_view value);
std::optional<QScheme> parse_quant_scheme(std::string_view value);

DtypeInfo get_quant_dtype_info(QDtype dtype);

QTensor quantize_with_scheme(const at::Tensor& t, QDtype q_dtype, QScheme scheme, bool is_act,
                             std::optional<int64_t> group_size);
at::Tensor dequantize_tensor(const QTensor& q, at::ScalarType dtype);
// Quantize then dequantize, back in the element type and shape of t (2-D or 3-D).
at::Tensor fake_quantize(const at::Tensor& t, QDtype q_dtype, QScheme scheme, bool is_act,
                         std::optional<int64_t> group_size);

}  // namespace quarn
