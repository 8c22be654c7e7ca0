/*
 * Computes one scale per channel from activation and weight maxima, then moves that scale from the
 * consuming weights to the layer that feeds them. The maxima of all consuming weights are merged
 * first, so one scale vector serves the whole group. New tensors are built and tested for
 * overflow, rebuilt with neutral scales where needed, and only then copied over the parameters.
 */
#include "pipeline/smoothing.h"

#include "core/errors.h"

namespace quarn {

at::Tensor column_abs_max(const std::vector<at::Tensor>& weights) {
  TORCH_CHECK(!weights.empty(), "column_abs_max: no weights");
  // Reduced weight by weight: concatenating would copy every weight once more.
  at::Tensor result = weights[0].abs().amax(0);
  for (size_t i = 1; i < weights.size(); ++i) result = at::maximum(result, weights[i].abs().amax(0));
  return result;
}

at::Tensor static_smoothing_scales(const at::Tensor& activation_max, const at::Tensor& weight_max, double alpha,
                                   double epsilon, at::ScalarType dtype) {
  const double weight_exponent = 1.0 - alpha;
  at::Tensor a = activation_max.to(at::kFloat);
  at::Tensor w = weight_max.to(at::kFloat);
  // With alpha 0.5, an activation maximum of 4 and a weight maximum of 1 give 2. A weight maximum
  // of 0 gives inf, which the next line turns into 1. Converting first lets that line also catch
  // values too large for `dtype`.
  at::Tensor s = (a.pow(alpha) / w.pow(weight_exponent)).clamp_min(epsilon).to(dtype);
  return at::where(s.isfinite(), s, at::ones_like(s));
}

void smooth_layers(const std::vector<at::Tensor>& pre_act_params, const std::vector<at::Tensor>& post_act_params,
                   const at::Tensor& activation_max, double alpha, double epsilon) {
  const at::Tensor& first = pre_act_params.at(0);
  const int64_t channels = first.size(0);
  at::Tensor act = activation_max.to(first.device());
  at::Tensor weight_max = column_abs_max(post_act_params);
  QUARN_ASSERT(act.dim() == 1 && act.size(0) == channels);
  QUARN_ASSERT(weight_max.dim() == 1 && weight_max.size(0) == channels);
  at::Tensor s = static_smoothing_scales(act, weight_max, alpha, epsilon, first.scalar_type());

  std::vector<at::Tensor> new_pre, new_post;
  auto fold = [&] {
    new_pre.clear();
    new_post.clear();
    for (const at::Tensor& p : pre_act_params) new_pre.push_back(p.dim() == 2 ? p / s.view({-1, 1}) : p / s);
    for (const at::Tensor& w : post_act_params) new_post.push_back(w * s.view({1, -1}));
  };
  fold();
  // A finite scale can still overflow the parameters' type (a dead activation channel gets the
  // floor epsilon, and a half-precision norm weight divided by it is inf): such channels keep 1.
  at::Tensor overflow = at::zeros({channels}, first.options().dtype(at::kBool));
  for (size_t i = 0; i < new_pre.size(); ++i) {
    // Only entries that were finite before count, so an inf or NaN already in a parameter does not
    // reset its channel.
    at::Tensor bad = new_pre[i].isfinite().logical_not() & pre_act_params[i].isfinite();
    overflow |= bad.dim() == 2 ? bad.any(1) : bad;
  }
  for (size_t i = 0; i < new_post.size(); ++i) {
    overflow |= (new_post[i].isfinite().logical_not() & post_act_params[i].isfinite()).any(0);
  }
  if (overflow.any().item<bool>()) {
    // Both sides are folded again with the same corrected scales; changing one side alone would
    // alter the product of the two layers.
    s = at::where(overflow, at::ones_like(s), s);
    fold();
  }
  for (size_t i = 0; i < pre_act_params.size(); ++i) pre_act_params[i].copy_(new_pre[i]);
  for (size_t i = 0; i < post_act_params.size(); ++i) post_act_params[i].copy_(new_post[i]);
}

}  // namespace quarn
