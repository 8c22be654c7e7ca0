"""The Exaone family (remote modelling code, loaded from a test-only package) and the Cohere
family (parallel attention and MLP behind one input norm): structure on loaded models, folding,
the dynamic search across the Cohere group, and quantize end to end on tiny checkpoints."""
import json
import pathlib
import shutil
import sys
import types

import pytest
import torch
import transformers
import transformers.dynamic_module_utils

import quarn_core as qc
import tiny_models
from exaone_model.configuration_exaone import ExaoneConfig
from exaone_model.modeling_exaone import ExaoneForCausalLM
from test_adapters import all_hooks, reported_names
from test_api import ACCEPTED, NOT_SUPPORTED_SUFFIX, dequantize, layout_entries, read_checkpoint, smoothed

EXAONE_PACKAGE = pathlib.Path(__file__).parent / "exaone_model"
EXAONE_FILES = ["configuration_exaone.py", "modeling_exaone.py"]
EXAONE_AUTO_MAP = {"AutoConfig": "configuration_exaone.ExaoneConfig",
                   "AutoModelForCausalLM": "modeling_exaone.ExaoneForCausalLM"}


def exaone_config(**overrides):
    fields = {k: v for k, v in tiny_models.COMMON.items() if k != "num_hidden_layers"}
    fields = {**fields, "num_layers": tiny_models.COMMON["num_hidden_layers"], **overrides}
    return ExaoneConfig(architectures=["ExaoneForCausalLM"], **fields)


def cohere_config(**overrides):
    return transformers.CohereConfig(**{**tiny_models.COMMON, **overrides}, architectures=["CohereForCausalLM"])


def group(pre, post, stat):
    return types.SimpleNamespace(pre=pre, post=post, stat=stat)


# What the Parts give for each family, by suffix after the block path.
FAMILIES = {
    "Exaone": types.SimpleNamespace(
        config=exaone_config,
        model_cls=ExaoneForCausalLM,
        prefix="transformer.h.",
        per_tensor=[[".attn.attention.q_proj", ".attn.attention.k_proj", ".attn.attention.v_proj"],
                    [".attn.attention.out_proj"], [".mlp.c_fc_0", ".mlp.c_fc_1"], [".mlp.c_proj"]],
        smoothing={
            ".attn.attention": group([".ln_1.weight"], [".attn.attention.q_proj.weight",
                                                        ".attn.attention.k_proj.weight",
                                                        ".attn.attention.v_proj.weight"], ".attn.attention.q_proj"),
            ".mlp": group([".ln_2.weight"], [".mlp.c_fc_0.weight", ".mlp.c_fc_1.weight"], ".mlp.c_fc_0"),
        },
        clip=[".attn.attention.v_proj", ".attn.attention.out_proj", ".mlp.c_fc_0", ".mlp.c_fc_1", ".mlp.c_proj"],
        remote=True,
    ),
    "Cohere": types.SimpleNamespace(
        config=cohere_config,
        model_cls=transformers.CohereForCausalLM,
        prefix="model.layers.",
        per_tensor=[[".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"], [".self_attn.o_proj"],
                    [".mlp.up_proj", ".mlp.gate_proj"], [".mlp.down_proj"]],
        smoothing={
            ".self_attn": group([".input_layernorm.weight"],
                                [".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight",
                                 ".mlp.up_proj.weight", ".mlp.gate_proj.weight"], ".self_attn.q_proj"),
        },
        clip=[".self_attn.v_proj", ".self_attn.o_proj", ".mlp.up_proj", ".mlp.gate_proj", ".mlp.down_proj"],
        remote=False,
    ),
}


def factory_of(name, config):
    return getattr(qc, f"{name}ModelHookFactory")(config)


def randomize_norms(model, seed):
    """Norms start at one, which would hide a fold that misses them; these models have no biases,
    so their one-dimensional parameters are exactly the norm weights."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in model.parameters():
            if p.dim() == 1:
                p.copy_(torch.rand(p.shape, generator=g) + 0.5)


def build(name, seed=0):
    fam = FAMILIES[name]
    config = fam.config()
    torch.manual_seed(seed)
    model = fam.model_cls(config).eval()
    randomize_norms(model, seed)
    return config, model


def expected_structure(fam, n):
    """The hooks' results for n blocks, built straight from the family's table."""
    blocks = [f"{fam.prefix}{i}" for i in range(n)]
    groups = {(b, key): qc.SmoothingGroup([b + s for s in g.pre], [b + s for s in g.post], b + g.stat)
              for b in blocks for key, g in fam.smoothing.items()}
    return {
        "per_tensor": [[b + s for s in names] for b in blocks for names in fam.per_tensor],
        "per_channel": [[b + s] for b in blocks for names in fam.per_tensor for s in names],
        "static": [groups[b, key] for b in blocks for key in fam.smoothing],
        "dynamic": {b + key: groups[b, key] for b in blocks for key in fam.smoothing},
        "clip": [b + s for b in blocks for s in fam.clip],
    }


# ---------------------------------------------------------------- structure


@pytest.fixture(scope="module", params=list(FAMILIES))
def loaded(request):
    config, model = build(request.param)
    return request.param, factory_of(request.param, config), model


def test_hooks_name_the_loaded_model(loaded):
    name, factory, model = loaded
    fam = FAMILIES[name]
    hooks = all_hooks(factory)
    n = factory.num_tf_blocks
    assert (n, factory.tf_block_prefix) == (2, fam.prefix)
    assert all((h.num_tf_blocks, h.tf_block_prefix) == (2, fam.prefix) for h in hooks.values())

    blocks = hooks["model"].get_tf_blocks(model)
    assert blocks is model.get_submodule(fam.prefix.rstrip(".")) and len(blocks) == n
    assert hooks["model"].get_tf_blocks(model=model) is blocks
    assert hooks["model"].inspect_module_types == (torch.nn.Linear,)
    assert hooks["model"].ignore_module_names == ["lm_head"]
    assert hooks["model"].pre_smoothing_replace_module_map == {} == hooks["model"].post_smoothing_replace_module_map

    # The 2-block tables, in their order.
    want = expected_structure(fam, n)
    assert [g.target_layer_names for g in hooks["per_tensor"].quant_target_groups] == want["per_tensor"]
    assert [g.target_layer_names for g in hooks["per_channel"].quant_target_groups] == want["per_channel"]
    assert hooks["static"].smoothing_groups == want["static"]
    assert list(hooks["dynamic"].smoothing_groups_by_module.items()) == list(want["dynamic"].items())
    assert hooks["dynamic"].clip_target_layer_names == want["clip"]
    assert hooks["static"].smoothing_alpha == 0.8 and type(hooks["static"].smoothing_alpha) is float
    per_block = len(fam.smoothing)
    assert (len(want["per_tensor"]), len(want["per_channel"]), len(want["static"]), len(want["clip"])) == (
        4 * n, 7 * n, per_block * n, 5 * n)

    # Every name is what the loaded model calls it: each block's linear layers exactly once.
    linears = {x for x, m in model.named_modules() if isinstance(m, torch.nn.Linear)} - {"lm_head"}
    assert sorted(x for g in want["per_channel"] for x in g) == sorted(linears)
    for key, g in hooks["dynamic"].smoothing_groups_by_module.items():
        model.get_submodule(key)
        stat = model.get_submodule(g.inp_stat_target_layer_name)
        assert all(model.get_parameter(p).shape == (stat.in_features,) for p in g.pre_act_param_names)
        assert all(model.get_parameter(p).shape[1] == stat.in_features for p in g.post_act_param_names)
    assert all(isinstance(model.get_submodule(x), torch.nn.Linear) for x in want["clip"])


def test_two_block_numbers_of_the_parts():
    ex = all_hooks(factory_of("Exaone", exaone_config()))
    per_tensor = [g.target_layer_names for g in ex["per_tensor"].quant_target_groups]
    per_channel = [g.target_layer_names for g in ex["per_channel"].quant_target_groups]
    assert per_tensor[4] == ["transformer.h.1.attn.attention.q_proj", "transformer.h.1.attn.attention.k_proj",
                             "transformer.h.1.attn.attention.v_proj"]
    assert per_channel[7] == ["transformer.h.1.attn.attention.q_proj"]
    assert per_channel[-1] == ["transformer.h.1.mlp.c_proj"]
    assert ex["dynamic"].clip_target_layer_names[5] == "transformer.h.1.attn.attention.v_proj"
    last = ex["static"].smoothing_groups[-1]
    assert last.pre_act_param_names == ["transformer.h.1.ln_2.weight"]
    assert last.inp_stat_target_layer_name == "transformer.h.1.mlp.c_fc_0"

    co = all_hooks(factory_of("Cohere", cohere_config()))
    per_tensor = [g.target_layer_names for g in co["per_tensor"].quant_target_groups]
    per_channel = [g.target_layer_names for g in co["per_channel"].quant_target_groups]
    assert per_tensor[2] == ["model.layers.0.mlp.up_proj", "model.layers.0.mlp.gate_proj"]
    assert per_tensor[-1] == ["model.layers.1.mlp.down_proj"]
    assert (per_channel[6], per_channel[7]) == (["model.layers.0.mlp.down_proj"], ["model.layers.1.self_attn.q_proj"])
    assert list(co["dynamic"].smoothing_groups_by_module) == ["model.layers.0.self_attn", "model.layers.1.self_attn"]
    assert co["dynamic"].clip_target_layer_names[5] == "model.layers.1.self_attn.v_proj"
    (_, second) = co["static"].smoothing_groups
    assert second.post_act_param_names == [f"model.layers.1.{s}.weight" for s in (
        "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "mlp.up_proj", "mlp.gate_proj")]


PROPERTIES = [("model", "inspect_module_types"), ("model", "ignore_module_names"),
              ("model", "pre_smoothing_replace_module_map"), ("per_tensor", "quant_target_groups"),
              ("per_channel", "quant_target_groups"), ("static", "smoothing_groups"),
              ("dynamic", "smoothing_groups_by_module"), ("dynamic", "clip_target_layer_names")]


@pytest.mark.parametrize("hook,prop", PROPERTIES)
@pytest.mark.parametrize("name", list(FAMILIES))
def test_properties_return_fresh_containers(name, hook, prop):
    h = all_hooks(factory_of(name, FAMILIES[name].config()))[hook]
    first, second = getattr(h, prop), getattr(h, prop)
    assert first == second and first is not second
    if isinstance(first, tuple):
        return
    items = list(first.values()) if isinstance(first, dict) else list(first)
    for item in items:
        for field in ("target_layer_names", "pre_act_param_names", "post_act_param_names"):
            getattr(item, field, []).append("x")
    if isinstance(first, dict):
        first["x"] = None
    else:
        first.append("x")
    assert getattr(h, prop) == second


HOOK_CLASSES = [f"{family}{suffix}" for family in FAMILIES for suffix in (
    "PerTensorQuantHook", "PerChannelQuantHook", "StaticSmoothingHook", "DynamicSmoothingHook")]


@pytest.mark.parametrize("cls", HOOK_CLASSES)
@pytest.mark.parametrize("n,prefix", [(0, "model.layers."), (-3, "transformer.h."), (12, "transformer.h."),
                                      (3, "layers")])
def test_block_numbering(cls, n, prefix):
    hook = getattr(qc, cls)(n, prefix)
    if "Static" in cls:
        assert hook.smoothing_alpha == 0.8  # also without blocks
    for names in reported_names(hook):
        if n <= 0:
            assert names == []
            continue
        indices = [x[len(prefix):].split(".")[0] for x in names]
        assert all(x.startswith(prefix) for x in names)
        # block-major in numeric order (10 after 9), decimal without leading zeros, joined verbatim
        assert indices == sorted(indices, key=int) and sorted(set(indices), key=int) == [str(i) for i in range(n)]


@pytest.mark.parametrize("name", list(FAMILIES))
def test_factory_reads_the_configuration(name, monkeypatch):
    fam = FAMILIES[name]
    config = fam.config(**({"num_layers": 32} if name == "Exaone" else {"num_hidden_layers": 32}))
    assert config.num_hidden_layers == 32  # Exaone's num_layers, through the configuration's attribute map
    cls = getattr(qc, f"{name}ModelHookFactory")
    for factory in (cls(config), cls(model_config=config), cls(config, "ignored")):
        assert factory.model_config is config and (factory.num_tf_blocks, factory.tf_block_prefix) == (32, fam.prefix)
    calls = []
    monkeypatch.setattr(qc, f"{name}StaticSmoothingHook", lambda *a, **k: calls.append((a, k)))
    factory.create_static_smoothing_hook()
    assert calls == [((32, fam.prefix), {})]  # by position
    monkeypatch.undo()

    first, second = factory.create_model_hook(), factory.create_model_hook()
    assert first is not second and type(first) is getattr(qc, f"{name}ModelHook")
    _, model = build(name)
    assert len(first.get_tf_blocks(model)) == 2  # the model's own list, whatever the count says
    factory.num_tf_blocks = 0
    assert factory.create_per_tensor_quant_hook().quant_target_groups == []
    assert first.num_tf_blocks == 32

    stand_in = cls(types.SimpleNamespace(num_hidden_layers=3))
    assert stand_in.num_tf_blocks == 3
    with pytest.raises(AttributeError):
        cls(types.SimpleNamespace())
    with pytest.raises(TypeError, match="Missing required positional argument"):
        cls()
    with pytest.raises(AttributeError):
        stand_in.create_model_hook().get_tf_blocks(torch.nn.Linear(2, 2))


# ---------------------------------------------------------------- folding and the search


def block_outputs(model, prefix, ids):
    outputs = []

    def keep(module, args, output):
        outputs.append((output[0] if isinstance(output, tuple) else output).clone())

    handles = [block.register_forward_hook(keep) for block in model.get_submodule(prefix.rstrip("."))]
    try:
        logits = model(input_ids=ids).logits
    finally:
        for h in handles:
            h.remove()
    return outputs + [logits]


@pytest.mark.parametrize("kind", ["static", "dynamic"])
@pytest.mark.parametrize("name", list(FAMILIES))
def test_folding_every_group_keeps_each_block_output(name, kind):
    config, model = build(name)
    hooks = all_hooks(factory_of(name, config))
    groups = (hooks["static"].smoothing_groups if kind == "static"
              else list(hooks["dynamic"].smoothing_groups_by_module.values()))
    ids = torch.randint(4, tiny_models.VOCAB, (2, 9), generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        before = block_outputs(model, FAMILIES[name].prefix, ids)
        g = torch.Generator().manual_seed(2)
        for grp in groups:
            scales = torch.rand(model.get_submodule(grp.inp_stat_target_layer_name).in_features, generator=g) * 1.5 + 0.5
            for p in grp.pre_act_param_names:
                model.get_parameter(p).div_(scales)
            for p in grp.post_act_param_names:
                model.get_parameter(p).mul_(scales)
        after = block_outputs(model, FAMILIES[name].prefix, ids)
    assert len(after) == config.num_hidden_layers + 1
    for a, b in zip(after, before):
        torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-4)


@pytest.fixture(scope="module")
def tiny_calib():
    return tiny_models.calib_samples(4, seq_len=8)


def force_winner(monkeypatch, winner):
    """Records every loss dictionary the dynamic stage folds; with a winner other than "searched",
    that candidate gets the lowest loss, so the fold of a chosen exponent is known in advance."""
    seen = {}
    real = qc.apply_smoothing_scale

    def apply(losses, **kwargs):
        seen[kwargs["module_name"]] = dict(losses)
        if winner != "searched":
            losses = {k: (0.0 if k == winner else 1.0) for k in losses}
        return real(losses, **kwargs)

    monkeypatch.setattr(qc, "apply_smoothing_scale", apply)
    return seen


def record_call_forms(monkeypatch):
    """How each searched module is called: with positional inputs or by keyword only."""
    forms = {}
    real = qc.make_scale_search_hook

    def make(**kwargs):
        hook = real(**kwargs)

        def recording(module, args, call_kwargs, output):
            forms[kwargs["module_name"]] = "positional" if args else "keyword"
            return hook(module, args, call_kwargs, output)

        return recording

    monkeypatch.setattr(qc, "make_scale_search_hook", make)
    return forms


# Exaone's outer attention hands the hidden states on positionally, Cohere's layer passes them by keyword.
CALL_FORMS = {"Exaone": {".attn.attention": "positional", ".mlp": "positional"}, "Cohere": {".self_attn": "keyword"}}


@pytest.mark.parametrize("winner", [None, 0.35, "searched"])
@pytest.mark.parametrize("name", list(FAMILIES))
def test_dynamic_search_restores_every_weight_it_tried(name, winner, tiny_calib, monkeypatch):
    """The Cohere group is keyed by the attention, but its up and gate weights live in the MLP, outside
    the hooked module. Every trial must leave all five weights as they were: when no smoothing wins the
    block stays bit for bit; when an exponent wins, each weight is exactly the original times the scale
    computed from the original weights (a weight left fake-quantized by a trial would differ)."""
    config, model = build(name)
    hook = factory_of(name, config).create_dynamic_smoothing_hook()
    ctx = qc.QuantizationContext(model=model)
    qc.CalibrationLoaderStage(tiny_calib, "cpu", False, batch_size=2).run(ctx)
    qc.ActivationStatsStage((torch.nn.Linear,), ["lm_head"], "cpu", collect_stat_type="mean").run(ctx)
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    seen = force_winner(monkeypatch, winner)
    forms = record_call_forms(monkeypatch)
    with torch.inference_mode():
        qc.DynamicSmoothingStage(hook, qc.Int8PerChannelQuantLayer, device="cpu").run(ctx)

    groups = hook.smoothing_groups_by_module
    assert list(seen) == list(groups)
    prefix = FAMILIES[name].prefix
    assert forms == {f"{prefix}{i}{key}": form for i in range(2) for key, form in CALL_FORMS[name].items()}
    expected = dict(before)
    for key, grp in groups.items():
        losses = seen[key]
        assert list(losses) == [None] + [i / 20 for i in range(20)]
        won = min(losses, key=lambda k: losses[k]) if winner == "searched" else winner
        if won is None:
            continue
        post = [before[p] for p in grp.post_act_param_names]
        scale = qc.compute_smoothing_scale(won, ctx.inp_stats[grp.inp_stat_target_layer_name],
                                           qc.compute_weight_stat(post, None))
        for p in grp.pre_act_param_names:
            expected[p] = before[p] / scale
        for p in grp.post_act_param_names:
            expected[p] = before[p] * scale.view(1, -1)
    for n, p in model.named_parameters():
        assert torch.equal(p.detach(), expected[n]), n
    if winner is None:
        assert all(torch.equal(p.detach(), before[n]) for n, p in model.named_parameters())


# ---------------------------------------------------------------- checkpoints


@pytest.fixture(scope="module")
def modules_cache(tmp_path_factory):
    """transformers copies trusted remote code into its module cache: point it at a temporary folder, and
    let no module imported from elsewhere under the same package name get in the way."""
    cache = tmp_path_factory.mktemp("hf_modules")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HF_MODULES_CACHE", str(cache))
        mp.setattr(transformers.dynamic_module_utils, "HF_MODULES_CACHE", str(cache))
        mp.setattr(sys, "path", list(sys.path))
        elsewhere = {k: sys.modules.pop(k) for k in list(sys.modules) if k.startswith("transformers_modules")}
        try:
            yield cache
        finally:
            for k in [k for k in sys.modules if k.startswith("transformers_modules")]:
                del sys.modules[k]
            sys.modules.update(elsewhere)


def save_exaone_checkpoint(path):
    """The tiny Exaone model with its modelling code and an auto_map, as the published checkpoints come."""
    config, model = build("Exaone")
    model.save_pretrained(path)
    tiny_models.make_tokenizer().save_pretrained(path)  # names its class: loads without remote code
    for f in EXAONE_FILES:
        shutil.copy(EXAONE_PACKAGE / f, path)
    cfg_path = pathlib.Path(path) / "config.json"
    cfg = json.loads(cfg_path.read_text())
    cfg["auto_map"] = EXAONE_AUTO_MAP
    cfg_path.write_text(json.dumps(cfg, indent=2))
    return str(path)


def save_cohere_checkpoint(path):
    config, model = build("Cohere")
    assert model.lm_head.weight is model.model.embed_tokens.weight  # the default tied head
    model.save_pretrained(path)
    tiny_models.make_tokenizer().save_pretrained(path)
    return str(path)


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory, modules_cache):
    return {"Exaone": save_exaone_checkpoint(tmp_path_factory.mktemp("exaone")),
            "Cohere": save_cohere_checkpoint(tmp_path_factory.mktemp("cohere"))}


def load_source(name, path):
    return transformers.AutoModelForCausalLM.from_pretrained(path, trust_remote_code=FAMILIES[name].remote)


def rebuild(name, source_dir, save_dir, layout, linear_names):
    """The source model with the saved norms and the dequantized linear weights."""
    model = load_source(name, source_dir)
    saved = read_checkpoint(save_dir)
    state = {k: v for k, v in saved.items() if k in model.state_dict()}
    for linear in linear_names:
        entries = {e: saved[f"{linear}.{e}"] for e in layout_entries(layout, torch.float32, 128, 128)}
        state[f"{linear}.weight"] = dequantize(layout, entries)
    model.load_state_dict(state, strict=False)
    return model


# Relative error of the logits rebuilt from the saved tensors (largest measured over the runs of a layout:
# Exaone fp8 0.049, int8 0.020, awq 0.34; Cohere fp8 0.047, int8 0.020, awq 0.22).
MAX_LOGITS_ERROR = {
    "Exaone": {"fp8_tensor": 0.07, "fp8_channel": 0.07, "int8": 0.03, "awq": 0.45},
    "Cohere": {"fp8_tensor": 0.07, "fp8_channel": 0.07, "int8": 0.03, "awq": 0.3},
}


@pytest.mark.parametrize("method,dynamic,level,entries,layout", ACCEPTED)
@pytest.mark.parametrize("name", list(FAMILIES))
def test_quantize_end_to_end(name, checkpoints, modules_cache, tiny_calib, tmp_path, method, dynamic, level, entries, layout):
    source_dir, save = checkpoints[name], tmp_path / "out"
    remote = dict(trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM") if FAMILIES[name].remote else {}
    qc.quantize(source_dir, method, str(save), tiny_calib, batch_size=2, device="cpu", dynamic=dynamic,
                pedantic_level=level, **remote)

    saved_cfg = json.loads((save / "config.json").read_text())
    source_cfg = json.loads((pathlib.Path(source_dir) / "config.json").read_text())
    assert saved_cfg == {**source_cfg, **entries, "quarn_version": qc.get_installed_version()}
    if FAMILIES[name].remote:  # saved as transformers saves remote code: beside the weights, in the auto_map
        assert saved_cfg["auto_map"] == EXAONE_AUTO_MAP
        assert all((save / f).read_text() == (EXAONE_PACKAGE / f).read_text() for f in EXAONE_FILES)
        assert list(modules_cache.rglob("modeling_exaone.py"))  # the code ran from the temporary module cache

    config = transformers.AutoConfig.from_pretrained(source_dir, trust_remote_code=FAMILIES[name].remote)
    hooks = all_hooks(factory_of(name, config))
    linear_names = [g.target_layer_names[0] for g in hooks["per_channel"].quant_target_groups]
    norms = {p for g in hooks["static"].smoothing_groups for p in g.pre_act_param_names}
    source, saved = read_checkpoint(source_dir), read_checkpoint(str(save))
    linear_keys = set()
    for linear in linear_names:
        w = source.pop(f"{linear}.weight")
        expected = layout_entries(layout, w.dtype, *w.shape)
        for entry, (dtype, shape) in expected.items():
            t = saved[f"{linear}.{entry}"]
            assert (t.dtype, tuple(t.shape)) == (dtype, shape), f"{linear}.{entry}"
            linear_keys.add(f"{linear}.{entry}")
        if layout != "awq" and not smoothed(method, dynamic, level):
            deq = dequantize(layout, {e: saved[f"{linear}.{e}"] for e in expected})
            assert (deq - w).abs().max() <= 0.07 * w.abs().max(), linear
    others = {k: v for k, v in saved.items() if k not in linear_keys}
    assert set(others) == set(source)  # nothing added or lost: a tied head stays out of the file
    for key, t in others.items():
        if key in norms and smoothed(method, dynamic, level):
            assert (t.dtype, t.shape) == (source[key].dtype, source[key].shape)  # carries the folded scales
        else:
            assert torch.equal(t, source[key]), key
    if name == "Cohere":
        assert transformers.AutoConfig.from_pretrained(save).tie_word_embeddings and "lm_head.weight" not in saved

    rebuilt = rebuild(name, source_dir, str(save), layout, linear_names)
    if name == "Cohere":
        assert rebuilt.lm_head.weight is rebuilt.model.embed_tokens.weight
    ids = torch.stack([s["input_ids"] for s in tiny_calib])
    with torch.inference_mode():
        want, got = load_source(name, source_dir)(input_ids=ids).logits, rebuilt(input_ids=ids).logits
    assert (got - want).norm() / want.norm() <= MAX_LOGITS_ERROR[name][layout]
    tok = transformers.AutoTokenizer.from_pretrained(str(save))
    assert tok.get_vocab() == tiny_models.make_tokenizer().get_vocab()


@pytest.mark.parametrize("dry_run", [False, True])
def test_exaone_without_trust_is_refused(tmp_path, tiny_calib, monkeypatch, dry_run):
    """Without trust_remote_code the checkpoint's code is neither copied nor run, and nothing is written."""
    source_dir = save_exaone_checkpoint(tmp_path / "exaone")
    cache = tmp_path / "modules"
    monkeypatch.setattr(transformers.dynamic_module_utils, "HF_MODULES_CACHE", str(cache))
    monkeypatch.setattr(sys, "path", list(sys.path))
    with pytest.raises(qc.NotSupportedError) as info:
        qc.quantize(source_dir, "fp8", str(tmp_path / "out"), tiny_calib, batch_size=2, device="cpu", dry_run=dry_run,
                    model_load_cls_type="AutoModelForCausalLM")
    text = str(info.value)
    assert text.startswith("Not Supported: ") and text.endswith(NOT_SUPPORTED_SUFFIX)
    assert "trust_remote_code=True" in text and isinstance(info.value.__cause__, ValueError)
    assert not list(cache.rglob("*.py")) and not (tmp_path / "out").exists()
