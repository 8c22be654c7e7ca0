"""The Gemma2 family: its foldable norm replacements, its hooks, and quantize end to end on a tiny checkpoint."""
import copy
import inspect
import json
import types

import pytest
import torch
import transformers
from transformers.models.gemma2.modeling_gemma2 import Gemma2RMSNorm

import quarn_core as qc
import tiny_models
from test_adapters import PROPERTIES, all_hooks, block_linears, block_of, check_smoothing_group
from test_api import ACCEPTED, check_saved_model, read_checkpoint, rebuild_from_saved

Folded, Unfolded = qc.Gemma2FoldedRMSNorm, qc.Gemma2UnfoldedRMSNorm
SWAPPED = ["pre_feedforward_layernorm", "input_layernorm"]  # per block, in map order
KEPT = ["post_attention_layernorm", "post_feedforward_layernorm"]


def gemma2_config(**overrides):
    return transformers.Gemma2Config(
        **{**tiny_models.COMMON, "head_dim": 32, "architectures": ["Gemma2ForCausalLM"], **overrides})


def random_norm_weights(model, seed=0):
    """transformers initialises Gemma2 norms to zeros (factor one), under which every fold looks right.
    |w| stays at or above 0.05 so that 1 + w is exact in float32 for every element type."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, Gemma2RMSNorm):
                w = torch.rand(module.weight.shape, generator=g) * 0.6 + 0.05
                sign = torch.where(torch.rand(w.shape, generator=g) < 0.5, -1.0, 1.0)
                module.weight.copy_(w * sign)
    return model


def build(dtype=torch.float32, seed=0, **overrides):
    config = gemma2_config(**overrides)
    torch.manual_seed(seed)
    model = transformers.Gemma2ForCausalLM(config)
    return config, random_norm_weights(model, seed).to(dtype).eval()


def block_outputs(model, ids):
    outs = []
    handles = [block.register_forward_hook(lambda m, a, o: outs.append(o[0] if isinstance(o, tuple) else o))
               for block in model.model.layers]
    try:
        with torch.no_grad():
            model(input_ids=ids)
    finally:
        for h in handles:
            h.remove()
    return outs


def relative_error(outs, refs):
    return max(((o.float() - r.float()).norm() / r.float().norm()).item() for o, r in zip(outs, refs))


IDS = torch.randint(4, tiny_models.VOCAB, (2, 12), generator=torch.Generator().manual_seed(1))


# ---------------------------------------------------------------- norm numerics

DTYPES = [torch.bfloat16, torch.float16, torch.float32]
# below the float32 spacing near one (2^-23); fp16 subnormals that are odd multiples of 2^-24 lose their last bit
TINY = {torch.bfloat16: 1e-6, torch.float16: 335 * 2**-24, torch.float32: 1e-9}


def norm_with(values, dtype, eps=1e-6):
    norm = Gemma2RMSNorm(values.numel(), eps=eps)
    with torch.no_grad():
        norm.weight.copy_(values)
    return norm.to(dtype)


# weight kind -> (values for 8 channels, whether fold then unfold gives each weight back: True where 1 + w is
# exact in float32 for every value of the type, False where it is not for these, None where it depends)
def weight_case(kind, dtype):
    exact = None if dtype == torch.float32 else True
    return {
        "zero": (torch.zeros(8), True),
        "tiny": (torch.full((8,), TINY[dtype]), False),
        "negative": (-torch.linspace(0.01, 0.99, 8), exact),
        "large": (torch.linspace(10.0, 3000.0, 8), exact),
        "mixed": (torch.tensor([0.0, 2e-4, -3e-3, 0.5, -0.75, 7.0, -1.0, -1.5]), exact),
    }[kind]


@pytest.mark.parametrize("kind", ["zero", "tiny", "negative", "large", "mixed"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_norm_numerics(dtype, kind):
    values, round_trip = weight_case(kind, dtype)
    norm = norm_with(values, dtype)
    source = norm.weight.detach().clone()
    x = (torch.randn(3, 5, 8, generator=torch.Generator().manual_seed(0)) * 4).to(dtype)

    folded = Folded(norm)
    assert folded.weight.dtype == torch.float32 and folded.eps == norm.eps
    assert torch.equal(folded.weight, source.float() + 1.0)
    out = folded(x)
    assert out.dtype == dtype and out.shape == x.shape
    assert torch.equal(out, norm(x))  # bit for bit the platform norm

    unfolded = Unfolded(folded, dtype)
    assert unfolded.weight.dtype == dtype and list(unfolded.state_dict()) == ["weight"]
    assert torch.equal(unfolded.weight, (folded.weight - 1.0).to(dtype))
    if round_trip is not None:
        assert torch.equal(unfolded.weight, source) == round_trip
    assert torch.equal(unfolded(x), norm_with(unfolded.weight.float(), dtype, norm.eps)(x))
    if round_trip:
        assert torch.equal(unfolded(x), norm(x))
    assert torch.equal(norm.weight, source)  # building never changes the source


@pytest.mark.parametrize("dtype", DTYPES)
def test_unfold_of_a_smoothed_factor(dtype):
    norm = norm_with(torch.linspace(-0.5, 0.5, 16), dtype)
    folded = Folded(norm)
    s = torch.linspace(0.25, 4.0, 16)
    with torch.no_grad():
        folded.weight.div_(s)
    expected = ((norm.weight.float() + 1.0) / s - 1.0).to(dtype)
    assert torch.equal(Unfolded(org_norm=folded, torch_dtype=dtype).weight, expected)


# ---------------------------------------------------------------- from_modules


class Holder(torch.nn.Module):
    """A stand-in model: one module of each kind, and a configuration naming the element type."""

    def __init__(self, config=None):
        super().__init__()
        self.norm = norm_with(torch.linspace(-0.3, 0.3, 8), torch.bfloat16)
        self.folded = Folded(self.norm)
        self.unfolded = Unfolded(self.folded, torch.bfloat16)
        self.linear = torch.nn.Linear(8, 8).to(torch.bfloat16)
        if config is not None:
            self.config = config


@pytest.mark.parametrize(
    "cls,names,ok",
    [
        (Folded, ["norm"], True),
        (Folded, ["folded"], False),
        (Folded, ["unfolded"], False),
        (Folded, ["linear"], False),
        (Folded, ["norm", "norm"], False),  # a second name fails even when the first is a norm
        (Folded, [], False),
        (Unfolded, ["folded"], True),
        (Unfolded, ["norm"], False),
        (Unfolded, ["unfolded"], False),
        (Unfolded, ["folded", "norm"], False),
        (Unfolded, [], False),
    ],
)
def test_from_modules_assertions(cls, names, ok):
    model = Holder(types.SimpleNamespace(dtype=torch.bfloat16))
    before = {k: v.clone() for k, v in model.state_dict().items()}
    ctx = qc.QuantizationContext(model)
    assert isinstance(inspect.getattr_static(cls, "from_modules"), staticmethod)  # gets neither instance nor class
    if ok:
        built = cls.from_modules(names, ctx)
        assert type(built) is cls  # the module itself, not a list
        assert built.weight is not model.get_submodule(names[0]).weight
    else:
        with pytest.raises(AssertionError) as info:
            cls.from_modules(target_names=names, ctx=ctx)
        assert str(info.value) == ""
    after = model.state_dict()
    assert all(torch.equal(after[k], v) for k, v in before.items())


def test_from_modules_unknown_name():
    with pytest.raises(AttributeError):
        Folded.from_modules(["nowhere"], qc.QuantizationContext(Holder()))


@pytest.mark.parametrize(
    "config,expected",
    [
        (types.SimpleNamespace(dtype=torch.float16), torch.float16),
        (types.SimpleNamespace(dtype=None, torch_dtype=torch.float16), torch.float16),  # the deprecated name
        (types.SimpleNamespace(torch_dtype="float16"), torch.float16),  # a name, as config.json holds it
        (types.SimpleNamespace(dtype=torch.float16, torch_dtype=torch.float32), torch.float16),
        (types.SimpleNamespace(), torch.bfloat16),  # none named: the model's own parameter type
        (types.SimpleNamespace(dtype="auto"), torch.bfloat16),
        (types.SimpleNamespace(dtype=torch.int8), torch.bfloat16),
        (None, torch.bfloat16),  # no configuration at all
    ],
)
def test_unfold_element_type(config, expected):
    model = Holder(config)
    assert Unfolded.from_modules(["folded"], qc.QuantizationContext(model)).weight.dtype == expected


# ---------------------------------------------------------------- hooks and factory


def test_hooks_name_the_loaded_model():
    config, model = build()
    factory = qc.Gemma2ModelHookFactory(config)
    assert (factory.model_config, factory.tf_block_prefix, factory.num_tf_blocks) == (config, "model.layers.", 2)
    hooks = all_hooks(factory)
    n, prefix = 2, "model.layers."
    assert hooks["model"].get_tf_blocks(model) is model.model.layers

    types_, ignored = hooks["model"].inspect_module_types, hooks["model"].ignore_module_names
    assert types_ == (torch.nn.Linear,) and ignored == ["lm_head"]
    per_tensor = [g.target_layer_names for g in hooks["per_tensor"].quant_target_groups]
    per_channel = [g.target_layer_names for g in hooks["per_channel"].quant_target_groups]
    assert len(per_tensor) == 4 * n and len(per_channel) == 7 * n
    P = "model.layers.1"
    assert per_tensor[4:] == [[f"{P}.self_attn.q_proj", f"{P}.self_attn.k_proj", f"{P}.self_attn.v_proj"],
                              [f"{P}.self_attn.o_proj"], [f"{P}.mlp.up_proj", f"{P}.mlp.gate_proj"],
                              [f"{P}.mlp.down_proj"]]
    assert [x for g in per_tensor for x in g] == [g[0] for g in per_channel]  # up before gate in both
    for i in range(n):
        assert sorted(x for g in per_channel for x in g if block_of(x, prefix) == i) == block_linears(model, prefix, i)

    static = hooks["static"]
    assert static.smoothing_alpha is None
    names = {"types": types_, "ignored": ignored}
    by_module = hooks["dynamic"].smoothing_groups_by_module
    assert list(by_module.values()) == static.smoothing_groups and len(by_module) == 3 * n
    assert list(by_module) == [f"model.layers.{i}{s}" for i in range(n) for s in (".self_attn", ".mlp",
                                                                                    ".mlp.down_proj")]
    SG = qc.SmoothingGroup
    assert by_module[f"{P}.mlp"] == SG([f"{P}.pre_feedforward_layernorm.weight"],
                                       [f"{P}.mlp.up_proj.weight", f"{P}.mlp.gate_proj.weight"], f"{P}.mlp.up_proj")
    assert by_module[f"{P}.mlp.down_proj"] == SG([f"{P}.mlp.up_proj.weight"], [f"{P}.mlp.down_proj.weight"],
                                                 f"{P}.mlp.down_proj")
    for key, group in by_module.items():
        check_smoothing_group(model, group, names)
        # every weight a candidate scales lies inside the compared module
        assert all(p.startswith(key + ".") for p in group.post_act_param_names)
    clip = hooks["dynamic"].clip_target_layer_names
    assert len(clip) == 5 * n and clip[5] == f"{P}.self_attn.v_proj"
    assert all(isinstance(model.get_submodule(x), torch.nn.Linear) for x in clip)

    keys = [f"model.layers.{i}.{s}" for i in range(n) for s in SWAPPED]
    pre, post = hooks["model"].pre_smoothing_replace_module_map, hooks["model"].post_smoothing_replace_module_map
    assert list(pre.items()) == [(k, Folded) for k in keys]
    assert list(post.items()) == [(k, Unfolded) for k in keys]
    assert all(isinstance(model.get_submodule(k), Gemma2RMSNorm) for k in keys)


@pytest.mark.parametrize("hook,prop", PROPERTIES)
def test_properties_return_fresh_containers(hook, prop):
    h = all_hooks(qc.Gemma2ModelHookFactory(gemma2_config()))[hook]
    first, second = getattr(h, prop), getattr(h, prop)
    assert first == second and first is not second and len(first) > 0
    if isinstance(first, dict):
        first.clear()
    elif isinstance(first, list):
        first.clear()
    assert getattr(h, prop) == second


@pytest.mark.parametrize("config", [gemma2_config(num_hidden_layers=12), types.SimpleNamespace(num_hidden_layers=12)])
def test_factory_block_numbering(config):
    factory = qc.Gemma2ModelHookFactory(model_config=config)
    pre = list(factory.create_model_hook().pre_smoothing_replace_module_map)
    assert pre[20:22] == ["model.layers.10.pre_feedforward_layernorm", "model.layers.10.input_layernorm"]
    assert len(pre) == 24
    factory.num_tf_blocks = 0
    empty = all_hooks(factory)
    assert empty["model"].post_smoothing_replace_module_map == {} and empty["per_tensor"].quant_target_groups == []
    assert empty["dynamic"].smoothing_groups_by_module == {} and empty["static"].smoothing_alpha is None
    with pytest.raises(AttributeError):
        qc.Gemma2ModelHookFactory(types.SimpleNamespace())
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.Gemma2ModelHookFactory()


def test_architecture_row():
    table = qc.ARCHITECTURE_ADAPTERS
    assert table["Gemma2ForCausalLM"] is qc.Gemma2ModelHookFactory
    assert "gemma2ForCausalLM" not in table
    assert type(qc.create_model_hook_factory(gemma2_config())) is qc.Gemma2ModelHookFactory


# ---------------------------------------------------------------- folding and unfolding in a model


def swap(model, hook_map):
    ctx = qc.QuantizationContext(model)
    with torch.no_grad():
        for name, cls in hook_map.items():
            qc.replace_submodule(model, name, cls.from_modules([name], ctx))


def scale_groups(model, groups, outliers=None, seed=2):
    """Divides and multiplies every group by random scales; `outliers` sets large scales on a few norm channels."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for group in groups:
            width = model.get_submodule(group.inp_stat_target_layer_name).in_features
            scales = torch.rand(width, generator=g) * 1.5 + 0.5
            if outliers and "layernorm" in group.pre_act_param_names[0]:
                scales[list(outliers)] = torch.tensor(list(outliers.values()))
            for name in group.pre_act_param_names:
                p = model.get_parameter(name)
                p.copy_(p / scales.view(-1, *[1] * (p.dim() - 1)))
            for name in group.post_act_param_names:
                p = model.get_parameter(name)
                p.copy_(p * scales)


def test_folding_every_group_keeps_each_block_output():
    config, model = build()
    hook = qc.Gemma2ModelHookFactory(config).create_model_hook()
    before = block_outputs(model, IDS)
    swap(model, hook.pre_smoothing_replace_module_map)
    assert torch.equal(torch.stack(block_outputs(model, IDS)), torch.stack(before))  # folding alone: bit for bit
    groups = qc.Gemma2ModelHookFactory(config).create_dynamic_smoothing_hook().smoothing_groups_by_module.values()
    scale_groups(model, groups)
    for out, ref in zip(block_outputs(model, IDS), before):
        torch.testing.assert_close(out, ref, rtol=1e-4, atol=1e-4)
    swap(model, hook.post_smoothing_replace_module_map)
    for out, ref in zip(block_outputs(model, IDS), before):
        torch.testing.assert_close(out, ref, rtol=1e-4, atol=1e-4)


# Scales of 40 to 200 on three channels give factors of 0.0015 to 0.033. Measured block-output error against
# the folded model: unfolding alone 6.3% and 7.0% (realised factors off by 2.5% to 21%, one channel zeroed);
# with the readers compensated 0.8% and 1.0%, the same as rounding the factors themselves to bfloat16
# (0.9% and 1.1%).
OUTLIERS = {3: 40.0, 17: 80.0, 60: 200.0}


def test_unfold_keeps_smoothed_outlier_channels():
    config, model = build(torch.bfloat16)
    hook = qc.Gemma2ModelHookFactory(config).create_model_hook()
    swap(model, hook.pre_smoothing_replace_module_map)
    groups = qc.Gemma2ModelHookFactory(config).create_dynamic_smoothing_hook().smoothing_groups_by_module.values()
    scale_groups(model, groups, OUTLIERS)
    factors = torch.stack([model.get_submodule(k).weight for k in hook.post_smoothing_replace_module_map])
    assert factors[:, list(OUTLIERS)].abs().max() < 0.05
    folded = block_outputs(model, IDS)

    rounded = copy.deepcopy(model)  # the folded model with its factors rounded to bfloat16
    with torch.no_grad():
        for name in hook.post_smoothing_replace_module_map:
            w = rounded.get_submodule(name).weight
            w.copy_(w.to(torch.bfloat16).float())
    floor = relative_error(block_outputs(rounded, IDS), folded)

    plain = copy.deepcopy(model)  # unfolding without touching the readers
    with torch.no_grad():
        for name in hook.post_smoothing_replace_module_map:
            qc.replace_submodule(plain, name, Unfolded(plain.get_submodule(name), torch.bfloat16))
    assert relative_error(block_outputs(plain, IDS), folded) > 4 * floor

    swap(model, hook.post_smoothing_replace_module_map)
    assert relative_error(block_outputs(model, IDS), folded) <= 1.2 * floor
    for name in hook.post_smoothing_replace_module_map:
        unfolded = model.get_submodule(name)
        assert type(unfolded) is Unfolded and unfolded.weight.dtype == torch.bfloat16
        x = torch.randn(4, 128, dtype=torch.bfloat16)
        assert torch.equal(norm_with(unfolded.weight.float(), torch.bfloat16, unfolded.eps)(x), unfolded(x))
    # Only the readers of the swapped norms changed: the output projection and the down projection kept theirs.
    for name, p in model.named_parameters():
        if name.endswith(("o_proj.weight", "down_proj.weight")):
            assert torch.equal(p, plain.get_parameter(name)), name


def test_unfold_without_smoothing_changes_no_weight():
    config, model = build(torch.bfloat16)
    source = copy.deepcopy(model.state_dict())
    hook = qc.Gemma2ModelHookFactory(config).create_model_hook()
    swap(model, hook.pre_smoothing_replace_module_map)
    swap(model, hook.post_smoothing_replace_module_map)
    state = model.state_dict()
    assert list(state) == list(source) and all(torch.equal(state[k], v) for k, v in source.items())


# ---------------------------------------------------------------- quantize end to end


@pytest.fixture(scope="module")
def gemma2_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("gemma2")
    _, model = build(torch.bfloat16)
    model.save_pretrained(path)
    tiny_models.make_tokenizer().save_pretrained(path)
    return str(path)


@pytest.fixture(scope="module")
def tiny_calib():
    return tiny_models.calib_samples(4, seq_len=8)


# Relative error of the logits of the bfloat16 model rebuilt from the saved tensors, against the source
# (measured: fp8 per tensor 0.071 to 0.077, fp8 per channel 0.070, int8 0.027 to 0.028, awq 0.38 to 0.42).
MAX_LOGITS_ERROR = {"fp8_tensor": 0.1, "fp8_channel": 0.09, "int8": 0.04, "awq": 0.5}


@pytest.mark.parametrize("method,dynamic,level,entries,layout", ACCEPTED)
def test_quantize_end_to_end(monkeypatch, gemma2_dir, tiny_calib, tmp_path, method, dynamic, level, entries, layout):
    saved_models = []
    real_save = transformers.PreTrainedModel.save_pretrained

    def save_spy(self, *args, **kwargs):
        saved_models.append(self)
        return real_save(self, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", save_spy)
    save = tmp_path / "out"
    qc.quantize(gemma2_dir, method, str(save), tiny_calib, batch_size=2, device="cpu", dynamic=dynamic,
                pedantic_level=level)
    saved_cfg = json.loads((save / "config.json").read_text())
    assert {k: saved_cfg[k] for k in entries} == entries

    scheme = qc.get_smoothing_scheme(method, dynamic, level)
    # Static smoothing has no exponent for this family: only dynamic smoothing changes values.
    check_saved_model(gemma2_dir, str(save), layout, smoothed=scheme == qc.SmoothingScheme.DYNAMIC)
    source, saved = read_checkpoint(gemma2_dir), read_checkpoint(str(save))
    (model,) = saved_models
    swapped_type = Gemma2RMSNorm if scheme == qc.SmoothingScheme.NO_SMOOTHING else Unfolded
    for i in range(2):
        for suffix in SWAPPED + KEPT:
            name = f"model.layers.{i}.{suffix}"
            module, weight = model.get_submodule(name), saved[f"{name}.weight"]
            assert type(module) is (swapped_type if suffix in SWAPPED else Gemma2RMSNorm)
            assert weight.dtype == torch.bfloat16 and not any(k.startswith(name + ".") and k != f"{name}.weight"
                                                              for k in saved)
            # the platform norm holding the saved weight computes what the run's module computed
            x = torch.randn(3, 128, dtype=torch.bfloat16)
            with torch.inference_mode():
                assert torch.equal(norm_with(weight.float(), torch.bfloat16, module.eps)(x), module(x)), name
            if suffix in KEPT or scheme != qc.SmoothingScheme.DYNAMIC:
                assert torch.equal(weight, source[f"{name}.weight"]), name
    changed = [k for k in source if "layernorm" in k and not torch.equal(saved[k], source[k])]
    assert (len(changed) > 0) == (scheme == qc.SmoothingScheme.DYNAMIC)  # the search did fold scales

    reference = transformers.AutoModelForCausalLM.from_pretrained(gemma2_dir)
    rebuilt, linears = rebuild_from_saved(gemma2_dir, str(save), layout)
    assert len(linears) == 14
    ids = torch.stack([s["input_ids"] for s in tiny_calib])
    with torch.inference_mode():
        want, got = reference(input_ids=ids).logits.float(), rebuilt(input_ids=ids).logits.float()
    assert (got - want).norm() / want.norm() <= MAX_LOGITS_ERROR[layout]
