// The Llama family: Llama, Mistral, Qwen2, Solar and Qwen2-VL share one set of names.
#include "adapters/family.h"

namespace quarn {
namespace {

const SmoothingRow kAttention = llama_style_attention_row(".input_layernorm.weight");
const SmoothingRow kMlp = llama_style_mlp_row(".post_attention_layernorm.weight");
// With mlp_bias the up projection's bias scales with its rows.
const SmoothingRow kDown = llama_style_down_row({{".mlp.up_proj.weight"}, {".mlp.up_proj.bias", "mlp_bias"}});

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
