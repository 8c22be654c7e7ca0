import copy
import logging
import math

import pytest
import torch
import transformers

import quarn_core as qc
from tiny_models import llama_config

F32, BF16, F16 = torch.float32, torch.bfloat16, torch.float16
INT8, UINT4, FP8 = qc.QuantDtype.INT8, qc.QuantDtype.UINT4, qc.QuantDtype.FP8
PER_TENSOR, PER_CHANNEL, PER_GROUP = qc.QuantScheme.PER_TENSOR, qc.QuantScheme.PER_CHANNEL, qc.QuantScheme.PER_GROUP
EXPONENTS = [0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85,
             0.9, 0.95]
RATIOS = [1.0, 0.95, 0.9, 0.85, 0.8, 0.75, 0.7, 0.65, 0.6, 0.55]


class Bar:
    """Progress display stand-in; `on_update` sees the state at the moment of each step."""

    def __init__(self, on_update=None):
        self.n = 0
        self.on_update = on_update

    def update(self):
        if self.on_update:
            self.on_update()
        self.n += 1


class Pair(torch.nn.Module):
    """Two projections reading one activation; returns (a + b, extra) like an attention block."""

    def __init__(self, c=32, outs=(24, 16), dtype=F32, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.a = torch.nn.Linear(c, outs[0], bias=False, dtype=dtype)
        self.b = torch.nn.Linear(c, outs[1], bias=False, dtype=dtype)
        self.register_buffer("steps", torch.zeros(3, dtype=dtype))

    def forward(self, x, y=None):
        out = torch.cat([self.a(x), self.b(x)], dim=-1)
        return (out if y is None else out + y[..., : out.shape[-1]]), "extra"


class Recorder(torch.nn.Module):
    """Linear layer that keeps the inputs of its last call."""

    def __init__(self, c=16, out=8):
        super().__init__()
        torch.manual_seed(1)
        self.lin = torch.nn.Linear(c, out, bias=False)
        self.seen = None

    def forward(self, *args, **kwargs):
        self.seen = (args, kwargs)
        x = args[0] if args else next(iter(kwargs.values()))
        return self.lin(x)


def bits_of(module):
    return {k: (v.detach().clone(), v.data_ptr(), v.dtype, v.device) for k, v in module.state_dict().items()}


def assert_bits_equal(module, before):
    after = module.state_dict()
    assert list(after) == list(before)
    for k, (value, ptr, dtype, device) in before.items():
        t = after[k]
        assert t.data_ptr() == ptr and t.dtype == dtype and t.device == device, k
        assert torch.equal(t.view(torch.uint8) if t.is_floating_point() else t, value.view(torch.uint8)
                           if value.is_floating_point() else value), k


def outlier_input(tokens=64, c=32, channel=5, scale=60.0, seed=0, dtype=F32):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(2, tokens // 2, c, generator=g)
    x[..., channel] *= scale
    return x.to(dtype)


def mean_stat(x):
    return x.abs().reshape(-1, x.shape[-1]).mean(0)


def fq(t, dtype=INT8, scheme=PER_CHANNEL, is_act=False, group=None):
    return qc.fake_quantize(t=t, q_dtype=dtype, quant_scheme=scheme, is_act=is_act, quant_group_size=group)


def reference_trial_loss(module, args, kwargs, ref, weights, alpha, inp_stat, quantize_input, dtype, scheme, group):
    """One candidate scored step by step: scale copies and weights, fake-quantize the stacked
    group, run with hooks suspended, squared error in float32."""
    saved = [w.detach().clone() for w in weights]
    args, kwargs = copy.deepcopy(args), copy.deepcopy(kwargs)
    with torch.inference_mode():
        if alpha is not None:
            s = qc.compute_smoothing_scale(alpha, inp_stat, qc.compute_weight_stat(weights, group))
            qc.scale_inputs_and_weights(args, kwargs, weights, s)
        q = fq(torch.cat([w.detach() for w in weights]), dtype, scheme, False, group)
        o = 0
        for w in weights:
            w.copy_(q[o:o + w.shape[0]])
            o += w.shape[0]
        if quantize_input:
            if args:
                args = (fq(args[0], dtype, scheme, True, group),) + tuple(args[1:])
            else:
                k = next(iter(kwargs))
                kwargs = {**kwargs, k: fq(kwargs[k], dtype, scheme, True, group)}
        with qc.forward_hooks_disabled(module):
            out = module(*args, **kwargs)
        out = out[0] if isinstance(out, tuple) else out
        loss = torch.nn.functional.mse_loss(out.float(), ref.float(), reduction="sum").item()
        for w, v in zip(weights, saved):
            w.copy_(v)
    return loss


def run_scale_hook(module, inputs, weights, inp_stat, loss_dict=None, name="m", bar=None, **settings):
    settings = {"quant_dtype": INT8, "quant_scheme": PER_CHANNEL, "quantize_input": True, **settings}
    loss_dict = {} if loss_dict is None else loss_dict
    hook = qc.make_scale_search_hook(module_name=name, inp_stat=inp_stat, target_weights=weights,
                                     loss_dict=loss_dict, pbar=bar or Bar(), **settings)
    handle = module.register_forward_hook(hook, with_kwargs=True)
    try:
        with torch.inference_mode():
            for args, kwargs in inputs:
                module(*args, **kwargs)
    finally:
        handle.remove()
    return loss_dict


# ------------------------------------------------------------------ weight statistic

def test_weight_stat_row_max_counts_one():
    w = torch.tensor([[1.0, -4.0, 2.0], [0.5, 0.25, -1.0]])
    expected = torch.tensor([(0.25 + 0.5) / 2, (1.0 + 0.25) / 2, (0.5 + 1.0) / 2])
    torch.testing.assert_close(qc.compute_weight_stat([w], None), expected)


def test_weight_stat_groups_normalise_each_half():
    torch.manual_seed(0)
    w = torch.randn(4, 256)
    halves = w.abs().reshape(4, 2, 128)
    expected = (halves / halves.amax(-1, keepdim=True)).reshape(4, 256).mean(0)
    torch.testing.assert_close(qc.compute_weight_stat(target_weights=[w], quant_group_size=128), expected)
    assert not torch.allclose(qc.compute_weight_stat([w], None), expected)


def test_weight_stat_weighs_rows_not_weights():
    torch.manual_seed(0)
    a, b = torch.randn(2, 8), torch.randn(6, 8)
    both = torch.cat([a, b]).abs()
    expected = (both / both.amax(1, keepdim=True)).mean(0)
    torch.testing.assert_close(qc.compute_weight_stat([a, b], None), expected)


def test_weight_stat_all_zero_group_adds_nothing():
    """An all-zero group divided 0 by 0 and turned the whole statistic column NaN."""
    w = torch.tensor([[0.0, 0.0, 2.0, -1.0], [1.0, -2.0, 4.0, 2.0]])
    stat = qc.compute_weight_stat([w], 2)
    torch.testing.assert_close(stat, torch.tensor([0.25, 0.5, 1.0, 0.5]))


# ------------------------------------------------------------------ smoothing scale

def test_scale_equal_raw_factor_is_all_ones():
    inp = torch.tensor([4.0, 1.0, 0.25])
    w = torch.tensor([1.0, 0.25, 0.0625])  # inp^0.5 / w^0.5 == 2 in every channel
    torch.testing.assert_close(qc.compute_smoothing_scale(0.5, inp, w), torch.ones(3))


def test_scale_floor_and_centring():
    inp = torch.tensor([0.0, 1.0, 9.0, 2.0])
    w = torch.tensor([1.0, 0.5, 1.0, 0.2])
    s = qc.compute_smoothing_scale(smoothing_alpha=0.5, inp_stat=inp, w_stat=w)
    raw = (inp ** 0.5 / w ** 0.5).clamp_min(1e-4)
    assert raw[0] == pytest.approx(1e-4)
    torch.testing.assert_close(s, raw / (raw.max() * raw.min()).sqrt())
    assert (s.max() * s.min()).item() == pytest.approx(1.0, rel=1e-5)


def test_scale_exponent_zero_ignores_activation():
    w = torch.tensor([1.0, 0.5, 0.25])
    a = qc.compute_smoothing_scale(0.0, torch.tensor([0.0, 7.0, 1e3]), w)
    b = qc.compute_smoothing_scale(0.0, torch.ones(3), w)
    torch.testing.assert_close(a, b)
    r = 1 / w
    torch.testing.assert_close(a, r / (r.max() * r.min()).sqrt())


@pytest.mark.parametrize("dtype", [F16, BF16])
def test_scale_half_precision_stays_finite(dtype):
    """max * min of the raw factors overflowed float16, and the whole scale became zero."""
    inp = torch.tensor([3e4, 2e4, 1e4, 5e3], dtype=dtype)
    w = torch.tensor([1e-3, 0.9, 0.5, 1.0], dtype=dtype)
    s = qc.compute_smoothing_scale(0.9, inp, w)
    ref = qc.compute_smoothing_scale(0.9, inp.float(), w.float())
    assert torch.isfinite(s).all() and (s > 0).all()
    torch.testing.assert_close(s.float(), ref, rtol=1e-2, atol=0)


@pytest.mark.parametrize("alpha", [0.0, 0.5])
def test_scale_zero_weight_column_is_finite(alpha):
    """A column of zero weights gave an infinite factor, and the normalisation then NaN."""
    inp = torch.tensor([1.0, 2.0, 0.0, 4.0])
    s = qc.compute_smoothing_scale(alpha, inp, torch.tensor([0.5, 0.0, 0.0, 1.0]))
    assert torch.isfinite(s).all() and (s > 0).all()
    s = qc.compute_smoothing_scale(alpha, inp, torch.zeros(4))
    torch.testing.assert_close(s, torch.ones(4))


# ------------------------------------------------------------------ trial scaling

def test_scaling_changes_only_first_positional_input():
    x, y, z = torch.ones(2, 3), torch.ones(2, 3), torch.ones(2, 3)
    w = torch.ones(4, 3)
    s = torch.tensor([1.0, 2.0, 4.0])
    qc.scale_inputs_and_weights([x, y], {"k": z}, [w], s)
    torch.testing.assert_close(x, torch.tensor([[1.0, 0.5, 0.25]] * 2))
    assert torch.equal(y, torch.ones(2, 3)) and torch.equal(z, torch.ones(2, 3))
    torch.testing.assert_close(w, torch.tensor([[1.0, 2.0, 4.0]] * 4))


def test_scaling_first_keyword_without_positionals():
    a, b = torch.ones(1, 2, 2), torch.ones(1, 2, 2)
    qc.scale_inputs_and_weights((), {"a": a, "b": b}, [], torch.tensor([2.0, 4.0]))
    torch.testing.assert_close(a, torch.tensor([[[0.5, 0.25]] * 2]))
    assert torch.equal(b, torch.ones(1, 2, 2))


def test_scaling_keeps_layer_output():
    torch.manual_seed(0)
    lin = torch.nn.Linear(16, 8)
    x = torch.randn(4, 16)
    before = lin(x).detach()
    xs = x.clone()
    qc.scale_inputs_and_weights((xs,), {}, [lin.weight], torch.rand(16) + 0.5)
    torch.testing.assert_close(lin(xs), before, rtol=1e-5, atol=1e-5)


def test_scaling_without_inputs_fails_before_weights():
    w = torch.ones(2, 2)
    with pytest.raises(TypeError):
        qc.scale_inputs_and_weights((), {}, [w], torch.tensor([2.0, 2.0]))
    assert torch.equal(w, torch.ones(2, 2))


# ------------------------------------------------------------------ quantized forward and loss

def test_quantized_forward_without_input_quant_passes_same_objects():
    m = Recorder()
    x, y = torch.randn(3, 16), torch.randn(3, 16)
    qc.quantized_forward(m, (x,), {"y": y}, [m.lin.weight], INT8, None, False, PER_CHANNEL)
    assert m.seen[0][0] is x and m.seen[1]["y"] is y


@pytest.mark.parametrize("positional", [True, False])
def test_quantized_forward_quantizes_only_the_activation(positional):
    m = Recorder()
    x, y = torch.randn(3, 16) * 3, torch.randn(3, 16) * 3
    args, kwargs = ((x, y), {}) if positional else ((), {"a": x, "b": y})
    keep = (args, dict(kwargs))
    qc.quantized_forward(module=m, module_args=args, module_kwargs=kwargs, target_weights=[m.lin.weight],
                         quant_dtype=INT8, quant_group_size=None, quantize_input=True, quant_scheme=PER_CHANNEL)
    seen_x, seen_y = (m.seen[0][0], m.seen[0][1]) if positional else (m.seen[1]["a"], m.seen[1]["b"])
    torch.testing.assert_close(seen_x, fq(x, is_act=True))
    assert not torch.equal(seen_x, x) and seen_y is y
    assert (args, kwargs) == keep if positional else kwargs["a"] is x and list(kwargs) == ["a", "b"]


@pytest.mark.parametrize("scheme,group", [(PER_CHANNEL, None), (PER_TENSOR, None), (PER_GROUP, 8)])
def test_quantized_forward_writes_group_rows(scheme, group):
    m = Pair(c=16, outs=(3, 5))
    m.b.weight.data[0, 0] = 40.0  # one large weight: shares its scale with the other weight under PER_TENSOR
    stacked = torch.cat([m.a.weight.detach(), m.b.weight.detach()])
    q = fq(stacked, INT8, scheme, False, group)
    alone = fq(m.a.weight.detach().clone(), INT8, scheme, False, group)
    out = qc.quantized_forward(m, (torch.randn(2, 16),), {}, [m.a.weight, m.b.weight], INT8, group, False, scheme)
    assert torch.equal(m.a.weight, q[:3]) and torch.equal(m.b.weight, q[3:])
    assert out.shape == (2, 8)  # the first element of the tuple the module returns
    assert torch.equal(alone, q[:3]) == (scheme != PER_TENSOR)


def test_quantized_forward_group_of_mixed_element_types():
    """Weights of different element types were refused, though stacking them promotes as a concatenation does."""
    class Mixed(torch.nn.Module):
        def __init__(self):
            super().__init__()
            torch.manual_seed(0)
            self.a = torch.nn.Linear(16, 4, bias=False)
            self.b = torch.nn.Linear(16, 6, bias=False, dtype=BF16)

        def forward(self, x):
            return torch.cat([self.a(x), self.b(x.to(BF16)).float()], -1)

    m = Mixed()
    q = fq(torch.cat([m.a.weight.detach(), m.b.weight.detach()]))
    assert q.dtype == F32
    x = torch.randn(3, 16)
    out = qc.quantized_forward(m, (x,), {}, [m.a.weight, m.b.weight], INT8, None, False, PER_CHANNEL)
    assert torch.equal(m.a.weight, q[:4]) and torch.equal(m.b.weight, q[4:].to(BF16))
    assert torch.equal(out, m(x))


def test_quantized_forward_suspends_hooks_of_subtree():
    m = Pair()
    calls = []
    m.register_forward_hook(lambda *a: calls.append("outer"))
    m.a.register_forward_hook(lambda *a: calls.append("inner"))
    qc.quantized_forward(m, (torch.randn(2, 32),), {}, [m.a.weight], INT8, None, True, PER_CHANNEL)
    assert calls == []
    m(torch.randn(2, 32))
    assert calls == ["inner", "outer"]


def test_quantization_loss_matches_squared_error():
    m = Pair()
    x = torch.randn(4, 32)
    ref = m(x)[0].detach()
    with torch.inference_mode():
        loss = qc.compute_quantization_loss(m, (x,), {}, ref, [m.a.weight, m.b.weight], True, INT8, None,
                                            PER_CHANNEL)
    out = m(x)[0].detach()  # weights are left fake-quantized, as the scoring ran them
    expected = m(fq(x, is_act=True))[0].detach()
    assert isinstance(loss, float) and loss > 0
    assert loss == pytest.approx(((expected - ref) ** 2).sum().item(), rel=1e-5)
    assert not torch.equal(out, ref)


def test_quantization_loss_of_unchanged_output_is_zero():
    m = Recorder()
    m.lin.weight.data = torch.tensor([[1.0, -1.0] * 8] * 8)  # exactly representable in int8 per channel
    x = torch.randn(2, 16)
    loss = qc.compute_quantization_loss(m, (x,), {}, m(x).detach(), [m.lin.weight], False, INT8, None, PER_CHANNEL)
    assert loss == 0.0


@pytest.mark.parametrize("dtype", [F16, BF16])
def test_quantization_loss_half_precision_is_finite(dtype):
    """Summed in float16 the loss overflowed to inf, every candidate tied and no smoothing
    was kept while the search reported success."""
    m = Pair(c=32, outs=(64, 64), dtype=dtype)
    x = outlier_input(tokens=256, scale=200.0, dtype=dtype) * 4
    ref = m(x)[0].detach()
    out = qc.quantized_forward(m, (x,), {}, [m.a.weight, m.b.weight], INT8, None, True, PER_TENSOR)
    m.load_state_dict(Pair(c=32, outs=(64, 64), dtype=dtype).state_dict())
    loss = qc.compute_quantization_loss(m, (x,), {}, ref, [m.a.weight, m.b.weight], True, INT8, None, PER_TENSOR)
    assert math.isfinite(loss)
    assert ((out.float() - ref.float()) ** 2).sum().item() == pytest.approx(loss, rel=1e-4)
    assert torch.isinf(((out - ref) ** 2).sum()) or dtype == BF16  # what a float16 sum gave


def test_quantized_forward_rejects_unknown_scheme_before_changing_weights():
    m = Recorder()
    before = m.lin.weight.detach().clone()
    with pytest.raises(qc.NotSupportedError):
        qc.quantized_forward(m, (torch.randn(2, 16),), {}, [m.lin.weight], INT8, None, False, "per_block")
    with pytest.raises(TypeError):
        qc.quantized_forward(m, (), {}, [m.lin.weight], INT8, None, True, PER_CHANNEL)
    assert torch.equal(m.lin.weight, before)


# ------------------------------------------------------------------ smoothing-exponent search hook

def test_scale_hook_keys_order_and_accumulation():
    m = Pair()
    x1, x2 = outlier_input(seed=1), outlier_input(seed=2)
    stat = mean_stat(torch.cat([x1, x2], 1))
    weights = [m.a.weight, m.b.weight]
    seen = []
    loss_dict = {}
    bar = Bar(on_update=lambda: seen.append("m" in loss_dict))
    run_scale_hook(m, [((x1,), {})], weights, stat, loss_dict, bar=bar)
    entry = loss_dict["m"]
    assert list(entry) == [None] + EXPONENTS and seen == [False] and bar.n == 1
    first = dict(entry)
    run_scale_hook(m, [((x2,), {})], weights, stat, loss_dict, bar=bar)
    assert loss_dict["m"] is entry and list(entry) == [None] + EXPONENTS and bar.n == 2
    for key in [None, 0.0, 0.15, 0.5, 0.95]:
        ref2 = m(x2)[0].detach()
        second = reference_trial_loss(m, (x2,), {}, ref2, weights, key, stat, True, INT8, PER_CHANNEL, None)
        assert entry[key] == pytest.approx(first[key] + second, rel=1e-6)
    assert 0.15 in entry and 0.15000000000000002 not in entry


@pytest.mark.parametrize("scheme,dtype,group,quantize_input", [
    (PER_CHANNEL, INT8, None, True),
    (PER_TENSOR, FP8, None, True),
    (PER_GROUP, UINT4, 16, False),
])
def test_scale_hook_scores_like_step_by_step_reference(scheme, dtype, group, quantize_input):
    m = Pair()
    x, y = outlier_input(seed=3), torch.randn(2, 32, 40)
    stat = mean_stat(x)
    weights = [m.a.weight, m.b.weight]
    loss_dict = run_scale_hook(m, [((x,), {"y": y})], weights, stat, quant_dtype=dtype, quant_scheme=scheme,
                               quant_group_size=group, quantize_input=quantize_input)
    ref = m(x, y=y)[0].detach()
    for key in [None, 0.0, 0.3, 0.85]:
        expected = reference_trial_loss(m, (x,), {"y": y}, ref, weights, key, stat, quantize_input, dtype, scheme,
                                        group)
        assert loss_dict["m"][key] == pytest.approx(expected, rel=1e-6), key


def test_scale_hook_leaves_module_and_output_unchanged():
    m = Pair()
    x = outlier_input()
    before = bits_of(m)
    x_before = x.clone()
    outputs = []
    m.register_forward_hook(lambda mod, a, o: outputs.append(o[0].clone()))
    expected = m(x)[0].detach()
    run_scale_hook(m, [((x,), {})], [m.a.weight, m.b.weight], mean_stat(x))
    assert_bits_equal(m, before)
    assert torch.equal(x, x_before)
    assert torch.equal(outputs[-1], expected)


def test_scale_hook_restores_weights_outside_the_module():
    """A group that spans two modules (one norm read by attention and MLP) had the weights
    outside the compared module left scaled and fake-quantized after every trial."""
    m, outside = Pair(), torch.nn.Linear(32, 12, bias=False)
    before, w_out = bits_of(m), outside.weight.detach().clone()
    x = outlier_input()
    run_scale_hook(m, [((x,), {})], [m.a.weight, m.b.weight, outside.weight], mean_stat(x))
    assert_bits_equal(m, before)
    assert torch.equal(outside.weight, w_out)


def failing_on_call(base, n, message):
    """A subclass of `base` whose n-th forward call raises RuntimeError(message)."""

    class Failing(base):
        calls = 0

        def forward(self, *args, **kwargs):
            Failing.calls += 1
            if Failing.calls == n:
                raise RuntimeError(message)
            return super().forward(*args, **kwargs)

    return Failing


def test_scale_hook_restores_weights_when_a_trial_fails():
    m = failing_on_call(Pair, 5, "boom")()
    before = bits_of(m)
    x = outlier_input()
    loss_dict = {}
    with pytest.raises(RuntimeError, match="boom"):
        run_scale_hook(m, [((x,), {})], [m.a.weight, m.b.weight], mean_stat(x), loss_dict)
    assert_bits_equal(m, before)
    assert loss_dict == {}


@pytest.mark.parametrize("n_grid,keys", [(1, [None, 0.0]), (0, [None]), (4, [None, 0.0, 0.25, 0.5, 0.75])])
def test_scale_hook_grid_sizes(n_grid, keys):
    m = Pair()
    x = outlier_input()
    bar = Bar()
    loss_dict = run_scale_hook(m, [((x,), {})], [m.a.weight], mean_stat(x), bar=bar, n_grid=n_grid)
    assert list(loss_dict["m"]) == keys and bar.n == 1


def test_outlier_channel_picks_an_exponent_and_fold_keeps_output():
    m = Pair(c=32, outs=(48, 48))
    xs = [outlier_input(tokens=128, seed=s, scale=80.0) for s in range(2)]
    stat = mean_stat(torch.cat(xs, 1))
    loss_dict = run_scale_hook(m, [((x,), {}) for x in xs], [m.a.weight, m.b.weight], stat)
    entry = loss_dict["m"]
    best = min(entry, key=lambda k: entry[k])
    assert best not in (None, 0.0) and entry[best] < 0.5 * entry[None]

    norm = torch.nn.Parameter(torch.rand(32) + 0.5)
    x = xs[0] / norm.detach()  # so that x == norm * x_raw feeds the pair
    ref = m(x * norm)[0].detach()
    w_before = m.a.weight.detach().clone()
    with torch.inference_mode():
        qc.apply_smoothing_scale(entry, inp_stat=stat, pre_act_params=[norm], post_act_params=[m.a.weight, m.b.weight])
    assert not torch.equal(m.a.weight, w_before)
    torch.testing.assert_close(m(x * norm)[0], ref, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("seed", [0, 1])
def test_flat_activation_keeps_no_smoothing(seed):
    m = Pair(c=32, outs=(48, 48), seed=seed)
    x = torch.randn(2, 64, 32, generator=torch.Generator().manual_seed(seed)).sign()  # |x| == 1 in every channel
    entry = run_scale_hook(m, [((x,), {})], [m.a.weight, m.b.weight], mean_stat(x))["m"]
    assert min(entry, key=lambda k: entry[k]) is None


def test_flat_activation_ties_keep_no_smoothing():
    """Scales of exactly one tie every candidate with no smoothing; the earlier one wins."""
    m = Recorder(c=16, out=8)
    m.lin.weight.data = torch.randint(0, 2, (8, 16)).float() * 2 - 1  # |w| == 1: the weight statistic is 1
    x = torch.randn(4, 16)
    loss_dict = run_scale_hook(m, [((x,), {})], [m.lin.weight], torch.ones(16))
    entry = loss_dict["m"]
    assert len(set(entry.values())) == 1
    before = m.lin.weight.detach().clone()
    qc.apply_smoothing_scale(entry, torch.ones(16), [], [m.lin.weight])
    assert torch.equal(m.lin.weight, before)


def test_nested_hook_is_suspended_while_scoring():
    cfg = llama_config()
    torch.manual_seed(0)
    mlp = transformers.models.llama.modeling_llama.LlamaMLP(cfg)
    x = torch.randn(2, 8, 128)
    with torch.no_grad():
        inner_in = mlp.act_fn(mlp.gate_proj(x)) * mlp.up_proj(x)
    loss_dict, bar = {}, Bar()
    common = dict(loss_dict=loss_dict, pbar=bar, quant_dtype=INT8, quant_scheme=PER_CHANNEL, quantize_input=True)
    h1 = mlp.register_forward_hook(qc.make_scale_search_hook(
        "mlp", mean_stat(x), [mlp.gate_proj.weight, mlp.up_proj.weight], **common), with_kwargs=True)
    h2 = mlp.down_proj.register_forward_hook(qc.make_scale_search_hook(
        "mlp.down_proj", mean_stat(inner_in), [mlp.down_proj.weight], **common), with_kwargs=True)
    with torch.inference_mode():
        mlp(x)
    h1.remove(), h2.remove()
    assert bar.n == 2 and list(loss_dict) == ["mlp.down_proj", "mlp"]
    alone = run_scale_hook(mlp.down_proj, [((inner_in,), {})], [mlp.down_proj.weight], mean_stat(inner_in))
    for key in loss_dict["mlp.down_proj"]:
        assert loss_dict["mlp.down_proj"][key] == pytest.approx(alone["m"][key], rel=1e-6)


def test_scale_hook_on_keyword_only_attention():
    cfg = llama_config()
    torch.manual_seed(0)
    model = transformers.LlamaForCausalLM(cfg).eval()
    attn = model.model.layers[0].self_attn
    weights = [attn.q_proj.weight, attn.k_proj.weight, attn.v_proj.weight]
    before = bits_of(attn)
    captured = {}
    h = attn.register_forward_hook(lambda mod, a, k, o: captured.update(args=a, kwargs=dict(k)), with_kwargs=True)
    ids = torch.randint(4, 250, (2, 12))
    with torch.inference_mode():
        model(input_ids=ids, use_cache=False)
    h.remove()
    stat = mean_stat(captured["kwargs"]["hidden_states"])
    loss_dict, bar = {}, Bar()
    h = attn.register_forward_hook(qc.make_scale_search_hook("attn", stat, weights, loss_dict, FP8, bar, PER_TENSOR,
                                                             quantize_input=True), with_kwargs=True)
    with torch.inference_mode():
        model(input_ids=ids, use_cache=False)
    h.remove()
    assert captured["args"] == () and bar.n == 1
    assert list(loss_dict["attn"]) == [None] + EXPONENTS and all(v > 0 for v in loss_dict["attn"].values())
    assert_bits_equal(attn, before)
    with torch.inference_mode():
        ref = attn(**captured["kwargs"])[0]
    expected = reference_trial_loss(attn, (), captured["kwargs"], ref, weights, 0.5, stat, True, FP8, PER_TENSOR,
                                    None)
    assert loss_dict["attn"][0.5] == pytest.approx(expected, rel=1e-5)


@pytest.mark.parametrize("dtype", [F16, BF16])
def test_scale_hook_half_precision_losses_are_finite(dtype):
    m = Pair(c=32, outs=(64, 64), dtype=dtype)
    x = outlier_input(tokens=256, scale=200.0, dtype=dtype) * 4
    loss_dict = run_scale_hook(m, [((x,), {})], [m.a.weight, m.b.weight], mean_stat(x), quant_scheme=PER_TENSOR)
    entry = loss_dict["m"]
    assert all(math.isfinite(v) for v in entry.values())
    assert min(entry, key=lambda k: entry[k]) is not None


def test_scale_hook_takes_exactly_four_arguments():
    hook = qc.make_scale_search_hook("m", torch.ones(4), [], {}, INT8, Bar(), PER_CHANNEL)
    with pytest.raises(TypeError):
        hook(None, (), {})
    with pytest.raises(TypeError):
        hook(None, (), {}, None, None)


def test_hooks_sharing_a_dictionary_write_their_own_entries():
    m1, m2 = Pair(seed=1), Pair(seed=2)
    x = outlier_input()
    loss_dict = {"other": {"kept": 1.0}}
    run_scale_hook(m1, [((x,), {})], [m1.a.weight], mean_stat(x), loss_dict, name="one")
    run_scale_hook(m2, [((x,), {})], [m2.a.weight], mean_stat(x), loss_dict, name="two")
    assert list(loss_dict) == ["other", "one", "two"] and loss_dict["other"] == {"kept": 1.0}
    assert loss_dict["one"] != loss_dict["two"]


# ------------------------------------------------------------------ fold

def losses(none, **exps):
    d = {None: none}
    d.update({float(k[1:].replace("_", ".")): v for k, v in exps.items()})
    return d


def fold_case():
    torch.manual_seed(0)
    norm = torch.nn.Parameter(torch.rand(8) + 0.5)
    prod = torch.nn.Parameter(torch.randn(8, 6))
    read = [torch.nn.Parameter(torch.randn(4, 8)), torch.nn.Parameter(torch.randn(3, 8))]
    return torch.rand(8) + 0.1, norm, prod, read


@pytest.mark.parametrize("entry", [
    losses(1.0, a0_1=2.0, a0_3=3.0),  # no smoothing lowest
    losses(1.0, a0_1=1.0),  # tie with no smoothing
    losses(float("nan"), a0_1=1.0),  # NaN first: nothing is strictly smaller
])
def test_fold_keeps_parameters_when_no_smoothing_wins(entry):
    stat, norm, prod, read = fold_case()
    params = [norm, prod, *read]
    before = [p.detach().clone() for p in params]
    qc.apply_smoothing_scale(entry, stat, [norm, prod], read)
    assert all(torch.equal(p, b) for p, b in zip(params, before))


def test_fold_tie_goes_to_smaller_exponent_and_writes_every_parameter():
    stat, norm, prod, read = fold_case()
    norm0, prod0, read0 = norm.detach().clone(), prod.detach().clone(), [r.detach().clone() for r in read]
    bias = torch.nn.Parameter(torch.randn(8))
    bias0 = bias.detach().clone()
    qc.apply_smoothing_scale(losses(5.0, a0_1=1.0, a0_3=1.0), inp_stat=stat, pre_act_params=[norm, prod, bias],
                             post_act_params=read, quant_group_size=None)
    s = qc.compute_smoothing_scale(0.1, stat, qc.compute_weight_stat(read0, None))
    torch.testing.assert_close(norm, norm0 / s)
    torch.testing.assert_close(bias, bias0 / s)
    torch.testing.assert_close(prod, prod0 / s.view(-1, 1))
    for r, r0 in zip(read, read0):
        torch.testing.assert_close(r, r0 * s.view(1, -1))


def test_fold_layer_in_two_groups_gets_columns_then_rows():
    torch.manual_seed(0)
    up = torch.nn.Parameter(torch.randn(8, 8))
    up0 = up.detach().clone()
    stat1, stat2 = torch.rand(8) + 0.1, torch.rand(8) + 0.1
    down = torch.nn.Parameter(torch.randn(4, 8))
    s1 = qc.compute_smoothing_scale(0.5, stat1, qc.compute_weight_stat([up0], None))
    qc.apply_smoothing_scale(losses(2.0, a0_5=1.0), stat1, [], [up])
    s2 = qc.compute_smoothing_scale(0.5, stat2, qc.compute_weight_stat([down.detach()], None))
    qc.apply_smoothing_scale(losses(2.0, a0_5=1.0), stat2, [up], [down])
    torch.testing.assert_close(up, up0 * s1.view(1, -1) / s2.view(-1, 1))


def test_fold_keeps_llama_block_output():
    cfg = llama_config()
    torch.manual_seed(0)
    model = transformers.LlamaForCausalLM(cfg).eval()
    block = model.model.layers[0]
    for norm in (block.input_layernorm, block.post_attention_layernorm):
        norm.weight.data = torch.rand(128) + 0.5
    ids = torch.randint(4, 250, (2, 12))
    with torch.inference_mode():
        ref = model(input_ids=ids, use_cache=False).logits
    get = model.get_parameter
    groups = [
        (["model.layers.0.input_layernorm.weight"],
         [f"model.layers.0.self_attn.{p}_proj.weight" for p in "qkv"]),
        (["model.layers.0.post_attention_layernorm.weight"],
         ["model.layers.0.mlp.gate_proj.weight", "model.layers.0.mlp.up_proj.weight"]),
        (["model.layers.0.mlp.up_proj.weight"], ["model.layers.0.mlp.down_proj.weight"]),
    ]
    with torch.inference_mode():
        for i, (pre, post) in enumerate(groups):
            stat = torch.rand(get(post[0]).shape[1]) * 10 + 0.01
            qc.apply_smoothing_scale(losses(3.0, a0_4=1.0 + i), stat, [get(n) for n in pre], [get(n) for n in post])
        out = model(input_ids=ids, use_cache=False).logits
    assert not torch.equal(block.input_layernorm.weight, torch.ones(128))
    torch.testing.assert_close(out, ref, rtol=1e-4, atol=1e-4)


def test_fold_without_losses_warns_and_keeps_parameters(caplog):
    """A module that no batch reached (an expert without tokens) failed the run with a KeyError."""
    stat, norm, prod, read = fold_case()
    before = norm.detach().clone()
    with caplog.at_level(logging.WARNING, logger="QUARN"):
        qc.apply_smoothing_scale(None, stat, [norm], read, module_name="model.layers.0.experts.3")
    assert torch.equal(norm, before)
    assert "model.layers.0.experts.3" in caplog.text


def test_fold_all_non_finite_warns_and_keeps_parameters(caplog):
    stat, norm, prod, read = fold_case()
    before = read[0].detach().clone()
    entry = losses(float("inf"), a0_1=float("nan"), a0_2=float("inf"))
    with caplog.at_level(logging.WARNING, logger="QUARN"):
        qc.apply_smoothing_scale(entry, stat, [norm], read, None, "model.layers.1.mlp")
    assert torch.equal(read[0], before)
    assert "model.layers.1.mlp" in caplog.text and "non-finite" in caplog.text


def test_fold_empty_losses_fail_without_change():
    stat, norm, prod, read = fold_case()
    before = norm.detach().clone()
    with pytest.raises(ValueError):
        qc.apply_smoothing_scale({}, stat, [norm], read)
    assert torch.equal(norm, before)


def test_fold_host_parameters_with_group_size():
    torch.manual_seed(0)
    read = torch.nn.Parameter(torch.randn(4, 256))
    read0 = read.detach().clone()
    stat = torch.rand(256) + 0.1
    qc.apply_smoothing_scale(losses(2.0, a0_0=1.0), stat, [], [read], 128)
    s = qc.compute_smoothing_scale(0.0, stat, qc.compute_weight_stat([read0], 128))
    torch.testing.assert_close(read, read0 * s.view(1, -1))


# ------------------------------------------------------------------ weight clipping

@pytest.mark.parametrize("clip_val,rows,group,expected", [
    (2.0, [[1.0, -3.0, 5.0]], None, [[1.0, -2.0, 2.0]]),
    (torch.tensor([[2.0], [1.0]]), [[1.0, -3.0, 5.0], [0.5, -2.0, 1.0]], None, [[1.0, -2.0, 2.0], [0.5, -1.0, 1.0]]),
    # per-group bounds of rows [1,-2,3,-4], [0.5,0.5,-0.5,0.25] at ratio 0.75 with groups of 2
    (torch.tensor([[1.5], [3.0], [0.375], [0.375]]), [[1.0, -2.0, 3.0, -4.0], [0.5, 0.5, -0.5, 0.25]], 2,
     [[1.0, -1.5, 3.0, -3.0], [0.375, 0.375, -0.375, 0.25]]),
])
def test_apply_weight_clip(clip_val, rows, group, expected):
    w = torch.nn.Parameter(torch.tensor(rows))
    ident = w.data_ptr()
    qc.apply_weight_clip(clip_val=clip_val, target_param=w, quant_group_size=group)
    assert w.data_ptr() == ident and torch.equal(w.detach(), torch.tensor(expected))


def test_apply_weight_clip_not_broadcasting_leaves_weight():
    w = torch.tensor([[1.0, -2.0, 3.0, -4.0], [0.5, 0.5, -0.5, 0.25]])
    before = w.clone()
    with pytest.raises(RuntimeError):
        qc.apply_weight_clip(torch.tensor([[3.0], [0.375]]), w, 2)  # per-row bound, groups of 2
    assert torch.equal(w, before)


def run_clip_hook(layer, xs, loss_dict=None, bar=None, name="lin", **settings):
    settings = {"quant_dtype": INT8, "quant_scheme": PER_CHANNEL, **settings}
    loss_dict = {} if loss_dict is None else loss_dict
    hook = qc.make_clip_search_hook(module_name=name, loss_dict=loss_dict, pbar=bar or Bar(), **settings)
    h = layer.register_forward_hook(hook, with_kwargs=True)
    try:
        with torch.inference_mode():
            for x in xs:
                layer(x)
    finally:
        h.remove()
    return loss_dict


def clip_reference(layer, x, ratio, group, dtype=INT8):
    w = layer.weight.detach()
    g = group or w.shape[-1]
    G = w.reshape(-1, g)
    b = G.abs().amax(-1, keepdim=True) * ratio
    q = fq(torch.clamp(G, -b, b).reshape(w.shape), dtype, PER_CHANNEL, False, group)
    with torch.no_grad():
        return (torch.nn.functional.linear(x, q, layer.bias) - layer(x)).float().pow(2).mean().item()


@pytest.mark.parametrize("group", [None, 16])
def test_clip_hook_losses_and_restored_weight(group):
    torch.manual_seed(0)
    layer = torch.nn.Linear(64, 32)
    layer.weight.data[3, 7] = 2.0  # an outlier weight makes clipping pay
    xs = [torch.randn(2, 8, 64), torch.randn(4, 8, 64)]
    before = bits_of(layer)
    bar = Bar()
    loss_dict = run_clip_hook(layer, xs, bar=bar, quant_group_size=group)
    entry = loss_dict["lin"]
    assert list(entry) == RATIOS and bar.n == 2
    assert_bits_equal(layer, before)
    for r in (1.0, 0.8, 0.55):
        expected = sum(clip_reference(layer, x, r, group) for x in xs)
        assert entry[r] == pytest.approx(expected, rel=1e-5)


@pytest.mark.parametrize("n_grid,max_shrink,count", [(10, 0.5, 5), (20, 0.33, 6), (20, 0.0, 0)])
def test_clip_hook_trial_counts(n_grid, max_shrink, count):
    layer = torch.nn.Linear(16, 4)
    bar = Bar()
    loss_dict = run_clip_hook(layer, [torch.randn(3, 16)], bar=bar, n_grid=n_grid, max_shrink=max_shrink)
    assert list(loss_dict["lin"]) == [1 - i / n_grid for i in range(count)] and bar.n == 1


def test_clip_hook_failing_trial_restores_weight():
    layer = failing_on_call(torch.nn.Linear, 4, "trial failed")(16, 4)
    before = layer.weight.detach().clone()
    with pytest.raises(RuntimeError, match="trial failed"):
        run_clip_hook(layer, [torch.randn(3, 16)])
    assert torch.equal(layer.weight, before)


def test_clip_hook_needs_parameter_weight():
    class Plain(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = torch.ones(4, 4)

        def forward(self, x):
            return x @ self.weight.T

    with pytest.raises(AssertionError):
        run_clip_hook(Plain(), [torch.ones(2, 4)])


def test_clip_hook_tuple_output_compares_first_elements():
    class TupleLinear(torch.nn.Linear):
        def forward(self, x):
            return super().forward(x), "aux"

    torch.manual_seed(0)
    layer = TupleLinear(32, 8)
    x = torch.randn(5, 32)
    entry = run_clip_hook(layer, [x])["lin"]
    plain = torch.nn.Linear(32, 8)
    plain.load_state_dict(layer.state_dict())
    assert entry[0.75] == pytest.approx(clip_reference(plain, x, 0.75, None), rel=1e-5)
