// The Mixtral family: Llama attention and norms, and in place of the MLP a sparse
// mixture-of-experts block with a router `gate` and experts of three projections each.
#include "adapters/family.h"

namespace quarn {
namespace {

#define EXPERT ".block_sparse_moe.experts.{e}"

const SmoothingRow kAttention = llama_style_attention_row(".input_layernorm.weight");

// The router reads the same normed activation as every expert's w1 and w3: its weight
// takes the scales too, or the smoothed model routes tokens to other experts.
const SmoothingRow kExperts{
    .module = ".block_sparse_moe",
    .pre_act = {{".post_attention_layernorm.weight"}},
    .post_act = {{EXPERT ".w1.weight"}, {EXPERT ".w3.weight"}, {".block_sparse_moe.gate.weight"}},
    .stat = ".block_sparse_moe",
};

// One group per expert: w3's output channels are w2's input channels.
const SmoothingRow kExpertDown{
    .module = EXPERT ".w2",
    .pre_act = {{EXPERT ".w3.weight"}},
    .post_act = {{EXPERT ".w2.weight"}},
    .stat = EXPERT ".w2",
};

// The value projection's outputs feed the output projection only when no key-value
// head is shared between attention heads.
const SmoothingRow kValueOutput{
    .module = ".self_attn.o_proj",
    .pre_act = {{".self_attn.v_proj.weight"}},
    .post_act = {{".self_attn.o_proj.weight"}},
    .stat = ".self_attn.o_proj",
    .when = "is_mha",
};

const FamilySpec kMixtral{
    .name = "Mixtral",
    .block_prefix = "model.layers.",
    // The mixture block's input drives the smoothing of all its experts at once.
    .inspect_module_types = {{"torch.nn", "Linear"},
                             {"transformers.models.mixtral.modeling_mixtral", "MixtralSparseMoeBlock"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = {{".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"},
                          {".self_attn.o_proj"},
                          {".block_sparse_moe.gate"},
                          {EXPERT ".w1", EXPERT ".w3"},
                          {EXPERT ".w2"}},
    .smoothing_alpha = 0.8,
    .static_smoothing = {kAttention, kExperts, kExpertDown, kValueOutput},
    .dynamic_smoothing = {kAttention, kExperts, kExpertDown, kValueOutput},
    .clip_targets = {".self_attn.v_proj", ".self_attn.o_proj", EXPERT ".w1", EXPERT ".w2", EXPERT ".w3"},
    .hook_values = {{.name = "num_experts", .config_attr = "num_local_experts"},
                    {.name = "is_mha",
                     .config_attr = "num_attention_heads",
                     .equals_attr = "num_key_value_heads",
                     .quant_hooks = false}},
};

#undef EXPERT

}  // namespace

void bind_mixtral_family() { bind_family(kMixtral); }

}  // namespace quarn
