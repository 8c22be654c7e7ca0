#include "quant/packing.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quarn {
namespace {

using Word = Uint4PackedWord;

// Rows whose columns are contiguous: one pass per row.
void pack_rows_cpu(at::Tensor& out, const at::Tensor& src) {
  const int64_t rows = src.size(0);
  const int64_t words = out.size(1);
  const int64_t src_stride = src.stride(0);
  const int32_t* in = src.const_data_ptr<int32_t>();
  int32_t* dst = out.mutable_data_ptr<int32_t>();
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int32_t* row = in + r * src_stride;
      int32_t* out_row = dst + r * words;
      for (int64_t c = 0; c < words; ++c) {
        const int32_t* v = row + c * Word::kValues;
        uint32_t w = 0;
        for (int k = 0; k < Word::kValues; ++k) {
          w |= (static_cast<uint32_t>(v[k]) & 0xFu) << (Word::kBits * Word::kColumnNibble[k]);
        }
        out_row[c] = std::bit_cast<int32_t>(w);
      }
    }
  });
}

// Any other strides (a transposed view, typically): a block of kBlock rows at a time,
// so that each source cache line serves kBlock words.
void pack_rows_strided_cpu(at::Tensor& out, const at::Tensor& src) {
  constexpr int64_t kBlock = 64;
  const int64_t rows = src.size(0);
  const int64_t words = out.size(1);
  const int64_t s0 = src.stride(0);
  const int64_t s1 = src.stride(1);
  const int32_t* in = src.const_data_ptr<int32_t>();
  int32_t* dst = out.mutable_data_ptr<int32_t>();
  const int64_t blocks = (rows + kBlock - 1) / kBlock;
  at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
    uint32_t acc[kBlock];
    for (int64_t b = begin; b < end; ++b) {
      const int64_t r0 = b * kBlock;
      const int64_t n = std::min(kBlock, rows - r0);
      for (int64_t c = 0; c < words; ++c) {
        for (int64_t i = 0; i < n; ++i) acc[i] = 0;
        for (int k = 0; k < Word::kValues; ++k) {
          const int32_t* col = in + (c * Word::kValues + k) * s1 + r0 * s0;
          const int shift = Word::kBits * Word::kColumnNibble[k];
          for (int64_t i = 0; i < n; ++i) acc[i] |= (static_cast<uint32_t>(col[i * s0]) & 0xFu) << shift;
        }
        for (int64_t i = 0; i < n; ++i) dst[(r0 + i) * words + c] = std::bit_cast<int32_t>(acc[i]);
      }
    }
  });
}

// Any other device: the same words from composite ops. The nibbles are disjoint, so
// their sum is their OR; the sum is taken in 64 bits and wraps into int32 on conversion.
at::Tensor pack_rows_generic(const at::Tensor& t, int64_t words) {
  std::array<int64_t, Word::kValues> shifts{};
  for (int k = 0; k < Word::kValues; ++k) shifts[k] = Word::kBits * Word::kColumnNibble[k];
  at::Tensor shift = at::tensor(at::ArrayRef<int64_t>(shifts), t.options().dtype(at::kLong));
  at::Tensor v = t.narrow(1, 0, words * Word::kValues).reshape({t.size(0), words, Word::kValues});
  v = at::bitwise_and(v.to(at::kLong), 0xF);
  return at::bitwise_left_shift(v, shift).sum(-1).to(at::kInt);
}

}  // namespace

at::Tensor pack_uint4_columns(const at::Tensor& t) {
  TORCH_CHECK(t.dim() == 2, "pack_uint4_columns: t must be 2-D [rows, cols], got ", t.sizes());
  TORCH_CHECK_TYPE(t.scalar_type() == at::kInt, "pack_uint4_columns: t must be int32, got ", t.scalar_type());
  const int64_t words = t.size(1) / Word::kValues;
  if (!t.device().is_cpu()) return pack_rows_generic(t, words);
  at::Tensor out = at::empty({t.size(0), words}, t.options());
  if (out.numel() == 0) return out;
  if (t.stride(1) == 1) {
    pack_rows_cpu(out, t);
  } else {
    pack_rows_strided_cpu(out, t);
  }
  return out;
}

}  // namespace quarn
