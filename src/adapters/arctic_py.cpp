// The Arctic family: its configuration class, and adapters for the one scheme it
// supports, per-tensor FP8 layers without smoothing. A decoder block holds attention,
// a mixture-of-experts block and a dense residual MLP beside it.
#include <string>
#include <vector>

#include "adapters/family.h"
#include "core/registry.h"

namespace quarn {
namespace {

#define EXPERT ".block_sparse_moe.experts.{e}"

const FamilySpec kArctic{
    .name = "Arctic",
    .block_prefix = "model.layers.",
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = {{".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"},
                          {".self_attn.o_proj"},
                          {".block_sparse_moe.gate"},
                          {EXPERT ".w1", EXPERT ".w3"},
                          {EXPERT ".w2"},
                          {".residual_mlp.w1", ".residual_mlp.w3"},
                          {".residual_mlp.w2"}},
    .hook_values = {{.name = "num_experts", .config_attr = "num_local_experts", .smoothing_hooks = false}},
    .refused_creators = {"create_per_channel_quant_hook", "create_static_smoothing_hook",
                         "create_dynamic_smoothing_hook"},
    .refusal = "For ArcticCausalLM, QUARN doesn't support the quantization scheme.",
};

#undef EXPERT

// The constructor's parameters in positional order. The token ids and the tying flag
// are the base constructor's own; the others become attributes of this class.
struct ConfigParam {
  const char* name;
  py::object default_value;
};

std::vector<ConfigParam> config_params() {
  const py::object none = py::none();
  return {
      {"vocab_size", py::int_(32000)},
      {"hidden_size", py::int_(4096)},
      {"intermediate_size", py::int_(14336)},
      {"num_hidden_layers", py::int_(32)},
      {"num_attention_heads", py::int_(32)},
      {"num_key_value_heads", none},
      {"hidden_act", py::str("silu")},
      {"max_position_embeddings", py::int_(4096)},
      {"initializer_range", py::float_(0.02)},
      {"rms_norm_eps", py::float_(1e-05)},
      {"use_cache", py::bool_(true)},
      {"pad_token_id", none},
      {"bos_token_id", py::int_(1)},
      {"eos_token_id", py::int_(2)},
      {"tie_word_embeddings", py::bool_(false)},
      {"rope_theta", py::float_(1000000.0)},
      {"sliding_window", none},
      {"attention_dropout", py::float_(0.0)},
      {"num_experts_per_tok", py::int_(1)},
      {"num_local_experts", py::int_(8)},
      {"router_aux_loss_coef", py::float_(0.001)},
      {"moe_layer_frequency", py::int_(2)},
      {"parallel_attn_mlp_res", py::bool_(false)},
      {"moe_train_capacity_factor", py::int_(1)},
      {"moe_eval_capacity_factor", py::int_(1)},
      {"enable_expert_tensor_parallelism", py::bool_(false)},
      {"moe_min_capacity", py::int_(0)},
      {"moe_token_dropping", py::bool_(true)},
  };
}

// Attributes in the order they are set; num_key_value_heads falls back to
// num_attention_heads between the two runs.
constexpr const char* kSetBeforeHeads[] = {
    "vocab_size", "max_position_embeddings", "hidden_size", "intermediate_size", "num_hidden_layers",
    "num_attention_heads", "sliding_window",
};
constexpr const char* kSetAfterHeads[] = {
    "num_key_value_heads", "hidden_act", "initializer_range", "rms_norm_eps", "use_cache", "rope_theta",
    "attention_dropout", "num_experts_per_tok", "num_local_experts", "router_aux_loss_coef",
    "moe_layer_frequency", "moe_train_capacity_factor", "moe_eval_capacity_factor",
    "enable_expert_tensor_parallelism", "moe_min_capacity", "moe_token_dropping", "parallel_attn_mlp_res",
};
constexpr const char* kBaseParams[] = {"pad_token_id", "bos_token_id", "eos_token_id", "tie_word_embeddings"};

// A keyword left over after the parameters took theirs goes on to PretrainedConfig, so
// from_dict and from_pretrained keep every entry of a saved configuration. A base
// parameter also given by position then arrives twice, as in a Python call with **kwargs.
py::object init_config(py::object self, const py::args& args, const py::kwargs& kwargs) {
  static_assert(std::size(kSetBeforeHeads) + std::size(kSetAfterHeads) + std::size(kBaseParams) == 28);
  const std::vector<ConfigParam> params = config_params();
  py::dict rest;
  for (auto item : kwargs) rest[item.first] = item.second;
  py::dict values;
  for (size_t i = 0; i < params.size(); ++i) {
    const ConfigParam& p = params[i];
    if (i < args.size()) {
      values[p.name] = args[i];
    } else if (rest.contains(p.name)) {
      values[p.name] = rest.attr("pop")(p.name);
    } else {
      values[p.name] = p.default_value;
    }
  }
  for (const char* name : kSetBeforeHeads) self.attr(name) = values[name];
  if (values["num_key_value_heads"].is_none()) values["num_key_value_heads"] = values["num_attention_heads"];
  for (const char* name : kSetAfterHeads) self.attr(name) = values[name];

  py::object base_init = super_of(mod_attr("ArcticConfig"), self).attr("__init__");
  py::dict base_kwargs;
  for (const char* name : kBaseParams) base_kwargs[name] = values[name];
  for (auto item : rest) {
    if (base_kwargs.contains(item.first)) {
      py::object fn = py::getattr(base_init, "__func__", base_init);
      throw py::type_error(py::str(fn.attr("__module__")).cast<std::string>() + "." +
                           py::str(fn.attr("__qualname__")).cast<std::string>() +
                           "() got multiple values for keyword argument '" +
                           py::str(item.first).cast<std::string>() + "'");
    }
    base_kwargs[item.first] = item.second;
  }
  base_init(**base_kwargs);
  return py::none();
}

void bind_arctic_config() {
  py::list ignored_at_inference;
  ignored_at_inference.append("past_key_values");
  ClassBuilder("ArcticConfig", {py::module_::import("transformers").attr("PretrainedConfig")})
      .attr("model_type", py::str("arctic"))
      .attr("keys_to_ignore_at_inference", ignored_at_inference)
      .def_init([](py::object self, py::args args, py::kwargs kwargs) { return init_config(self, args, kwargs); })
      .build();
}

}  // namespace

void bind_arctic_family() {
  // Defined for checkpoints and their remote code to use; never registered with AutoConfig.
  bind_arctic_config();
  bind_family(kArctic);
}

}  // namespace quarn
