"""Mixture-of-experts families: Mixtral and Arctic adapters, ArcticConfig, and quantize end to end on tiny
checkpoints (Mixtral from transformers, Arctic from a test-only model class whose configuration is ArcticConfig)."""
import copy
import json
import logging
import os
import pickle
import re
import subprocess
import sys
import types

import pytest
import torch
import transformers
from torch import nn
from transformers.modeling_outputs import CausalLMOutputWithPast
from transformers.models.llama.modeling_llama import LlamaRMSNorm

import quarn_core as qc
import tiny_models
from test_adapters import all_hooks, block_of
from test_api import ACCEPTED, dequantize, full_match, layout_entries, read_checkpoint, rebuild_from_saved, smoothed

ARCTIC_REFUSAL = "Not Supported: For ArcticCausalLM, QUARN doesn't support the quantization scheme."
MOE = ".block_sparse_moe"


def expert(e, w):
    return f"{MOE}.experts.{e}.{w}"


# ---------------------------------------------------------------- tiny models

def mixtral_config(experts=2, mha=False, **overrides):
    kv = tiny_models.COMMON["num_attention_heads"] if mha else tiny_models.COMMON["num_key_value_heads"]
    fields = dict(tiny_models.COMMON, num_key_value_heads=kv, num_local_experts=experts, num_experts_per_tok=2,
                  architectures=["MixtralForCausalLM"])
    return transformers.MixtralConfig(**{**fields, **overrides})


def arctic_config(experts=2, **overrides):
    fields = dict(tiny_models.COMMON, num_local_experts=experts, num_experts_per_tok=2, moe_layer_frequency=1,
                  architectures=["ArcticForCausalLM"])
    return qc.ArcticConfig(**{**fields, **overrides})


class ArcticMLP(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.w1 = nn.Linear(config.hidden_size, config.intermediate_size, bias=False)
        self.w2 = nn.Linear(config.intermediate_size, config.hidden_size, bias=False)
        self.w3 = nn.Linear(config.hidden_size, config.intermediate_size, bias=False)

    def forward(self, x):
        return self.w2(nn.functional.silu(self.w1(x)) * self.w3(x))


class ArcticMoE(nn.Module):
    """Top-k routing; experts that no token chose are not called."""

    def __init__(self, config):
        super().__init__()
        self.top_k = config.num_experts_per_tok
        self.gate = nn.Linear(config.hidden_size, config.num_local_experts, bias=False)
        self.experts = nn.ModuleList(ArcticMLP(config) for _ in range(config.num_local_experts))

    def forward(self, x):
        flat = x.reshape(-1, x.shape[-1])
        weights, chosen = torch.softmax(self.gate(flat), dim=-1, dtype=torch.float).topk(self.top_k, dim=-1)
        weights = (weights / weights.sum(-1, keepdim=True)).to(x.dtype)
        out = torch.zeros_like(flat)
        for e, layer in enumerate(self.experts):
            token, slot = torch.where(chosen == e)
            if len(token):
                out.index_add_(0, token, layer(flat[token]) * weights[token, slot, None])
        return out.reshape(x.shape)


class ArcticAttention(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.heads, self.kv_heads = config.num_attention_heads, config.num_key_value_heads
        self.head_dim = config.hidden_size // self.heads
        h = config.hidden_size
        self.q_proj = nn.Linear(h, self.heads * self.head_dim, bias=False)
        self.k_proj = nn.Linear(h, self.kv_heads * self.head_dim, bias=False)
        self.v_proj = nn.Linear(h, self.kv_heads * self.head_dim, bias=False)
        self.o_proj = nn.Linear(self.heads * self.head_dim, h, bias=False)

    def forward(self, x):
        b, t, _ = x.shape
        q = self.q_proj(x).view(b, t, self.heads, -1).transpose(1, 2)
        k, v = (p(x).view(b, t, self.kv_heads, -1).transpose(1, 2) for p in (self.k_proj, self.v_proj))
        out = nn.functional.scaled_dot_product_attention(q, k, v, is_causal=True, enable_gqa=True)
        return self.o_proj(out.transpose(1, 2).reshape(b, t, -1))


class ArcticDecoderLayer(nn.Module):
    """Attention, then the mixture-of-experts block and the dense residual MLP side by side."""

    def __init__(self, config):
        super().__init__()
        h, eps = config.hidden_size, config.rms_norm_eps
        self.input_layernorm = LlamaRMSNorm(h, eps)
        self.self_attn = ArcticAttention(config)
        self.post_attention_layernorm = LlamaRMSNorm(h, eps)
        self.block_sparse_moe = ArcticMoE(config)
        self.residual_layernorm = LlamaRMSNorm(h, eps)
        self.residual_mlp = ArcticMLP(config)

    def forward(self, x):
        x = x + self.self_attn(self.input_layernorm(x))
        return x + self.block_sparse_moe(self.post_attention_layernorm(x)) + self.residual_mlp(
            self.residual_layernorm(x))


class ArcticModel(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.embed_tokens = nn.Embedding(config.vocab_size, config.hidden_size)
        self.layers = nn.ModuleList(ArcticDecoderLayer(config) for _ in range(config.num_hidden_layers))
        self.norm = LlamaRMSNorm(config.hidden_size, config.rms_norm_eps)

    def forward(self, input_ids):
        x = self.embed_tokens(input_ids)
        for layer in self.layers:
            x = layer(x)
        return self.norm(x)


class ArcticForCausalLM(transformers.PreTrainedModel):
    config_class = qc.ArcticConfig
    base_model_prefix = "model"

    def __init__(self, config):
        super().__init__(config)
        self.model = ArcticModel(config)
        self.lm_head = nn.Linear(config.hidden_size, config.vocab_size, bias=False)
        self.post_init()

    def forward(self, input_ids, attention_mask=None, **kwargs):
        return CausalLMOutputWithPast(logits=self.lm_head(self.model(input_ids)))


@pytest.fixture
def arctic_registered():
    """ArcticConfig and the test model registered with the auto classes for this test only: the library
    itself registers neither."""
    transformers.AutoConfig.register("arctic", qc.ArcticConfig)
    transformers.AutoModelForCausalLM.register(qc.ArcticConfig, ArcticForCausalLM)
    yield
    transformers.models.auto.configuration_auto.CONFIG_MAPPING._extra_content.pop("arctic")
    transformers.models.auto.modeling_auto.MODEL_FOR_CAUSAL_LM_MAPPING._extra_content.pop(qc.ArcticConfig)


def save_checkpoint(family, path, experts, mha=False, seed=0):
    if family == "Mixtral":
        return tiny_models.save_model(mixtral_config(experts, mha), path, model_cls=transformers.MixtralForCausalLM,
                                      seed=seed)
    return tiny_models.save_model(arctic_config(experts), path, model_cls=ArcticForCausalLM, seed=seed)


# ---------------------------------------------------------------- structure against the loaded models

# id -> (architecture, config builder, model class)
LOADED = {
    "Mixtral-gqa": ("MixtralForCausalLM", lambda: mixtral_config(2, mha=False), transformers.MixtralForCausalLM),
    "Mixtral-mha-8": ("MixtralForCausalLM", lambda: mixtral_config(8, mha=True), transformers.MixtralForCausalLM),
    "Arctic": ("ArcticForCausalLM", lambda: arctic_config(2), ArcticForCausalLM),
}


def build(case, seed=0):
    arch, make_config, model_cls = LOADED[case]
    config = make_config()
    torch.manual_seed(seed)
    return arch, config, model_cls(config).eval()


def stat_width(model, config, name):
    module = model.get_submodule(name)
    return module.in_features if isinstance(module, nn.Linear) else config.hidden_size


def check_group(model, config, group, types_, ignored):
    stat = model.get_submodule(group.inp_stat_target_layer_name)
    assert isinstance(stat, types_) and group.inp_stat_target_layer_name not in ignored
    width = stat_width(model, config, group.inp_stat_target_layer_name)
    assert all(model.get_parameter(n).shape[0] == width for n in group.pre_act_param_names)
    assert all(model.get_parameter(n).shape[1] == width for n in group.post_act_param_names)


@pytest.mark.parametrize("case", list(LOADED))
def test_hooks_name_the_loaded_model(case):
    arch, config, model = build(case)
    factory = qc.ARCHITECTURE_ADAPTERS[arch](config)
    n, e, prefix = config.num_hidden_layers, config.num_local_experts, "model.layers."
    assert (factory.tf_block_prefix, factory.num_tf_blocks, factory.num_experts) == (prefix, n, e)
    model_hook = factory.create_model_hook()
    blocks = model_hook.get_tf_blocks(model)
    assert blocks is model.model.layers and model_hook.get_tf_blocks(model=model) is blocks
    types_, ignored = model_hook.inspect_module_types, model_hook.ignore_module_names
    moe_type = transformers.models.mixtral.modeling_mixtral.MixtralSparseMoeBlock
    assert types_ == ((nn.Linear, moe_type) if arch == "MixtralForCausalLM" else (nn.Linear,))
    assert ignored == ["lm_head"]

    # Every linear layer of every block (router and experts included) is quantized exactly once per scheme.
    schemes = {"per_tensor": factory.create_per_tensor_quant_hook()}
    if arch == "MixtralForCausalLM":
        schemes["per_channel"] = factory.create_per_channel_quant_hook()
    for hook in schemes.values():
        groups = hook.quant_target_groups
        for i in range(n):
            names = [x for g in groups for x in g.target_layer_names if block_of(x, prefix) == i]
            linears = [m for m, mod in blocks[i].named_modules() if isinstance(mod, nn.Linear)]
            assert sorted(names) == sorted(f"{prefix}{i}.{m}" for m in linears)
        for g in groups:
            layers = [model.get_submodule(x) for x in g.target_layer_names]
            assert len({block_of(x, prefix) for x in g.target_layer_names}) == 1
            assert len({m.in_features for m in layers}) == 1  # one shared input
    per_block = {"MixtralForCausalLM": 5, "ArcticForCausalLM": 7}[arch]
    assert len(schemes["per_tensor"].quant_target_groups) == per_block * n
    if arch == "ArcticForCausalLM":
        return

    per_tensor = [x for g in schemes["per_tensor"].quant_target_groups for x in g.target_layer_names]
    assert [g.target_layer_names for g in schemes["per_channel"].quant_target_groups] == [[x] for x in per_tensor]
    mha = config.num_key_value_heads == config.num_attention_heads
    static, dynamic = factory.create_static_smoothing_hook(), factory.create_dynamic_smoothing_hook()
    assert (static.num_experts, static.is_mha, dynamic.num_experts, dynamic.is_mha) == (e, mha, e, mha)
    groups, by_module = static.smoothing_groups, dynamic.smoothing_groups_by_module
    assert len(groups) == len(by_module) == (2 + e + mha) * n
    assert list(by_module.values()) == groups
    for group in groups:
        check_group(model, config, group, types_, ignored)
    assert all(model.get_submodule(key) is not None for key in by_module)
    clip = dynamic.clip_target_layer_names
    assert len(clip) == (2 + 3 * e) * n and all(isinstance(model.get_submodule(x), nn.Linear) for x in clip)


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize("mha", [False, True])
def test_folding_every_group_keeps_the_output(mha, kind):
    """Each group lists every weight that reads its activation: left out of the mixture group, the router
    would score the divided activation and send tokens elsewhere."""
    config = mixtral_config(4, mha=mha)
    torch.manual_seed(0)
    model = transformers.MixtralForCausalLM(config).eval()
    factory = qc.MixtralModelHookFactory(config)
    if kind == "static":
        groups = factory.create_static_smoothing_hook().smoothing_groups
    else:
        groups = list(factory.create_dynamic_smoothing_hook().smoothing_groups_by_module.values())
    ids = torch.randint(4, tiny_models.VOCAB, (2, 9), generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        before = model(input_ids=ids).logits
        g = torch.Generator().manual_seed(2)
        for group in groups:
            scales = torch.rand(stat_width(model, config, group.inp_stat_target_layer_name), generator=g) * 1.5 + 0.5
            for name in group.pre_act_param_names:
                p = model.get_parameter(name)
                p.div_(scales.view(-1, *[1] * (p.dim() - 1)))
            for name in group.post_act_param_names:
                model.get_parameter(name).mul_(scales)
        after = model(input_ids=ids).logits
    torch.testing.assert_close(after, before, rtol=1e-4, atol=1e-4)


# ---------------------------------------------------------------- name tables

def name_counts(groups):
    return [len(g.target_layer_names) for g in groups]


@pytest.mark.parametrize("mha", [False, True])
def test_mixtral_totals_for_32_blocks_and_8_experts(mha):
    config = types.SimpleNamespace(num_hidden_layers=32, num_local_experts=8, num_attention_heads=32,
                                   num_key_value_heads=32 if mha else 8)
    hooks = all_hooks(qc.MixtralModelHookFactory(config))
    per_tensor, per_channel = hooks["per_tensor"].quant_target_groups, hooks["per_channel"].quant_target_groups
    assert len(per_tensor) == 160 and name_counts(per_tensor) == [3, 1, 1, 16, 8] * 32
    assert len(per_channel) == 928 and set(name_counts(per_channel)) == {1}
    assert per_channel[0].target_layer_names == ["model.layers.0.self_attn.q_proj"]
    assert per_channel[-1].target_layer_names == ["model.layers.31" + expert(7, "w2")]
    assert len(hooks["static"].smoothing_groups) == len(hooks["dynamic"].smoothing_groups_by_module) == 320 + 32 * mha
    assert len(hooks["dynamic"].clip_target_layer_names) == 832


def test_arctic_totals_for_the_default_configuration():
    groups = qc.ArcticModelHookFactory(qc.ArcticConfig()).create_per_tensor_quant_hook().quant_target_groups
    assert len(groups) == 224 and name_counts(groups) == [3, 1, 1, 16, 8, 2, 1] * 32
    assert groups[0].target_layer_names[0] == "model.layers.0.self_attn.q_proj"
    assert groups[-1].target_layer_names == ["model.layers.31.residual_mlp.w2"]


def test_one_block_names_in_order():
    P = "model.layers.0"
    SG, LG = qc.SmoothingGroup, qc.LayerGroup
    attention = SG([f"{P}.input_layernorm.weight"],
                   [f"{P}.self_attn.q_proj.weight", f"{P}.self_attn.k_proj.weight", f"{P}.self_attn.v_proj.weight"],
                   f"{P}.self_attn.q_proj")
    mixture = SG([f"{P}.post_attention_layernorm.weight"],
                 [P + expert(0, "w1.weight"), P + expert(0, "w3.weight"), P + expert(1, "w1.weight"),
                  P + expert(1, "w3.weight"), f"{P}{MOE}.gate.weight"],  # the router after the experts
                 P + MOE)
    downs = [SG([P + expert(e, "w3.weight")], [P + expert(e, "w2.weight")], P + expert(e, "w2")) for e in (0, 1)]
    value = SG([f"{P}.self_attn.v_proj.weight"], [f"{P}.self_attn.o_proj.weight"], f"{P}.self_attn.o_proj")
    for mha in (True, False):
        static = qc.MixtralStaticSmoothingHook(1, "model.layers.", 2, mha)
        dynamic = qc.MixtralDynamicSmoothingHook(1, "model.layers.", 2, mha)
        assert static.smoothing_alpha == 0.8 and type(static.smoothing_alpha) is float
        assert static.smoothing_groups == [attention, mixture, *downs] + [value] * mha
        assert list(dynamic.smoothing_groups_by_module.items()) == [
            (f"{P}.self_attn", attention), (P + MOE, mixture), (P + expert(0, "w2"), downs[0]),
            (P + expert(1, "w2"), downs[1])] + [(f"{P}.self_attn.o_proj", value)] * mha
        assert dynamic.clip_target_layer_names == [f"{P}.self_attn.v_proj", f"{P}.self_attn.o_proj"] + [
            P + expert(e, w) for e in (0, 1) for w in ("w1", "w2", "w3")]
    assert qc.MixtralPerTensorQuantHook(1, "model.layers.", 2).quant_target_groups == [
        LG([f"{P}.self_attn.q_proj", f"{P}.self_attn.k_proj", f"{P}.self_attn.v_proj"]),
        LG([f"{P}.self_attn.o_proj"]),
        LG([f"{P}{MOE}.gate"]),
        LG([P + expert(0, "w1"), P + expert(0, "w3"), P + expert(1, "w1"), P + expert(1, "w3")]),
        LG([P + expert(0, "w2"), P + expert(1, "w2")]),
    ]
    assert qc.ArcticPerTensorQuantHook(2, "model.layers.", 2).quant_target_groups[7:] == [
        LG(["model.layers.1.self_attn.q_proj", "model.layers.1.self_attn.k_proj", "model.layers.1.self_attn.v_proj"]),
        LG(["model.layers.1.self_attn.o_proj"]),
        LG(["model.layers.1.block_sparse_moe.gate"]),
        LG(["model.layers.1" + expert(0, "w1"), "model.layers.1" + expert(0, "w3"), "model.layers.1" + expert(1, "w1"),
            "model.layers.1" + expert(1, "w3")]),
        LG(["model.layers.1" + expert(0, "w2"), "model.layers.1" + expert(1, "w2")]),
        LG(["model.layers.1.residual_mlp.w1", "model.layers.1.residual_mlp.w3"]),
        LG(["model.layers.1.residual_mlp.w2"]),
    ]


HOOK_CLASSES = {  # class -> its constructor values after (num_tf_blocks, tf_block_prefix)
    "MixtralPerTensorQuantHook": ["num_experts"],
    "MixtralPerChannelQuantHook": ["num_experts"],
    "MixtralStaticSmoothingHook": ["num_experts", "is_mha"],
    "MixtralDynamicSmoothingHook": ["num_experts", "is_mha"],
    "ArcticPerTensorQuantHook": ["num_experts"],
}


def reported_names(hook):
    """Every name a hook reports, one list per property."""
    cls, out = type(hook), []
    if hasattr(cls, "quant_target_groups"):
        out.append([x for g in hook.quant_target_groups for x in g.target_layer_names])
    if hasattr(cls, "smoothing_groups"):
        out.append([x for g in hook.smoothing_groups
                    for x in [g.inp_stat_target_layer_name, *g.pre_act_param_names, *g.post_act_param_names]])
    if hasattr(cls, "smoothing_groups_by_module"):
        out.append(list(hook.smoothing_groups_by_module))
        out.append(hook.clip_target_layer_names)
    return out


@pytest.mark.parametrize("cls", list(HOOK_CLASSES))
@pytest.mark.parametrize("n,experts", [(12, 12), (3, 0), (3, -2), (0, 4), (-1, 4)])
def test_block_and_expert_numbering(cls, n, experts):
    hook = getattr(qc, cls)(n, "model.layers.", experts, True)
    for names in reported_names(hook):
        if n <= 0:
            assert names == []
            continue
        blocks = [int(x.split(".")[2]) for x in names]
        assert blocks == sorted(blocks) and sorted(set(blocks)) == list(range(n))  # block-major, 10 after 9
        indices = [x.split(".")[5] for x in names if ".experts." in x]
        assert len(indices) == 0 if experts <= 0 else sorted(set(indices), key=int) == [str(e) for e in range(experts)]
        for i in range(n):  # within a block each run of experts is expert-major, expert 2 before expert 10
            in_block = [int(x.split(".")[5]) for x in names if ".experts." in x and x.split(".")[2] == str(i)]
            runs = [[]]
            for index in in_block:
                if runs[-1] and index < runs[-1][-1]:
                    runs.append([])
                runs[-1].append(index)
            assert all(sorted(set(run)) == list(range(experts)) for run in runs if experts > 0)


def test_no_experts_keeps_the_other_groups():
    P = "model.layers.0"
    per_tensor = qc.MixtralPerTensorQuantHook(1, "model.layers.", 0).quant_target_groups
    assert name_counts(per_tensor) == [3, 1, 1, 0, 0]
    assert len(qc.MixtralPerChannelQuantHook(1, "model.layers.", 0).quant_target_groups) == 5
    assert name_counts(qc.ArcticPerTensorQuantHook(1, "model.layers.", 0).quant_target_groups) == [3, 1, 1, 0, 0, 2, 1]
    groups = qc.MixtralStaticSmoothingHook(1, "model.layers.", 0, True).smoothing_groups
    assert [g.inp_stat_target_layer_name for g in groups] == [f"{P}.self_attn.q_proj", P + MOE, f"{P}.self_attn.o_proj"]
    assert groups[1].post_act_param_names == [f"{P}{MOE}.gate.weight"]
    assert qc.MixtralDynamicSmoothingHook(1, "model.layers.", 0, False).clip_target_layer_names == [
        f"{P}.self_attn.v_proj", f"{P}.self_attn.o_proj"]


@pytest.mark.parametrize("cls", list(HOOK_CLASSES))
def test_hook_constructor_convention(cls):
    hook_cls, values = getattr(qc, cls), HOOK_CLASSES[cls]
    given = {"num_experts": 3, "is_mha": "yes"}  # stored as given, not converted
    positional = hook_cls(2, "p.", *[given[v] for v in values], "extra", more=1)
    keyword = hook_cls(tf_block_prefix="p.", num_tf_blocks=2, **{v: given[v] for v in values})
    for hook in (positional, keyword):
        assert (hook.num_tf_blocks, hook.tf_block_prefix) == (2, "p.")
        assert all(getattr(hook, v) == given[v] for v in values)
    assert reported_names(positional) == reported_names(keyword)
    for missing in range(2 + len(values)):
        args = [2, "p.", *[given[v] for v in values]][:missing]
        with pytest.raises(TypeError, match="Missing required positional argument"):
            hook_cls(*args)
    for bad in (1.5, "2"):
        with pytest.raises(TypeError):
            reported_names(hook_cls(1, "p.", *[bad if v == "num_experts" else True for v in values]))


@pytest.mark.parametrize("cls", list(HOOK_CLASSES))
def test_properties_return_fresh_containers(cls):
    hook = getattr(qc, cls)(2, "model.layers.", 2, True)
    for prop in ("quant_target_groups", "smoothing_groups", "smoothing_groups_by_module", "clip_target_layer_names"):
        if not hasattr(type(hook), prop):
            continue
        first, second = getattr(hook, prop), getattr(hook, prop)
        assert first == second and first is not second
        for item in list(first.values()) if isinstance(first, dict) else list(first):
            for field in vars(item).values() if hasattr(item, "__dataclass_fields__") else []:
                if isinstance(field, list):
                    field.append("x")
        first.clear()
        assert getattr(hook, prop) == second
