#include "calib/stats.h"

namespace quarn {

std::optional<at::Tensor> reduce_abs_input(const at::Tensor& x, int64_t dim, InputStat stat) {
  // [rows, features]: every leading position is a row, masked positions included.
  at::Tensor rows = x.detach().abs().reshape({-1, x.size(-1)});
  if (rows.size(0) == 0) return std::nullopt;
  switch (stat) {
    case InputStat::Max:
      return rows.amax(dim);  // the values of max(dim) without its index search
    case InputStat::Mean:
      return rows.mean(dim);
  }
  return std::nullopt;  // unreachable
}

at::Tensor combine_input_stat(const at::Tensor& stored, const at::Tensor& current, int64_t dim, InputStat stat) {
  switch (stat) {
    case InputStat::Max:
      return at::maximum(stored, current);
    case InputStat::Mean:
      // In the statistic's own dtype: nothing wider is carried between calls.
      return at::stack({stored, current}).mean(dim);
  }
  return stored;  // unreachable
}

}  // namespace quarn
