"""The Phi3 and MPT families (fused projections), beside the Llama family where the same checks apply:
names against tiny loaded models, folding, the registry's block counts and quantize end to end."""
import dataclasses
import json
import os
import types

import pytest
import torch
import transformers

import quarn_core as qc
import tiny_models
from test_adapters import all_hooks, block_linears, block_of, check_smoothing_group, reported_names
from test_api import (ACCEPTED, SUPPORTED_LOAD_CLS, check_saved_model, full_match, rebuild_from_saved, smoothed,
                      stop_loading, warnings_log)  # noqa: F401 (warnings_log is a fixture)
from test_family_exaone_cohere import block_outputs


def phi3_config(**overrides):
    return transformers.Phi3Config(**{**tiny_models.COMMON, "architectures": ["Phi3ForCausalLM"], **overrides})


def mpt_config(**overrides):
    c = tiny_models.COMMON
    fields = dict(d_model=c["hidden_size"], n_heads=c["num_attention_heads"], n_layers=c["num_hidden_layers"],
                  max_seq_len=c["max_position_embeddings"], vocab_size=c["vocab_size"], bos_token_id=1,
                  eos_token_id=2, pad_token_id=3, architectures=["MptForCausalLM"])
    return transformers.MptConfig(**{**fields, **overrides})


@dataclasses.dataclass
class Family:
    factory: str
    make_config: object
    model_cls: type
    prefix: str
    count_attr: str  # the configuration attribute that gives the block count
    alpha: float
    linears: list  # every linear layer of a block, by suffix after "<prefix><i>."
    norms: tuple  # the smoothed norms, as marked in their parameter names
    totals_32: dict  # property -> length for 32 blocks
    first_last_32: tuple  # first and last quantized layer names for 32 blocks
    module_keys: list  # suffixes of the dynamic map's keys in one block, in order
    split_per_channel: bool  # per-channel hook: one layer per group, as its own class


FAMILIES = {
    "Phi3": Family(
        "Phi3ModelHookFactory", phi3_config, transformers.Phi3ForCausalLM, "model.layers.", "num_hidden_layers", 0.8,
        ["self_attn.qkv_proj", "self_attn.o_proj", "mlp.gate_up_proj", "mlp.down_proj"], ("layernorm",),
        {"per_tensor": 128, "per_channel": 128, "static": 64, "dynamic": 64, "clip": 96},
        ("model.layers.0.self_attn.qkv_proj", "model.layers.31.mlp.down_proj"), [".self_attn", ".mlp"], False),
    "Mpt": Family(
        "MptModelHookFactory", mpt_config, transformers.MptForCausalLM, "transformer.blocks.", "n_layers", 0.5,
        ["attn.Wqkv", "attn.out_proj", "ffn.up_proj", "ffn.down_proj"], ("norm_1", "norm_2"),
        {"per_tensor": 128, "per_channel": 128, "static": 64, "dynamic": 64, "clip": 96},
        ("transformer.blocks.0.attn.Wqkv", "transformer.blocks.31.ffn.down_proj"), [".attn", ".ffn"], False),
    "Llama": Family(
        "LlamaModelHookFactory", tiny_models.llama_config, transformers.LlamaForCausalLM, "model.layers.",
        "num_hidden_layers", 0.8, [], ("layernorm",),
        {"per_tensor": 128, "per_channel": 224, "static": 64, "dynamic": 96, "clip": 160},
        ("model.layers.0.self_attn.q_proj", "model.layers.31.mlp.down_proj"),
        [".self_attn", ".mlp", ".mlp.down_proj"], True),
}
NEW_FAMILIES = ["Phi3", "Mpt"]


def build(name, seed=0):
    fam = FAMILIES[name]
    config = fam.make_config()
    torch.manual_seed(seed)
    return config, fam.model_cls(config).eval()


@pytest.fixture(scope="module", params=list(FAMILIES))
def loaded(request):
    config, model = build(request.param)
    return FAMILIES[request.param], getattr(qc, FAMILIES[request.param].factory)(config), model


def group_names(groups):
    return [g.target_layer_names for g in groups]


def test_hooks_name_the_loaded_model(loaded):
    fam, factory, model = loaded
    hooks = all_hooks(factory)
    prefix, n = factory.tf_block_prefix, factory.num_tf_blocks
    assert (prefix, n) == (fam.prefix, 2)

    blocks = hooks["model"].get_tf_blocks(model)
    assert isinstance(blocks, torch.nn.ModuleList) and len(blocks) == n
    assert hooks["model"].get_tf_blocks(model) is blocks  # the model's own list, not a copy
    assert all(model.get_submodule(f"{prefix}{i}") is blocks[i] for i in range(n))
    types_, ignored = hooks["model"].inspect_module_types, hooks["model"].ignore_module_names
    assert types_ == (torch.nn.Linear,) and ignored == ["lm_head"] and isinstance(model.lm_head, torch.nn.Linear)

    for kind in ("per_tensor", "per_channel"):
        groups = hooks[kind].quant_target_groups
        flat = [x for g in groups for x in g.target_layer_names]
        assert "lm_head" not in flat and len(flat) == len(set(flat))
        for i in range(n):  # every linear layer of a block, exactly once
            assert sorted(x for x in flat if block_of(x, prefix) == i) == block_linears(model, prefix, i)
        for g in groups:
            layers = [model.get_submodule(x) for x in g.target_layer_names]
            assert all(isinstance(m, torch.nn.Linear) for m in layers)
            assert len({m.in_features for m in layers}) == 1  # one shared input
            assert len({block_of(x, prefix) for x in g.target_layer_names}) == 1
    if fam.linears:  # fused projections: one layer per group in both schemes
        assert group_names(hooks["per_tensor"].quant_target_groups) == [
            [f"{prefix}{i}.{s}"] for i in range(n) for s in fam.linears]
        assert sorted(block_linears(model, prefix, 0)) == sorted(f"{prefix}0.{s}" for s in fam.linears)

    names = {"types": types_, "ignored": ignored}
    assert hooks["static"].smoothing_alpha == fam.alpha and type(hooks["static"].smoothing_alpha) is float
    for group in hooks["static"].smoothing_groups:
        check_smoothing_group(model, group, names)
    by_module = hooks["dynamic"].smoothing_groups_by_module
    assert list(by_module) == [f"{prefix}{i}{k}" for i in range(n) for k in fam.module_keys]
    for key, group in by_module.items():
        assert isinstance(model.get_submodule(key), torch.nn.Module)
        check_smoothing_group(model, group, names)
    for name in hooks["dynamic"].clip_target_layer_names:
        assert isinstance(model.get_submodule(name), torch.nn.Linear) and name != "lm_head"

    # Two reads give equal, unshared results, and changing one leaves the next read as it was.
    for hook, prop in [("per_tensor", "quant_target_groups"), ("per_channel", "quant_target_groups"),
                       ("static", "smoothing_groups"), ("dynamic", "smoothing_groups_by_module"),
                       ("dynamic", "clip_target_layer_names"), ("model", "ignore_module_names")]:
        first, second = getattr(hooks[hook], prop), getattr(hooks[hook], prop)
        assert first == second and first is not second
        items = list(first.values()) if isinstance(first, dict) else first
        for item in items:
            for field in vars(item).values() if dataclasses.is_dataclass(item) else []:
                if isinstance(field, list):
                    field.append("x")
        first.clear()
        assert getattr(hooks[hook], prop) == second


@pytest.mark.parametrize("name", list(FAMILIES))
def test_counts_and_numbering_for_32_blocks(name):
    fam = FAMILIES[name]
    factory = getattr(qc, fam.factory)(types.SimpleNamespace(**{fam.count_attr: 32}))
    h = all_hooks(factory)
    lengths = {
        "per_tensor": len(h["per_tensor"].quant_target_groups),
        "per_channel": len(h["per_channel"].quant_target_groups),
        "static": len(h["static"].smoothing_groups),
        "dynamic": len(h["dynamic"].smoothing_groups_by_module),
        "clip": len(h["dynamic"].clip_target_layer_names),
    }
    assert lengths == fam.totals_32
    groups = h["per_channel"].quant_target_groups
    assert (groups[0].target_layer_names[0], groups[-1].target_layer_names[-1]) == fam.first_last_32
    # numeric block order: block 2 before block 10, written without leading zeros
    blocks = [block_of(x, fam.prefix) for g in groups for x in g.target_layer_names]
    assert blocks == sorted(blocks) and sorted(set(blocks)) == list(range(32))
    assert (h["per_tensor"].quant_target_groups == groups) != fam.split_per_channel


PHI3_BLOCK = dict(
    groups=[[".self_attn.qkv_proj"], [".self_attn.o_proj"], [".mlp.gate_up_proj"], [".mlp.down_proj"]],
    smoothing=[(".self_attn", ".input_layernorm.weight", ".self_attn.qkv_proj"),
               (".mlp", ".post_attention_layernorm.weight", ".mlp.gate_up_proj")],
    clip=[".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"],
)
MPT_BLOCK = dict(
    groups=[[".attn.Wqkv"], [".attn.out_proj"], [".ffn.up_proj"], [".ffn.down_proj"]],
    smoothing=[(".attn", ".norm_1.weight", ".attn.Wqkv"), (".ffn", ".norm_2.weight", ".ffn.up_proj")],
    clip=[".attn.out_proj", ".ffn.up_proj", ".ffn.down_proj"],
)


@pytest.mark.parametrize("family,block", [("Phi3", PHI3_BLOCK), ("Mpt", MPT_BLOCK)])
@pytest.mark.parametrize("n,prefix", [(2, None), (1, "layers")])  # a prefix without its dot is joined verbatim
def test_names_in_order(family, block, n, prefix):
    factory = getattr(qc, FAMILIES[family].factory)(types.SimpleNamespace(**{FAMILIES[family].count_attr: n}))
    if prefix is not None:
        factory.tf_block_prefix = prefix
    h = all_hooks(factory)
    P = [f"{factory.tf_block_prefix}{i}" for i in range(n)]
    assert group_names(h["per_tensor"].quant_target_groups) == [[p + s for s in g] for p in P for g in block["groups"]]
    assert h["per_channel"].quant_target_groups == h["per_tensor"].quant_target_groups
    expected = [(p + key, qc.SmoothingGroup([p + pre], [p + stat + ".weight"], p + stat))
                for p in P for key, pre, stat in block["smoothing"]]
    assert h["static"].smoothing_groups == [g for _, g in expected]
    assert list(h["dynamic"].smoothing_groups_by_module.items()) == expected
    assert h["dynamic"].clip_target_layer_names == [p + s for p in P for s in block["clip"]]


@pytest.mark.parametrize("family", NEW_FAMILIES)
@pytest.mark.parametrize("n", [0, -3, 12])
def test_block_numbering(family, n):
    for suffix in ("PerTensorQuantHook", "PerChannelQuantHook", "StaticSmoothingHook", "DynamicSmoothingHook"):
        hook = getattr(qc, family + suffix)(n, "p.")
        for names in reported_names(hook):
            indices = [x[2:].split(".")[0] for x in names]
            assert indices == sorted(indices, key=int) and sorted(set(indices), key=int) == [str(i) for i in range(n)]
        if suffix == "StaticSmoothingHook":
            assert hook.smoothing_alpha == FAMILIES[family].alpha


@pytest.mark.parametrize("family", NEW_FAMILIES)
def test_class_tree(family):
    bases = {"ModelHookFactory": qc.ModelHookFactory, "ModelHook": qc.ModelHook, "PerTensorQuantHook": qc.QuantHook,
             "PerChannelQuantHook": getattr(qc, family + "PerTensorQuantHook"),
             "StaticSmoothingHook": qc.StaticSmoothingHook, "DynamicSmoothingHook": qc.DynamicSmoothingHook}
    for suffix, base in bases.items():
        cls = getattr(qc, family + suffix)
        assert cls.__bases__ == (base,) and cls.__module__ == "quarn_core" and cls.__qualname__ == family + suffix
    # The per-channel hook is the per-tensor hook under another class: no member of its own.
    per_channel = getattr(qc, family + "PerChannelQuantHook")
    assert not {k for k in vars(per_channel) if not k.startswith("_")}
    assert type(getattr(qc, family + "PerChannelQuantHook")(1, "p.")) is per_channel


@pytest.mark.parametrize("family", NEW_FAMILIES)
def test_factory_creators_and_errors(family, monkeypatch):
    fam = FAMILIES[family]
    config = fam.make_config(**{fam.count_attr: 40})
    factory = getattr(qc, fam.factory)(model_config=config)
    assert factory.model_config is config and (factory.num_tf_blocks, factory.tf_block_prefix) == (40, fam.prefix)
    hooks, again = all_hooks(factory), all_hooks(factory)
    for kind, suffix in [("model", "ModelHook"), ("per_tensor", "PerTensorQuantHook"),
                         ("per_channel", "PerChannelQuantHook"), ("static", "StaticSmoothingHook"),
                         ("dynamic", "DynamicSmoothingHook")]:
        assert type(hooks[kind]) is getattr(qc, family + suffix) and hooks[kind] is not again[kind]
        assert (hooks[kind].num_tf_blocks, hooks[kind].tf_block_prefix) == (40, fam.prefix)
    for layer, kind in [("Fp8PerTensorQuantLayer", "PerTensorQuantHook"), ("Fp8PerChannelQuantLayer",
                        "PerChannelQuantHook"), ("Int8PerChannelQuantLayer", "PerChannelQuantHook"),
                        ("Uint4PerGroupQuantLayer", "PerChannelQuantHook")]:
        assert type(factory.create_quant_hook(getattr(qc, layer))) is getattr(qc, family + kind)
    calls = []  # the hooks get (num_tf_blocks, tf_block_prefix) by position, nothing else
    monkeypatch.setattr(qc, family + "DynamicSmoothingHook", lambda *a, **k: calls.append((a, k)))
    factory.create_dynamic_smoothing_hook()
    assert calls == [((40, fam.prefix), {})]
    monkeypatch.undo()

    with pytest.raises(TypeError, match="Missing required positional argument"):
        getattr(qc, fam.factory)()
    other = "n_layers" if fam.count_attr == "num_hidden_layers" else "num_hidden_layers"
    with pytest.raises(AttributeError, match=fam.count_attr):  # only its own attribute gives the count
        getattr(qc, fam.factory)(types.SimpleNamespace(**{other: 2}))
    with pytest.raises(TypeError, match="Missing required positional argument"):
        getattr(qc, family + "ModelHook")(2, fam.prefix).get_tf_blocks()
    with pytest.raises(TypeError, match="Missing required positional argument"):
        getattr(qc, family + "PerTensorQuantHook")(2)
    with pytest.raises(AttributeError):
        getattr(qc, family + "ModelHook")(2, fam.prefix).get_tf_blocks(torch.nn.Linear(2, 2))


@pytest.mark.parametrize("name,count", [("MPTForCausalLM", "n_layers"), ("MptForCausalLM", "n_layers"),
                                        ("Phi3ForCausalLM", "num_hidden_layers")])
def test_registry_builds_the_factory_from_its_count(name, count):
    """Whichever of its two names selected it, the MPT factory counts blocks by n_layers."""
    factory = qc.create_model_hook_factory(types.SimpleNamespace(architectures=[name], **{count: 24}))
    assert type(factory) is qc.ARCHITECTURE_ADAPTERS[name] and factory.num_tf_blocks == 24


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize("family", NEW_FAMILIES)
def test_folding_every_group_keeps_each_block_output(family, kind):
    """The groups name weights only: the pinned transformers gives these norms and producing layers no bias."""
    config, model = build(family)
    factory = getattr(qc, FAMILIES[family].factory)(config)
    if kind == "static":
        groups = factory.create_static_smoothing_hook().smoothing_groups
    else:
        groups = list(factory.create_dynamic_smoothing_hook().smoothing_groups_by_module.values())
    for group in groups:
        for name in group.pre_act_param_names + group.post_act_param_names:
            owner = model.get_submodule(name.rsplit(".", 1)[0])
            assert getattr(owner, "bias", None) is None, name

    prefix = FAMILIES[family].prefix
    ids = torch.randint(4, tiny_models.VOCAB, (2, 9), generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        before = block_outputs(model, prefix, ids)
        g = torch.Generator().manual_seed(2)
        for group in groups:
            width = model.get_submodule(group.inp_stat_target_layer_name).in_features
            scales = torch.rand(width, generator=g) * 1.5 + 0.5
            for name in group.pre_act_param_names:
                model.get_parameter(name).div_(scales)
            for name in group.post_act_param_names:
                model.get_parameter(name).mul_(scales)
        after = block_outputs(model, prefix, ids)
    assert len(after) == 3 and all(x.dtype == torch.float32 for x in after)  # two blocks, then the logits
    for got, want in zip(after, before):
        torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)
    assert not torch.equal(model.get_parameter(groups[0].pre_act_param_names[0]), torch.ones(config.hidden_size))


# ---------------------------------------------------------------- quantize end to end

@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """Tiny checkpoints: Phi3, Mpt, and Mpt relabelled with the hub's remote-code name MPTForCausalLM."""
    root = tmp_path_factory.mktemp("families")
    dirs = {name: tiny_models.save_model(FAMILIES[name].make_config(), root / name) for name in NEW_FAMILIES}
    hub = tiny_models.save_model(mpt_config(), root / "MPT")
    path = os.path.join(hub, "config.json")
    with open(path) as f:
        saved = json.load(f)
    assert "auto_map" not in saved  # no code to run
    with open(path, "w") as f:
        json.dump({**saved, "architectures": ["MPTForCausalLM"]}, f)
    dirs["MPT"] = hub
    return dirs


@pytest.fixture(scope="module")
def calib():
    return tiny_models.calib_samples(4, seq_len=8)


# Relative error of the last position's logits of the model rebuilt from the saved tensors, per family and
# layout: about 1.5 times the largest measured over the accepted combinations (Phi3: fp8 0.049, int8 0.021,
# awq 0.33; Mpt: fp8 per tensor 0.054, per channel 0.057, int8 0.022, awq 0.37).
MAX_NEXT_TOKEN_ERROR = {
    "Phi3": {"fp8_tensor": 0.075, "fp8_channel": 0.075, "int8": 0.035, "awq": 0.5},
    "Mpt": {"fp8_tensor": 0.08, "fp8_channel": 0.085, "int8": 0.035, "awq": 0.55},
}


def next_token_error(source_dir, save_dir, layout, ids, family):
    source = transformers.AutoModelForCausalLM.from_pretrained(source_dir)
    rebuilt, linears = rebuild_from_saved(source_dir, save_dir, layout)
    assert len(linears) == len(FAMILIES[family].linears) * 2  # every block's linear layers, lm_head not
    with torch.inference_mode():
        want, got = source(input_ids=ids).logits[:, -1], rebuilt(input_ids=ids).logits[:, -1]
    return ((got - want).norm() / want.norm()).item()


def check_run(checkpoint, save, family, calib, method, dynamic, level, layout):
    fam = FAMILIES[family]
    check_saved_model(checkpoint, str(save), layout, smoothed(method, dynamic, level), linears=fam.linears,
                      prefix=fam.prefix, norm_markers=fam.norms)
    saved_cfg = json.loads((save / "config.json").read_text())
    assert saved_cfg["quarn_version"] == qc.get_installed_version()
    ids = torch.stack([s["input_ids"] for s in calib])
    error = next_token_error(checkpoint, str(save), layout, ids, family)
    assert error <= MAX_NEXT_TOKEN_ERROR[family][layout], error
    return saved_cfg


@pytest.mark.parametrize("method,dynamic,level,entries,layout", ACCEPTED)
@pytest.mark.parametrize("family", NEW_FAMILIES)
def test_quantize_end_to_end(checkpoints, calib, tmp_path, family, method, dynamic, level, entries, layout):
    save = tmp_path / "out"
    qc.quantize(checkpoints[family], method, str(save), calib, batch_size=2, device="cpu", dynamic=dynamic,
                pedantic_level=level)
    saved_cfg = check_run(checkpoints[family], save, family, calib, method, dynamic, level, layout)
    assert {k: saved_cfg[k] for k in entries} == entries
    assert ("use_fp8_e4m3" in saved_cfg) == ("use_fp8_e4m3" in entries)
    assert (save / "tokenizer.json").exists()


MPT_UNSUPPORTED = (
    f"Not Supported: `transformers({transformers.__version__})` doesn't support `MPTForCausalLM`. If the model "
    "directory contains the customized modeling code, the `trust_remote_code` options should be True and the "
    "`model_load_cls_type` option should be specified.Supported `model_laod_cls_type: " + SUPPORTED_LOAD_CLS
)


def test_hub_mpt_name_needs_trusted_remote_code(monkeypatch, checkpoints, calib, warnings_log, tmp_path):  # noqa: F811
    """transformers has no MPTForCausalLM: untrusted, the checkpoint is refused before any weight is read;
    trusted, AutoModelForCausalLM loads it from the local folder through the native class, running no code."""
    assert not hasattr(transformers, "MPTForCausalLM")
    with monkeypatch.context() as m:
        stop_loading(m, "AutoModelForCausalLM")
        stop_loading(m, "MptForCausalLM")
        with pytest.raises(qc.NotSupportedError, match=full_match(MPT_UNSUPPORTED)) as info:
            qc.quantize(checkpoints["MPT"], "int8", str(tmp_path / "refused"), calib, batch_size=2, device="cpu")
    assert isinstance(info.value.__cause__, AttributeError) and not (tmp_path / "refused").exists()

    save = tmp_path / "out"
    qc.quantize(checkpoints["MPT"], "int8", str(save), calib, batch_size=2, trust_remote_code=True, device="cpu",
                model_load_cls_type="AutoModelForCausalLM")
    assert warnings_log() == []  # no transformers class of that name to warn about
    saved_cfg = check_run(checkpoints["MPT"], save, "Mpt", calib, "int8", None, 1, "int8")
    assert saved_cfg["quantization_config"] == {"quant_method": "int8"} and "auto_map" not in saved_cfg
