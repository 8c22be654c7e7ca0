#include "core/kernels.h"

#include <ATen/TensorIterator.h>
#include <c10/util/Float8_e4m3fn.h>
#include <c10/macros/Macros.h>
#include <c10/util/bit_cast.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <initializer_list>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUARN_AVX2_LAMBDA __attribute__((target("avx2"), always_inline))
#endif

namespace quarn {
namespace {

ScriptedQuantizeFn g_scripted_quantize = nullptr;
ScriptedDequantizeFn g_scripted_dequantize = nullptr;

template <typename acc_t>
at::ScalarType acc_type_of() {
  return std::is_same_v<acc_t, double> ? at::kDouble : at::kFloat;
}

// Elements are read and written as their raw bits (`Raw`): the conversions below are plain
// branch-free arithmetic on them, so that the compiler vectorises whole runs for any x86-64
// or arm64 target without CPU-specific flags. Each gives exactly the bits of the scalar
// conversion of the tensor library's element type.
template <typename T>
struct Raw {
  using type = T;  // plain arithmetic types are their own bits
};
template <>
struct Raw<c10::BFloat16> {
  using type = uint16_t;
};
template <>
struct Raw<c10::Half> {
  using type = uint16_t;
};
template <>
struct Raw<c10::Float8_e4m3fn> {
  using type = uint8_t;
};
template <typename T>
using raw_t = typename Raw<T>::type;

// e4m3 code -> float. The exponent field moves into place with its bias raised by 120;
// subnormal codes (exponent field 0) are m * 2^-9, exact as a float product; 0x7F/0xFF are
// the NaN c10 produces, 0x7FF00000 with the sign.
C10_ALWAYS_INLINE float e4m3_to_float(uint8_t code) {
  const uint32_t sign = uint32_t(code & 0x80u) << 24;
  const uint32_t mag = code & 0x7Fu;
  const uint32_t normal = (mag << 20) + (120u << 23);
  const uint32_t subnormal = c10::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(mag)) * 0x1p-9f);
  uint32_t bits = mag >= 0x08u ? normal : subnormal;
  bits = mag == 0x7Fu ? 0x7FF00000u : bits;
  return c10::bit_cast<float>(bits | sign);
}

// float -> e4m3 code, c10's conversion with its branches turned into selects: round to
// nearest even, subnormals through the float adder, NaN -> 0x7F, anything else from 480
// up (and infinity) saturates to 448 (0x7E), as does a rounding carry into the NaN code.
C10_ALWAYS_INLINE uint8_t float_to_e4m3(float f) {
  constexpr uint32_t kFirstUnrepresentable = 1087u << 20;  // 480.0f
  constexpr uint32_t kDenormMagic = 141u << 23;            // 2^14: its ulp is the e4m3 subnormal step
  constexpr uint32_t kSmallestNormal = 121u << 23;         // 2^-6
  const uint32_t bits = c10::bit_cast<uint32_t>(f);
  const uint32_t a = bits & 0x7FFFFFFFu;
  // Each candidate is right in its own range, and only its low 8 bits count.
  const uint32_t subnormal =
      c10::bit_cast<uint32_t>(c10::bit_cast<float>(a) + c10::bit_cast<float>(kDenormMagic)) - kDenormMagic;
  uint32_t normal = (a + (uint32_t(7 - 127) << 23) + 0x7FFFFu + ((a >> 20) & 1u)) >> 20;
  normal -= normal == 0x7Fu ? 1u : 0u;
  uint32_t code = a < kSmallestNormal ? subnormal : normal;
  const uint32_t out_of_range = 0x7Eu + (a > 0x7F800000u ? 1u : 0u);
  code = a >= kFirstUnrepresentable ? out_of_range : code;
  return static_cast<uint8_t>(code | ((bits >> 31) << 7));
}

// float -> bfloat16 bits: c10's round to nearest even, NaN -> 0x7FC0.
C10_ALWAYS_INLINE uint16_t float_to_bf16(float f) {
  const uint32_t u = c10::bit_cast<uint32_t>(f);
  const uint16_t rounded = static_cast<uint16_t>((u + ((u >> 16) & 1u) + 0x7FFFu) >> 16);
  return f != f ? uint16_t(0x7FC0) : rounded;
}

// An element's value in the accumulation type.
template <typename T, typename acc_t>
C10_ALWAYS_INLINE acc_t widen(raw_t<T> r) {
  if constexpr (std::is_same_v<T, c10::Float8_e4m3fn>) {
    return static_cast<acc_t>(e4m3_to_float(r));
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return static_cast<acc_t>(c10::bit_cast<float>(uint32_t(r) << 16));
  } else if constexpr (std::is_same_v<T, c10::Half>) {
    return static_cast<acc_t>(static_cast<float>(c10::Half(r, c10::Half::from_bits())));
  } else {
    return static_cast<acc_t>(r);
  }
}

// A value of the accumulation type stored as T. Integer codes come in whole and clamped;
// NaN has no integer code (the cast would be undefined) and becomes 0. Narrow integers go
// through int32, which vectorises where a direct float-to-int8 conversion does not.
template <typename T, typename acc_t>
C10_ALWAYS_INLINE raw_t<T> narrow(acc_t v) {
  if constexpr (std::is_integral_v<T>) {
    using wide_t = std::conditional_t<(sizeof(T) < sizeof(int32_t)), int32_t, T>;
    return std::isnan(v) ? T(0) : static_cast<T>(static_cast<wide_t>(v));
  } else if constexpr (std::is_same_v<T, c10::Float8_e4m3fn>) {
    return float_to_e4m3(static_cast<float>(v));
  } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return float_to_bf16(static_cast<float>(v));
  } else if constexpr (std::is_same_v<T, c10::Half>) {
    return c10::Half(static_cast<float>(v)).x;
  } else {
    return static_cast<T>(v);
  }
}

// Nearest whole number, ties to even, as torch.round gives it; NaN stays NaN. Adding
// 2^(digits - 1) to the magnitude leaves no fraction bits, so the FPU's default rounding
// does the work; larger magnitudes are whole already. Branch-free, so the loops vectorise.
template <typename acc_t>
C10_ALWAYS_INLINE acc_t round_half_even(acc_t v) {
  constexpr acc_t kNoFraction = acc_t(std::uint64_t(1) << (std::numeric_limits<acc_t>::digits - 1));
  const acc_t a = std::abs(v);
  return a < kNoFraction ? std::copysign((a + kNoFraction) - kNoFraction, v) : v;
}

// The code before its conversion to the storage type.
template <typename out_t, typename acc_t>
C10_ALWAYS_INLINE acc_t code_level(acc_t x, acc_t inv, acc_t z, acc_t qmax, acc_t qmin) {
  acc_t v = x * inv + z;
  // torch.clamp: max with the lower bound, then min with the upper one, NaN kept. Written
  // in the operand order of the SSE/NEON max and min instructions, so each is one instruction.
  v = qmin > v ? qmin : v;
  v = qmax < v ? qmax : v;
  // Integer codes take the nearest step; floating codes get the conversion's own rounding.
  if constexpr (std::is_integral_v<out_t>) v = round_half_even(v);
  return v;
}

template <typename out_t, typename acc_t>
C10_ALWAYS_INLINE raw_t<out_t> quantize_one(acc_t x, acc_t inv, acc_t z, acc_t qmax, acc_t qmin) {
  return narrow<out_t, acc_t>(code_level<out_t, acc_t>(x, inv, z, qmax, qmin));
}

template <typename out_r, typename in_r, typename F>
C10_ALWAYS_INLINE void dense_loop(out_r* __restrict o, const in_r* __restrict x, int64_t n, const F& f) {
  for (int64_t i = 0; i < n; ++i) o[i] = f(x[i]);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same loop built for AVX2 too and picked at run time: twice the lanes of the baseline
// SSE2 vectors where the CPU has them, with no build flag that would tie the wheel to such CPUs.
template <typename out_r, typename in_r, typename F>
__attribute__((target("avx2"))) void dense_loop_avx2(out_r* __restrict o, const in_r* __restrict x, int64_t n,
                                                     const F& f) {
  for (int64_t i = 0; i < n; ++i) o[i] = f(x[i]);
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// e4m3 runs in explicit AVX2 vectors: the conversions above, lane by lane, as blends of
// whole-vector integer steps. The compiler's own vectorisation of them narrows to bytes
// too early and spills; this is about three times faster. Tails take the scalar code.
namespace e4m3_avx2 {

#define QUARN_AVX2 __attribute__((target("avx2"), always_inline)) inline

QUARN_AVX2 __m256i splat(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

// float_to_e4m3 on 8 lanes; the code sits in the low byte of each lane.
QUARN_AVX2 __m256i encode(__m256 f) {
  const __m256i bits = _mm256_castps_si256(f);
  const __m256i a = _mm256_and_si256(bits, splat(0x7FFFFFFFu));
  const __m256i subnormal = _mm256_sub_epi32(
      _mm256_castps_si256(_mm256_add_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(splat(141u << 23)))),
      splat(141u << 23));
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(a, 20), splat(1u));
  __m256i normal = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(a, splat((uint32_t(7 - 127) << 23) + 0x7FFFFu)), odd), 20);
  normal = _mm256_add_epi32(normal, _mm256_cmpeq_epi32(normal, splat(0x7Fu)));  // 0x7F -> 0x7E
  // a < 2^31, so signed compares order it correctly.
  __m256i code = _mm256_blendv_epi8(normal, subnormal, _mm256_cmpgt_epi32(splat(121u << 23), a));
  const __m256i out_of_range = _mm256_sub_epi32(splat(0x7Eu), _mm256_cmpgt_epi32(a, splat(0x7F800000u)));
  code = _mm256_blendv_epi8(code, out_of_range, _mm256_cmpgt_epi32(a, splat((1087u << 20) - 1)));
  return _mm256_or_si256(code, _mm256_and_si256(_mm256_srli_epi32(bits, 24), splat(0x80u)));
}

// e4m3_to_float on 8 codes, one per lane.
QUARN_AVX2 __m256 decode(__m256i code) {
  const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(code, splat(0x80u)), 24);
  const __m256i mag = _mm256_and_si256(code, splat(0x7Fu));
  const __m256i normal = _mm256_add_epi32(_mm256_slli_epi32(mag, 20), splat(120u << 23));
  const __m256i subnormal = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(mag), _mm256_set1_ps(0x1p-9f)));
  __m256i bits = _mm256_blendv_epi8(normal, subnormal, _mm256_cmpgt_epi32(splat(0x08u), mag));
  bits = _mm256_blendv_epi8(bits, splat(0x7FF00000u), _mm256_cmpeq_epi32(mag, splat(0x7Fu)));
  return _mm256_castsi256_ps(_mm256_or_si256(bits, sign));
}

QUARN_AVX2 __m256 load8(const float* x) { return _mm256_loadu_ps(x); }
QUARN_AVX2 __m256 load8(const uint16_t* x) {  // bfloat16 bits
  const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

// float_to_bf16 on 8 lanes; the bits sit in the low half of each lane.
QUARN_AVX2 __m256i to_bf16(__m256 f) {
  const __m256i u = _mm256_castps_si256(f);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), splat(1u));
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, splat(0x7FFFu)), odd), 16);
  return _mm256_blendv_epi8(rounded, splat(0x7FC0u), _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
}

// Codes of 32 consecutive elements, the low bytes of four 8-lane vectors, stored in order.
QUARN_AVX2 void store32(uint8_t* o, __m256i c0, __m256i c1, __m256i c2, __m256i c3) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(c0, c1), _mm256_packus_epi32(c2, c3));
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), ordered);
}

// 16 consecutive values, as float or as bfloat16 bits.
QUARN_AVX2 void store16(float* o, __m256 lo, __m256 hi) {
  _mm256_storeu_ps(o, lo);
  _mm256_storeu_ps(o + 8, hi);
}
QUARN_AVX2 void store16(uint16_t* o, __m256 lo, __m256 hi) {
  const __m256i halves = _mm256_packus_epi32(to_bf16(lo), to_bf16(hi));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute4x64_epi64(halves, 0xD8));
}

// q = float_to_e4m3(min(qmax, max(qmin, x * inv + z))) over n elements.
template <typename in_r, typename Scalar>
__attribute__((target("avx2"))) void quantize(uint8_t* o, const in_r* x, int64_t n, float inv, float z, float qmax,
                                              float qmin, const Scalar& scalar) {
  const __m256 vinv = _mm256_set1_ps(inv), vz = _mm256_set1_ps(z);
  const __m256 vmax = _mm256_set1_ps(qmax), vmin = _mm256_set1_ps(qmin);
  const auto one = [&](const in_r* p) QUARN_AVX2_LAMBDA {
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(load8(p), vinv), vz);
    return encode(_mm256_min_ps(vmax, _mm256_max_ps(vmin, v)));
  };
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) store32(o + i, one(x + i), one(x + i + 8), one(x + i + 16), one(x + i + 24));
  for (; i < n; ++i) o[i] = scalar(x[i]);
}

// out = (e4m3_to_float(q) - z) * s over n elements, as float or bfloat16 bits.
template <typename out_r, typename Scalar>
__attribute__((target("avx2"))) void dequantize(out_r* o, const uint8_t* q, int64_t n, float s, float z,
                                                const Scalar& scalar) {
  const __m256 vs = _mm256_set1_ps(s), vz = _mm256_set1_ps(z);
  const auto one = [&](const uint8_t* p) QUARN_AVX2_LAMBDA {
    const __m256i codes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_mul_ps(_mm256_sub_ps(decode(codes), vz), vs);
  };
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) store16(o + i, one(q + i), one(q + i + 8));
  for (; i < n; ++i) o[i] = scalar(q[i]);
}

// decode(encode(f)) without forming the code: the value of f's e4m3 code, as float bits.
// Subnormals round through the float adder as in encode (its result is the value itself);
// normals keep their top 3 mantissa bits, rounded to nearest even; a carry to 480 and
// anything from 480 up read back as 448, NaN as 0x7FF00000; the sign is f's.
QUARN_AVX2 __m256 round_trip(__m256 f) {
  const __m256i bits = _mm256_castps_si256(f);
  const __m256i a = _mm256_and_si256(bits, splat(0x7FFFFFFFu));
  const __m256 magic = _mm256_castsi256_ps(splat(141u << 23));
  const __m256i subnormal = _mm256_castps_si256(_mm256_sub_ps(_mm256_add_ps(_mm256_castsi256_ps(a), magic), magic));
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(a, 20), splat(1u));
  __m256i normal = _mm256_and_si256(_mm256_add_epi32(_mm256_add_epi32(a, splat(0x7FFFFu)), odd), splat(0xFFF00000u));
  const __m256i max_value = splat(0x43E00000u);  // 448
  normal = _mm256_blendv_epi8(normal, max_value, _mm256_cmpeq_epi32(normal, splat(1087u << 20)));
  __m256i v = _mm256_blendv_epi8(normal, subnormal, _mm256_cmpgt_epi32(splat(121u << 23), a));
  const __m256i nan = _mm256_cmpgt_epi32(a, splat(0x7F800000u));
  const __m256i out_of_range = _mm256_blendv_epi8(max_value, splat(0x7FF00000u), nan);
  v = _mm256_blendv_epi8(v, out_of_range, _mm256_cmpgt_epi32(a, splat((1087u << 20) - 1)));
  return _mm256_castsi256_ps(_mm256_or_si256(v, _mm256_and_si256(bits, splat(0x80000000u))));
}

// Both of the above without the codes in memory: each element is quantized and at once
// dequantized, as float or bfloat16 bits like its input.
template <typename io_r, typename Scalar>
__attribute__((target("avx2"))) void fake_quantize(io_r* o, const io_r* x, int64_t n, float inv, float zq,
                                                   float qmax, float qmin, float s, float zd, const Scalar& scalar) {
  const __m256 vinv = _mm256_set1_ps(inv), vzq = _mm256_set1_ps(zq);
  const __m256 vmax = _mm256_set1_ps(qmax), vmin = _mm256_set1_ps(qmin);
  const __m256 vs = _mm256_set1_ps(s), vzd = _mm256_set1_ps(zd);
  const auto one = [&](const io_r* p) QUARN_AVX2_LAMBDA {
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(load8(p), vinv), vzq);
    return _mm256_mul_ps(_mm256_sub_ps(round_trip(_mm256_min_ps(vmax, _mm256_max_ps(vmin, v))), vzd), vs);
  };
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) store16(o + i, one(x + i), one(x + i + 8));
  for (; i < n; ++i) o[i] = scalar(x[i]);
}

#undef QUARN_AVX2
}  // namespace e4m3_avx2
#endif

// Applies `f` (raw bits in, raw bits out, always inlined) over a run of n elements; dense
// runs get plain indexing on restrict pointers, which the compiler vectorises.
template <typename in_t, typename out_t, typename F>
inline void run_elementwise(char* out, const char* in, int64_t out_stride, int64_t in_stride, int64_t n, F f) {
  using in_r = raw_t<in_t>;
  using out_r = raw_t<out_t>;
  if (out_stride == sizeof(out_r) && in_stride == sizeof(in_r)) {
    out_r* o = reinterpret_cast<out_r*>(out);
    const in_r* x = reinterpret_cast<const in_r*>(in);
#if defined(__GNUC__) && defined(__x86_64__)
    if (cpu_has_avx2()) return dense_loop_avx2(o, x, n, f);
#endif
    return dense_loop(o, x, n, f);
  }
  for (int64_t i = 0; i < n; ++i) {
    *reinterpret_cast<out_r*>(out + i * out_stride) = f(*reinterpret_cast<const in_r*>(in + i * in_stride));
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
        for (int64_t i = 0; i < n; ++i) *reinterpret_cast<raw_t<out_t>*>(out + i * strides[0]) = raw_t<out_t>(0);
        return;
      }
      const acc_t inv = acc_t(1) / s;
      const auto one = [=](raw_t<in_t> x) C10_ALWAYS_INLINE_ATTRIBUTE {
        return quantize_one<out_t, acc_t>(widen<in_t, acc_t>(x), inv, z, qmax, qmin);
      };
#if defined(__GNUC__) && defined(__x86_64__)
      if constexpr (std::is_same_v<out_t, c10::Float8_e4m3fn> && std::is_same_v<acc_t, float> &&
                    (std::is_same_v<in_t, float> || std::is_same_v<in_t, c10::BFloat16>)) {
        if (strides[0] == 1 && strides[1] == sizeof(raw_t<in_t>) && cpu_has_avx2()) {
          return e4m3_avx2::quantize(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const raw_t<in_t>*>(in), n,
                                     inv, z, qmax, qmin, one);
        }
      }
#endif
      run_elementwise<in_t, out_t>(out, in, strides[0], strides[1], n, one);
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      const acc_t s = *reinterpret_cast<const acc_t*>(sc + i * strides[2]);
      raw_t<out_t> code = raw_t<out_t>(0);
      if (s != acc_t(0)) {
        const acc_t x = widen<in_t, acc_t>(*reinterpret_cast<const raw_t<in_t>*>(in + i * strides[1]));
        const acc_t z = *reinterpret_cast<const acc_t*>(zp + i * strides[3]);
        code = quantize_one<out_t, acc_t>(x, acc_t(1) / s, z, qmax, qmin);
      }
      *reinterpret_cast<raw_t<out_t>*>(out + i * strides[0]) = code;
    }
  });
}

// Calls body.template operator()<q_t>() for the C++ type of a code storage type.
template <typename F>
void for_storage_type(at::ScalarType q_dtype, const char* op, F&& body) {
  switch (q_dtype) {
    case at::kChar: return body.template operator()<int8_t>();
    case at::kByte: return body.template operator()<uint8_t>();
    case at::kShort: return body.template operator()<int16_t>();
    case at::kInt: return body.template operator()<int32_t>();
    case at::kLong: return body.template operator()<int64_t>();
    case at::kFloat8_e4m3fn: return body.template operator()<c10::Float8_e4m3fn>();
    default: TORCH_CHECK_TYPE(false, op, ": unsupported storage type ", q_dtype);
  }
}

template <typename in_t, typename acc_t>
void quantize_dispatch_out(at::TensorIterator& iter, at::ScalarType q_dtype, acc_t qmax, acc_t qmin) {
  if (q_dtype == at::kFloat) return quantize_loop<in_t, float, acc_t>(iter, qmax, qmin);
  for_storage_type(q_dtype, "quantize_elementwise",
                   [&]<typename q_t>() { quantize_loop<in_t, q_t, acc_t>(iter, qmax, qmin); });
}

// A fresh output of many megabytes is written once from start to end: in 4 KiB pages the
// page faults alone cost more than the kernel (Linux gives large allocations untouched
// pages). Transparent huge pages, where the system offers them on request, take that
// cost away; elsewhere this does nothing. The values are not affected either way. Only
// blocks above the C allocator's largest mmap threshold (32 MiB) are advised: those are
// whole mappings that go back to the system when freed, whereas huge pages inside the
// allocator's heap would stay resident after a free and raise the peak memory.
void ask_for_huge_pages(const at::Tensor& out) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kWorthIt = size_t(48) << 20;
  if (out.nbytes() < kWorthIt) return;
  const auto begin = reinterpret_cast<uintptr_t>(out.data_ptr());
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + out.nbytes()) & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint: errors are moot
#endif
}

// The loops read scales and zeros in the accumulation type; the output takes the broadcast shape.
// The iterator owns its operands: the converted scales and zeros live no longer than it.
struct ElementwiseIter {
  at::Tensor out;
  at::TensorIterator iter;
};

// `params` are the scales and zeros; each is read in the accumulation type.
ElementwiseIter elementwise_iter(const at::Tensor& in, std::initializer_list<at::Tensor> params, at::ScalarType acc,
                                 at::ScalarType out_dtype) {
  std::vector<at::Tensor> converted;
  auto shape = in.sizes().vec();
  for (const at::Tensor& p : params) {
    converted.push_back(p.to(acc));
    shape = at::infer_size(shape, converted.back().sizes());
  }
  at::Tensor out = at::empty(shape, in.options().dtype(out_dtype));
  if (out.is_cpu()) ask_for_huge_pages(out);
  at::TensorIteratorConfig config;
  config.add_owned_output(out).add_owned_const_input(in);
  for (at::Tensor& p : converted) config.add_owned_const_input(std::move(p));
  at::TensorIterator iter = config.check_all_same_dtype(false).resize_outputs(false).build();
  return {out, std::move(iter)};
}

// Calls body.template operator()<in_t>() for the C++ type of a floating-point input.
template <typename F>
void for_floating_input(at::ScalarType type, const char* op, F&& body) {
  switch (type) {
    case at::kFloat: body.template operator()<float>(); break;
    case at::kDouble: body.template operator()<double>(); break;
    case at::kHalf: body.template operator()<at::Half>(); break;
    case at::kBFloat16: body.template operator()<at::BFloat16>(); break;
    default: TORCH_CHECK_TYPE(false, op, ": t must be a floating-point tensor, got ", type);
  }
}

template <typename acc_t>
at::Tensor quantize_cpu(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& zeros, double dtype_max,
                        double dtype_min, at::ScalarType q_dtype) {
  auto [out, iter] = elementwise_iter(t, {scales, zeros}, acc_type_of<acc_t>(), q_dtype);
  const acc_t qmax = static_cast<acc_t>(dtype_max);
  const acc_t qmin = static_cast<acc_t>(dtype_min);
  for_floating_input(t.scalar_type(), "quantize_elementwise", [&]<typename in_t>() {
    quantize_dispatch_out<in_t, acc_t>(iter, q_dtype, qmax, qmin);
  });
  return out;
}

template <typename q_t, typename out_t, typename acc_t>
void dequantize_loop(at::TensorIterator& iter) {
  iter.for_each([](char** data, const int64_t* strides, int64_t n) {
    if (strides[2] == 0 && strides[3] == 0) {
      const acc_t s = *reinterpret_cast<const acc_t*>(data[2]);
      const acc_t z = *reinterpret_cast<const acc_t*>(data[3]);
      const auto one = [=](raw_t<q_t> q) C10_ALWAYS_INLINE_ATTRIBUTE {
        return narrow<out_t, acc_t>((widen<q_t, acc_t>(q) - z) * s);
      };
#if defined(__GNUC__) && defined(__x86_64__)
      if constexpr (std::is_same_v<q_t, c10::Float8_e4m3fn> && std::is_same_v<acc_t, float> &&
                    (std::is_same_v<out_t, float> || std::is_same_v<out_t, c10::BFloat16>)) {
        if (strides[0] == sizeof(raw_t<out_t>) && strides[1] == 1 && cpu_has_avx2()) {
          return e4m3_avx2::dequantize(reinterpret_cast<raw_t<out_t>*>(data[0]),
                                       reinterpret_cast<const uint8_t*>(data[1]), n, s, z, one);
        }
      }
#endif
      run_elementwise<q_t, out_t>(data[0], data[1], strides[0], strides[1], n, one);
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      const acc_t q = widen<q_t, acc_t>(*reinterpret_cast<const raw_t<q_t>*>(data[1] + i * strides[1]));
      const acc_t s = *reinterpret_cast<const acc_t*>(data[2] + i * strides[2]);
      const acc_t z = *reinterpret_cast<const acc_t*>(data[3] + i * strides[3]);
      *reinterpret_cast<raw_t<out_t>*>(data[0] + i * strides[0]) = narrow<out_t, acc_t>((q - z) * s);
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
  auto [out, iter] = elementwise_iter(q, {scales, zeros}, acc_type_of<acc_t>(), out_dtype);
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

// dequantize_loop over quantize_loop's codes, element by element: the same scalar steps (and
// the same vector ones for e4m3), so every value has the bits of the two passes, without the
// code tensor between them. Operands: out, t, scales, quantizing zeros, dequantizing zeros.
// A code's value as the dequantizer reads it back from memory. Without the memory between,
// the compiler may turn float -> int -> float into a truncation (trapping math is off), which
// keeps the sign of a -0 that the integer code does not have: adding +0 clears exactly that.
template <typename q_t, typename acc_t>
C10_ALWAYS_INLINE acc_t code_value(raw_t<q_t> code) {
  if constexpr (std::is_integral_v<q_t>) return widen<q_t, acc_t>(code) + acc_t(0);
  return widen<q_t, acc_t>(code);
}

template <typename io_t, typename q_t, typename acc_t>
void fake_quantize_loop(at::TensorIterator& iter, acc_t qmax, acc_t qmin) {
  using io_r = raw_t<io_t>;
  using q_r = raw_t<q_t>;
  iter.for_each([qmax, qmin](char** data, const int64_t* strides, int64_t n) {
    const auto param = [&](int k, int64_t i) { return *reinterpret_cast<const acc_t*>(data[k] + i * strides[k]); };
    if (strides[2] == 0 && strides[3] == 0 && strides[4] == 0) {
      const acc_t s = param(2, 0), zq = param(3, 0), zd = param(4, 0);
      if (s == acc_t(0)) {  // code 0, as the quantizer gives it for a zero scale
        const io_r v = narrow<io_t, acc_t>((widen<q_t, acc_t>(q_r(0)) - zd) * s);
        for (int64_t i = 0; i < n; ++i) *reinterpret_cast<io_r*>(data[0] + i * strides[0]) = v;
        return;
      }
      const acc_t inv = acc_t(1) / s;
      const auto one = [=](io_r x) C10_ALWAYS_INLINE_ATTRIBUTE {
        const q_r code = quantize_one<q_t, acc_t>(widen<io_t, acc_t>(x), inv, zq, qmax, qmin);
        return narrow<io_t, acc_t>((code_value<q_t, acc_t>(code) - zd) * s);
      };
      if constexpr (std::is_integral_v<q_t>) {
        // Within the storage type's range a whole code level converts to the integer and
        // back unchanged, except NaN (code 0) and -0 (+0): both taken care of without the
        // integer, which the compiler vectorises far better.
        if (qmin >= acc_t(std::numeric_limits<q_t>::lowest()) && qmax <= acc_t(std::numeric_limits<q_t>::max())) {
          const auto direct = [=](io_r x) C10_ALWAYS_INLINE_ATTRIBUTE {
            const acc_t v = code_level<q_t, acc_t>(widen<io_t, acc_t>(x), inv, zq, qmax, qmin);
            const acc_t level = std::isnan(v) ? acc_t(0) : v + acc_t(0);
            return narrow<io_t, acc_t>((level - zd) * s);
          };
          return run_elementwise<io_t, io_t>(data[0], data[1], strides[0], strides[1], n, direct);
        }
      }
#if defined(__GNUC__) && defined(__x86_64__)
      if constexpr (std::is_same_v<q_t, c10::Float8_e4m3fn> && std::is_same_v<acc_t, float> &&
                    (std::is_same_v<io_t, float> || std::is_same_v<io_t, c10::BFloat16>)) {
        if (strides[0] == sizeof(io_r) && strides[1] == sizeof(io_r) && cpu_has_avx2()) {
          return e4m3_avx2::fake_quantize(reinterpret_cast<io_r*>(data[0]), reinterpret_cast<const io_r*>(data[1]),
                                          n, inv, zq, qmax, qmin, s, zd, one);
        }
      }
#endif
      run_elementwise<io_t, io_t>(data[0], data[1], strides[0], strides[1], n, one);
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      const acc_t s = param(2, i);
      q_r code = q_r(0);
      if (s != acc_t(0)) {
        const acc_t x = widen<io_t, acc_t>(*reinterpret_cast<const io_r*>(data[1] + i * strides[1]));
        code = quantize_one<q_t, acc_t>(x, acc_t(1) / s, param(3, i), qmax, qmin);
      }
      const acc_t v = (code_value<q_t, acc_t>(code) - param(4, i)) * s;
      *reinterpret_cast<io_r*>(data[0] + i * strides[0]) = narrow<io_t, acc_t>(v);
    }
  });
}

template <typename io_t, typename acc_t>
void fake_quantize_dispatch_codes(at::TensorIterator& iter, at::ScalarType q_dtype, acc_t qmax, acc_t qmin) {
  for_storage_type(q_dtype, "fake_quantize_elementwise",
                   [&]<typename q_t>() { fake_quantize_loop<io_t, q_t, acc_t>(iter, qmax, qmin); });
}

template <typename acc_t>
at::Tensor fake_quantize_cpu(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& q_zeros,
                             const at::Tensor& dq_zeros, double dtype_max, double dtype_min, at::ScalarType q_dtype) {
  auto [out, iter] = elementwise_iter(t, {scales, q_zeros, dq_zeros}, acc_type_of<acc_t>(), t.scalar_type());
  const acc_t qmax = static_cast<acc_t>(dtype_max);
  const acc_t qmin = static_cast<acc_t>(dtype_min);
  for_floating_input(t.scalar_type(), "fake_quantize_elementwise", [&]<typename in_t>() {
    fake_quantize_dispatch_codes<in_t, acc_t>(iter, q_dtype, qmax, qmin);
  });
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

at::Tensor fake_quantize_elementwise(const at::Tensor& t, const at::Tensor& scales, const at::Tensor& q_zeros,
                                     const at::Tensor& dq_zeros, double dtype_max, double dtype_min,
                                     at::ScalarType q_dtype) {
  // One pass where the result type is t's own: CPU operands of one element type, integer or e4m3 codes.
  const auto st = t.scalar_type();
  const bool io_type = st == at::kFloat || st == at::kDouble || st == at::kHalf || st == at::kBFloat16;
  const bool code_type = q_dtype == at::kFloat8_e4m3fn || at::isIntegralType(q_dtype, /*includeBool=*/false);
  const bool one_pass = io_type && code_type && t.is_cpu() && scales.is_cpu() && q_zeros.is_cpu() &&
                        dq_zeros.is_cpu() && scales.scalar_type() == st && q_zeros.scalar_type() == st &&
                        dq_zeros.scalar_type() == st;
  if (!one_pass) {
    return dequantize_elementwise(quantize_elementwise(t, scales, q_zeros, dtype_max, dtype_min, q_dtype), scales,
                                  dq_zeros);
  }
  return st == at::kDouble ? fake_quantize_cpu<double>(t, scales, q_zeros, dq_zeros, dtype_max, dtype_min, q_dtype)
                           : fake_quantize_cpu<float>(t, scales, q_zeros, dq_zeros, dtype_max, dtype_min, q_dtype);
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
