// 4-bit packing in the "awq" gemm layout: eight values 0..15 per 32-bit word.
#pragma once
#include <ATen/ATen.h>

#include <array>

namespace quarn {

struct Uint4PackedWord {
  static constexpr int kValues = 8;
  static constexpr int kBits = 4;
  // Nibble i (bits 4i..4i+3, 0 = least significant) holds column 8c + kNibbleColumn[i].
  static constexpr std::array<int, kValues> kNibbleColumn = {0, 2, 4, 6, 1, 3, 5, 7};
  // Read the other way: column k sits in nibble kColumnNibble[k % 8].
  static constexpr std::array<int, kValues> kColumnNibble = {0, 4, 1, 5, 2, 6, 3, 7};
};
static_assert(Uint4PackedWord::kValues * Uint4PackedWord::kBits == 32);

// Input columns that share one scale and zero point in the "awq" layout.
inline constexpr int64_t kUint4GroupSize = 128;
static_assert([] {
  for (int i = 0; i < Uint4PackedWord::kValues; ++i) {
    if (Uint4PackedWord::kColumnNibble[Uint4PackedWord::kNibbleColumn[i]] != i) return false;
  }
  return true;
}());

// t: 2-D int32 [rows, cols] of values 0..15 (only the low four bits of each are used).
// Returns a new int32 [rows, cols / 8] on t's device: one word per complete group of
// eight columns, stored with the bits of the unsigned pattern.
at::Tensor pack_uint4_columns(const at::Tensor& t);

}  // namespace quarn
