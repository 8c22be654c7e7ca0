// The Phi3 family: fused query-key-value and gate-up projections, each quantized and
// smoothed as one layer.
#include "adapters/family.h"

namespace quarn {
namespace {

// Only the norms fold into the fused projections that read them. down_proj reads the up
// half of gate_up_proj times the activated gate half: a scale on the whole fused weight
// would pass through the activation, so down_proj stays unsmoothed.
const SmoothingRow kAttention{
    .module = ".self_attn",
    .pre_act = {{".input_layernorm.weight"}},
    .post_act = {{".self_attn.qkv_proj.weight"}},
    .stat = ".self_attn.qkv_proj",
};

const SmoothingRow kMlp{
    .module = ".mlp",
    .pre_act = {{".post_attention_layernorm.weight"}},
    .post_act = {{".mlp.gate_up_proj.weight"}},
    .stat = ".mlp.gate_up_proj",
};

// transformers' Phi3 norms and projections carry no bias, so the groups name weights only.
const FamilySpec kPhi3{
    .name = "Phi3",
    .block_prefix = "model.layers.",
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = {{".self_attn.qkv_proj"}, {".self_attn.o_proj"}, {".mlp.gate_up_proj"}, {".mlp.down_proj"}},
    .smoothing_alpha = 0.8,
    .static_smoothing = {kAttention, kMlp},
    .dynamic_smoothing = {kAttention, kMlp},
    .clip_targets = {".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"},
    .per_channel_reuses_per_tensor = true,
};

}  // namespace

void bind_phi3_family() { bind_family(kPhi3); }

}  // namespace quarn
