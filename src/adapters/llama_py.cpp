// The Llama family: Llama, Mistral, Qwen2, Solar and Qwen2-VL share one set of names.
#include "adapters/family.h"

namespace quarn {
namespace {

const SmoothingRow kAttention{
    .module = ".self_attn",
    .pre_act = {{".input_layernorm.weight"}},
    .post_act = {{".self_attn.q_proj.weight"}, {".self_attn.k_proj.weight"}, {".self_attn.v_proj.weight"}},
    .stat = ".self_attn.q_proj",
};

const SmoothingRow kMlp{
    .module = ".mlp",
    .pre_act = {{".post_attention_layernorm.weight"}},
    .post_act = {{".mlp.up_proj.weight"}, {".mlp.gate_proj.weight"}},
    .stat = ".mlp.up_proj",
};

// The up projection's output channels are the down projection's input channels (after
// the product with the activated gate); with mlp_bias its bias scales with its rows.
const SmoothingRow kDown{
    .module = ".mlp.down_proj",
    .pre_act = {{".mlp.up_proj.weight"}, {".mlp.up_proj.bias", "mlp_bias"}},
    .post_act = {{".mlp.down_proj.weight"}},
    .stat = ".mlp.down_proj",
};

const FamilySpec kLlama{
    .name = "Llama",
    .block_prefix = "model.layers.",
    // transformers 4.52+ nests the text decoder of Qwen2-VL; its saver maps the keys back.
    .block_prefix_overrides = {{"qwen2_vl", "model.language_model.layers."}},
    .config_flags = {"mlp_bias"},
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = kLlamaStyleQuantGroups,
    .smoothing_alpha = 0.8,
    .static_smoothing = {kAttention, kMlp},
    .dynamic_smoothing = {kAttention, kMlp, kDown},
    .clip_targets = kLlamaStyleClipTargets,
};

}  // namespace

void bind_llama_family() { bind_family(kLlama); }

}  // namespace quarn
