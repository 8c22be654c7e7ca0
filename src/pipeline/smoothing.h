// Static smoothing arithmetic.
#pragma once
#include <ATen/ATen.h>

#include <optional>
#include <vector>

namespace quarn {

// Per-column maximum of |w| over the rows of each [out, in] weight, merged element-wise.
at::Tensor column_abs_max(const std::vector<at::Tensor>& weights);

// s_j = max(A_j^alpha / W_j^(1 - alpha), epsilon) in float32, converted to `dtype`.
// A channel whose scale is not finite there (zero weight column, zero activation
// channel) gets 1, so smoothing never writes inf or NaN into the model.
at::Tensor static_smoothing_scales(const at::Tensor& activation_max, const at::Tensor& weight_max, double alpha,
                                   double epsilon, at::ScalarType dtype);

// Divides the producing side (norm entries, or rows of 2-D weights) by the scales and
// multiplies the consuming weights' columns by them, in place. All new values are
// computed before any is written, so a failure leaves every tensor unchanged.
// Callers check the list sizes, the post weights' shapes and their device.
void smooth_layers(const std::vector<at::Tensor>& pre_act_params, const std::vector<at::Tensor>& post_act_params,
                   const at::Tensor& activation_max, double alpha, double epsilon);

}  // namespace quarn
