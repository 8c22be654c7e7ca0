// Gemma2's offset norms as foldable scaled norms: the tensor side.
#pragma once
#include <ATen/ATen.h>

#include <optional>

namespace quarn {

// x * rsqrt(mean(x^2) + eps) * factor, all in float32, returned in x's element type. The
// operations and their order are the platform norm's, so equal factors give equal bits.
at::Tensor gemma2_rms_norm(const at::Tensor& x, const at::Tensor& factor, double eps);
// The platform's form: the factor is 1 + weight, worked out in float32 on every call.
at::Tensor gemma2_offset_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

// A new float32 tensor float32(w) + 1: the whole factor, which a smoothing scale divides.
at::Tensor gemma2_fold_weight(const at::Tensor& weight);
// A new tensor (folded - 1), subtracted in float32 and converted once to `dtype`.
at::Tensor gemma2_unfold_weight(const at::Tensor& folded, at::ScalarType dtype);

// The offset form of a (smoothed) folded factor F together with what its readers need to
// keep the product F * x. Stored as F - 1, a factor far below one keeps few bits: channels
// whose realised factor 1 + float32(weight) misses F by more than storing F itself in
// `dtype` would (half a unit in the last place) get reader_scale F / realised, the others
// exactly 1; reader_scale is none when no channel needs it. A channel whose offset rounds
// to -1 (a realised factor of zero, all its signal lost) while F is not zero is moved one
// step off -1 towards F, so that its readers can take the rest.
struct Gemma2Unfolded {
  at::Tensor weight;
  std::optional<at::Tensor> reader_scale;
};
Gemma2Unfolded gemma2_unfold_compensated(const at::Tensor& folded, at::ScalarType dtype);

// The new value of a reading weight [out, C]: column j times ratio[j], computed in float32
// and converted back to the weight's element type.
at::Tensor scaled_input_columns(const at::Tensor& weight, const at::Tensor& ratio);

}  // namespace quarn
