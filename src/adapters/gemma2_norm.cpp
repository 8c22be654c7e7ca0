/*
 * Converts a Gemma2 norm's weight between its offset form w and its whole factor 1 + w, and
 * applies the norm in either form. Both norm functions end in the same arithmetic, so only the way
 * the factor is obtained differs. Folding widens to float32; unfolding rounds to a narrower type
 * may lose part of a small factor. The compensated unfold measures that loss and hands back a
 * ratio per channel, which scaled_input_columns multiplies into the weights that read the norm.
 */
#include "adapters/gemma2_norm.h"

#include <c10/core/GradMode.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <limits>

namespace quarn {
namespace {

double epsilon_of(at::ScalarType dtype) {
  switch (dtype) {
    case at::kBFloat16:
      return static_cast<double>(std::numeric_limits<c10::BFloat16>::epsilon());
    case at::kHalf:
      return static_cast<double>(std::numeric_limits<c10::Half>::epsilon());
    case at::kDouble:
      return std::numeric_limits<double>::epsilon();
    default:
      return std::numeric_limits<float>::epsilon();
  }
}

}  // namespace

at::Tensor gemma2_rms_norm(const at::Tensor& x, const at::Tensor& factor, double eps) {
  const at::Tensor xf = x.to(at::kFloat);
  const at::Tensor r = at::rsqrt(xf.pow(2).mean(-1, /*keepdim=*/true) + eps);
  return ((xf * r) * factor).to(x.scalar_type());
}

at::Tensor gemma2_offset_rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  return gemma2_rms_norm(x, weight.to(at::kFloat) + 1.0, eps);
}

at::Tensor gemma2_fold_weight(const at::Tensor& weight) {
  c10::NoGradGuard no_grad;
  // to() may hand back the source itself; the sum is always a new tensor.
  return weight.detach().to(at::kFloat) + 1.0;
}

at::Tensor gemma2_unfold_weight(const at::Tensor& folded, at::ScalarType dtype) {
  c10::NoGradGuard no_grad;
  return (folded.detach().to(at::kFloat) - 1.0).to(dtype);
}

Gemma2Unfolded gemma2_unfold_compensated(const at::Tensor& folded, at::ScalarType dtype) {
  c10::NoGradGuard no_grad;
  const at::Tensor wanted = folded.detach().to(at::kFloat);
  at::Tensor weight = gemma2_unfold_weight(wanted, dtype);
  const double eps = epsilon_of(dtype);
  // In bfloat16 (eps 0.0078125) F = 0.001 gives -0.999, which rounds to -1. It moves to
  // -0.99609375, the realised factor becomes 0.00390625 and the reader ratio 0.256.
  const at::Tensor lost = (weight.to(at::kFloat) == -1.0) & (wanted != 0) & wanted.isfinite();
  if (lost.any().item<bool>()) {
    // -1 + eps/2 is the next value above -1 (the spacing halves below one), -1 - eps the one below.
    const at::Tensor step = at::where(wanted > 0, at::full_like(wanted, -1.0 + eps / 2), at::full_like(wanted, -1.0 - eps));
    weight = at::where(lost, step, weight.to(at::kFloat)).to(dtype);
  }
  const at::Tensor realised = weight.to(at::kFloat) + 1.0;
  // A realised zero is left out because the ratio divides by it; a factor of exactly zero
  // therefore keeps ratio 1.
  const at::Tensor off = ((realised - wanted).abs() > wanted.abs() * (eps / 2)) & (realised != 0) & wanted.isfinite();
  if (!off.any().item<bool>()) return {weight, std::nullopt};
  return {weight, at::where(off, wanted / realised, at::ones_like(wanted))};
}

at::Tensor scaled_input_columns(const at::Tensor& weight, const at::Tensor& ratio) {
  c10::NoGradGuard no_grad;
  const at::Tensor r = ratio.to(weight.device(), at::kFloat).view({1, -1});
  return (weight.detach().to(at::kFloat) * r).to(weight.scalar_type());
}

}  // namespace quarn
