// Per-input-channel activation statistics gathered by the calibration hooks.
#pragma once
#include <ATen/ATen.h>

#include <optional>

namespace quarn {

enum class InputStat { Max, Mean };

// |x| viewed as [rows, x.size(-1)] and reduced along `dim`. Empty when x has no rows:
// there is no per-channel value to fold in, and a mean over zero rows would be NaN.
std::optional<at::Tensor> reduce_abs_input(const at::Tensor& x, int64_t dim, InputStat stat);

// Folds the per-call statistic into the stored one. Max keeps the element-wise maximum;
// Mean averages the pair, so each new call weighs one half against all calls before it.
at::Tensor combine_input_stat(const at::Tensor& stored, const at::Tensor& current, int64_t dim, InputStat stat);

}  // namespace quarn
