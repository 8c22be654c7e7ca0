#include "quant/quantizers.h"

#include "core/errors.h"
#include "core/kernels.h"

namespace quarn {

DtypeInfo get_quant_dtype_info(QDtype dtype) {
  switch (dtype) {
    case QDtype::Fp8: {
      using Fp8Limits = std::numeric_limits<c10::Float8_e4m3fn>;
      return {static_cast<double>(Fp8Limits::max()), static_cast<double>(Fp8Limits::lowest()), true,
              at::kFloat8_e4m3fn};
    }
    case QDtype::Int8: return {127.0, -128.0, true, at::kChar};
    case QDtype::Uint8: return {255.0, 0.0, false, at::kByte};
    // 4-bit values are held one per int32 element; packing is the layer's business.
    case QDtype::Int4: return {7.0, -8.0, true, at::kInt};
    case QDtype::Uint4: return {15.0, 0.0, false, at::kInt};
  }
  QUARN_ASSERT(false);
  return {};
}

bool has_supported_float_dtype(const at::Tensor& t) {
  const auto st = t.scalar_type();
  return st == at::kFloat || st == at::kBFloat16 || st == at::kHalf;
}

at::Tensor quantize_tensor(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& float_q_zeros,
                           const DtypeInfo& info) {
  return quantize_elementwise(t, scales, float_q_zeros, info.max, info.min, info.torch_dtype);
}

namespace {

struct QParams {
  at::Tensor scales;
  at::Tensor zeros;  // float zero points, in t's element type
};

// Scales and float zero points from a reduction over the last dimension (per_row) or the whole tensor.
// Everything stays in t's element type.
QParams reduced_params(const at::Tensor& t, const DtypeInfo& info, bool per_row) {
  QUARN_ASSERT(has_supported_float_dtype(t));
  at::Tensor scales;
  at::Tensor zeros;
  if (info.use_symmetric) {
    // The largest magnitude, which is the inf-norm's value (abs clears every sign, zeros
    // included, and maxima are exact) at a fraction of the norm kernel's time on CPU: over
    // the whole tensor from its extremes in one read, per row from |t| (ATen's per-row
    // aminmax is the slower one there).
    at::Tensor absmax;
    if (per_row) {
      absmax = t.abs().amax(-1, /*keepdim=*/true);
    } else {
      auto [lowest, highest] = at::aminmax(t);
      absmax = at::maximum(lowest.abs(), highest.abs());
    }
    scales = absmax / info.max;
    zeros = at::zeros_like(scales);
  } else {
    auto [amin, amax] = per_row ? at::aminmax(t, -1, /*keepdim=*/true) : at::aminmax(t);
    // The floor applies to the range, before the division.
    scales = (amax - amin).clamp_min(1e-05) / info.max;
    // A whole zero point, so that the stored one is exactly the one the codes were made with
    // and dequantization inverts quantization on the grid. The bounds are whole: rounding
    // after the clamp stays in range.
    zeros = (-(amin / scales)).clamp(info.min, info.max).round();
  }
  return {scales, zeros};
}

// Only the stored zero points change type.
QTensor quantize_reduced(const at::Tensor& t, QDtype q_dtype, bool per_row) {
  const DtypeInfo info = get_quant_dtype_info(q_dtype);
  auto [scales, zeros] = reduced_params(t, info, per_row);
  at::Tensor q = quantize_tensor(t, scales, zeros, info);
  return {q, scales, zeros.to(info.torch_dtype), std::nullopt};
}

}  // namespace

QTensor quantize_per_tensor(const at::Tensor& t, QDtype q_dtype) { return quantize_reduced(t, q_dtype, false); }

QTensor quantize_per_row(const at::Tensor& t, QDtype q_dtype) { return quantize_reduced(t, q_dtype, true); }

QTensor quantize_per_group(const at::Tensor& t, QDtype q_dtype, int64_t group_size) {
  QUARN_ASSERT(has_supported_float_dtype(t));
  // Row-major runs of group_size elements; groups cross row ends when the last dimension
  // is no multiple of group_size.
  QTensor res = quantize_per_channel(t.reshape({-1, group_size}), q_dtype);
  res.group_size = group_size;
  return res;
}

QTensor quantize_with_scheme(const at::Tensor& t, QDtype q_dtype, QScheme scheme, bool is_act,
                             std::optional<int64_t> group_size) {
  switch (scheme) {
    case QScheme::PerChannel: return is_act ? quantize_per_token(t, q_dtype) : quantize_per_channel(t, q_dtype);
    case QScheme::PerTensor: return quantize_per_tensor(t, q_dtype);
    case QScheme::PerGroup:
      QUARN_ASSERT(group_size.has_value());
      return quantize_per_group(t, q_dtype, group_size.value_or(0));
  }
  QUARN_ASSERT(false);
  return {};
}

at::Tensor dequantize_tensor(const QTensor& q, at::ScalarType dtype) {
  at::Tensor zeros = q.q_zeros.to(dtype);
  // Integer and e4m3 codes go to the kernel as they are (it widens them itself).
  const auto code_type = q.q_tensor.scalar_type();
  at::Tensor values =
      at::isFloatingType(code_type) && code_type != at::kFloat8_e4m3fn ? q.q_tensor.to(dtype) : q.q_tensor;
  if (!q.group_size) return dequantize_elementwise(values, q.scales, zeros).to(dtype);
  const auto shape = values.sizes().vec();
  at::Tensor out = dequantize_elementwise(values.reshape({-1, *q.group_size}), q.scales, zeros);
  return out.reshape(shape).to(dtype);
}

at::Tensor fake_quantize(const at::Tensor& t, QDtype q_dtype, QScheme scheme, bool is_act,
                         std::optional<int64_t> group_size) {
  const auto shape = t.sizes().vec();
  QUARN_ASSERT(t.dim() == 2 || t.dim() == 3);
  at::Tensor flat = t.reshape({-1, t.size(-1)});
  if (!flat.is_cpu()) {
    QTensor res = quantize_with_scheme(flat, q_dtype, scheme, is_act, group_size);
    return dequantize_tensor(res, flat.scalar_type()).reshape(shape);
  }
  // On CPU the codes are never needed: one pass gives the values of the two above, bit for bit.
  // The scales and zeros are the quantizer's own; the dequantizing zeros are the stored zero
  // points read back in t's type, as dequantize_tensor reads them.
  const DtypeInfo info = get_quant_dtype_info(q_dtype);
  if (scheme == QScheme::PerGroup) QUARN_ASSERT(group_size.has_value());
  const at::Tensor rows = scheme == QScheme::PerGroup ? flat.reshape({-1, group_size.value_or(0)}) : flat;
  auto [scales, zeros] = reduced_params(rows, info, /*per_row=*/scheme != QScheme::PerTensor);
  const at::Tensor dq_zeros = zeros.to(info.torch_dtype).to(flat.scalar_type());
  return fake_quantize_elementwise(rows, scales, zeros, dq_zeros, info.max, info.min, info.torch_dtype).reshape(shape);
}

}  // namespace quarn
