// The MPT family ("MPTForCausalLM" on the hub, "MptForCausalLM" in transformers): one
// fused query-key-value projection, blocks under transformer.blocks, counted by n_layers.
#include "adapters/family.h"

namespace quarn {
namespace {

// Only the norms fold into the projections that read them; down_proj reads the GELU of
// up_proj, which no scale passes through, so it stays unsmoothed.
const SmoothingRow kAttention{
    .module = ".attn",
    .pre_act = {{".norm_1.weight"}},
    .post_act = {{".attn.Wqkv.weight"}},
    .stat = ".attn.Wqkv",
};

const SmoothingRow kFfn{
    .module = ".ffn",
    .pre_act = {{".norm_2.weight"}},
    .post_act = {{".ffn.up_proj.weight"}},
    .stat = ".ffn.up_proj",
};

// transformers' MPT layer norms have their bias removed and its linear layers have none,
// so the groups name weights only.
const FamilySpec kMpt{
    .name = "Mpt",
    .block_prefix = "transformer.blocks.",
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = {{".attn.Wqkv"}, {".attn.out_proj"}, {".ffn.up_proj"}, {".ffn.down_proj"}},
    .smoothing_alpha = 0.5,
    .static_smoothing = {kAttention, kFfn},
    .dynamic_smoothing = {kAttention, kFfn},
    .clip_targets = {".attn.out_proj", ".ffn.up_proj", ".ffn.down_proj"},
    .block_count_attr = "n_layers",
    .per_channel_reuses_per_tensor = true,
};

}  // namespace

void bind_mpt_family() { bind_family(kMpt); }

}  // namespace quarn
