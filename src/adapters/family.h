// One adapter engine, and a data row per architecture family: the row names the
// family's decoder blocks, layer groups and smoothing groups by suffix, and the engine
// makes the family's factory and hook classes from it.
#pragma once
#include <optional>
#include <utility>
#include <vector>

namespace quarn {

// A suffix put after a block's path (prefix + index). With `when` set, the name is
// listed only for models whose configuration has that flag set (e.g. "mlp_bias").
struct BlockName {
  const char* suffix;
  const char* when = nullptr;
};
using BlockNames = std::vector<BlockName>;

struct SmoothingRow {
  const char* module;  // key of the dynamic search: the module whose output is compared
  BlockNames pre_act;  // parameters divided by the scales: every one that produces the activation
  BlockNames post_act;  // weights multiplied by the scales
  const char* stat;     // linear layer whose input statistic drives the group
  // With `when` set, the group is listed only by hooks whose attribute of that name is true.
  const char* when = nullptr;
};

struct PyTypeRef {
  const char* module;
  const char* name;
};

// A suffix may hold kExpertIndex, the index of an expert of a mixture-of-experts block:
// a run of such suffixes is listed expert by expert (all of expert 0, then of expert 1,
// ...) for e = 0 .. num_experts - 1, the hook's `num_experts`; a smoothing row whose
// module holds it is repeated per expert, with e in each of its names.
inline constexpr const char* kExpertIndex = "{e}";

// A value that the factory reads from the configuration (the attribute `config_attr`, or
// whether it equals the attribute `equals_attr`) and hands by position, after
// (num_tf_blocks, tf_block_prefix), to the hooks that take it; all keep it as `name`.
struct HookValue {
  const char* name;
  const char* config_attr;
  const char* equals_attr = nullptr;
  bool quant_hooks = true;      // the two quantization hooks take it
  bool smoothing_hooks = true;  // the two smoothing hooks take it
};

struct BlockPrefixOverride {
  const char* model_type;
  const char* block_prefix;
};

// A module of every block swapped around smoothing: for `before` (a quarn_core replacement
// class) ahead of the statistics and smoothing stages, then for `after` once smoothing is done.
struct SmoothingReplacement {
  const char* suffix;
  const char* before;
  const char* after;
};

struct FamilySpec {
  const char* name;  // class-name prefix: "Llama" -> LlamaModelHookFactory, LlamaModelHook, ...
  const char* block_prefix;
  // Models whose transformers class keeps the blocks elsewhere, by configuration model_type.
  std::vector<BlockPrefixOverride> block_prefix_overrides;
  // Configuration flags (read with a false default) that `BlockName::when` refers to.
  std::vector<const char*> config_flags;
  std::vector<PyTypeRef> inspect_module_types;
  std::vector<const char*> ignore_module_names;
  // Per-tensor groups share one input; the per-channel hook gives each layer a group of its own.
  std::vector<std::vector<const char*>> per_tensor_groups;
  std::optional<double> smoothing_alpha;
  std::vector<SmoothingRow> static_smoothing;
  std::vector<SmoothingRow> dynamic_smoothing;
  std::vector<const char*> clip_targets;
  // Per block, in map order; none leaves ModelHook's empty replacement maps.
  std::vector<SmoothingReplacement> smoothing_replacements;
  // Binds the family's own classes that come right after its factory (replacement modules).
  void (*bind_after_factory)() = nullptr;
  // Configuration attribute that holds the number of decoder blocks.
  const char* block_count_attr = "num_hidden_layers";
  // The per-channel hook is the per-tensor hook under another class, a subclass with no
  // members of its own: for families whose per-tensor groups hold one layer each.
  bool per_channel_reuses_per_tensor = false;
  // Constructor values of the hooks after (num_tf_blocks, tf_block_prefix), in order.
  std::vector<HookValue> hook_values = {};
  // Creators ("create_per_channel_quant_hook", ...) that raise NotSupportedError with
  // `refusal` as detail; the classes of the hooks they would make are not bound.
  std::vector<const char*> refused_creators = {};
  const char* refusal = nullptr;
};

// Start-up step 6: ModelHook, QuantHook, StaticSmoothingHook, DynamicSmoothingHook, ModelHookFactory.
void bind_adapter_interfaces();
// Start-up step 11: binds the six classes of one family, factory first.
void bind_family(const FamilySpec& family);

void bind_llama_family();
void bind_gemma2_family();
void bind_exaone_family();
void bind_cohere_family();
void bind_phi3_family();
void bind_mpt_family();
void bind_mixtral_family();
// ArcticConfig, then the family's factory, model hook and per-tensor quantization hook.
void bind_arctic_family();

// The linear layers of a Llama-style block, which other families keep under the same names:
// per-tensor groups (layers that read one input together) and the clip targets.
inline const std::vector<std::vector<const char*>> kLlamaStyleQuantGroups = {
    {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"},
    {".self_attn.o_proj"},
    {".mlp.up_proj", ".mlp.gate_proj"},
    {".mlp.down_proj"}};
inline const std::vector<const char*> kLlamaStyleClipTargets = {
    ".self_attn.v_proj", ".self_attn.o_proj", ".mlp.up_proj", ".mlp.gate_proj", ".mlp.down_proj"};

// The smoothing groups of a Llama-style block. The attention input: the norm in front of the
// q, k and v projections.
inline SmoothingRow llama_style_attention_row(const char* norm_weight) {
  return {.module = ".self_attn",
          .pre_act = {{norm_weight}},
          .post_act = {{".self_attn.q_proj.weight"}, {".self_attn.k_proj.weight"}, {".self_attn.v_proj.weight"}},
          .stat = ".self_attn.q_proj"};
}
// The MLP input: the norm in front of the up and gate projections.
inline SmoothingRow llama_style_mlp_row(const char* norm_weight) {
  return {.module = ".mlp",
          .pre_act = {{norm_weight}},
          .post_act = {{".mlp.up_proj.weight"}, {".mlp.gate_proj.weight"}},
          .stat = ".mlp.up_proj"};
}
// The up projection's output channels are the down projection's input channels (after the
// product with the activated gate), so the up projection's rows (`up_params`) produce them.
inline SmoothingRow llama_style_down_row(BlockNames up_params) {
  return {.module = ".mlp.down_proj",
          .pre_act = std::move(up_params),
          .post_act = {{".mlp.down_proj.weight"}},
          .stat = ".mlp.down_proj"};
}

}  // namespace quarn
