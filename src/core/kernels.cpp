#include "core/kernels.h"

#include <ATen/TensorIterator.h>
#include <c10/util/Float8_e4m3fn.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quarn {
namespace {

ScriptedQuantizeFn g_scripted_quantize = nullptr;
ScriptedDequantizeFn g_scripted_dequantize = nullptr;

template <typename acc_t>
at::ScalarType acc_type_of() {
  return std::is_same_v<acc_t, double> ? at::kDouble : at::kFloat;
}

template <typename out_t, typename acc_t>
inline out_t convert_code(acc_t v) {
  if constexpr (std::is_integral_v<out_t>) {
    // NaN has no integer code; the cast would be undefined.
    return std::isnan(v) ? out_t(0) : static_cast<out_t>(v);
  } else {
    return static_cast<out_t>(static_cast<float>(v));
  }
}

// Nearest whole number, ties to even, as torch.round gives it; NaN stays NaN. Adding
// 2^(digits - 1) to the magnitude leaves no fraction bits, so the FPU's default rounding
// does the work; larger magnitudes are whole already. Branch-free, so the loops vectorise.
template <typename acc_t>
inline acc_t round_half_even(acc_t v) {
  constexpr acc_t kNoFraction = acc_t(std::uint64_t(1) << (std::numeric_limits<acc_t>::digits - 1));
  const acc_t a = std::abs(v);
  return a < kNoFraction ? std::copysign((a + kNoFraction) - kNoFraction, v) : v;
}

template <typename out_t, typename acc_t>
inline out_t quantize_one(acc_t x, acc_t inv, acc_t z, acc_t qmax, acc_t qmin) {
  acc_t v = x * inv + z;
  // clamp keeps NaN, as torch.clamp does
  v = v < qmin ? qmin : (v > qmax ? qmax : v);
  // Integer codes take the nearest step; floating codes get the conversion's own rounding.
  if constexpr (std::is_integral_v<out_t>) v = round_half_even(v);
  return convert_code<out_t, acc_t>(v);
}

// Applies `f` over a run of n elements; dense runs get plain indexing, which the compiler can vectorise.
template <typename in_t, typename out_t, typename F>
inline void run_elementwise(char* out, const char* in, int64_t out_stride, int64_t in_stride, int64_t n, F f) {
  if (out_stride == sizeof(out_t) && in_stride == sizeof(in_t)) {
    out_t* o = reinterpret_cast<out_t*>(out);
    const in_t* x = reinterpret_cast<const in_t*>(in);
    for (int64_t i = 0; i < n; ++i) o[i] = f(x[i]);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    *reinterpret_cast<out_t*>(out + i * out_stride) = f(*reinterpret_cast<const in_t*>(in + i * in_stride));
  }
}

template <typename in_t, typename out_t, typename acc_t>
void quantize_loop(at::TensorIterator& iter, acc_t qmax, acc_t qmin) {
  iter.for_each([qmax, qmin](char** data, const int64_t* strides, int64_t n) {
    char* out = data[0];
    const char* in = data[1];
    const char* sc = data[2];
    const char* zp = data[3];
    if (strides[2] == 0 && strides[3] == 0) {
      // One scale for the whole run (per-tensor, or a row of per-row / per-group scales):
      // take the reciprocal once.
      const acc_t s = *reinterpret_cast<const acc_t*>(sc);
      const acc_t z = *reinterpret_cast<const acc_t*>(zp);
      if (s == acc_t(0)) {
        for (int64_t i = 0; i < n; ++i) *reinterpret_cast<out_t*>(out + i * strides[0]) = out_t(0);
        return;
      }
      const acc_t inv = acc_t(1) / s;
      run_elementwise<in_t, out_t>(out, in, strides[0], strides[1], n, [=](in_t x) {
        return quantize_one<out_t, acc_t>(static_cast<acc_t>(x), inv, z, qmax, qmin);
      });
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      const acc_t s = *reinterpret_cast<const acc_t*>(sc + i * strides[2]);
      out_t code = out_t(0);
      if (s != acc_t(0)) {
        const acc_t x = static_cast<acc_t>(*reinterpret_cast<const in_t*>(in + i * strides[1]));
        const acc_t z = *reinterpret_cast<const acc_t*>(zp + i * strides[3]);
        code = quantize_one<out_t, acc_t>(x, acc_t(1) / s, z, qmax, qmin);
      }
      *reinterpret_cast<out_t*>(out + i * strides[0]) = code;
    }
  });
}

template <typename in_t, typename acc_t>
void quantize_dispatch_out(at::TensorIterator& iter, at::ScalarType q_dtype, acc_t qmax, acc_t qmin) {
  switch (q_dtype) {
    case at::kChar: return quantize_loop<in_t, int8_t, acc_t>(iter, qmax, qmin);
    case at::kByte: return quantize_loop<in_t, uint8_t, acc_t>(iter, qmax, qmin);
    case at::kShort: return quantize_loop<in_t, int16_t, acc_t>(iter, qmax, qmin);
    case at::kInt: return quantize_loop<in_t, int32_t, acc_t>(iter, qmax, qmin);
    case at::kLong: return quantize_loop<in_t, int64_t, acc_t>(iter, qmax, qmin);
    case at::kFloat8_e4m3fn: return quantize_loop<in_t, c10::Float8_e4m3fn, acc_t>(iter, qmax, qmin);
    case at::kFloat: return quantize_loop<in_t, float, acc_t>(iter, qmax, qmin);
    default: TORCH_CHECK_TYPE(false, "quantize_elementwise: unsupported storage type ", q_dtype);
  }
}

// The loops read scales and zeros in the accumulation type; the output takes the broadcast shape.
// The iterator owns its operands: the converted scales and zeros live no longer than it.
struct ElementwiseIter {
  at::Tensor out;
  at::TensorIterator iter;
};

ElementwiseIter elementwise_iter(const at::Tensor& in, const at::Tensor& scales, const at::Tensor& zeros,
                                 at::ScalarType acc, at::ScalarType out_dtype) {
  at::Tensor s = scales.to(acc);
  at::Tensor z = zeros.to(acc);
  auto shape = at::infer_size(at::infer_size(in.sizes(), s.sizes()), z.sizes());
  at::Tensor out = at::empty(shape, in.options().dtype(out_dtype));
  at::TensorIterator iter = at::TensorIteratorConfig()
                                .add_owned_output(out)
                                .add_owned_const_input(in)
                                .add_owned_const_input(std::move(s))
                                .add_owned_const_input(std::move(z))
                                .check_all_same_dtype(false)
                                .resize_outputs(false)
                                .build();
  return {out, std::move(iter)};
}

template <typename acc_t>
at::Tensor quantize_cpu(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& zeros, double dtype_max,
                        double dtype_min, at::ScalarType q_dtype) {
  auto [out, iter] = elementwise_iter(t, scales, zeros, acc_type_of<acc_t>(), q_dtype);
  const acc_t qmax = static_cast<acc_t>(dtype_max);
  const acc_t qmin = static_cast<acc_t>(dtype_min);
  switch (t.scalar_type()) {
    case at::kFloat: quantize_dispatch_out<float, acc_t>(iter, q_dtype, qmax, qmin); break;
    case at::kDouble: quantize_dispatch_out<double, acc_t>(iter, q_dtype, qmax, qmin); break;
    case at::kHalf: quantize_dispatch_out<at::Half, acc_t>(iter, q_dtype, qmax, qmin); break;
    case at::kBFloat16: quantize_dispatch_out<at::BFloat16, acc_t>(iter, q_dtype, qmax, qmin); break;
    default: TORCH_CHECK_TYPE(false, "quantize_elementwise: t must be a floating-point tensor, got ", t.scalar_type());
  }
  return out;
}

template <typename q_t, typename out_t, typename acc_t>
void dequantize_loop(at::TensorIterator& iter) {
  iter.for_each([](char** data, const int64_t* strides, int64_t n) {
    if (strides[2] == 0 && strides[3] == 0) {
      const acc_t s = *reinterpret_cast<const acc_t*>(data[2]);
      const acc_t z = *reinterpret_cast<const acc_t*>(data[3]);
      run_elementwise<q_t, out_t>(data[0], data[1], strides[0], strides[1], n,
                                  [=](q_t q) { return static_cast<out_t>((static_cast<acc_t>(q) - z) * s); });
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      const acc_t q = static_cast<acc_t>(*reinterpret_cast<const q_t*>(data[1] + i * strides[1]));
      const acc_t s = *reinterpret_cast<const acc_t*>(data[2] + i * strides[2]);
      const acc_t z = *reinterpret_cast<const acc_t*>(data[3] + i * strides[3]);
      *reinterpret_cast<out_t*>(data[0] + i * strides[0]) = static_cast<out_t>((q - z) * s);
    }
  });
}

template <typename q_t, typename acc_t>
void dequantize_dispatch_out(at::TensorIterator& iter, at::ScalarType out_dtype) {
  switch (out_dtype) {
    case at::kFloat: return dequantize_loop<q_t, float, acc_t>(iter);
    case at::kDouble: return dequantize_loop<q_t, double, acc_t>(iter);
    case at::kHalf: return dequantize_loop<q_t, at::Half, acc_t>(iter);
    case at::kBFloat16: return dequantize_loop<q_t, at::BFloat16, acc_t>(iter);
    default: TORCH_CHECK_TYPE(false, "dequantize_elementwise: unsupported result type ", out_dtype);
  }
}

template <typename acc_t>
at::Tensor dequantize_cpu(const at::Tensor& q, const at::Tensor& scales, const at::Tensor& zeros,
                          at::ScalarType out_dtype) {
  auto [out, iter] = elementwise_iter(q, scales, zeros, acc_type_of<acc_t>(), out_dtype);
  switch (q.scalar_type()) {
    case at::kChar: dequantize_dispatch_out<int8_t, acc_t>(iter, out_dtype); break;
    case at::kByte: dequantize_dispatch_out<uint8_t, acc_t>(iter, out_dtype); break;
    case at::kShort: dequantize_dispatch_out<int16_t, acc_t>(iter, out_dtype); break;
    case at::kInt: dequantize_dispatch_out<int32_t, acc_t>(iter, out_dtype); break;
    case at::kLong: dequantize_dispatch_out<int64_t, acc_t>(iter, out_dtype); break;
    case at::kFloat8_e4m3fn: dequantize_dispatch_out<c10::Float8_e4m3fn, acc_t>(iter, out_dtype); break;
    case at::kFloat: dequantize_dispatch_out<float, acc_t>(iter, out_dtype); break;
    case at::kHalf: dequantize_dispatch_out<at::Half, acc_t>(iter, out_dtype); break;
    case at::kBFloat16: dequantize_dispatch_out<at::BFloat16, acc_t>(iter, out_dtype); break;
    case at::kDouble: dequantize_dispatch_out<double, acc_t>(iter, out_dtype); break;
    default: TORCH_CHECK_TYPE(false, "dequantize_elementwise: unsupported quantized type ", q.scalar_type());
  }
  return out;
}

bool wants_double(at::ScalarType a, at::ScalarType b) { return a == at::kDouble || b == at::kDouble; }

// Zero scales become +inf so that the reciprocal is 0 and the code is the zero point.
at::Tensor guard_zero_scales(const at::Tensor& s) {
  return at::where(s == 0, at::full({}, INFINITY, s.options()), s);
}

at::ScalarType compute_type(const at::Tensor& t, const at::Tensor& scales) {
  return wants_double(t.scalar_type(), scales.scalar_type()) ? at::kDouble : at::kFloat;
}

// 8-bit float codes do not promote with other floating types: the result takes the type of the
// scales and zeros, as if the codes had been converted to it first.
at::ScalarType dequantized_type(const at::Tensor& q, const at::Tensor& scales, const at::Tensor& zeros) {
  if (q.scalar_type() == at::kFloat8_e4m3fn) return at::promote_types(scales.scalar_type(), zeros.scalar_type());
  return at::promote_types(at::result_type(q, zeros), at::result_type(q, scales));
}

at::Tensor promotable_codes(const at::Tensor& q, at::ScalarType out_dtype) {
  return q.scalar_type() == at::kFloat8_e4m3fn ? q.to(out_dtype) : q;
}

}  // namespace

void set_scripted_kernels(ScriptedQuantizeFn quantize, ScriptedDequantizeFn dequantize) {
  g_scripted_quantize = quantize;
  g_scripted_dequantize = dequantize;
}

at::Tensor quantize_elementwise_native(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& zeros,
                                       double dtype_max, double dtype_min, at::ScalarType q_dtype) {
  TORCH_CHECK(t.device() == scales.device() && t.device() == zeros.device(),
              "quantize_elementwise: operands on different devices: ", t.device(), ", ", scales.device(), ", ",
              zeros.device());
  if (t.device().is_cpu()) {
    return wants_double(t.scalar_type(), scales.scalar_type())
               ? quantize_cpu<double>(t, scales, zeros, dtype_max, dtype_min, q_dtype)
               : quantize_cpu<float>(t, scales, zeros, dtype_max, dtype_min, q_dtype);
  }
  // Other devices: the same arithmetic as composite ATen ops.
  const auto acc = compute_type(t, scales);
  at::Tensor s = scales.to(acc);
  at::Tensor inv = at::where(s == 0, at::zeros({}, s.options()), at::reciprocal(s));
  at::Tensor v = at::clamp(t.to(acc) * inv + zeros.to(acc), dtype_min, dtype_max);
  if (at::isIntegralType(q_dtype, /*includeBool=*/false)) {
    v = at::nan_to_num(at::round(v), 0.0, dtype_max, dtype_min);
  }
  return v.to(q_dtype);
}

at::Tensor dequantize_elementwise_native(const at::Tensor& q, const at::Tensor& scales, const at::Tensor& zeros) {
  const auto out_dtype = dequantized_type(q, scales, zeros);
  if (q.device().is_cpu() && scales.device().is_cpu() && zeros.device().is_cpu()) {
    // The loop reads e4m3 codes directly: much faster than converting them in a separate pass.
    return out_dtype == at::kDouble ? dequantize_cpu<double>(q, scales, zeros, out_dtype)
                                    : dequantize_cpu<float>(q, scales, zeros, out_dtype);
  }
  return (promotable_codes(q, out_dtype) - zeros) * scales;
}

at::Tensor quantize_elementwise(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& zeros,
                                double dtype_max, double dtype_min, at::ScalarType q_dtype) {
  if (t.is_cuda() && g_scripted_quantize) {
    const auto acc = compute_type(t, scales);
    return g_scripted_quantize(t.to(acc), guard_zero_scales(scales.to(acc)), zeros.to(acc), dtype_max, dtype_min,
                               q_dtype);
  }
  return quantize_elementwise_native(t, scales, zeros, dtype_max, dtype_min, q_dtype);
}

at::Tensor dequantize_elementwise(const at::Tensor& q, const at::Tensor& scales, const at::Tensor& zeros) {
  if (q.is_cuda() && g_scripted_dequantize) {
    return g_scripted_dequantize(promotable_codes(q, dequantized_type(q, scales, zeros)), scales, zeros);
  }
  return dequantize_elementwise_native(q, scales, zeros);
}

}  // namespace quarn
