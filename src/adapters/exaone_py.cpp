// The Exaone family (remote modelling code): its blocks live at transformer.h and its
// projections carry names of their own; the gated MLP reads ln_2 through c_fc_0 and c_fc_1.
#include "adapters/family.h"

namespace quarn {
namespace {

const SmoothingRow kAttention{
    .module = ".attn.attention",
    .pre_act = {{".ln_1.weight"}},
    .post_act = {{".attn.attention.q_proj.weight"},
                 {".attn.attention.k_proj.weight"},
                 {".attn.attention.v_proj.weight"}},
    .stat = ".attn.attention.q_proj",
};

const SmoothingRow kMlp{
    .module = ".mlp",
    .pre_act = {{".ln_2.weight"}},
    .post_act = {{".mlp.c_fc_0.weight"}, {".mlp.c_fc_1.weight"}},
    .stat = ".mlp.c_fc_0",
};

const FamilySpec kExaone{
    .name = "Exaone",
    .block_prefix = "transformer.h.",
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = {{".attn.attention.q_proj", ".attn.attention.k_proj", ".attn.attention.v_proj"},
                          {".attn.attention.out_proj"},
                          {".mlp.c_fc_0", ".mlp.c_fc_1"},
                          {".mlp.c_proj"}},
    .smoothing_alpha = 0.8,
    // The gated product in front of c_proj has no single producing weight: no third group.
    .static_smoothing = {kAttention, kMlp},
    .dynamic_smoothing = {kAttention, kMlp},
    .clip_targets = {".attn.attention.v_proj", ".attn.attention.out_proj", ".mlp.c_fc_0", ".mlp.c_fc_1",
                     ".mlp.c_proj"},
};

}  // namespace

void bind_exaone_family() { bind_family(kExaone); }

}  // namespace quarn
