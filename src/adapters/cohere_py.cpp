// The Cohere family: a parallel block, x + attn(ln(x)) + mlp(ln(x)), so the one input norm
// feeds the attention and the MLP alike and a block has a single smoothing group.
#include "adapters/family.h"

namespace quarn {
namespace {

// Keyed by the attention: its output scores the exponent of the whole group, the MLP's up
// and gate weights included (the search restores every weight it touched, wherever it lives).
const SmoothingRow kInput{
    .module = ".self_attn",
    .pre_act = {{".input_layernorm.weight"}},
    .post_act = {{".self_attn.q_proj.weight"},
                 {".self_attn.k_proj.weight"},
                 {".self_attn.v_proj.weight"},
                 {".mlp.up_proj.weight"},
                 {".mlp.gate_proj.weight"}},
    .stat = ".self_attn.q_proj",
};

const FamilySpec kCohere{
    .name = "Cohere",
    .block_prefix = "model.layers.",
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = kLlamaStyleQuantGroups,
    .smoothing_alpha = 0.8,
    .static_smoothing = {kInput},
    .dynamic_smoothing = {kInput},
    .clip_targets = kLlamaStyleClipTargets,
};

}  // namespace

void bind_cohere_family() { bind_family(kCohere); }

}  // namespace quarn
