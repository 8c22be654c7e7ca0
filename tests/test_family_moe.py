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
from test_adapters import all_hooks, block_of, check_folding_keeps_the_output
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
    check_folding_keeps_the_output(model, groups, lambda name: stat_width(model, config, name))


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
    # each derives from its interface alone: the per-channel hook is a sibling of the per-tensor one
    assert hook_cls.__bases__ == (getattr(qc, re.sub(r"^(Mixtral|Arctic)(PerTensor|PerChannel)?", "", cls)),)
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


# ---------------------------------------------------------------- factories

@pytest.mark.parametrize("heads,kv,mha", [(32, 8, False), (4, 4, True)])
def test_mixtral_factory_reads_the_configuration(monkeypatch, heads, kv, mha):
    config = types.SimpleNamespace(num_hidden_layers=3, num_local_experts=5, num_attention_heads=heads,
                                   num_key_value_heads=kv)  # any object with the four attributes
    factory = qc.MixtralModelHookFactory(model_config=config)
    assert factory.model_config is config
    assert (factory.tf_block_prefix, factory.num_tf_blocks, factory.num_experts, factory.is_mha) == (
        "model.layers.", 3, 5, mha)
    calls = []
    for cls in ("MixtralModelHook", "MixtralPerTensorQuantHook", "MixtralPerChannelQuantHook",
                "MixtralStaticSmoothingHook", "MixtralDynamicSmoothingHook"):
        monkeypatch.setattr(qc, cls, lambda *a, _cls=cls, **k: calls.append((_cls, a, k)))
    for creator in ("create_model_hook", "create_per_tensor_quant_hook", "create_per_channel_quant_hook",
                    "create_static_smoothing_hook", "create_dynamic_smoothing_hook"):
        getattr(factory, creator)("surplus", x=1)
    # The factory's values, by position.
    assert calls == [
        ("MixtralModelHook", (3, "model.layers."), {}),
        ("MixtralPerTensorQuantHook", (3, "model.layers.", 5), {}),
        ("MixtralPerChannelQuantHook", (3, "model.layers.", 5), {}),
        ("MixtralStaticSmoothingHook", (3, "model.layers.", 5, mha), {}),
        ("MixtralDynamicSmoothingHook", (3, "model.layers.", 5, mha), {}),
    ]
    monkeypatch.undo()
    first, second = factory.create_static_smoothing_hook(), factory.create_static_smoothing_hook()
    assert type(first) is qc.MixtralStaticSmoothingHook and first is not second
    layer = qc.Uint4PerGroupQuantLayer
    assert type(factory.create_quant_hook(layer)) is qc.MixtralPerChannelQuantHook
    assert type(factory.create_quant_hook(qc.Fp8PerTensorQuantLayer)) is qc.MixtralPerTensorQuantHook


def test_factories_ignore_the_rest_of_the_configuration():
    base = mixtral_config(4)
    other = mixtral_config(4, num_experts_per_tok=1)
    hooks = [all_hooks(qc.MixtralModelHookFactory(c)) for c in (base, other)]
    assert [reported_names(h) for h in hooks[0].values()] == [reported_names(h) for h in hooks[1].values()]
    arctic = [qc.ArcticModelHookFactory(arctic_config(2, moe_layer_frequency=f, parallel_attn_mlp_res=p))
              for f, p in ((1, False), (2, True))]
    assert [reported_names(f.create_per_tensor_quant_hook()) for f in arctic] == [
        reported_names(arctic[0].create_per_tensor_quant_hook())] * 2


@pytest.mark.parametrize("cls,missing", [
    ("MixtralModelHookFactory", "num_local_experts"), ("MixtralModelHookFactory", "num_key_value_heads"),
    ("ArcticModelHookFactory", "num_local_experts"), ("ArcticModelHookFactory", "num_hidden_layers")])
def test_factory_needs_the_configuration_attributes(cls, missing):
    fields = dict(num_hidden_layers=2, num_local_experts=2, num_attention_heads=4, num_key_value_heads=4)
    del fields[missing]
    with pytest.raises(AttributeError, match=missing):
        getattr(qc, cls)(types.SimpleNamespace(**fields))
    with pytest.raises(TypeError, match="Missing required positional argument"):
        getattr(qc, cls)()


@pytest.mark.parametrize("cls", ["MixtralModelHook", "ArcticModelHook"])
def test_get_tf_blocks_errors(cls):
    with pytest.raises(TypeError, match="Missing required positional argument"):
        getattr(qc, cls)(2, "model.layers.").get_tf_blocks()
    with pytest.raises(AttributeError):
        getattr(qc, cls)(2, "model.layers.").get_tf_blocks(nn.Linear(2, 2))


def test_arctic_factory_offers_two_hooks_only():
    factory = qc.ArcticModelHookFactory(arctic_config(3))
    assert (factory.tf_block_prefix, factory.num_tf_blocks, factory.num_experts) == ("model.layers.", 2, 3)
    assert not hasattr(factory, "is_mha")
    model_hook, quant_hook = factory.create_model_hook(), factory.create_per_tensor_quant_hook("surplus")
    assert type(model_hook) is qc.ArcticModelHook and type(quant_hook) is qc.ArcticPerTensorQuantHook
    assert (quant_hook.num_tf_blocks, quant_hook.tf_block_prefix, quant_hook.num_experts) == (2, "model.layers.", 3)
    assert model_hook.inspect_module_types == (nn.Linear,) and model_hook.ignore_module_names == ["lm_head"]
    assert model_hook.pre_smoothing_replace_module_map == {} == model_hook.post_smoothing_replace_module_map
    for creator in ("create_per_channel_quant_hook", "create_static_smoothing_hook", "create_dynamic_smoothing_hook"):
        with pytest.raises(qc.NotSupportedError, match=full_match(ARCTIC_REFUSAL)):
            getattr(factory, creator)(1, x=2)
    for layer in ("Fp8PerChannelQuantLayer", "Int8PerChannelQuantLayer", "Uint4PerGroupQuantLayer"):
        with pytest.raises(qc.NotSupportedError, match=full_match(ARCTIC_REFUSAL)):
            factory.create_quant_hook(getattr(qc, layer))
    # The family has three classes: no hook class stands behind a refused creator.
    assert not [n for n in dir(qc) if n.startswith("Arctic") and ("PerChannel" in n or "Smoothing" in n)]


def test_held_module_type_does_not_outlive_the_interpreter():
    """The Mixtral model hook holds a transformers class from C++: the interpreter must still exit cleanly."""
    code = ("import quarn_core, transformers\n"
            "f = quarn_core.MixtralModelHookFactory(transformers.MixtralConfig(num_hidden_layers=1))\n"
            "print(f.create_model_hook().inspect_module_types[1].__name__)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "MixtralSparseMoeBlock\n"
    assert "Fatal" not in done.stderr and "Segmentation" not in done.stderr


# ---------------------------------------------------------------- ArcticConfig

ARCTIC_DEFAULTS = {  # the 24 attributes of the type itself, in positional order
    "vocab_size": 32000, "hidden_size": 4096, "intermediate_size": 14336, "num_hidden_layers": 32,
    "num_attention_heads": 32, "num_key_value_heads": 32, "hidden_act": "silu", "max_position_embeddings": 4096,
    "initializer_range": 0.02, "rms_norm_eps": 1e-05, "use_cache": True, "rope_theta": 1000000.0,
    "sliding_window": None, "attention_dropout": 0.0, "num_experts_per_tok": 1, "num_local_experts": 8,
    "router_aux_loss_coef": 0.001, "moe_layer_frequency": 2, "parallel_attn_mlp_res": False,
    "moe_train_capacity_factor": 1, "moe_eval_capacity_factor": 1, "enable_expert_tensor_parallelism": False,
    "moe_min_capacity": 0, "moe_token_dropping": True,
}
BASE_DEFAULTS = {"pad_token_id": None, "bos_token_id": 1, "eos_token_id": 2, "tie_word_embeddings": False}

# args, kwargs, attributes expected to differ from the defaults, keywords the base constructor gets
# beyond BASE_DEFAULTS (None: construction fails with the keyword given twice)
CONFIG_CASES = {
    "defaults": ((), {}, {}, {}),
    "positional": ((7, 64), {}, {"vocab_size": 7, "hidden_size": 64}, {}),
    "29th positional ignored": (tuple(range(100, 128)) + ("extra",), {}, {
        name: 100 + i for i, name in enumerate(["vocab_size", "hidden_size", "intermediate_size",
                                                "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                                                "hidden_act", "max_position_embeddings", "initializer_range",
                                                "rms_norm_eps", "use_cache"])} | {
        "rope_theta": 115, "sliding_window": 116, "attention_dropout": 117, "num_experts_per_tok": 118,
        "num_local_experts": 119, "router_aux_loss_coef": 120, "moe_layer_frequency": 121,
        "parallel_attn_mlp_res": 122, "moe_train_capacity_factor": 123, "moe_eval_capacity_factor": 124,
        "enable_expert_tensor_parallelism": 125, "moe_min_capacity": 126, "moe_token_dropping": 127},
        {"pad_token_id": 111, "bos_token_id": 112, "eos_token_id": 113, "tie_word_embeddings": 114}),
    "keyword": ((), {"num_attention_heads": 40, "pad_token_id": 0}, {"num_attention_heads": 40,
                                                                     "num_key_value_heads": 40}, {"pad_token_id": 0}),
    "kv heads kept": ((), {"num_attention_heads": 40, "num_key_value_heads": 8},
                      {"num_attention_heads": 40, "num_key_value_heads": 8}, {}),
    "zero kv heads kept": ((), {"num_key_value_heads": 0}, {"num_key_value_heads": 0}, {}),
    "unknown keyword to the base": ((), {"foo": 3, "architectures": ["ArcticForCausalLM"]}, {},
                                    {"foo": 3, "architectures": ["ArcticForCausalLM"]}),
    # positional wins; the keyword travels on and the base constructor sets it after
    "both, own parameter": ((7,), {"vocab_size": 9}, {"vocab_size": 9}, {"vocab_size": 9}),
    **{f"both, {name}": ((0,) * (12 + i), {name: 5}, None, None) for i, name in enumerate(BASE_DEFAULTS) if i < 3},
    "both, tie_word_embeddings": ((0,) * 15, {"tie_word_embeddings": True}, None, None),
}


@pytest.mark.parametrize("case", list(CONFIG_CASES))
def test_arctic_config_construction(monkeypatch, case):
    args, kwargs, changed, base_extra = CONFIG_CASES[case]
    received = []
    real_init = transformers.PretrainedConfig.__init__

    def base_init(self, **kw):
        received.append(dict(kw))
        real_init(self, **kw)

    monkeypatch.setattr(transformers.PretrainedConfig, "__init__", base_init)
    if changed is None:
        duplicated = next(iter(kwargs))
        with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{duplicated}'"):
            qc.ArcticConfig(*args, **kwargs)
        assert received == []  # the base constructor never ran
        return
    config = qc.ArcticConfig(*args, **kwargs)
    assert {name: getattr(config, name) for name in ARCTIC_DEFAULTS} == {**ARCTIC_DEFAULTS, **changed}
    if case == "defaults":  # the defaults' kinds: integer capacity factors, float rope_theta
        assert [type(getattr(config, n)) for n in ("moe_train_capacity_factor", "moe_min_capacity", "rope_theta")
                ] == [int, int, float]
    expected_base = {**BASE_DEFAULTS, **{k: v for k, v in base_extra.items() if k in BASE_DEFAULTS}}
    assert received == [{**expected_base, **{k: v for k, v in base_extra.items() if k not in BASE_DEFAULTS}}]
    assert list(received[0])[:4] == list(BASE_DEFAULTS)
    for name, value in expected_base.items():
        assert getattr(config, name) == value


def test_arctic_config_class():
    assert issubclass(qc.ArcticConfig, transformers.PretrainedConfig)
    assert qc.ArcticConfig.__module__ == "quarn_core" and qc.ArcticConfig.__qualname__ == "ArcticConfig"
    assert qc.ArcticConfig.model_type == "arctic" and qc.ArcticConfig.keys_to_ignore_at_inference == [
        "past_key_values"]
    # Never registered: transformers does not know the model type.
    assert "arctic" not in transformers.models.auto.configuration_auto.CONFIG_MAPPING
    with pytest.raises(ValueError):
        transformers.AutoConfig.for_model("arctic")


def without_attn_implementation(d):
    # transformers' own configurations drop this key too on every copy and reload
    return {k: v for k, v in d.items() if k != "attn_implementation"}


@pytest.mark.parametrize("how", ["dict", "directory", "deepcopy", "pickle"])
def test_arctic_config_round_trips(tmp_path, how):
    config = qc.ArcticConfig(hidden_size=64, num_key_value_heads=4, pad_token_id=0, foo=[1, 2])
    if how == "dict":
        copied = qc.ArcticConfig.from_dict(config.to_dict())
    elif how == "directory":
        config.save_pretrained(tmp_path)
        assert json.loads((tmp_path / "config.json").read_text())["model_type"] == "arctic"
        copied = qc.ArcticConfig.from_pretrained(tmp_path)
    elif how == "deepcopy":
        copied = copy.deepcopy(config)
    else:
        copied = pickle.loads(pickle.dumps(config))
    assert type(copied) is qc.ArcticConfig and copied is not config
    assert without_attn_implementation(copied.to_dict()) == without_attn_implementation(config.to_dict())
    assert (copied.hidden_size, copied.num_key_value_heads, copied.pad_token_id, copied.foo) == (64, 4, 0, [1, 2])


# ---------------------------------------------------------------- smoothing keeps the routing

def router_logits(model, ids):
    logits, handles = [], [layer.block_sparse_moe.gate.register_forward_hook(lambda m, a, out: logits.append(out))
                           for layer in model.model.layers]
    with torch.inference_mode():
        model(input_ids=ids)
    for h in handles:
        h.remove()
    return logits


@pytest.mark.parametrize("method,level", [("int8", 0), ("fp8", 1)])  # static, then searched smoothing
def test_smoothing_keeps_the_router_logits(tmp_path, method, level):
    """The router reads the normed activation that the mixture group divides by its scales: its weight must
    take the scales too, or every token may be routed to other experts after smoothing."""
    config = mixtral_config(4)
    torch.manual_seed(0)
    model = transformers.MixtralForCausalLM(config).eval()
    with torch.no_grad():  # outlier channels, so that the search does smooth
        for layer in model.model.layers:
            layer.post_attention_layernorm.weight[:8] *= 30
            layer.input_layernorm.weight[:8] *= 30
    calib = tiny_models.calib_samples(4, seq_len=8)
    ids = torch.stack([s["input_ids"] for s in calib])
    before = router_logits(model, ids)
    norms = [layer.post_attention_layernorm.weight.clone() for layer in model.model.layers]
    builder = qc.PipelineBuilder(method, qc.MixtralModelHookFactory(config), calib, batch_size=2, device="cpu",
                                 offload=False, pedantic_level=level)
    stages = builder.build().stages
    assert isinstance(stages[-1].wrapped_stage, (qc.QuantizeStage, qc.CalibratedQuantizeStage))
    with torch.inference_mode():
        qc.SequentialStage(stages[:-1]).run(qc.QuantizationContext(model=model))  # everything but quantization
    assert any(not torch.equal(n, layer.post_attention_layernorm.weight) for n, layer in zip(norms, model.model.layers))
    after = router_logits(model, ids)
    for want, got in zip(before, after):
        torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)
        assert torch.equal(got.topk(2).indices.sort().values, want.topk(2).indices.sort().values)


# ---------------------------------------------------------------- quantize end to end

# Relative error of the tiny models' logits rebuilt from the saved tensors (measured on Mixtral: fp8 0.064,
# int8 0.035, awq 0.26; Arctic fp8 0.05).
MAX_LOGITS_ERROR = {"fp8_tensor": 0.09, "fp8_channel": 0.09, "int8": 0.05, "awq": 0.4}


@pytest.fixture(scope="module")
def tiny_calib():
    return tiny_models.calib_samples(4, seq_len=8)


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """Tiny checkpoints saved on first use, keyed by (family, experts, is_mha)."""
    made = {}

    def get(family, experts, mha=False):
        key = (family, experts, mha)
        if key not in made:
            made[key] = save_checkpoint(family, tmp_path_factory.mktemp(f"{family}{experts}{mha}"), experts, mha)
        return made[key]

    return get


def quantized_layer_groups(factory):
    return [g.target_layer_names for g in factory.create_per_tensor_quant_hook().quant_target_groups]


def check_saved_model(source_dir, save_dir, factory, layout, smoothed):
    """Every quantized layer (router and experts included) in the saved layout, per-tensor groups sharing their
    scales, norms with their folded scales and everything else unchanged."""
    source, saved = read_checkpoint(source_dir), read_checkpoint(save_dir)
    groups = quantized_layer_groups(factory)
    quantized = [x for g in groups for x in g]
    layer_keys = set()
    for name in quantized:
        out_features, in_features = source[name + ".weight"].shape
        for entry, (dtype, shape) in layout_entries(layout, torch.float32, out_features, in_features).items():
            t = saved[f"{name}.{entry}"]
            assert (t.dtype, tuple(t.shape)) == (dtype, shape), f"{name}.{entry}"
            layer_keys.add(f"{name}.{entry}")
        if layout != "awq" and not smoothed:
            w = source[name + ".weight"]
            deq = dequantize(layout, {e: saved[f"{name}.{e}"] for e in layout_entries(layout, w.dtype, 1, 1)})
            assert (deq - w).abs().max() <= 0.07 * w.abs().max(), name
    if layout == "fp8_tensor":
        for group in groups:
            for entry in ("weight_scale", "in_scale"):
                assert len({saved[f"{x}.{entry}"].item() for x in group}) == 1, (group, entry)
    others = {k: v for k, v in saved.items() if k not in layer_keys}
    assert set(others) == set(source) - {f"{x}.weight" for x in quantized}  # nothing added or lost
    for key, t in others.items():
        if smoothed and key.endswith("layernorm.weight") and "residual" not in key:
            assert t.dtype == source[key].dtype and t.shape == source[key].shape  # carries the smoothing scales
        else:
            assert torch.equal(t, source[key]), key


def check_logits(source_dir, save_dir, layout, calib, expected_layers):
    source = transformers.AutoModelForCausalLM.from_pretrained(source_dir)
    rebuilt, linears = rebuild_from_saved(source_dir, save_dir, layout)
    assert len(linears) == expected_layers
    ids = torch.stack([s["input_ids"] for s in calib])
    with torch.inference_mode():
        want, got = source(input_ids=ids).logits, rebuilt(input_ids=ids).logits
    assert (got - want).norm() / want.norm() <= MAX_LOGITS_ERROR[layout]


@pytest.mark.parametrize("mha", [False, True])
@pytest.mark.parametrize("method,dynamic,level,entries,layout", ACCEPTED)
def test_quantize_mixtral(checkpoints, tiny_calib, tmp_path, mha, method, dynamic, level, entries, layout):
    # The router is a quantized layer of its own: "awq" packs its outputs eight to a word, so 8 experts.
    experts = 8 if method == "awq" else 2
    source_dir = checkpoints("Mixtral", experts, mha)
    save = tmp_path / "out"
    qc.quantize(source_dir, method, str(save), tiny_calib, batch_size=2, device="cpu", dynamic=dynamic,
                pedantic_level=level)
    saved_cfg = json.loads((save / "config.json").read_text())
    assert {k: saved_cfg[k] for k in entries} == entries and saved_cfg["quarn_version"] == qc.get_installed_version()
    factory = qc.MixtralModelHookFactory(transformers.AutoConfig.from_pretrained(source_dir))
    check_saved_model(source_dir, str(save), factory, layout, smoothed(method, dynamic, level))
    check_logits(source_dir, str(save), layout, tiny_calib, (5 + 3 * experts) * 2)
    assert (save / "tokenizer.json").exists()


def test_quantize_awq_refuses_a_router_of_two_experts(checkpoints, tiny_calib, tmp_path):
    with pytest.raises(qc.QuarnException, match=re.escape("model.layers.0.block_sparse_moe.gate") + ".*multiple of 8"):
        qc.quantize(checkpoints("Mixtral", 2), "awq", str(tmp_path / "out"), tiny_calib, batch_size=2, device="cpu",
                    pedantic_level=0)
    assert not (tmp_path / "out").exists()


ARCTIC_KWARGS = dict(batch_size=2, device="cpu", trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM")


def test_quantize_arctic(arctic_registered, checkpoints, tiny_calib, tmp_path):
    source_dir = checkpoints("Arctic", 2)
    save = tmp_path / "out"
    qc.quantize(source_dir, "fp8", str(save), tiny_calib, pedantic_level=0, **ARCTIC_KWARGS)
    saved_cfg = json.loads((save / "config.json").read_text())
    assert saved_cfg["quantization_config"] == {"quant_method": "fp8", "activation_scheme": "static"}
    assert saved_cfg["use_fp8_e4m3"] is True and saved_cfg["model_type"] == "arctic"
    factory = qc.ArcticModelHookFactory(qc.ArcticConfig.from_pretrained(source_dir))
    check_saved_model(source_dir, str(save), factory, "fp8_tensor", smoothed=False)
    check_logits(source_dir, str(save), "fp8_tensor", tiny_calib, (8 + 3 * 2) * 2)


ARCTIC_REFUSED = [("fp8", None, 1), ("fp8", None, 2), ("fp8", True, 0), ("fp8", False, 0), ("int8", None, 0),
                  ("int8", None, 1), ("int8", True, 1), ("awq", None, 0), ("awq", None, 1), ("awq", True, 0)]
SELECTION_REFUSED = [  # the selection's own refusals come first
    ("int8", False, 1, "Not Supported: Currently, QUARN does not support static int8 quantization."),
    ("awq", False, 0, "Not Supported: AWQ only supports dynamic quantization."),
    ("fp8", None, 3, "Not Supported: `fp8` quantization only supports following pedantic_levels: [0, 1, 2]"),
]


@pytest.mark.parametrize("method,dynamic,level,message", [(*c, ARCTIC_REFUSAL) for c in ARCTIC_REFUSED]
                         + SELECTION_REFUSED)
def test_quantize_arctic_refuses_before_loading(arctic_registered, monkeypatch, checkpoints, tiny_calib, tmp_path,
                                                method, dynamic, level, message):
    source_dir = checkpoints("Arctic", 2)
    loads = []
    monkeypatch.setattr(transformers.AutoModelForCausalLM, "from_pretrained", lambda *a, **k: loads.append(a))
    with pytest.raises(qc.NotSupportedError, match=full_match(message)):
        qc.quantize(source_dir, method, str(tmp_path / "out"), tiny_calib, dynamic=dynamic, pedantic_level=level,
                    **ARCTIC_KWARGS)
    assert loads == [] and not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def unreached_expert_dir(tmp_path_factory):
    """8 experts at top-2 whose router never picks expert 7: rows 0-5 are three pairs r, -r, so every token
    has two positive scores, and row 7 scores 0."""
    config = mixtral_config(8)
    torch.manual_seed(0)
    model = transformers.MixtralForCausalLM(config)
    with torch.no_grad():
        for layer in model.model.layers:
            w = layer.block_sparse_moe.gate.weight
            w[1], w[3], w[5], w[7] = -w[0], -w[2], -w[4], 0.0
    path = tmp_path_factory.mktemp("unreached")
    model.save_pretrained(path)
    tiny_models.make_tokenizer().save_pretrained(path)
    return str(path)


@pytest.mark.parametrize("method,level,layout", [("fp8", 0, "fp8_tensor"), ("fp8", 1, "fp8_tensor"),
                                                 ("int8", 0, "int8")])
def test_quantize_with_an_expert_no_token_reaches(unreached_expert_dir, tiny_calib, tmp_path, caplog, method, level,
                                                  layout):
    """An expert without calibration tokens has no input statistic: its smoothing groups are skipped with a
    warning naming them, and in a per-tensor group its layers take the scales of the experts that were reached."""
    caplog.set_level(logging.WARNING, logger="QUARN")
    save = tmp_path / "out"
    qc.quantize(unreached_expert_dir, method, str(save), tiny_calib, batch_size=2, device="cpu", pedantic_level=level)
    warned = " ".join(r.getMessage() for r in caplog.records if r.name == "QUARN" and r.levelno == logging.WARNING)
    for i in range(2):
        assert (f"model.layers.{i}{expert(7, 'w2')}" in warned) == smoothed(method, None, level)
        assert f"model.layers.{i}{expert(6, 'w2')}" not in warned
    factory = qc.MixtralModelHookFactory(transformers.AutoConfig.from_pretrained(unreached_expert_dir))
    # expert 7's layers are saved like the others, sharing their group's scales under per-tensor FP8
    check_saved_model(unreached_expert_dir, str(save), factory, layout, smoothed(method, None, level))
    check_logits(unreached_expert_dir, str(save), layout, tiny_calib, (5 + 3 * 8) * 2)
