"""Adapter interfaces and the Llama family, checked against tiny models of every architecture it serves."""
import os
import types
from unittest import mock

import pytest
import torch
import transformers
from safetensors import safe_open

import quarn_core
from tiny_models import COMMON, llama_config, qwen2_vl_config


# architecture (with a variant tag) -> (config builder, model class); all map to FACTORY_CLASS
ARCHITECTURES = {
    "LlamaForCausalLM": (lambda: llama_config(architectures=["LlamaForCausalLM"]), transformers.LlamaForCausalLM),
    "LlamaForCausalLM+bias": (
        lambda: llama_config(architectures=["LlamaForCausalLM"], mlp_bias=True, attention_bias=True),
        transformers.LlamaForCausalLM,
    ),
    "MistralForCausalLM": (
        lambda: transformers.MistralConfig(**COMMON, architectures=["MistralForCausalLM"]),
        transformers.MistralForCausalLM,
    ),
    "Qwen2ForCausalLM": (  # q/k/v carry biases
        lambda: transformers.Qwen2Config(**COMMON, architectures=["Qwen2ForCausalLM"]),
        transformers.Qwen2ForCausalLM,
    ),
    # No Solar class in transformers: a relabelled Llama checkpoint stands in.
    "SolarForCausalLM": (lambda: llama_config(architectures=["SolarForCausalLM"]), transformers.LlamaForCausalLM),
    "Qwen2VLForConditionalGeneration": (qwen2_vl_config, transformers.Qwen2VLForConditionalGeneration),
}
FACTORY_CLASS = "LlamaModelHookFactory"


def build(arch, seed=0):
    make_config, model_cls = ARCHITECTURES[arch]
    config = make_config()
    torch.manual_seed(seed)
    model = model_cls(config).eval()
    with torch.no_grad():  # transformers zeroes biases, which would hide a bias left out of a fold
        for name, p in model.named_parameters():
            if name.endswith(".bias"):
                p.normal_(std=0.5)
    return config, model


@pytest.fixture(scope="module", params=list(ARCHITECTURES))
def loaded(request):
    config, model = build(request.param)
    return getattr(quarn_core, FACTORY_CLASS)(config), model


def all_hooks(factory):
    return {
        "model": factory.create_model_hook(),
        "per_tensor": factory.create_per_tensor_quant_hook(),
        "per_channel": factory.create_per_channel_quant_hook(),
        "static": factory.create_static_smoothing_hook(),
        "dynamic": factory.create_dynamic_smoothing_hook(),
    }


PROPERTIES = [
    ("model", "inspect_module_types"),
    ("model", "ignore_module_names"),
    ("model", "pre_smoothing_replace_module_map"),
    ("model", "post_smoothing_replace_module_map"),
    ("per_tensor", "quant_target_groups"),
    ("per_channel", "quant_target_groups"),
    ("static", "smoothing_groups"),
    ("dynamic", "smoothing_groups_by_module"),
    ("dynamic", "clip_target_layer_names"),
]


def block_linears(model, prefix, i):
    block = f"{prefix}{i}."
    return sorted(n for n, m in model.named_modules() if n.startswith(block) and isinstance(m, torch.nn.Linear))


def block_of(name, prefix):
    assert name.startswith(prefix)
    return int(name[len(prefix):].split(".")[0])


def check_smoothing_group(model, group, hook_names):
    stat = model.get_submodule(group.inp_stat_target_layer_name)
    assert isinstance(stat, hook_names["types"]) and group.inp_stat_target_layer_name not in hook_names["ignored"]
    pre = [model.get_parameter(n) for n in group.pre_act_param_names]
    post = [model.get_parameter(n) for n in group.post_act_param_names]
    assert all(p.shape[0] == stat.in_features for p in pre)
    assert all(p.shape[1] == stat.in_features for p in post)


def test_hooks_name_the_loaded_model(loaded):
    factory, model = loaded
    hooks = all_hooks(factory)
    prefix, n = factory.tf_block_prefix, factory.num_tf_blocks

    blocks = hooks["model"].get_tf_blocks(model)
    assert isinstance(blocks, torch.nn.ModuleList) and len(blocks) == n
    assert blocks is model.get_submodule(prefix.rstrip(".")) and hooks["model"].get_tf_blocks(model=model) is blocks
    assert all(model.get_submodule(f"{prefix}{i}") is blocks[i] for i in range(n))

    types, ignored = hooks["model"].inspect_module_types, hooks["model"].ignore_module_names
    assert types == (torch.nn.Linear,) and ignored == ["lm_head"]
    assert all(model.get_submodule(name) is not None for name in ignored)

    # Every linear layer of every block is quantized exactly once per scheme.
    for kind in ("per_tensor", "per_channel"):
        groups = hooks[kind].quant_target_groups
        for i in range(n):
            names = [x for g in groups for x in g.target_layer_names if block_of(x, prefix) == i]
            assert sorted(names) == block_linears(model, prefix, i)
        for g in groups:
            layers = [model.get_submodule(x) for x in g.target_layer_names]
            assert len({block_of(x, prefix) for x in g.target_layer_names}) == 1
            assert all(isinstance(m, torch.nn.Linear) for m in layers)
            assert len({m.in_features for m in layers}) == 1  # one shared input
    assert all(len(g.target_layer_names) == 1 for g in hooks["per_channel"].quant_target_groups)
    per_tensor_names = [x for g in hooks["per_tensor"].quant_target_groups for x in g.target_layer_names]
    assert per_tensor_names == [g.target_layer_names[0] for g in hooks["per_channel"].quant_target_groups]

    names = {"types": types, "ignored": ignored}
    assert hooks["static"].smoothing_alpha == 0.8 and type(hooks["static"].smoothing_alpha) is float
    assert len(hooks["static"].smoothing_groups) == 2 * n
    for group in hooks["static"].smoothing_groups:
        check_smoothing_group(model, group, names)
    by_module = hooks["dynamic"].smoothing_groups_by_module
    assert len(by_module) == 3 * n
    for key, group in by_module.items():
        assert model.get_submodule(key) is not None
        check_smoothing_group(model, group, names)
    clip = hooks["dynamic"].clip_target_layer_names
    assert len(clip) == 5 * n and all(isinstance(model.get_submodule(x), torch.nn.Linear) for x in clip)


@pytest.mark.parametrize("hook,prop", PROPERTIES)
def test_properties_return_fresh_containers(hook, prop):
    factory = quarn_core.LlamaModelHookFactory(llama_config(mlp_bias=True))
    h = all_hooks(factory)[hook]
    first, second = getattr(h, prop), getattr(h, prop)
    assert first == second and first is not second
    if isinstance(first, tuple):
        return
    third = getattr(h, prop)
    items = list(first.values()) if isinstance(first, dict) else list(first)
    for item in items:
        for field in vars(item).values() if hasattr(item, "__dataclass_fields__") else []:
            if isinstance(field, list):
                field.append("x")
    if isinstance(first, dict):
        first["x"] = None
    else:
        first.append("x")
    assert getattr(h, prop) == third


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize("arch", list(ARCHITECTURES))
def test_folding_every_group_keeps_the_output(arch, kind):
    """A group must list every parameter that produces its activation: with mlp_bias the
    up projection's bias has to be divided along with its weight, or the output shifts."""
    config, model = build(arch)
    factory = quarn_core.LlamaModelHookFactory(config)
    if kind == "static":
        groups = factory.create_static_smoothing_hook().smoothing_groups
    else:
        groups = list(factory.create_dynamic_smoothing_hook().smoothing_groups_by_module.values())
    check_folding_keeps_the_output(model, groups)


def check_folding_keeps_the_output(model, groups, width=None):
    """Folds random scales into every group (pre parameters divided, post weights multiplied) and checks
    that the model's logits stay. `width(name)` gives a statistic's channel count (default: in_features)."""
    width = width or (lambda name: model.get_submodule(name).in_features)
    ids = torch.randint(4, COMMON["vocab_size"], (2, 9), generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        before = model(input_ids=ids).logits
        g = torch.Generator().manual_seed(2)
        for group in groups:
            scales = torch.rand(width(group.inp_stat_target_layer_name), generator=g) * 1.5 + 0.5
            for name in group.pre_act_param_names:
                p = model.get_parameter(name)
                p.div_(scales.view(-1, *[1] * (p.dim() - 1)))
            for name in group.post_act_param_names:
                model.get_parameter(name).mul_(scales)
        after = model(input_ids=ids).logits
    torch.testing.assert_close(after, before, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize(
    "config,prefix,bias",
    [
        (llama_config(), "model.layers.", False),
        (llama_config(mlp_bias=True), "model.layers.", True),
        (transformers.Qwen2Config(**COMMON), "model.layers.", False),
        (qwen2_vl_config(), "model.language_model.layers.", False),
        (types.SimpleNamespace(num_hidden_layers=2), "model.layers.", False),  # any object with the count
        (mock.Mock(num_hidden_layers=2), "model.layers.", False),  # a stand-in's attributes are no flags
    ],
)
def test_factory_reads_the_configuration(config, prefix, bias, monkeypatch):
    factory = quarn_core.LlamaModelHookFactory(model_config=config)
    calls = []
    # The hook gets (num_tf_blocks, tf_block_prefix) by position, and mlp_bias only when set.
    monkeypatch.setattr(quarn_core, "LlamaDynamicSmoothingHook", lambda *a, **k: calls.append((a, k)))
    factory.create_dynamic_smoothing_hook()
    assert calls == [((2, prefix), {"mlp_bias": True} if bias else {})]
    monkeypatch.undo()
    assert factory.model_config is config
    assert (factory.tf_block_prefix, factory.num_tf_blocks) == (prefix, 2)
    hooks = all_hooks(factory)
    assert all((h.num_tf_blocks, h.tf_block_prefix) == (2, prefix) for h in hooks.values())
    down = hooks["dynamic"].smoothing_groups_by_module[f"{prefix}0.mlp.down_proj"]
    assert down.pre_act_param_names == [f"{prefix}0.mlp.up_proj.weight"] + [f"{prefix}0.mlp.up_proj.bias"] * bias


def test_one_block_names_in_order():
    f = quarn_core.LlamaModelHookFactory(llama_config(num_hidden_layers=1))
    h = all_hooks(f)
    P = "model.layers.0"
    assert [g.target_layer_names for g in h["per_tensor"].quant_target_groups] == [
        [f"{P}.self_attn.q_proj", f"{P}.self_attn.k_proj", f"{P}.self_attn.v_proj"],
        [f"{P}.self_attn.o_proj"],
        [f"{P}.mlp.up_proj", f"{P}.mlp.gate_proj"],
        [f"{P}.mlp.down_proj"],
    ]
    SG = quarn_core.SmoothingGroup
    attention = SG(
        [f"{P}.input_layernorm.weight"],
        [f"{P}.self_attn.q_proj.weight", f"{P}.self_attn.k_proj.weight", f"{P}.self_attn.v_proj.weight"],
        f"{P}.self_attn.q_proj",
    )
    mlp = SG([f"{P}.post_attention_layernorm.weight"], [f"{P}.mlp.up_proj.weight", f"{P}.mlp.gate_proj.weight"],
             f"{P}.mlp.up_proj")
    down = SG([f"{P}.mlp.up_proj.weight"], [f"{P}.mlp.down_proj.weight"], f"{P}.mlp.down_proj")
    assert h["static"].smoothing_groups == [attention, mlp]
    assert list(h["dynamic"].smoothing_groups_by_module.items()) == [
        (f"{P}.self_attn", attention), (f"{P}.mlp", mlp), (f"{P}.mlp.down_proj", down)]
    assert h["dynamic"].clip_target_layer_names == [
        f"{P}.self_attn.v_proj", f"{P}.self_attn.o_proj", f"{P}.mlp.up_proj", f"{P}.mlp.gate_proj",
        f"{P}.mlp.down_proj"]


HOOK_CLASSES = ["LlamaPerTensorQuantHook", "LlamaPerChannelQuantHook", "LlamaStaticSmoothingHook",
                "LlamaDynamicSmoothingHook"]


def reported_names(hook):
    """The names of each list-valued property of a hook, one list per property."""
    cls, out = type(hook), []
    if hasattr(cls, "quant_target_groups"):
        out.append([x for g in hook.quant_target_groups for x in g.target_layer_names])
    if hasattr(cls, "smoothing_groups"):
        out.append([x for g in hook.smoothing_groups for x in [g.inp_stat_target_layer_name, *g.pre_act_param_names]])
    if hasattr(cls, "smoothing_groups_by_module"):
        out.append(list(hook.smoothing_groups_by_module))
        out.append(hook.clip_target_layer_names)
    return out


@pytest.mark.parametrize("cls", HOOK_CLASSES)
@pytest.mark.parametrize(
    "n,prefix",
    [
        (0, "model.layers."),
        (-3, "model.layers."),
        (12, "model.layers."),  # block 10 after block 9, not after block 1
        (4, "layers"),  # joined verbatim: "layers3.mlp..."
    ],
)
def test_block_numbering(cls, n, prefix):
    for names in reported_names(getattr(quarn_core, cls)(n, prefix)):
        if n <= 0:
            assert names == []
            continue
        assert all(x.startswith(prefix) for x in names)
        indices = [x[len(prefix):].split(".")[0] for x in names]
        # block-major, in numeric order, decimal without leading zeros
        assert indices == sorted(indices, key=int) and sorted(set(indices), key=int) == [str(i) for i in range(n)]


@pytest.mark.parametrize("cls", HOOK_CLASSES)
def test_non_integer_block_count_fails_on_read(cls):
    hook = getattr(quarn_core, cls)(1.5, "model.layers.")
    with pytest.raises(TypeError):
        reported_names(hook)


def test_dynamic_hook_takes_mlp_bias_by_keyword_only():
    by_keyword = quarn_core.LlamaDynamicSmoothingHook(1, "m.", mlp_bias=True)
    positional = quarn_core.LlamaDynamicSmoothingHook(1, "m.", True)  # a third positional argument is ignored
    assert (by_keyword.mlp_bias, positional.mlp_bias) == (True, False)
    assert by_keyword.smoothing_groups_by_module["m.0.mlp.down_proj"].pre_act_param_names == [
        "m.0.mlp.up_proj.weight", "m.0.mlp.up_proj.bias"]
    with pytest.raises(TypeError, match="Missing required positional argument"):
        quarn_core.LlamaDynamicSmoothingHook(1, mlp_bias=True)


def test_factory_errors_and_arguments():
    with pytest.raises(TypeError, match="Missing required positional argument"):
        quarn_core.LlamaModelHookFactory()
    with pytest.raises(AttributeError):
        quarn_core.LlamaModelHookFactory(object())
    with pytest.raises(TypeError, match="Missing required positional argument"):
        quarn_core.LlamaModelHook(2, "model.layers.").get_tf_blocks()
    with pytest.raises(AttributeError):
        quarn_core.LlamaModelHook(2, "model.layers.").get_tf_blocks(torch.nn.Linear(2, 2))
    factory = quarn_core.LlamaModelHookFactory(llama_config(num_hidden_layers=0), "extra")
    assert factory.num_tf_blocks == 0
    hook = factory.create_per_channel_quant_hook(1, 2, three=3)
    assert hook.quant_target_groups == []
    factory.num_tf_blocks = 5
    assert factory.create_per_channel_quant_hook().num_tf_blocks == 5 and hook.num_tf_blocks == 0


def test_qwen2_vl_checkpoint_keeps_hub_key_names(tmp_path):
    """transformers nests the Qwen2-VL decoder at model.language_model; the saver must map
    the hook's names (and parameters a quantized layer adds) back to the hub's model.layers."""
    config, model = build("Qwen2VLForConditionalGeneration")
    factory = quarn_core.LlamaModelHookFactory(config)
    name = factory.create_per_channel_quant_hook().quant_target_groups[0].target_layer_names[0]

    class StandIn(torch.nn.Module):  # the saved layout of a quantized layer: weight and its scale
        def __init__(self, linear):
            super().__init__()
            self.weight = torch.nn.Parameter(linear.weight.detach().to(torch.int8), requires_grad=False)
            self.weight_scale = torch.nn.Parameter(torch.ones(linear.out_features, 1))

    parent, child = name.rsplit(".", 1)
    setattr(model.get_submodule(parent), child, StandIn(model.get_submodule(name)))
    model.save_pretrained(tmp_path)
    with safe_open(os.path.join(tmp_path, "model.safetensors"), "pt") as f:
        keys = set(f.keys())
    hub = name.replace("model.language_model.", "model.", 1)
    assert {f"{hub}.weight", f"{hub}.weight_scale"} <= keys
    assert not any(k.startswith("model.language_model.") for k in keys)
    assert any(k.startswith("visual.") for k in keys)


# ---- interface rules ----

INTERFACES = {
    "ModelHook": ["get_tf_blocks", "inspect_module_types", "ignore_module_names"],
    "QuantHook": ["quant_target_groups"],
    "StaticSmoothingHook": ["smoothing_alpha", "smoothing_groups"],
    "DynamicSmoothingHook": ["smoothing_groups_by_module", "clip_target_layer_names"],
    "ModelHookFactory": ["create_model_hook", "create_per_tensor_quant_hook", "create_per_channel_quant_hook",
                         "create_static_smoothing_hook", "create_dynamic_smoothing_hook"],
}


def subclass(base_name, members):
    return type("Impl", (getattr(quarn_core, base_name),), {m: (lambda self, *a: m) for m in members})


def construct(cls, base_name):
    return cls("config") if base_name == "ModelHookFactory" else cls(3, "p.")


@pytest.mark.parametrize("base_name", list(INTERFACES))
def test_interfaces_are_abstract(base_name):
    base = getattr(quarn_core, base_name)
    assert base.__bases__ == (__import__("abc").ABC,)
    with pytest.raises(TypeError):
        construct(base, base_name)
    members = INTERFACES[base_name]
    for left_out in members:
        with pytest.raises(TypeError, match=left_out):
            construct(subclass(base_name, [m for m in members if m != left_out]), base_name)
    construct(subclass(base_name, members), base_name)


@pytest.mark.parametrize("base_name", ["ModelHook", "QuantHook", "StaticSmoothingHook", "DynamicSmoothingHook"])
def test_hook_constructor_convention(base_name):
    cls = subclass(base_name, INTERFACES[base_name])
    for hook in (cls(4, "p."), cls(tf_block_prefix="p.", num_tf_blocks=4), cls(4, "p.", "ignored")):
        assert (hook.num_tf_blocks, hook.tf_block_prefix) == (4, "p.")
    with pytest.raises(TypeError, match="Missing required positional argument"):
        cls(4)


def test_default_replacement_maps_are_fresh_and_empty():
    hook = subclass("ModelHook", INTERFACES["ModelHook"])(1, "p.")
    for prop in ("pre_smoothing_replace_module_map", "post_smoothing_replace_module_map"):
        first = getattr(hook, prop)
        first["p.0.x"] = object
        assert first is not getattr(hook, prop) and getattr(hook, prop) == {}


class RecordingFactory(subclass("ModelHookFactory", INTERFACES["ModelHookFactory"])):
    def __init__(self):
        super().__init__("config")
        self.calls = []

    def create_per_tensor_quant_hook(self):
        self.calls.append("per_tensor")
        return "per_tensor hook"

    def create_per_channel_quant_hook(self):
        self.calls.append("per_channel")
        return "per_channel hook"


S = quarn_core.QuantScheme


@pytest.mark.parametrize(
    "scheme,hook",
    [
        (S.PER_TENSOR, "per_tensor"),
        (S.PER_CHANNEL, "per_channel"),
        (S.PER_GROUP, "per_channel"),
        ("per_group", "per_channel"),  # equality, not identity
        ("per_tensor", "per_tensor"),
        ("", None),
        (None, None),
        ("PER_TENSOR", None),
    ],
)
def test_create_quant_hook_dispatch(scheme, hook):
    factory = RecordingFactory()
    layer_type = type("Layer", (), {"quant_scheme": scheme})
    if hook is None:
        with pytest.raises(quarn_core.NotSupportedError, match="^Not Supported: None$"):
            factory.create_quant_hook(layer_type)
        assert factory.calls == []
    else:
        assert factory.create_quant_hook(quant_layer_type=layer_type) == f"{hook} hook"
        assert factory.calls == [hook]


@pytest.mark.parametrize(
    "layer,hook",
    [
        ("Fp8PerTensorQuantLayer", "per_tensor"),
        ("Fp8PerChannelQuantLayer", "per_channel"),
        ("Int8PerChannelQuantLayer", "per_channel"),
        ("Uint4PerGroupQuantLayer", "per_channel"),
    ],
)
def test_create_quant_hook_for_layer_types(layer, hook):
    if not hasattr(quarn_core, layer):
        pytest.skip(f"{layer} is not bound in this build")
    factory = RecordingFactory()
    assert factory.create_quant_hook(getattr(quarn_core, layer)) == f"{hook} hook"
    assert factory.calls == [hook]


def test_create_quant_hook_failures():
    factory = RecordingFactory()
    with pytest.raises(TypeError, match="Missing required positional argument"):
        factory.create_quant_hook()
    with pytest.raises(AttributeError):
        factory.create_quant_hook(object)
    assert factory.calls == []

    class Refusing(RecordingFactory):
        def create_per_channel_quant_hook(self):
            raise quarn_core.NotSupportedError("no per-channel hook")

    with pytest.raises(quarn_core.NotSupportedError, match="^Not Supported: no per-channel hook$"):
        Refusing().create_quant_hook(type("Layer", (), {"quant_scheme": S.PER_GROUP}))
