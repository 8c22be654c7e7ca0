"""Quantization pipeline: stage protocol, builder, calibration loader, the stages, end to end on a tiny Llama."""
import logging

import pytest
import torch
import transformers
from torch.utils.data import DataLoader, IterableDataset

import quarn_core as q
import copy

from tiny_models import COMMON, calib_samples, llama_config, qwen2_vl_config

M, SS = q.QuantMethod, q.SmoothingScheme
OOM_TEXT = "CUDA out of memory. Tried to allocate 2.00 GiB"
STACK_TEXT = "stack expects each tensor to be equal size"


# ---------------------------------------------------------------- helpers


class Recorder(q.Stage):
    """A stage that appends its name to a shared log, and optionally fails."""

    def __init__(self, name, log, fail=False):
        self.name, self.log, self.fail = name, log, fail

    def validate(self):
        self.log.append(("validate", self.name))

    def run(self, ctx):
        self.log.append(("run", self.name))
        ctx.args_dict = {**(ctx.args_dict or {}), self.name: True}
        if self.fail:
            raise RuntimeError(f"{self.name} failed")


class CountingFactory(q.LlamaModelHookFactory):
    """The Llama factory, counting how often each hook is created."""

    def __init__(self, config):
        super().__init__(config)
        self.calls = []

    def create_model_hook(self):
        self.calls.append("model")
        return super().create_model_hook()

    def create_static_smoothing_hook(self):
        self.calls.append("static")
        return super().create_static_smoothing_hook()

    def create_dynamic_smoothing_hook(self):
        self.calls.append("dynamic")
        return super().create_dynamic_smoothing_hook()

    def create_quant_hook(self, quant_layer_type):
        self.calls.append("quant")
        return super().create_quant_hook(quant_layer_type)


def describe(stage):
    """A pipeline as a list of texts: 'placed:' for placement-wrapped members, the statistic for stats stages."""
    out = []
    for member in stage.stages:
        prefix = ""
        if isinstance(member, q.DevicePlacementStage):
            prefix, member = "placed:", member.wrapped_stage
        name = type(member).__name__
        if isinstance(member, q.ActivationStatsStage):
            name += f"[{member.collect_stat_type}]"
        out.append(prefix + name)
    return out


def ctx_for(model, **fields):
    return q.QuantizationContext(model=model, **fields)


class Toy(torch.nn.Module):
    """Two linear layers in sequence, called with keyword batches like a pretrained model."""

    def __init__(self, n=8):
        super().__init__()
        torch.manual_seed(0)
        self.norm = torch.nn.LayerNorm(n)
        self.fc1 = torch.nn.Linear(n, n)
        self.fc2 = torch.nn.Linear(n, n)
        self.lm_head = torch.nn.Linear(n, 4)
        self.calls = 0

    def forward(self, x, use_cache=None):
        self.calls += 1
        return self.lm_head(self.fc2(self.fc1(self.norm(x))))

    def get_output_embeddings(self):
        return self.lm_head


def toy_samples(shapes):
    return [transformers.BatchEncoding({"x": torch.randn(*s, generator=torch.Generator().manual_seed(i))})
            for i, s in enumerate(shapes)]


def toy_loader(n_batches=3, batch=2, seq=5, width=8):
    return DataLoader(toy_samples([(seq, width)] * (n_batches * batch)), batch_size=batch)


class NoLengthDataset(IterableDataset):
    def __init__(self, samples):
        self.samples = samples

    def __iter__(self):
        return iter(self.samples)


def forward_hook_count(model):
    return sum(len(m._forward_hooks) + len(m._forward_pre_hooks) for m in model.modules())


# ---------------------------------------------------------------- stage protocol


def test_abstract_stage_cannot_be_instantiated():
    with pytest.raises(TypeError):
        q.Stage()

    class OnlyRun(q.Stage):
        def run(self, ctx):
            pass

    with pytest.raises(TypeError):
        OnlyRun()


def test_sequential_runs_members_depth_first_and_stops_at_failure():
    log = []
    inner = q.SequentialStage([Recorder("b1", log), Recorder("b2", log)])
    seq = q.SequentialStage([Recorder("a", log), inner, Recorder("c", log, fail=True), Recorder("d", log)])
    ctx = ctx_for(None)
    with pytest.raises(RuntimeError, match="c failed"):
        seq.run(ctx=ctx)
    assert log == [("run", "a"), ("run", "b1"), ("run", "b2"), ("run", "c")]
    assert ctx.args_dict == {"a": True, "b1": True, "b2": True, "c": True}

    log.clear()
    seq.validate()
    assert log == [("validate", n) for n in ("a", "b1", "b2", "c", "d")]


def test_sequential_empty_and_missing_ctx():
    seq = q.SequentialStage([])
    assert seq.validate() is None
    assert seq.run(ctx_for(None)) is None
    with pytest.raises(TypeError, match="Missing required positional argument"):
        seq.run()


# ---------------------------------------------------------------- placement and replacement


class BlockModel(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Linear(4, 4)
        self.layers = torch.nn.ModuleList([torch.nn.Linear(4, 4) for _ in range(2)])

    def forward(self, x):
        x = self.embed(x)
        for layer in self.layers:
            x = layer(x)
        return x


class BlockHook:
    def __init__(self):
        self.requests = 0

    def get_tf_blocks(self, model):
        self.requests += 1
        return model.layers


@pytest.mark.parametrize("offload", [False, True])
@pytest.mark.parametrize("fail", [False, True])
def test_placement_runs_wrapped_stage_once_and_cleans_up(offload, fail):
    model, hook, log = BlockModel(), BlockHook(), []
    seen_hooks = []

    class Probe(q.Stage):
        def validate(self):
            pass

        def run(self, ctx):
            log.append("run")
            seen_hooks.append([hasattr(b, "_hf_hook") for b in ctx.model.layers])
            ctx.model(torch.zeros(1, 4))
            if fail:
                raise ValueError("wrapped failed")

    stage = q.DevicePlacementStage(Probe(), hook, "cpu", offload)
    if fail:
        with pytest.raises(ValueError, match="wrapped failed"):
            stage.run(ctx_for(model))
    else:
        stage.run(ctx_for(model))
    assert log == ["run"] and hook.requests == 1
    assert seen_hooks == [[offload, offload]]
    assert not any(hasattr(b, "_hf_hook") for b in model.layers)
    assert all(p.device.type == "cpu" for p in model.parameters())


class Renamed(torch.nn.Module):
    calls = []

    def __init__(self, src):
        super().__init__()
        self.src = src

    @classmethod
    def from_modules(cls, target_names, ctx):
        cls.calls.append(list(target_names))
        if target_names[0].endswith("boom"):
            raise AssertionError()
        return cls(type(ctx.model.get_submodule(target_names[0])).__name__)


def test_replace_modules_in_map_order_until_failure():
    model = torch.nn.Module()
    for n in ("a", "b", "boom", "c"):
        setattr(model, n, torch.nn.Linear(2, 2))
    Renamed.calls = []
    stage = q.ReplaceModulesStage({"a": Renamed, "b": Renamed, "boom": Renamed, "c": Renamed})
    with pytest.raises(AssertionError):
        stage.run(ctx_for(model))
    assert Renamed.calls == [["a"], ["b"], ["boom"]]
    assert isinstance(model.a, Renamed) and isinstance(model.b, Renamed)
    assert isinstance(model.boom, torch.nn.Linear) and isinstance(model.c, torch.nn.Linear)
    q.ReplaceModulesStage({}).run(ctx_for(model))  # empty map: nothing happens


# ---------------------------------------------------------------- builder

STATIC = ["ReplaceModulesStage", "placed:ActivationStatsStage[max]", "placed:StaticSmoothingStage",
          "ReplaceModulesStage"]
DYNAMIC = ["ReplaceModulesStage", "placed:ActivationStatsStage[mean]", "placed:DynamicSmoothingStage",
           "ReplaceModulesStage"]
LOADER = ["placed:CalibrationLoaderStage"]
CALIBRATED = ["placed:CalibratedQuantizeStage"]
UNCALIBRATED = ["placed:UncalibratedQuantizeStage"]

# method, dynamic, level, layer type, smoothing, group size, pipeline
ACCEPTED = [
    ("fp8", None, 0, "Fp8PerTensorQuantLayer", SS.NO_SMOOTHING, None, LOADER + CALIBRATED),
    ("fp8", None, 1, "Fp8PerTensorQuantLayer", SS.DYNAMIC, None, LOADER + DYNAMIC + CALIBRATED),
    ("fp8", None, 2, "Fp8PerChannelQuantLayer", SS.DYNAMIC, None, LOADER + DYNAMIC + UNCALIBRATED),
    ("int8", None, 0, "Int8PerChannelQuantLayer", SS.STATIC, None, LOADER + STATIC + UNCALIBRATED),
    ("int8", None, 1, "Int8PerChannelQuantLayer", SS.DYNAMIC, None, LOADER + DYNAMIC + UNCALIBRATED),
    ("awq", None, 0, "Uint4PerGroupQuantLayer", SS.STATIC, 128, LOADER + STATIC + UNCALIBRATED),
    ("awq", None, 1, "Uint4PerGroupQuantLayer", SS.DYNAMIC, 128, LOADER + DYNAMIC + UNCALIBRATED),
    ("fp8", True, 7, "Fp8PerChannelQuantLayer", SS.DYNAMIC, None, LOADER + DYNAMIC + UNCALIBRATED),
    ("fp8", False, 7, "Fp8PerTensorQuantLayer", SS.DYNAMIC, None, LOADER + DYNAMIC + CALIBRATED),
    ("int8", True, 0, "Int8PerChannelQuantLayer", SS.DYNAMIC, None, LOADER + DYNAMIC + UNCALIBRATED),
    ("awq", torch.tensor(True), -3, "Uint4PerGroupQuantLayer", SS.DYNAMIC, 128,
     LOADER + DYNAMIC + UNCALIBRATED),  # torch's boolean
]


@pytest.mark.parametrize("method,dynamic,level,layer,smoothing,group_size,expected", ACCEPTED)
@pytest.mark.parametrize("as_member", [False, True])
@pytest.mark.parametrize("offload", [False, True])  # placement only: the stage list is the same
def test_builder_accepted_combinations(method, dynamic, level, layer, smoothing, group_size, expected, as_member,
                                       offload):
    factory = CountingFactory(llama_config())
    dataset = calib_samples(4)
    method_arg = M(method) if as_member else method
    builder = q.PipelineBuilder(method_arg, factory, dataset, None, "cpu", offload, dynamic, level)
    assert builder.quant_layer_type is getattr(q, layer)
    assert builder.smoothing_scheme == smoothing
    assert builder.quant_group_size == group_size
    assert builder.needs_calibration
    pipeline = builder.build()
    assert isinstance(pipeline, q.SequentialStage)
    assert describe(pipeline) == expected

    loader = pipeline.stages[0].wrapped_stage
    assert loader.calib_dataset is dataset and loader.batch_size is None
    assert loader.offload is offload and loader.device == "cpu"
    for member in pipeline.stages:
        if isinstance(member, q.DevicePlacementStage):
            assert member.model_hook is builder.model_hook
            assert (member.device, member.offload) == ("cpu", offload)
        else:
            assert dict(member.replace_module_map) == {}
    inner = pipeline.stages[-1].wrapped_stage
    quantize = inner.stages[1] if isinstance(inner, q.CalibratedQuantizeStage) else inner
    assert quantize.quant_module_type is builder.quant_layer_type
    assert quantize.quant_group_size == group_size
    if isinstance(inner, q.CalibratedQuantizeStage):
        assert type(inner.stages[1]) is q.QuantizeStage
        assert inner.stages[0].collect_stat_type == q.CollectStatType.MAX
        assert inner.stages[0].device == "cpu"
    if smoothing == SS.DYNAMIC:
        dyn = pipeline.stages[3].wrapped_stage
        lt = builder.quant_layer_type
        assert (dyn.quant_dtype, dyn.quant_scheme, dyn.quantize_input) == (
            lt.quant_dtype, lt.quant_scheme, lt.use_act_quantization)
        assert dyn.quant_group_size == group_size and dyn.device == "cpu"
    for stats in (m.wrapped_stage for m in pipeline.stages if isinstance(m, q.DevicePlacementStage)):
        if isinstance(stats, q.ActivationStatsStage):
            assert stats.dim == 0 and stats.device == "cpu"
    smoothing_calls = {SS.NO_SMOOTHING: [], SS.STATIC: ["static"], SS.DYNAMIC: ["dynamic"]}[smoothing]
    assert factory.calls == ["model"] + smoothing_calls + ["quant"]


PEDANTIC = " quantization only supports following pedantic_levels: "
REFUSED = [
    ("fp8", None, 3, "`fp8`" + PEDANTIC + "[0, 1, 2]"),
    ("fp8", None, -1, "`fp8`" + PEDANTIC + "[0, 1, 2]"),
    ("int8", None, 2, "`int8`" + PEDANTIC + "[0, 1]"),
    ("awq", None, 2, "`awq`" + PEDANTIC + "[0, 1]"),
    ("int8", False, 1, "Currently, QUARN does not support static int8 quantization."),
    ("awq", False, 0, "AWQ only supports dynamic quantization."),
]


@pytest.mark.parametrize("method,dynamic,level,detail", REFUSED)
def test_builder_refused_combinations(method, dynamic, level, detail):
    factory = CountingFactory(llama_config())
    with pytest.raises(q.NotSupportedError) as info:
        q.PipelineBuilder(method, factory, [], dynamic=dynamic, pedantic_level=level)
    assert str(info.value) == "Not Supported: " + detail
    assert factory.calls == ["model"]  # the model hook is made before any option is tested
    if dynamic is None:
        assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize("dynamic", [None, True])
def test_builder_unknown_method_fails_with_key_lookup(dynamic):
    with pytest.raises(KeyError, match="int4"):
        q.PipelineBuilder("int4", CountingFactory(llama_config()), [], dynamic=dynamic)


def test_builder_missing_required_and_defaults():
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.PipelineBuilder("fp8", CountingFactory(llama_config()))
    b = q.PipelineBuilder(method="int8", model_hook_factory=CountingFactory(llama_config()), calib_dataset=[])
    assert (b.batch_size, b.device, b.offload, b.dynamic, b.pedantic_level) == (None, "cuda", True, None, 1)


def test_builder_builds_independent_pipelines():
    factory = CountingFactory(llama_config())
    builder = q.PipelineBuilder("int8", factory, [], 4, "cpu", True, None, 0)
    first, second = builder.build(), builder.build()
    assert not {id(s) for s in first.stages} & {id(s) for s in second.stages}
    assert factory.calls == ["model", "static", "quant", "static", "quant"]
    assert first.stages[0].model_hook is second.stages[0].model_hook is builder.model_hook
    assert first.stages[0].wrapped_stage.batch_size == 4


# ---------------------------------------------------------------- calibration loader


class OomAbove(torch.nn.Module):
    """Runs out of memory for batches larger than `limit`; records every batch size it sees."""

    def __init__(self, limit, error=OOM_TEXT):
        super().__init__()
        self.limit, self.error, self.seen, self.kwargs = limit, error, [], []

    def forward(self, **kwargs):
        n = kwargs["input_ids"].shape[0]
        self.seen.append(n)
        self.kwargs.append(sorted(kwargs))
        if n > self.limit:
            raise RuntimeError(self.error)
        return None


# What calibration computes in, said before the model first runs.
FLOAT32_NOTE = ("Calibrating in float32, the model's element type.", ())


@pytest.fixture
def quarn_records(caplog):
    caplog.set_level(logging.INFO, logger="QUARN")
    return lambda: [(r.msg, r.args) for r in caplog.records if r.name == "QUARN"]


@pytest.fixture
def freed(monkeypatch):
    calls = []
    real = q.free_device_memory
    monkeypatch.setattr(q, "free_device_memory", lambda *a: (calls.append(1), real())[1])
    return calls


@pytest.mark.parametrize("limit", [64, 20, 0])  # fits at once, after shrinking, never
def test_loader_search_shrinks_until_a_trial_fits(limit, quarn_records, freed):
    model = OomAbove(limit)
    stage = q.CalibrationLoaderStage(calib_samples(40), "cpu", True)
    ctx = ctx_for(model)
    stage.run(ctx)
    # The sizes after 32 are the platform search's own; only their order and the stop are the stage's.
    tried = model.seen
    assert tried[0] == 32 and tried == sorted(set(tried), reverse=True)
    assert all(s > limit for s in tried[:-1])
    if limit > 0:
        assert tried[-1] <= limit
    else:
        assert tried[-1] > 0  # every size ran out of memory
    chosen = tried[-1] if limit > 0 else 1
    assert model.kwargs[0] == ["attention_mask", "input_ids"]  # every key, and nothing added
    assert ctx.calib_dataloader.batch_size == chosen and ctx.calib_dataloader.pin_memory
    records = quarn_records()
    assert records[:2] == [FLOAT32_NOTE, ("Finding the optimal batch size with offloading set to %s", (True,))]
    assert [r for r in records if r[0] == "Test Batch Size: %s"] == [("Test Batch Size: %s", (s,)) for s in tried]
    assert records[-1] == ("Finished finding the optimal batch size: batch size: %s", (chosen,))
    assert freed == [1]


def test_loader_search_translates_other_runtime_errors():
    for error, cls in [("Expected all tensors to be on the same device", q.QuarnException)]:
        model = OomAbove(0, error=error)
        with pytest.raises(cls, match=error) as info:
            q.CalibrationLoaderStage(calib_samples(4), "cpu", False).run(ctx_for(model))
        assert type(info.value) is q.QuarnException and isinstance(info.value.__cause__, RuntimeError)
        assert model.seen == [4]  # no smaller size is tried


@pytest.mark.parametrize("batch_size", [None, 4])
def test_loader_batching_error(batch_size):
    samples = calib_samples(2, seq_len=8) + calib_samples(2, seq_len=9) + calib_samples(40)
    model = OomAbove(100)
    ctx = ctx_for(model)
    with pytest.raises(q.DatasetBatchingError) as info:
        q.CalibrationLoaderStage(samples, "cpu", False, batch_size).run(ctx)
    text = str(info.value)
    assert text.startswith("Some samples in the calib dataset cannot be combined into a batch.")
    assert "individually. \n" in text and STACK_TEXT in text
    assert isinstance(info.value.__cause__, RuntimeError)
    assert ctx.calib_dataloader is None
    assert model.seen == []  # the stack fails before the model runs


def test_loader_given_batch_size(quarn_records, freed):
    model = OomAbove(0)
    samples = calib_samples(4, seq_len=8) + calib_samples(4, seq_len=9)  # later batch differs: not tested here
    ctx = ctx_for(model)
    q.CalibrationLoaderStage(samples, "cpu", False, batch_size=4).run(ctx)
    assert model.seen == []
    assert ctx.calib_dataloader.batch_size == 4 and ctx.calib_dataloader.pin_memory
    assert quarn_records() == [FLOAT32_NOTE, ("Given batch size: %s", (4,))]
    assert freed == [1]


@pytest.mark.parametrize("batch_size", [8.0, "8", 0])
def test_loader_batch_size_must_be_positive_integer(batch_size, quarn_records):
    with pytest.raises(q.QuarnException, match="^`batch_size` must be a positive integer"):
        q.CalibrationLoaderStage(calib_samples(4), "cpu", False, batch_size).run(ctx_for(OomAbove(0)))
    assert quarn_records() == []


@pytest.mark.parametrize("batch_size", [None, 8])
def test_loader_keeps_a_given_data_loader(batch_size, quarn_records, freed):
    loader = DataLoader(calib_samples(4), batch_size=2)
    ctx = ctx_for(OomAbove(0))
    q.CalibrationLoaderStage(loader, "cpu", False, batch_size).run(ctx)
    assert ctx.calib_dataloader is loader
    expected = [FLOAT32_NOTE] + ([] if batch_size is None else [(
        "The given calibration dataset is of type `torch.utils.data.DataLoader`.Ignoring the specified "
        "`batch_size=%d`.", (8,))])
    assert quarn_records() == expected
    assert freed == []


# ---------------------------------------------------------------- activation statistics


@pytest.mark.parametrize("stat", [q.CollectStatType.MAX, "max", q.CollectStatType.MEAN, "mean"])
def test_stats_stage_records_per_channel_statistics(stat, freed):
    model = Toy()
    loader = toy_loader(n_batches=3)
    before = forward_hook_count(model)
    stage = q.ActivationStatsStage((torch.nn.Linear,), ["lm_head"], "cpu", collect_stat_type=stat)
    ctx = ctx_for(model, calib_dataloader=loader, inp_stats={"stale": torch.zeros(1)})
    stage.run(ctx)
    assert list(ctx.inp_stats) == ["fc1", "fc2"]  # exact-name ignore list, first-run order
    assert forward_hook_count(model) == before and freed == [1]

    per_batch = [model.norm(b["x"]).detach().abs().reshape(-1, 8) for b in loader]
    if stat == "max":
        expected = torch.stack([x.amax(0) for x in per_batch]).amax(0)
    else:
        c = [x.mean(0) for x in per_batch]
        expected = (c[0] + c[1]) / 4 + c[2] / 2
    torch.testing.assert_close(ctx.inp_stats["fc1"], expected)


def test_stats_stage_unknown_statistic():
    stage = q.ActivationStatsStage((torch.nn.Linear,), [], "cpu", collect_stat_type="median")
    model = Toy()
    with pytest.raises(q.NotSupportedError) as info:
        stage.run(ctx_for(model, calib_dataloader=toy_loader()))
    assert str(info.value) == ("Not Supported: The statistic type, `median` is not supported.Currently, "
                               "we support `mean`, and `max`.")
    assert model.calls == 0 and forward_hook_count(model) == 0


class FailingAt(Toy):
    def __init__(self, at, error):
        super().__init__()
        self.at, self.error = at, error

    def forward(self, x, use_cache=None):
        if self.calls + 1 == self.at:
            raise self.error
        return super().forward(x, use_cache)


@pytest.mark.parametrize("error,translated", [(RuntimeError(OOM_TEXT), True), (KeyboardInterrupt(), False)])
def test_stats_stage_failure_removes_hooks_and_keeps_old_statistics(error, translated, freed):
    model = FailingAt(3, error)
    old = {"old": torch.ones(1)}
    ctx = ctx_for(model, calib_dataloader=toy_loader(n_batches=5), inp_stats=old)
    stage = q.ActivationStatsStage((torch.nn.Linear,), ["lm_head"], "cpu")
    with pytest.raises(q.QuarnException if translated else KeyboardInterrupt) as info:
        stage.run(ctx)
    if translated:
        assert str(info.value) == OOM_TEXT and info.value.__cause__ is error
    assert forward_hook_count(model) == 0 and ctx.inp_stats is old and freed == []


def test_stats_stage_batch_with_use_cache_and_missing_loader():
    model = Toy()
    loader = DataLoader([transformers.BatchEncoding({"x": torch.ones(8), "use_cache": True})], batch_size=1)
    with pytest.raises(TypeError, match="use_cache"):
        q.ActivationStatsStage((torch.nn.Linear,), [], "cpu").run(ctx_for(model, calib_dataloader=loader))
    assert forward_hook_count(model) == 0
    with pytest.raises(AssertionError):
        q.ActivationStatsStage((torch.nn.Linear,), [], "cpu").run(ctx_for(model))


def test_stats_stage_later_unstackable_batch_is_a_quarn_exception():
    loader = DataLoader(toy_samples([(5, 8), (5, 8), (5, 8), (6, 8)]), batch_size=2)
    with pytest.raises(q.QuarnException, match=STACK_TEXT):
        q.ActivationStatsStage((torch.nn.Linear,), [], "cpu").run(ctx_for(Toy(), calib_dataloader=loader))


# ---------------------------------------------------------------- quantize stages


class Marker(torch.nn.Module):
    quant_scheme, quant_dtype, use_calibration, use_act_quantization = "per_channel", "int8", False, True

    @classmethod
    def from_modules(cls, target_names, ctx):
        return [cls() for _ in target_names][: cls.keep]


class Groups:
    def __init__(self, groups):
        self.quant_target_groups = [q.LayerGroup(g) for g in groups]


@pytest.mark.parametrize("keep,replaced", [(9, {"fc1", "fc2"}), (1, {"fc1"})])
def test_quantize_stage_pairs_names_with_modules(keep, replaced, freed):
    Marker.keep = keep
    model = Toy()
    ctx = ctx_for(model, quant_group_size=64)
    q.UncalibratedQuantizeStage(Groups([["fc1", "fc2"]]), quant_module_type=Marker).run(ctx)
    assert {n for n, m in model.named_children() if isinstance(m, Marker)} == replaced
    assert ctx.quant_group_size is None and freed == [1]


def test_quantize_stage_group_without_statistics_names_its_layers():
    """A per-tensor FP8 group whose layers no calibration token reached used to stop with a bare assertion."""
    model = Toy()
    model.spare, model.extra = torch.nn.Linear(8, 8), torch.nn.Linear(8, 8)
    ctx = ctx_for(model, inp_stats={"fc1": torch.ones(8), "fc2": torch.ones(8)})
    groups = Groups([["fc1"], ["fc2", "spare"], ["extra", "lm_head"]])  # a partial group is fine
    stage = q.QuantizeStage(groups, q.Fp8PerTensorQuantLayer)
    with pytest.raises(q.QuarnException) as info:
        stage.run(ctx)
    assert type(info.value) is q.QuarnException
    assert str(info.value).startswith("No calibration token reached the layers extra, lm_head")
    assert all(isinstance(getattr(model, n), q.Fp8PerTensorQuantLayer) for n in ("fc1", "fc2", "spare"))
    assert isinstance(model.extra, torch.nn.Linear) and isinstance(model.lm_head, torch.nn.Linear)


# ---------------------------------------------------------------- static smoothing


def smooth(pre, post, stat, **kw):
    q.StaticSmoothingStage(None).smooth_layers(pre, post, stat, **kw)


SMOOTH_CASES = [
    # alpha, activation max, weight column max, expected scale
    (0.5, 16.0, 4.0, 2.0),
    (0.8, 32.0, 1.0, 16.0),
    (1.0, 3.0, 0.0, 3.0),  # W^0 counts as 1
    (0.0, 5.0, 4.0, 0.25),
    (0.5, 0.0, 4.0, 1e-05),  # clamped from below
    (0.5, 4.0, 0.0, 1.0),  # zero weight column: no finite scale, left alone
    (0.5, 0.0, 0.0, 1.0),  # 0 / 0
]


@pytest.mark.parametrize("alpha,act,wmax,scale", SMOOTH_CASES)
def test_smooth_layers_scale(alpha, act, wmax, scale):
    norm = torch.full((3,), 2.0)
    w1 = torch.tensor([[wmax, 1.0, 1.0], [-wmax / 2, 1.0, 1.0]])
    w2 = torch.tensor([[wmax / 4, 1.0, 1.0]])  # the maximum is taken across both weights
    stat = torch.tensor([act, 1.0, 1.0])
    old1, old2 = w1.clone(), w2.clone()
    smooth([norm], [w1, w2], stat, smoothing_alpha=alpha)
    assert torch.isfinite(norm).all() and torch.isfinite(w1).all()
    torch.testing.assert_close(norm[0], torch.tensor(2.0 / scale), rtol=1e-5, atol=0)
    torch.testing.assert_close(w1[:, 0], old1[:, 0] * scale, rtol=1e-5, atol=0)
    torch.testing.assert_close(w2[:, 0], old2[:, 0] * scale, rtol=1e-5, atol=0)


def test_smooth_layers_keeps_half_precision_finite():
    """A dead channel gets the floor scale 1e-5; a float16 norm weight divided by it would be inf."""
    norm = torch.tensor([2.0, 2.0], dtype=torch.float16)
    w = torch.tensor([[4.0, 4.0]], dtype=torch.float16)
    smooth([norm], [w], torch.tensor([0.0, 16.0]), smoothing_alpha=0.5)
    assert torch.equal(norm, torch.tensor([2.0, 1.0], dtype=torch.float16))  # channel 0 left alone
    assert torch.equal(w, torch.tensor([[4.0, 8.0]], dtype=torch.float16))


def test_smooth_layers_two_dimensional_pre_and_keyword_only_alpha():
    pre = torch.ones(2, 5)
    post = torch.tensor([[4.0, 1.0]])
    smooth([pre], [post], torch.tensor([16.0, 1.0]))  # alpha 0.5 by default
    assert torch.equal(pre[0], torch.full((5,), 0.5)) and torch.equal(pre[1], torch.ones(5))
    pre2, post2 = torch.ones(2), torch.tensor([[4.0, 1.0]])
    q.StaticSmoothingStage(None).smooth_layers([pre2], [post2], torch.tensor([16.0, 1.0]), 1.0)  # ignored
    assert torch.equal(pre2, torch.tensor([0.5, 1.0]))


@pytest.mark.parametrize("pre,post,stat,detail", [
    ([], [torch.ones(2, 3)], torch.ones(3), ""),
    ([torch.ones(3)], [torch.ones(3)], torch.ones(3), ""),
    ([torch.ones(3)], [torch.ones(2, 4)], torch.ones(3), "(torch.Size([2, 4]), 3)"),
    ([torch.ones(3)], [torch.ones(2, 3)], torch.ones(4), ""),
])
def test_smooth_layers_preconditions_leave_tensors_unchanged(pre, post, stat, detail):
    before = [t.clone() for t in pre + post]
    with pytest.raises(AssertionError) as info:
        smooth(pre, post, stat)
    assert str(info.value) == detail and len(info.value.args) == (1 if detail else 0)
    assert all(torch.equal(a, b) for a, b in zip(before, pre + post))


class StaticHook:
    def __init__(self, alpha, groups):
        self.smoothing_alpha, self.smoothing_groups = alpha, groups


TOY_GROUPS = [q.SmoothingGroup(["norm.weight"], ["fc1.weight"], "fc1"),
              q.SmoothingGroup(["fc1.weight"], ["fc2.weight"], "fc2")]


def test_static_stage_skips_groups_without_statistic(caplog, freed):
    """A group whose layer no calibration batch reached used to fail the run with a key error."""
    model = Toy()
    fc2_before = model.fc2.weight.detach().clone()
    stats = {"fc1": torch.full((8,), 4.0)}
    with caplog.at_level(logging.WARNING, logger="QUARN"):
        q.StaticSmoothingStage(StaticHook(0.5, TOY_GROUPS)).run(ctx_for(model, inp_stats=stats))
    assert not torch.equal(model.norm.weight.detach(), torch.ones(8))
    assert torch.equal(model.fc2.weight.detach(), fc2_before)
    assert any("`fc2`" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)
    assert freed == [1]


def test_static_stage_without_exponent_or_statistics(freed):
    model = Toy()
    q.StaticSmoothingStage(StaticHook(None, TOY_GROUPS)).run(ctx_for(model, inp_stats={}))
    assert torch.equal(model.norm.weight.detach(), torch.ones(8)) and freed == []
    with pytest.raises(AssertionError):
        q.StaticSmoothingStage(StaticHook(None, TOY_GROUPS)).run(ctx_for(model))
    with pytest.raises(KeyError, match="nope.weight"):
        bad = [q.SmoothingGroup(["nope.weight"], ["fc1.weight"], "fc1")]
        q.StaticSmoothingStage(StaticHook(0.5, bad)).run(ctx_for(model, inp_stats={"fc1": torch.ones(8)}))


# ---------------------------------------------------------------- dynamic smoothing and clipping


class DynamicHook:
    def __init__(self, groups, clip=()):
        self.groups, self.clip_target_layer_names = groups, list(clip)

    @property
    def smoothing_groups_by_module(self):
        return dict(self.groups)


TOY_DYNAMIC = [("fc1", TOY_GROUPS[0]), ("fc2", TOY_GROUPS[1])]


def mean_stats(model, loader):
    ctx = ctx_for(model, calib_dataloader=loader)
    q.ActivationStatsStage((torch.nn.Linear,), ["lm_head"], "cpu", collect_stat_type="mean").run(ctx)
    return ctx.inp_stats


@pytest.mark.parametrize("layer", ["Fp8PerTensorQuantLayer", "Int8PerChannelQuantLayer", "Uint4PerGroupQuantLayer"])
def test_dynamic_stage_smooths_and_removes_hooks(layer, freed):
    model = Toy(n=128)
    loader = toy_loader(n_batches=2, width=128)
    stats = mean_stats(model, loader)
    freed.clear()
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    stage = q.DynamicSmoothingStage(DynamicHook(TOY_DYNAMIC), getattr(q, layer), quant_group_size=128, device="cpu")
    with torch.inference_mode():
        stage.run(ctx_for(model, calib_dataloader=loader, inp_stats=stats))
    assert forward_hook_count(model) == 0 and freed == [1]
    assert model.calls == 4  # one forward per batch in each of the two passes
    changed = {n for n, p in model.named_parameters() if not torch.equal(p.detach(), before[n])}
    assert changed <= {"norm.weight", "fc1.weight", "fc2.weight"}


def two_step_fake_quantize(t, q_dtype, scheme, g, is_act):
    flat = t.reshape(-1, t.shape[-1])
    return q.dequantize_tensor(q.quantize_with_scheme(flat, q_dtype, scheme, is_act, g), t.dtype).reshape(t.shape)


def two_step_search_hook(module_name, inp_stat, target_weights, loss_dict, quant_dtype, pbar, quant_scheme,
                         n_grid=20, quant_group_size=None, quantize_input=False):
    """The smoothing search scored in plain torch with codes made and read back: no smoothing,
    then each exponent i / n_grid, losses summed over calls."""
    def fq_act(x):
        return two_step_fake_quantize(x, quant_dtype, quant_scheme, quant_group_size, True) if quantize_input else x

    def hook(module, args, kwargs, output):
        entry = loss_dict.get(module_name, {})
        ref = output.float()
        x = kwargs[next(iter(kwargs))] if not args else args[0]
        w_stat = q.compute_weight_stat(target_weights, quant_group_size)
        for key in [None] + [i / n_grid for i in range(n_grid)]:
            scale = torch.ones(x.shape[-1]) if key is None else q.compute_smoothing_scale(key, inp_stat, w_stat)
            stacked = torch.cat([w * scale.view(1, -1) if key is not None else w for w in target_weights])
            fq = two_step_fake_quantize(stacked, quant_dtype, quant_scheme, quant_group_size, False)
            saved = [w.clone() for w in target_weights]
            o = 0
            for w in target_weights:
                w.copy_(fq[o:o + w.shape[0]])
                o += w.shape[0]
            scaled = x if key is None else x * scale.reciprocal().view(1, -1)
            with q.forward_hooks_disabled(module):
                out = module(fq_act(scaled))
            for w, v in zip(target_weights, saved):
                w.copy_(v)
            loss = torch.nn.functional.mse_loss(out.float(), ref, reduction="sum").item()
            entry[key] = entry.get(key, 0.0) + loss
        loss_dict[module_name] = entry
        pbar.update()

    return hook


@pytest.mark.parametrize("layer", ["Fp8PerTensorQuantLayer", "Fp8PerChannelQuantLayer", "Int8PerChannelQuantLayer",
                                   "Uint4PerGroupQuantLayer"])
def test_dynamic_stage_chooses_as_the_two_step_reference(layer, monkeypatch):
    """The searched smoothing folds into exactly the parameters that scoring each candidate with
    separately made and dequantized codes gives."""
    loader = toy_loader(n_batches=2, width=128)
    losses, results = [], []
    for make_hook in (q.make_scale_search_hook, two_step_search_hook):
        monkeypatch.setattr(q, "make_scale_search_hook", lambda **kw: losses.append(kw["loss_dict"]) or make_hook(**kw))
        model = Toy(n=128)
        with torch.no_grad():
            model.norm.weight.copy_(torch.linspace(0.1, 20.0, 128))  # outlier channels for smoothing to find
        stats = mean_stats(model, loader)
        initial = {k: v.clone().view(torch.int32) for k, v in model.state_dict().items()}
        stage = q.DynamicSmoothingStage(DynamicHook(TOY_DYNAMIC), getattr(q, layer), quant_group_size=32,
                                        device="cpu")
        with torch.inference_mode():
            stage.run(ctx_for(model, calib_dataloader=loader, inp_stats=stats))
        results.append({k: v.view(torch.int32) for k, v in model.state_dict().items()})
    searched, reference = results
    assert list(searched) == list(reference)
    for k in searched:
        assert torch.equal(searched[k], reference[k]), k
    assert len(losses) == 4 and losses[0] is losses[1] and losses[2] is losses[3]
    assert losses[0] == losses[2] and len(losses[0]["fc2"]) == 21  # every candidate's loss, exactly
    assert any(not torch.equal(reference[k], initial[k]) for k in initial)  # some smoothing was chosen


def test_dynamic_stage_skips_groups_no_token_reached(caplog):
    """An expert that received no token has no statistic and no losses; its group used to fail the run."""
    model = Toy(n=128)
    model.spare = torch.nn.Linear(128, 128)  # never called by the forward
    loader = toy_loader(n_batches=1, width=128)
    stats = mean_stats(model, loader)
    del stats["fc2"]
    stats["spare"] = torch.ones(128)
    groups = TOY_DYNAMIC + [("spare", q.SmoothingGroup(["fc2.weight"], ["spare.weight"], "spare"))]
    untouched = {n: model.get_submodule(n).weight.detach().clone() for n in ("fc2", "spare")}
    stage = q.DynamicSmoothingStage(DynamicHook(groups), q.Int8PerChannelQuantLayer, device="cpu")
    with caplog.at_level(logging.WARNING, logger="QUARN"), torch.inference_mode():
        stage.run(ctx_for(model, calib_dataloader=loader, inp_stats=stats))
    warnings = " ".join(r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)
    assert "`fc2`" in warnings and "spare" in warnings
    assert all(torch.equal(model.get_submodule(n).weight.detach(), w) for n, w in untouched.items())


def test_dynamic_stage_hooks_removed_when_registration_fails():
    model = Toy(n=128)
    loader = toy_loader(n_batches=1, width=128)
    stats = mean_stats(model, loader)
    bad = TOY_DYNAMIC + [("missing", TOY_GROUPS[1])]
    stage = q.DynamicSmoothingStage(DynamicHook(bad), q.Int8PerChannelQuantLayer, device="cpu")
    with pytest.raises(AttributeError):
        stage.run(ctx_for(model, calib_dataloader=loader, inp_stats=stats))
    assert forward_hook_count(model) == 0


@pytest.mark.parametrize("stage_of", [
    lambda: q.DynamicSmoothingStage(DynamicHook(TOY_DYNAMIC), q.Int8PerChannelQuantLayer, device="cpu"),
    lambda: q.WeightClipStage(DynamicHook([], clip=["fc1", "fc2"]), q.QuantDtype.INT8, None, device="cpu"),
])
def test_search_stages_accept_a_loader_without_length(stage_of):
    """A data loader without a length used to fail while sizing the progress bar."""
    model = Toy(n=128)
    loader = DataLoader(NoLengthDataset(toy_samples([(5, 128)] * 4)), batch_size=2)
    stats = mean_stats(model, loader)
    with torch.inference_mode():
        stage_of().run(ctx_for(model, calib_dataloader=loader, inp_stats=stats))
    assert forward_hook_count(model) == 0


def test_search_stage_runtime_error_is_translated():
    model = FailingAt(2, RuntimeError(OOM_TEXT))
    model.fc1, model.fc2 = torch.nn.Linear(128, 128), torch.nn.Linear(128, 128)
    model.norm, model.lm_head = torch.nn.LayerNorm(128), torch.nn.Linear(128, 4)
    loader = toy_loader(n_batches=3, width=128)
    stats = mean_stats(Toy(n=128), loader)
    stage = q.DynamicSmoothingStage(DynamicHook(TOY_DYNAMIC), q.Int8PerChannelQuantLayer, device="cpu")
    before = model.fc1.weight.detach().clone()
    with pytest.raises(q.QuarnException, match="out of memory") as info, torch.inference_mode():
        stage.run(ctx_for(model, calib_dataloader=loader, inp_stats=stats))
    assert isinstance(info.value.__cause__, RuntimeError)
    assert forward_hook_count(model) == 0 and torch.equal(model.fc1.weight.detach(), before)


@pytest.mark.parametrize("group_size", [None, 64])
def test_weight_clip_stage_only_shrinks_weights(group_size, freed):
    model = Toy(n=128)
    loader = toy_loader(n_batches=2, width=128)
    before = {n: model.get_submodule(n).weight.detach().clone() for n in ("fc1", "fc2", "lm_head")}
    stage = q.WeightClipStage(DynamicHook([], clip=["fc1", "fc2"]), q.QuantDtype.INT8, group_size, device="cpu")
    with torch.inference_mode():
        stage.run(ctx_for(model, calib_dataloader=loader))
    assert forward_hook_count(model) == 0 and freed == [1]
    for name in ("fc1", "fc2"):
        w, old = model.get_submodule(name).weight.detach(), before[name]
        assert (w.abs() <= old.abs()).all()
        g = group_size or old.shape[-1]
        limit = old.reshape(-1, g).abs().amax(1, keepdim=True)
        ratio = (w.reshape(-1, g).abs().amax(1, keepdim=True) / limit)
        assert torch.allclose(ratio, ratio[0].expand_as(ratio), atol=1e-6)  # one ratio per layer
    assert torch.equal(model.lm_head.weight.detach(), before["lm_head"])


# ---------------------------------------------------------------- end to end on a tiny Llama

E4M3 = torch.float8_e4m3fn
NIBBLE_ORDER = [0, 2, 4, 6, 1, 3, 5, 7]


def unpack_uint4(words):
    """[rows, cols / 8] int32 words -> [rows, cols] values 0..15."""
    nibbles = torch.stack([(words >> (4 * k)) & 0xF for k in range(8)], dim=-1)  # [rows, words, k]
    out = torch.empty_like(nibbles)
    out[..., NIBBLE_ORDER] = nibbles
    return out.reshape(words.shape[0], -1)


def dequantized_weight(layer):
    if isinstance(layer, q.Uint4PerGroupQuantLayer):
        values, zeros = unpack_uint4(layer.qweight).float(), unpack_uint4(layer.qzeros).float()
        g = values.shape[0] // zeros.shape[0]
        w = (values - zeros.repeat_interleave(g, 0)) * layer.scales.float().repeat_interleave(g, 0)
        return w.t()
    w = layer.weight
    w = w.view(E4M3).float() if isinstance(layer, (q.Fp8PerTensorQuantLayer, q.Fp8PerChannelQuantLayer)) else w.float()
    if getattr(layer, "zeros", None) is not None:
        w = w - layer.zeros.float()
    return w * layer.weight_scale.float()


def dequantize_model(model, layer_type):
    for name, module in list(model.named_modules()):
        if isinstance(module, layer_type):
            w = dequantized_weight(module)
            linear = torch.nn.Linear(w.shape[1], w.shape[0], bias=module.bias is not None)
            linear.weight = torch.nn.Parameter(w.clone(), requires_grad=False)
            if module.bias is not None:
                linear.bias = module.bias
            q.replace_submodule(model, name, linear)


TARGETS = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
           "mlp.up_proj", "mlp.gate_proj", "mlp.down_proj"]
# Relative logit error of the dequantized tiny random Llama, about 1.3x the largest measured over the rows
# (fp8 0.043-0.050, int8 0.019-0.020, 4-bit 0.31-0.34, the last as high as plain 4-bit fake quantization
# of these random weights).
REL_ERROR = {"Fp8PerTensorQuantLayer": 0.065, "Fp8PerChannelQuantLayer": 0.065, "Int8PerChannelQuantLayer": 0.03,
             "Uint4PerGroupQuantLayer": 0.45}


@pytest.fixture(scope="module")
def tiny_llama():
    torch.manual_seed(0)
    model = transformers.LlamaForCausalLM(llama_config()).eval()
    return model


@pytest.mark.parametrize("offload", [False, True])
@pytest.mark.parametrize("method,dynamic,level,layer,smoothing,group_size,expected", ACCEPTED)
def test_pipeline_end_to_end(tiny_llama, method, dynamic, level, layer, smoothing, group_size, expected, offload):
    model = transformers.LlamaForCausalLM(tiny_llama.config).eval()
    model.load_state_dict(tiny_llama.state_dict())
    samples = calib_samples(8, seq_len=16)
    probe = {k: torch.stack([s[k] for s in samples[:4]]) for k in samples[0]}
    with torch.inference_mode():
        reference = model(**probe).logits

    factory = q.LlamaModelHookFactory(model.config)
    batch_size = None if offload else 4  # the searched size on a real model, too
    pipeline = q.PipelineBuilder(method, factory, samples, batch_size, "cpu", offload, dynamic, level).build()
    pipeline.validate()
    ctx = q.QuantizationContext(model=model)
    with torch.inference_mode():
        pipeline.run(ctx=ctx)

    layer_type = getattr(q, layer)
    for i in range(model.config.num_hidden_layers):
        for target in TARGETS:
            assert isinstance(model.get_submodule(f"model.layers.{i}.{target}"), layer_type)
    assert isinstance(model.lm_head, torch.nn.Linear)
    assert forward_hook_count(model) == 0
    assert not any(hasattr(b, "_hf_hook") for b in model.model.layers)
    assert ctx.quant_group_size == group_size

    with torch.inference_mode():
        dequantize_model(model, layer_type)
        out = model(**probe).logits
    rel = ((out - reference).norm() / reference.norm()).item()
    assert rel < REL_ERROR[layer], rel


# ---------------------------------------------------------------- calibration passes and the output head

HEAD_MODELS = {
    "llama": lambda: transformers.LlamaForCausalLM(llama_config()),
    "qwen2": lambda: transformers.Qwen2ForCausalLM(transformers.Qwen2Config(**COMMON)),
    "qwen2_vl": lambda: transformers.Qwen2VLForConditionalGeneration(qwen2_vl_config()),
}


def bits(t):
    return t.reshape(-1).view(torch.uint8)


def count_calls(module):
    """Counts the module's forward runs without a hook (a hook on the head keeps it running)."""
    calls = []
    forward = module.forward
    module.forward = lambda *a, **k: (calls.append(1), forward(*a, **k))[1]
    return calls


@pytest.mark.parametrize("arch", list(HEAD_MODELS))
def test_calibration_passes_skip_the_output_head_with_identical_results(arch):
    """Batch-size trials, both statistics passes, the smoothing search and the clip search never run
    the head, and every statistic and weight is bit for bit that of passes that do run it. A pass
    that observes the head runs it."""
    torch.manual_seed(0)
    stopped = HEAD_MODELS[arch]().eval()
    full = copy.deepcopy(stopped)
    full.get_output_embeddings = lambda: None  # no head found: the passes run it as before
    samples = calib_samples(8, seq_len=16)
    results = {}
    for label, model in (("stopped", stopped), ("full", full)):
        factory = q.LlamaModelHookFactory(model.config)
        calls = count_calls(model.lm_head)
        ctx = ctx_for(model, calib_dataloader=DataLoader(samples, batch_size=4))
        with torch.inference_mode():
            q.ActivationStatsStage((torch.nn.Linear,), [], "cpu").run(ctx)  # observes lm_head
            observed, observed_calls = dict(ctx.inp_stats), len(calls)
            q.WeightClipStage(factory.create_dynamic_smoothing_hook(), q.QuantDtype.INT8, 64, device="cpu").run(ctx)
            pipeline = q.PipelineBuilder("fp8", factory, samples, None, "cpu", False, None, 1).build()
            pipeline.run(ctx=ctx)  # batch size searched, mean statistics, smoothing search, max statistics
        results[label] = (observed, ctx.inp_stats, model.state_dict(), observed_calls, len(calls))
        assert forward_hook_count(model) == 0

    (obs_s, stats_s, state_s, obs_calls_s, calls_s), (obs_f, stats_f, state_f, obs_calls_f, calls_f) = results.values()
    assert "lm_head" in obs_s and obs_calls_s == obs_calls_f == 2
    # the full passes: clip (2 batches), one trial at 32, three passes of the one searched batch
    assert calls_s == 2 and calls_f == 2 + 2 + 1 + 3
    for mine, ref in ((obs_s, obs_f), (stats_s, stats_f), (state_s, state_f)):
        assert list(mine) == list(ref)
        for k in ref:
            assert mine[k].dtype == ref[k].dtype and torch.equal(bits(mine[k]), bits(ref[k])), k


class HeadlessToy(Toy):
    def get_output_embeddings(self):
        raise NotImplementedError  # transformers' way of saying a model has no such module


@pytest.mark.parametrize("model_cls", [Toy, HeadlessToy])
def test_stats_pass_head_stop_keeps_statistics_and_other_errors(model_cls):
    """The stop changes nothing the pass records; a model without a head runs whole; errors
    raised before the head keep their translation."""
    model, loader = model_cls(), toy_loader(n_batches=2)
    calls = count_calls(model.lm_head)
    stage = q.ActivationStatsStage((torch.nn.Linear,), ["lm_head"], "cpu")
    ctx = ctx_for(model, calib_dataloader=loader)
    stage.run(ctx)
    assert len(calls) == (0 if model_cls is Toy else 2) and model.calls == 2
    per_batch = [model.norm(b["x"]).detach().abs().reshape(-1, 8).amax(0) for b in loader]
    assert torch.equal(ctx.inp_stats["fc1"], torch.maximum(*per_batch))

    def fail(*args):
        raise RuntimeError("broken block")

    model.fc2.register_forward_pre_hook(fail)
    with pytest.raises(q.QuarnException, match="broken block"):
        stage.run(ctx_for(model, calib_dataloader=loader))
    assert sum(len(m._forward_pre_hooks) for m in model.modules()) == 1  # only the test's own hook is left
