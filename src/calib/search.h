// Calibration searches, tensor side: the smoothing-scale formula, the group's
// fake-quantized weights, candidate losses, folding a chosen scale, weight clipping.
#pragma once
#include <ATen/ATen.h>

#include <optional>
#include <vector>

#include "quant/quantizers.h"

namespace quarn {

// [C]: mean over the group's rows of |W| relative to the largest |W| of its
// quantization group (a whole row when group_size is none). An all-zero group adds 0.
at::Tensor compute_weight_stat(at::TensorList target_weights, std::optional<int64_t> group_size);

// [C] float32 factors inp_stat^a / w_stat^(1-a), clamped below at 1e-4 and centred
// so that max * min == 1. Computed in float32 so half-precision statistics cannot
// overflow; a channel whose raw factor is not finite (all-zero weight column) gets 1.
at::Tensor compute_smoothing_scale(double smoothing_alpha, const at::Tensor& inp_stat, const at::Tensor& w_stat);

// The group's weights stacked by rows into [R, C] in their promoted element type (column j
// times scale[j] when a scale is given), then fake-quantized as one tensor. The weights are only read.
at::Tensor fake_quantize_group(at::TensorList target_weights, const std::optional<at::Tensor>& scale,
                               QDtype q_dtype, QScheme scheme, std::optional<int64_t> group_size);

// Points each weight at its rows of the stacked group `rows` ([R, C], weight i owning
// rows [o_i, o_i + r_i), converted when its element type differs) for the guard's lifetime,
// then gives every weight its own storage back. No value of a weight is ever written, so
// restoring is exact and free.
class GroupWeightSwap {
 public:
  GroupWeightSwap(at::TensorList weights, const at::Tensor& rows);
  // One weight of any shape pointed at `value` (same shape, element type and device).
  GroupWeightSwap(const at::Tensor& weight, const at::Tensor& value);
  ~GroupWeightSwap();
  GroupWeightSwap(const GroupWeightSwap&) = delete;
  GroupWeightSwap& operator=(const GroupWeightSwap&) = delete;

 private:
  void point(const at::Tensor& weight, const at::Tensor& value, int64_t offset);
  void restore() noexcept;
  struct Saved {
    at::Tensor weight;
    c10::Storage storage;
    int64_t offset;
    std::vector<int64_t> sizes;
    std::vector<int64_t> strides;
  };
  std::vector<Saved> saved_;
};

// sum((out - ref)^2), both taken to float32 first so half precision cannot overflow.
double squared_error_sum(const at::Tensor& out, const at::Tensor& ref);
// mean(float32(out - ref)^2): the difference in the outputs' own type, as the clip search scores.
double mean_squared_error_f32(const at::Tensor& out, const at::Tensor& ref);

// Index of the first strictly smallest loss (ties go to the earlier candidate; NaN never wins
// over an earlier value). Requires a non-empty list.
size_t select_lowest_loss(const std::vector<double>& losses);

// Divides the producing parameters (2-D: by rows, 1-D: element-wise) and multiplies the
// reading weights' columns by `scale`, in place, each on its own device and element type.
void fold_smoothing_scale(at::TensorList pre_act_params, at::TensorList post_act_params, const at::Tensor& scale);

// Clip groups: the weight read row-major as rows of g values (g = group_size, or the last dim).
at::Tensor clip_grouped_view(const at::Tensor& weight, std::optional<int64_t> group_size);
// [groups, 1]: the largest |value| of every clip group.
at::Tensor clip_group_abs_max(const at::Tensor& weight, std::optional<int64_t> group_size);
// [groups, 1]: ratio times each clip group's largest |value|, the bound apply_weight_clip takes.
at::Tensor weight_clip_bound(const at::Tensor& weight, double ratio, std::optional<int64_t> group_size);
// Clamps every clip group of target to [-clip_val, clip_val] in place; clip_val broadcasts
// against the grouped view. Nothing is written unless the clamp succeeds.
void apply_weight_clip(const at::Tensor& clip_val, at::Tensor& target, std::optional<int64_t> group_size);
void apply_weight_clip(double clip_val, at::Tensor& target, std::optional<int64_t> group_size);

}  // namespace quarn
