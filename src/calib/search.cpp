/*
 * Does the tensor arithmetic for smoothing and clipping weights: statistics, scales, trial
 * weights, losses and the final in-place edits. For smoothing, compute_weight_stat feeds
 * compute_smoothing_scale, and the resulting scale goes to fake_quantize_group for a trial or to
 * fold_smoothing_scale to be made permanent. A GroupWeightSwap lays trial rows under the live
 * weights for as long as it exists, and the loss functions with select_lowest_loss rank the
 * outcomes. The weights of a group share their column count C and are stacked by rows in list
 * order, so the list passed to the swap must be in the order that built the rows. For clipping,
 * the bound and the clamp must use the same group size, since both divide the weight into rows of
 * that length.
 */
#include "calib/search.h"

#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/strides.h>

#include "core/errors.h"

namespace quarn {

// Mean over all rows of each element's size relative to the largest in its group. With group size
// 2, the row [1, -2, 0, 4] has group maxima 2 and 4 and gives [0.5, 1, 0, 1]; a second row of
// zeros halves that to [0.25, 0.5, 0, 0.5].
at::Tensor compute_weight_stat(at::TensorList target_weights, std::optional<int64_t> group_size) {
  TORCH_CHECK(!target_weights.empty(), "compute_weight_stat: target_weights is empty");
  c10::NoGradGuard no_grad;  // the stacked copy records no graph, so the weights need no detaching
  const at::Tensor W = at::cat(target_weights, 0);  // [R, C]
  TORCH_CHECK(W.dim() == 2, "compute_weight_stat: weights must be 2-D [out, C], got ", W.sizes());
  // Without a group size, each row is one group.
  const int64_t g = group_size.value_or(W.size(1));
  TORCH_CHECK(g > 0 && W.numel() % g == 0, "compute_weight_stat: ", W.numel(),
              " weight elements are not divisible by group_size ", g);
  const at::Tensor X = W.reshape({-1, g}).abs();  // one quantization group per row
  const at::Tensor group_max = X.amax(1, /*keepdim=*/true);
  at::Tensor rel = X / group_max;
  rel.masked_fill_(group_max == 0, 0);  // an all-zero group is 0/0: it adds nothing
  return rel.view(W.sizes()).mean(0);
}

// Computes inp^alpha / w^(1 - alpha) per channel, then centres it so that the largest and smallest
// scale multiply to 1. With alpha 0.5, inputs [16, 1] and weights [1, 1] give [4, 1], which is
// divided by 2 to become [2, 0.5].
at::Tensor compute_smoothing_scale(double smoothing_alpha, const at::Tensor& inp_stat, const at::Tensor& w_stat) {
  TORCH_CHECK(inp_stat.device() == w_stat.device(), "compute_smoothing_scale: inp_stat is on ", inp_stat.device(),
              " but w_stat is on ", w_stat.device());
  c10::NoGradGuard no_grad;
  at::Tensor s = inp_stat.to(at::kFloat).pow(smoothing_alpha) / w_stat.to(at::kFloat).pow(1.0 - smoothing_alpha);
  // A zero weight statistic can give infinity or NaN; such a channel gets 1 before centring. This
  // must precede the clamp, which would let NaN through to max and min.
  s.masked_fill_(s.isfinite().logical_not(), 1.0);
  // A channel with no input gives 0, which would make the divisor below zero. The floor applies
  // before centring, so returned scales may be smaller than 1e-4.
  s = s.clamp_min(1e-4).flatten();
  // Square roots first: the product of the extremes alone can leave the float range.
  return s / (s.max().sqrt() * s.min().sqrt());
}

// Stacks the weights into one new buffer, scaled by column if a scale is given, and quantizes the
// stack. The weights themselves are not written.
at::Tensor fake_quantize_group(at::TensorList target_weights, const std::optional<at::Tensor>& scale,
                               QDtype q_dtype, QScheme scheme, std::optional<int64_t> group_size) {
  QUARN_ASSERT(!target_weights.empty());
  const at::Tensor& first = target_weights[0];
  QUARN_ASSERT(first.dim() == 2);
  const int64_t C = first.size(1);
  at::ScalarType dtype = first.scalar_type();
  int64_t R = 0;
  for (const at::Tensor& w : target_weights) {
    QUARN_ASSERT(w.dim() == 2);
    TORCH_CHECK(w.size(1) == C, "fake_quantize_group: every weight needs ", C, " columns, got ", w.sizes());
    TORCH_CHECK(w.device() == first.device(), "fake_quantize_group: weights on ", first.device(), " and ",
                w.device());
    // For example, float16 with bfloat16 gives float32.
    dtype = at::promote_types(dtype, w.scalar_type());  // as concatenating them would
    R += w.size(0);
  }
  c10::NoGradGuard no_grad;
  // Uninitialised memory; the loop below fills every row because R is the sum of the row counts.
  at::Tensor X = at::empty({R, C}, first.options().dtype(dtype));
  std::optional<at::Tensor> s_row;
  if (scale) s_row = scale->to(first.device()).view({1, -1});
  int64_t o = 0;
  for (const at::Tensor& w : target_weights) {
    at::Tensor rows = X.narrow(0, o, w.size(0));
    if (s_row) {
      // `rows` is a view into X, so the product lands in the buffer without a temporary stack.
      at::mul_out(rows, w, *s_row);
    } else {
      rows.copy_(w);
    }
    o += w.size(0);
  }
  return fake_quantize(X, q_dtype, scheme, /*is_act=*/false, group_size);
}

// Makes each weight read its slice of `rows` without copying when the types match. The slices are
// found by offset, hence the contiguity check: weights of 2 and 3 rows start at elements 0 and 2 *
// C. All shapes are checked before the first weight is touched.
GroupWeightSwap::GroupWeightSwap(at::TensorList weights, const at::Tensor& rows) {
  QUARN_ASSERT(rows.dim() == 2 && rows.is_contiguous());
  const int64_t C = rows.size(1);
  int64_t total = 0;
  for (const at::Tensor& w : weights) {
    QUARN_ASSERT(w.dim() == 2);
    TORCH_CHECK(w.size(1) == C && w.device() == rows.device(),
                "GroupWeightSwap: weight ", w.sizes(), " ", w.scalar_type(), " on ", w.device(),
                " does not match the group rows ", rows.sizes(), " ", rows.scalar_type(), " on ", rows.device());
    total += w.size(0);
  }
  QUARN_ASSERT(total == rows.size(0));

  saved_.reserve(weights.size());
  int64_t o = 0;
  try {
    for (const at::Tensor& w : weights) {
      if (w.scalar_type() == rows.scalar_type()) {
        point(w, rows, rows.storage_offset() + o * C);
      } else {
        // A weight of a narrower type than the group reads its rows converted to its own type.
        const at::Tensor own = rows.narrow(0, o, w.size(0)).to(w.scalar_type());
        // `own` goes out of scope here, but the weight now shares its storage and keeps it alive.
        point(w, own, own.storage_offset());
      }
      o += w.size(0);
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the weights already
    // swapped are put back here.
    restore();
    throw;
  }
}

// Swaps a single weight. The types must match because the weight takes over the storage of `value`
// as it is, and point assumes contiguous strides.
GroupWeightSwap::GroupWeightSwap(const at::Tensor& weight, const at::Tensor& value) {
  TORCH_CHECK(weight.sizes() == value.sizes() && weight.scalar_type() == value.scalar_type() &&
                  weight.device() == value.device() && value.is_contiguous(),
              "GroupWeightSwap: weight ", weight.sizes(), " ", weight.scalar_type(), " does not match ",
              value.sizes(), " ", value.scalar_type());
  point(weight, value, value.storage_offset());
}

void GroupWeightSwap::point(const at::Tensor& weight, const at::Tensor& value, int64_t offset) {
  c10::InferenceMode guard;  // set_ on a parameter is an in-place change outside autograd
  // Saved before the swap so that restore has the original layout; the storage handle keeps the
  // original data alive meanwhile.
  saved_.push_back({weight, weight.storage(), weight.storage_offset(), weight.sizes().vec(), weight.strides().vec()});
  const std::vector<int64_t>& sizes = saved_.back().sizes;
  weight.set_(value.storage(), offset, sizes, c10::contiguous_strides(sizes));
}

GroupWeightSwap::~GroupWeightSwap() { restore(); }

void GroupWeightSwap::restore() noexcept {
  c10::InferenceMode guard;
  // Newest first: if a weight was listed twice, its second record describes the swapped state, and
  // the first, original one must be written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    it->weight.set_(it->storage, it->offset, it->sizes, it->strides);
  }
  saved_.clear();
}

double squared_error_sum(const at::Tensor& out, const at::Tensor& ref) {
  c10::NoGradGuard no_grad;
  // Converted before squaring: in float16, a difference of 256 squares to 65536, beyond the
  // largest finite value of 65504.
  return at::mse_loss(out.to(at::kFloat), ref.to(at::kFloat), at::Reduction::Sum).item<double>();
}

double mean_squared_error_f32(const at::Tensor& out, const at::Tensor& ref) {
  c10::NoGradGuard no_grad;
  // The subtraction runs in the inputs' own type and only the difference is widened, unlike in
  // squared_error_sum.
  at::Tensor d = (out - ref).to(at::kFloat);  // a new tensor: squared in place
  return d.pow_(2).mean().item<double>();
}

size_t select_lowest_loss(const std::vector<double>& losses) {
  QUARN_ASSERT(!losses.empty());
  size_t best = 0;
  for (size_t i = 1; i < losses.size(); ++i) {
    // The strict comparison keeps the earliest of equal losses: {3, 1, 1} gives 1.
    if (losses[i] < losses[best]) best = i;
  }
  return best;
}

// Divides what the producers emit by the scale and multiplies the readers' columns by it, so the
// two cancel. With scale [2, 0.5], producer row 0 is halved and reader column 0 doubled, while row
// 1 is doubled and column 1 halved.
void fold_smoothing_scale(at::TensorList pre_act_params, at::TensorList post_act_params, const at::Tensor& scale) {
  c10::NoGradGuard no_grad;
  for (const at::Tensor& p : pre_act_params) {
    TORCH_CHECK(p.dim() == 1 || p.dim() == 2,
                "apply_smoothing_scale: a producing parameter must be 1-D or 2-D, got ", p.sizes());
    const at::Tensor s = scale.to(p.device());
    // Rows of a 2-D producer are its output channels; a 1-D parameter has one element per channel.
    p.copy_(p.dim() == 2 ? p / s.view({-1, 1}) : p / s);
  }
  for (const at::Tensor& p : post_act_params) {
    TORCH_CHECK(p.dim() == 2, "apply_smoothing_scale: a reading weight must be 2-D [out, C], got ", p.sizes());
    p.copy_(p * scale.to(p.device()).view({1, -1}));
  }
}

at::Tensor clip_grouped_view(const at::Tensor& weight, std::optional<int64_t> group_size) {
  TORCH_CHECK(weight.dim() > 0, "weight clipping: weight must have at least one dimension");
  const int64_t g = group_size.value_or(weight.size(-1));
  TORCH_CHECK(g > 0 && weight.numel() % g == 0, "weight clipping: ", weight.numel(),
              " weight elements are not divisible by group_size ", g);
  // May be a view or a copy, depending on the strides, so callers write their result to the weight
  // and not through this tensor.
  return weight.reshape({-1, g});
}

at::Tensor clip_group_abs_max(const at::Tensor& weight, std::optional<int64_t> group_size) {
  c10::NoGradGuard no_grad;
  return clip_grouped_view(weight, group_size).abs().amax(-1, /*keepdim=*/true);
}

// One bound per group, shaped [groups, 1]: the group [0.2, -1.0] with ratio 0.9 gets 0.9, and
// clamping to it gives [0.2, -0.9].
at::Tensor weight_clip_bound(const at::Tensor& weight, double ratio, std::optional<int64_t> group_size) {
  c10::NoGradGuard no_grad;
  return clip_group_abs_max(weight, group_size) * ratio;
}

namespace {
void write_clamped(at::Tensor& target, const at::Tensor& clamped) {
  // A bound with extra dimensions enlarges the clamped result: shape [3, 1, 1] against 4 groups of
  // 2 gives 24 elements for a weight of 8.
  TORCH_CHECK(clamped.numel() == target.numel(), "apply_weight_clip: clip_val of this shape broadcasts the ",
              target.numel(), "-element weight to ", clamped.sizes());
  target.copy_(clamped.reshape(target.sizes()));
}
}  // namespace

void apply_weight_clip(const at::Tensor& clip_val, at::Tensor& target, std::optional<int64_t> group_size) {
  c10::NoGradGuard no_grad;
  const at::Tensor G = clip_grouped_view(target, group_size);
  // clamp returns a new tensor, so copying back is sound even where G aliases `target`.
  write_clamped(target, at::clamp(G, clip_val.neg(), clip_val));
}

void apply_weight_clip(double clip_val, at::Tensor& target, std::optional<int64_t> group_size) {
  c10::NoGradGuard no_grad;
  const at::Tensor G = clip_grouped_view(target, group_size);
  write_clamped(target, at::clamp(G, -clip_val, clip_val));
}

}  // namespace quarn
