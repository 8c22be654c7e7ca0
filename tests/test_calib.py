"""Statistic hooks, layer-input capture, per-block offload, placement and module utilities."""
import copy
import gc
import re
import types

import accelerate.hooks
import pytest
import torch
import transformers

import quarn_core as q
from tiny_models import llama_config

STAT_DTYPES = [torch.float32, torch.bfloat16, torch.float16]
# Batches of different sizes, a 1-row one among them, as (batch, seq, features).
BATCH_SHAPES = [[(2, 5, 7), (1, 3, 7), (3, 1, 7)], [(4, 16, 33), (1, 1, 33)]]


def ref_max(xs):
    return torch.cat([x.reshape(-1, x.shape[-1]).abs() for x in xs]).max(dim=0).values


def ref_mean(xs):
    # Pairwise running average in the input dtype: each new batch weighs one half.
    s = None
    for x in xs:
        c = x.reshape(-1, x.shape[-1]).abs().mean(dim=0)
        s = c if s is None else torch.stack([s, c]).mean(dim=0)
    return s


def run_hooked(factory, xs, name="layer", dim=0):
    stats = {}
    lin = torch.nn.Linear(xs[0].shape[-1], 3).to(xs[0].dtype)
    handle = lin.register_forward_hook(factory(stats, dim)(name))
    try:
        for x in xs:
            lin(x)
    finally:
        handle.remove()
    return stats


# ---------------------------------------------------------------- statistic hooks


@pytest.mark.parametrize("dtype", STAT_DTYPES)
@pytest.mark.parametrize("shapes", BATCH_SHAPES)
@pytest.mark.parametrize(
    "factory,ref", [(q.max_input_stat_hook_factory, ref_max), (q.mean_input_stat_hook_factory, ref_mean)]
)
def test_stat_hooks_match_reference(factory, ref, shapes, dtype):
    g = torch.Generator().manual_seed(0)
    xs = [torch.randn(s, generator=g).to(dtype) * 4 for s in shapes]
    stats = run_hooked(factory, xs)
    assert list(stats) == ["layer"]
    got = stats["layer"]
    assert got.dtype == dtype and got.shape == (shapes[0][-1],)
    assert torch.equal(got, ref(xs))


@pytest.mark.parametrize(
    "factory,inputs,expected",
    [
        (q.max_input_stat_hook_factory, [[[1.0, -5.0], [2.0, 3.0]], [[-4.0, 0.0]]], [[2.0, 5.0], [4.0, 5.0]]),
        # Pairwise, not arithmetic: the arithmetic mean of 4, 2, 6 would be 4.
        (q.mean_input_stat_hook_factory, [[[4.0]], [[2.0]], [[6.0]]], [[4.0], [3.0], [4.5]]),
    ],
)
def test_stat_hook_steps(factory, inputs, expected):
    stats = {}
    hook = factory(stats, 0)("n")
    for x, want in zip(inputs, expected):
        assert hook(None, (torch.tensor(x),), None) is None
        assert torch.equal(stats["n"], torch.tensor(want))


@pytest.mark.parametrize("factory", [q.max_input_stat_hook_factory, q.mean_input_stat_hook_factory])
@pytest.mark.parametrize("dim", [0, -1])
def test_stat_hook_skips_empty_batch(factory, dim):
    """A zero-row batch made the mean NaN for good (and the maximum raised)."""
    stats = {}
    hook = factory(stats, dim)("n")
    hook(None, (torch.zeros(0, 4),), None)
    assert "n" not in stats
    x = torch.tensor([[1.0, -2.0, 3.0, 0.5]])
    hook(None, (x,), None)
    before = stats["n"]
    hook(None, (torch.zeros(2, 0, 4),), None)
    assert stats["n"] is before
    assert not torch.isnan(stats["n"]).any()


@pytest.mark.parametrize("factory", [q.max_input_stat_hook_factory, q.mean_input_stat_hook_factory])
def test_stat_hook_row_layout(factory):
    x = torch.randn(2, 3, 5)
    a, b, c = {}, {}, {}
    factory(a, 0)("n")(None, (x,), None)
    factory(b, 0)("n")(None, (x.reshape(6, 5),), None)
    factory(c, 0)("n")(None, (x[0, 0],), None)  # 1-D input: one row
    assert torch.equal(a["n"], b["n"])
    assert torch.equal(c["n"], x[0, 0].abs())


def test_stat_hooks_dim_last_axis():
    stats = {}
    hook = q.mean_input_stat_hook_factory(stats, -1)("n")
    hook(None, (torch.tensor([[1.0, 3.0], [2.0, 2.0], [0.0, 4.0]]),), None)
    assert torch.equal(stats["n"], torch.tensor([2.0, 2.0, 2.0]))  # one entry per row
    hook(None, (torch.tensor([[4.0, 6.0], [1.0, 1.0], [2.0, 2.0]]),), None)
    # The stack is averaged along its last axis: one value per call.
    assert torch.equal(stats["n"], torch.tensor([[2.0, 2.0, 2.0], [5.0, 1.0, 2.0]]).mean(dim=-1))

    mx = {}
    hook = q.max_input_stat_hook_factory(mx, -1)("n")
    hook(None, (torch.tensor([[1.0, -3.0], [2.0, 0.0]]),), None)
    hook(None, (torch.tensor([[5.0, 1.0], [0.0, 1.0]]),), None)
    assert torch.equal(mx["n"], torch.tensor([5.0, 2.0]))


def test_stat_hook_combines_with_existing_entry_and_shares_dict():
    stats = {"a": torch.tensor([9.0, 0.0])}
    make = q.max_input_stat_hook_factory(stats, 0)
    first, second = make("a"), make("a")
    first(None, (torch.tensor([[1.0, 2.0]]),), None)
    second(None, (torch.tensor([[3.0, 1.0]]),), None)
    assert torch.equal(stats["a"], torch.tensor([9.0, 2.0]))


def test_stat_hook_leaves_output_and_input_alone():
    lin = torch.nn.Linear(4, 2)
    x = torch.randn(3, 4, requires_grad=True)
    ref = lin(x)
    stats = {}
    lin.register_forward_hook(q.max_input_stat_hook_factory(stats, 0)("lin"))
    out = lin(x)
    assert torch.equal(out, ref)
    assert not stats["lin"].requires_grad
    stats["lin"].add_(1)  # a stored statistic is a new tensor, not a view of the input
    assert torch.equal(lin(x), ref)


def test_stat_hook_errors():
    stats = {"n": torch.zeros(3)}
    hook = q.max_input_stat_hook_factory(stats, 0)("n")
    with pytest.raises(IndexError):
        hook(None, (), None)
    with pytest.raises(RuntimeError):
        hook(None, (torch.ones(1, 4),), None)  # width differs from the stored entry
    assert torch.equal(stats["n"], torch.zeros(3))
    with pytest.raises(TypeError):
        hook(None, (torch.ones(1, 3),))
    with pytest.raises(TypeError):
        q.max_input_stat_hook_factory(stats, 0)()
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.mean_input_stat_hook_factory(dim=0)
    # Keywords work for the returned functions too.
    q.mean_input_stat_hook_factory(mean_input_stats=stats)(name="m")(_=None, in_t_tup=(torch.ones(2),), out_t=None)
    assert torch.equal(stats["m"], torch.ones(1))  # default dim -1: one entry per row


# ---------------------------------------------------------------- capture hook


class KwModule(torch.nn.Module):
    def forward(self, x, *rest, **kwargs):
        return x * 2


def test_capture_hook_records_inputs():
    args_dict, kwargs_dict = {}, {}
    mod = KwModule()
    mod.register_forward_hook(q.layer_input_capture_hook_factory(args_dict, kwargs_dict)("m"), with_kwargs=True)
    x = torch.randn(2, 3, dtype=torch.bfloat16, requires_grad=True)
    flag, tup = object(), (torch.ones(1, requires_grad=True),)
    out = mod(x, torch.zeros(2), z=torch.ones(2, requires_grad=True), flag=flag, a=None, tup=tup)
    assert torch.equal(out, x * 2)
    stored = args_dict["m"]
    assert isinstance(stored, list) and len(stored) == 2
    assert stored[0].dtype == torch.bfloat16 and not stored[0].requires_grad
    assert stored[0].data_ptr() == x.data_ptr()  # host tensors are views, not copies
    kw = kwargs_dict["m"]
    assert list(kw) == ["z", "flag", "a", "tup"]
    assert not kw["z"].requires_grad
    assert kw["flag"] is flag and kw["a"] is None and kw["tup"] is tup

    with pytest.raises(AssertionError, match="^m$"):
        mod(torch.ones(1))
    assert args_dict["m"] is stored and kwargs_dict["m"] is kw


def test_capture_hook_empty_call_and_refusals():
    args_dict, kwargs_dict = {}, {}
    hook = q.layer_input_capture_hook_factory(args_dict, kwargs_dict)("n")
    hook(None, (), {}, None)
    assert args_dict == {"n": []} and kwargs_dict == {"n": {}}

    args_dict.clear()
    with pytest.raises(AssertionError, match="^n$"):  # still captured in kwargs_dict
        hook(None, (), {}, None)
    kwargs_dict.clear()
    with pytest.raises(AttributeError):
        hook(None, (1,), {}, None)
    assert args_dict == {} and kwargs_dict == {}
    with pytest.raises(TypeError):
        hook(None, (), None)  # registered without kwargs, it would get three arguments


# ---------------------------------------------------------------- replace_submodule


class Tree(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.head = torch.nn.Linear(2, 2)
        self.layers = torch.nn.ModuleList([torch.nn.Sequential(torch.nn.Linear(2, 2)) for _ in range(3)])
        self.seq = torch.nn.Sequential(torch.nn.Linear(2, 2))
        for blk in self.layers:
            blk.fc = torch.nn.Linear(2, 2)
        self.seq[0].fc = torch.nn.Linear(2, 2)


@pytest.mark.parametrize(
    "name,canonical",
    [
        ("head", "head"),
        ("layers.1.fc", "layers.1.fc"),
        ("layers.2", "layers.2"),
        ("layers.0.0", "layers.0.0"),
        # The path lookup cannot walk "-1"; the list fallback counts from the end.
        ("layers.-1.fc", "layers.2.fc"),
    ],
)
def test_replace_submodule(name, canonical):
    tree = Tree()
    before = dict(tree.named_modules())
    new = torch.nn.Identity()
    assert q.replace_submodule(tree, name, new) is None
    after = dict(tree.named_modules())
    assert after[canonical] is new
    assert len(tree.layers) == 3
    kept = {n: m for n, m in before.items() if n != canonical and not n.startswith(canonical + ".")}
    assert {n: after[n] for n in kept} == kept
    assert set(after) == set(kept) | {canonical}


@pytest.mark.parametrize(
    "name,exc,match",
    [
        # No child of that name: setting it would add a stray child or grow the list.
        ("missing", q.NotFoundError, "no child 'missing'"),
        ("layers.3", q.NotFoundError, "no child '3'"),
        ("layers.0.nofc", q.NotFoundError, "no child 'nofc'"),
        ("seq.-1.fc", AssertionError, None),  # fallback target is not a ModuleList
        ("nope.x.fc", AttributeError, None),
        ("layers.x.y.fc", AttributeError, None),
        ("nope.fc", ValueError, None),  # parent path cannot be split
        ("layers.-9.fc", IndexError, None),
    ],
)
def test_replace_submodule_refusals(name, exc, match):
    tree = Tree()
    before = dict(tree.named_modules())
    with pytest.raises(exc, match=match):
        q.replace_submodule(tree, name, torch.nn.Identity())
    assert dict(tree.named_modules()) == before


def test_replace_submodule_not_a_number():
    tree = torch.nn.Module()
    tree.lst = torch.nn.ModuleList([torch.nn.Linear(1, 1)])
    tree.lst[0].inner = torch.nn.Linear(1, 1)
    with pytest.raises(ValueError, match="invalid literal"):
        q.replace_submodule(tree, "lst.x1.inner", torch.nn.Identity())
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.replace_submodule(tree, "lst")


# ---------------------------------------------------------------- forward_hooks_disabled


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 3)
        self.act = torch.nn.ReLU()

    def forward(self, x, scale=1.0):
        return self.act(self.lin(x)) * scale


def install_counters(block, calls):
    def rec(tag):
        return lambda *a: calls.append(tag)

    block.register_forward_hook(rec("block"))
    block.register_forward_hook(lambda m, a, k, y: calls.append("block_kw"), with_kwargs=True)
    block.register_forward_pre_hook(rec("pre"))
    block.lin.register_forward_hook(rec("lin"))
    block.lin.register_forward_hook(lambda m, a, k, y: calls.append("lin_kw"), with_kwargs=True)


def test_forward_hooks_disabled_suspends_and_restores():
    block, calls = Block(), []
    install_counters(block, calls)
    x = torch.randn(2, 3)
    block(x, scale=2.0)
    order = list(calls)
    assert order == ["pre", "lin", "lin_kw", "block", "block_kw"]
    tables = {n: m._forward_hooks for n, m in block.named_modules()}

    calls.clear()
    with q.forward_hooks_disabled(block) as value:
        assert value is None
        out = block(x, scale=2.0)
    assert calls == ["pre"]  # pre-hooks are not touched
    assert torch.equal(out, block.forward(x, scale=2.0))
    assert all(m._forward_hooks is tables[n] for n, m in block.named_modules())
    calls.clear()
    block(x, scale=2.0)
    assert calls == order


def test_forward_hooks_disabled_on_failure_and_nesting():
    block, calls = Block(), []
    install_counters(block, calls)
    x = torch.randn(1, 3)
    err = ValueError("body")
    with pytest.raises(ValueError) as info:
        with q.forward_hooks_disabled(block):
            raise err
    assert info.value is err
    calls.clear()
    block(x)
    assert "block" in calls and "lin" in calls

    with q.forward_hooks_disabled(block):
        with q.forward_hooks_disabled(block.lin):
            pass
        with q.forward_hooks_disabled(block):
            pass
        calls.clear()
        block(x)
        assert calls == ["pre"]  # still suspended until the outer scope ends
    calls.clear()
    block(x)
    assert calls == ["pre", "lin", "lin_kw", "block", "block_kw"]


def test_forward_hooks_disabled_leaf_only():
    block, calls = Block(), []
    install_counters(block, calls)
    block.act.register_forward_hook(lambda *a: calls.append("act"))
    with q.forward_hooks_disabled(block.lin):
        block(torch.randn(1, 3))
    assert calls == ["pre", "act", "block", "block_kw"]


def test_free_device_memory_collects_then_empties(monkeypatch):
    events = []
    monkeypatch.setattr(gc, "collect", lambda *a: events.append("gc"))
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: events.append("empty"))
    assert q.free_device_memory() is None
    q.free_device_memory("ignored", extra=1)
    assert events == ["gc", "empty", "gc", "empty"]


# ---------------------------------------------------------------- placement


def tiny_llama(**overrides):
    torch.manual_seed(0)
    model = transformers.LlamaForCausalLM(llama_config(**overrides)).eval()
    # An integer parameter, as quantized layers hold: it cannot require grad.
    model.model.register_parameter("qweight", torch.nn.Parameter(torch.ones(4, dtype=torch.int8), requires_grad=False))
    return model


def snapshot(model):
    state = model.state_dict()
    non_persistent = {
        (n + "." if n else "") + b for n, m in model.named_modules() for b in m._non_persistent_buffers_set
    }
    grads = {n: p.requires_grad for n, p in model.named_parameters(remove_duplicate=False)}
    return {k: v.clone() for k, v in state.items()}, non_persistent, grads


def assert_same_state(model, snap, tied):
    state, non_persistent, grads = snap
    now = model.state_dict()
    assert list(now) == list(state)
    assert all(torch.equal(now[k].cpu(), state[k]) for k in state)
    _, np_now, grads_now = snapshot(model)
    assert np_now == non_persistent and "model.rotary_emb.inv_freq" in np_now
    assert grads_now == grads
    assert (model.lm_head.weight is model.model.embed_tokens.weight) == tied


def devices(module, recurse=True):
    return {t.device.type for t in list(module.parameters(recurse)) + list(module.buffers(recurse))}


@pytest.mark.parametrize("tied", [True, False])
def test_move_model_to_device_walk(tied):
    """Moving lost buffer persistence (inv_freq saved), split tied weights and forced requires_grad."""
    model = tiny_llama(tie_word_embeddings=tied)
    snap = snapshot(model)
    blocks = list(model.model.layers)
    block_params = [p for b in blocks for p in b.parameters()]
    old_head = model.lm_head.weight

    assert q.move_model_to_device(model, "meta", exclude=blocks) is None
    assert all(devices(b) == {"cpu"} for b in blocks)
    assert all(p is o for p, o in zip((p for b in blocks for p in b.parameters()), block_params))
    outside = [m for n, m in model.named_modules() if ".layers." not in n and n != "model.layers"]
    assert all(devices(m, recurse=False) <= {"meta"} for m in outside)
    assert model.lm_head.weight is not old_head and old_head.device.type == "cpu"
    assert model.model.qweight.dtype == torch.int8 and not model.model.qweight.requires_grad
    assert (model.lm_head.weight is model.model.embed_tokens.weight) == tied
    _, np_now, grads = snapshot(model)
    assert np_now == snap[1] and grads == snap[2]


def test_move_model_to_device_exclusions():
    model = tiny_llama()
    q.move_model_to_device(model, "meta", exclude=[model])
    assert devices(model) == {"cpu"}
    q.move_model_to_device(model, "meta", [model])  # exclude only by keyword
    assert devices(model) == {"meta"}
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.move_model_to_device(model)


def test_move_model_to_device_same_device_keeps_storage():
    model = tiny_llama()
    before = {n: p for n, p in model.named_parameters()}
    q.move_model_to_device(model, "cpu")
    for n, p in model.named_parameters():
        assert p is not before[n] and p.data_ptr() == before[n].data_ptr()


def test_model_placement_without_offload():
    model = tiny_llama(tie_word_embeddings=True)
    snap = snapshot(model)
    with pytest.raises(KeyError):
        with q.model_placement(model, list(model.model.layers), "meta", False) as value:
            assert value is None
            assert devices(model) == {"meta"}
            raise KeyError("body")
    assert devices(model) == {"meta"}
    assert snapshot(model)[1] == snap[1]
    assert not any(hasattr(b, "_hf_hook") for b in model.model.layers)


@pytest.mark.parametrize("tied", [True, False])
def test_model_placement_offload_round_trip(tied):
    model = tiny_llama(tie_word_embeddings=tied)
    ids = torch.randint(0, 250, (2, 9))
    with torch.inference_mode():
        ref = model(input_ids=ids).logits
    snap = snapshot(model)
    blocks = model.model.layers
    with q.model_placement(model, blocks, torch.device("cpu"), True):
        hooks = [b._hf_hook for b in blocks]
        assert all(isinstance(h, q.AsyncCpuOffloadHook) for h in hooks)
        assert hooks[0].prev_module_hook is None
        assert hooks[1].prev_module_hook.model is blocks[0] and hooks[1].prev_module_hook.hook is hooks[0]
        assert hooks[0].prev_d2h_stream is None and hooks[0].prev_d2h_event is None  # no CUDA: no streams
        with torch.inference_mode():
            for _ in range(2):
                assert torch.equal(model(input_ids=ids).logits, ref)
    for b in blocks:
        assert not hasattr(b, "_hf_hook") and not hasattr(b, "_old_forward")
        assert "forward" not in b.__dict__
    assert_same_state(model, snap, tied)
    with torch.inference_mode():
        assert torch.equal(model(input_ids=ids).logits, ref)


class Chain(torch.nn.Module):
    def __init__(self, n):
        super().__init__()
        self.embed = torch.nn.Linear(4, 4)
        self.blocks = torch.nn.ModuleList([torch.nn.Linear(4, 4) for _ in range(n)])

    def forward(self, x):
        x = self.embed(x)
        for b in self.blocks:
            x = b(x)
        return x


@pytest.fixture
def move_log(monkeypatch):
    log = []
    original = torch.nn.Module.to

    def to(self, *args, **kwargs):
        log.append((self, args[0] if args else kwargs.get("device")))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(torch.nn.Module, "to", to)
    return log


@pytest.mark.parametrize("n", [1, 3])
def test_block_offload_move_order(move_log, n):
    chain = Chain(n)
    dev = torch.device("cpu")  # the upload's device object tells it apart from an offload to "cpu"
    index = {id(b): i for i, b in enumerate(chain.blocks)}

    def moves():
        out = [(index[id(m)], "up" if d is dev else "down") for m, d in move_log if id(m) in index]
        move_log.clear()
        return out

    with q.sequential_block_offload(chain.blocks, dev):
        assert moves() == [(i, "down") for i in range(n)]  # attach step
        for _ in range(2):
            chain(torch.randn(2, 4))
            expected = [(0, "up")]
            for i in range(1, n):
                expected += [(i - 1, "down"), (i, "up")]
            assert moves() == expected
    # Every block goes back, then the hooks come off.
    assert moves() == [(i, "down") for i in range(n)]
    assert not any(hasattr(b, "_hf_hook") for b in chain.blocks)


def test_block_offload_body_failure_and_empty():
    chain = Chain(2)
    err = RuntimeError("boom")
    with pytest.raises(RuntimeError) as info:
        with q.model_placement(chain, chain.blocks, "cpu", True):
            chain(torch.randn(1, 4))
            raise err
    assert info.value is err
    assert not any(hasattr(b, "_hf_hook") or "forward" in b.__dict__ for b in chain.blocks)

    ran = []
    with q.sequential_block_offload([], "cpu"):
        ran.append(True)
    with q.model_placement(chain, [], "meta", True):
        ran.append(True)
    assert ran == [True, True] and devices(chain) == {"meta"}


class FailingTo(torch.nn.Linear):
    def to(self, *args, **kwargs):
        raise RuntimeError("cannot move")


def test_block_offload_entry_failure_detaches_hooks():
    """A failure while attaching left the earlier blocks wrapped with offload hooks."""
    blocks = [torch.nn.Linear(2, 2), torch.nn.Linear(2, 2), FailingTo(2, 2)]
    with pytest.raises(RuntimeError, match="cannot move"):
        with q.sequential_block_offload(blocks, "cpu"):
            pytest.fail("body ran")
    for b in blocks:
        assert not hasattr(b, "_hf_hook") and not hasattr(b, "_old_forward") and "forward" not in b.__dict__
    x = torch.randn(1, 2)
    assert torch.equal(blocks[0](x), torch.nn.functional.linear(x, blocks[0].weight, blocks[0].bias))


def test_scope_arguments_are_required():
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.model_placement(torch.nn.Linear(1, 1), [], "cpu")
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.sequential_block_offload([])
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.forward_hooks_disabled()


# ---------------------------------------------------------------- offload hook, CUDA ordering


class Recorder:
    """Stands in for torch.cuda's stream calls, logging what is issued in which order."""

    def __init__(self, monkeypatch):
        self.log = []
        rec = self

        class Stream:
            def __init__(self, device=None):
                rec.log.append(("Stream", str(device)))

            def wait_stream(self, other):
                rec.log.append(("copy.wait_stream", other))

        class Event:
            def __init__(self, *a, **k):
                assert not a and not k
                rec.log.append(("Event",))

            def record(self, *a):
                rec.log.append(("event.record",) + a)

            def wait(self, *a):
                rec.log.append(("event.wait",) + a)

            def synchronize(self):
                rec.log.append(("event.synchronize",))

        class StreamScope:
            def __init__(self, s):
                self.s = s

            def __enter__(self):
                rec.log.append(("enter copy stream",))

            def __exit__(self, *exc):
                rec.log.append(("leave copy stream",))

        monkeypatch.setattr(torch.cuda, "Stream", Stream)
        monkeypatch.setattr(torch.cuda, "Event", Event)
        monkeypatch.setattr(torch.cuda, "stream", StreamScope)
        monkeypatch.setattr(torch.cuda, "current_stream", lambda device=None: "model stream")
        monkeypatch.setattr(torch.cuda, "synchronize", lambda device=None: rec.log.append(("synchronize", str(device))))

    def names(self):
        out = [e[0] for e in self.log]
        self.log.clear()
        return out


class FakeCudaTensor:
    def __init__(self, rec):
        self.rec = rec
        self.device = torch.device("cuda")

    def record_stream(self, stream):
        self.rec.log.append(("record_stream",))


class FakeBlock:
    def __init__(self, rec, tag):
        self.rec, self.tag, self.tensors = rec, tag, [FakeCudaTensor(rec), FakeCudaTensor(rec)]

    def parameters(self):
        return iter(self.tensors[:1])

    def buffers(self):
        return iter(self.tensors[1:])

    def to(self, device, non_blocking=False):
        self.rec.log.append((f"{self.tag}.to", str(device), non_blocking))
        return self


def test_offload_hook_stream_order(monkeypatch):
    rec = Recorder(monkeypatch)
    prev_block = FakeBlock(rec, "prev")
    prev = types.SimpleNamespace(model=prev_block, offload=lambda: rec.log.append(("prev.offload",)))
    hook = q.AsyncCpuOffloadHook(torch.device("cuda", 0), prev)
    assert isinstance(hook, accelerate.hooks.CpuOffload)
    assert hook.execution_device == torch.device("cuda", 0) and hook.prev_module_hook is prev
    assert rec.log == [("Stream", "cuda:0"), ("Event",)]
    rec.log.clear()

    block = FakeBlock(rec, "block")
    args, kwargs = hook.pre_forward(block, 1, flag=None)
    assert args == (1,) and kwargs == {"flag": None}
    assert rec.log[-1] == ("block.to", "cuda:0", True)
    assert rec.names() == [
        "copy.wait_stream",  # the copy reads the block only after the model stream's work on it
        "enter copy stream",
        "record_stream",  # its device memory is not reused before the copy ends
        "record_stream",
        "prev.offload",
        "event.record",
        "leave copy stream",
        "block.to",
    ]
    out = object()
    assert hook.post_forward(block, out) is out
    assert rec.names() == ["event.wait"]
    hook._wait_copies_after_forward = True  # the chain's last block: host reads follow the pass
    hook.post_forward(block, out)
    assert rec.names() == ["event.wait", "event.synchronize"]

    assert hook.init_hook(block) is block
    assert rec.log == [("block.to", "cpu", True)]


def test_offload_hook_first_block_and_keyword_module(monkeypatch):
    rec = Recorder(monkeypatch)
    hook = q.AsyncCpuOffloadHook(execution_device="cuda")
    rec.log.clear()
    block = FakeBlock(rec, "block")
    args, kwargs = hook.pre_forward(module=block, x=2)
    assert args == () and kwargs == {"x": 2}
    assert rec.names() == ["block.to"]  # no previous block: no copy, no event
    hook.post_forward(block, None)
    assert rec.names() == ["event.wait"]  # an unrecorded event orders nothing
    with pytest.raises(TypeError, match="Missing required positional argument"):
        hook.pre_forward()


def test_offload_hook_without_cuda_makes_no_stream(monkeypatch):
    def boom(*a, **k):
        raise AssertionError("Torch not compiled with CUDA enabled")

    monkeypatch.setattr(torch.cuda, "Stream", boom)
    monkeypatch.setattr(torch.cuda, "Event", boom)
    hook = q.AsyncCpuOffloadHook("cpu")
    assert hook.prev_d2h_stream is None and hook.prev_d2h_event is None
    with pytest.raises(AssertionError, match="not compiled"):
        q.AsyncCpuOffloadHook("cuda")


@pytest.mark.parametrize("fail", [False, True])
def test_block_offload_scope_synchronises_at_exit(monkeypatch, fail):
    rec = Recorder(monkeypatch)
    blocks = [torch.nn.Linear(2, 2) for _ in range(3)]
    offloads = []
    real_init = q.AsyncCpuOffloadHook.init_hook
    monkeypatch.setattr(
        q.AsyncCpuOffloadHook, "init_hook", lambda self, m: offloads.append(m) or real_init(self, m)
    )
    try:
        with q.sequential_block_offload(blocks, "cuda"):
            assert rec.names() == ["Stream", "Event"] * 3
            assert [b._hf_hook._wait_copies_after_forward for b in blocks] == [False, False, True]
            offloads.clear()
            if fail:
                raise KeyError("body")
    except KeyError:
        assert fail
    assert offloads == blocks
    assert rec.log == [("synchronize", "cuda")]  # host copies are readable once the scope ends
    assert not any(hasattr(b, "_hf_hook") for b in blocks)


@pytest.mark.parametrize("offload", [True, False])
def test_stats_through_placed_llama(offload):
    """The statistics stage's pattern: hooks on every linear layer, batches of unequal size, under placement."""
    model = tiny_llama()
    names = [n for n, m in model.named_modules() if isinstance(m, torch.nn.Linear)]
    max_stats, mean_stats, seen = {}, {}, {n: [] for n in names}
    make_max = q.max_input_stat_hook_factory(max_stats, 0)
    make_mean = q.mean_input_stat_hook_factory(mean_stats, 0)
    handles = []
    for n in names:
        m = model.get_submodule(n)
        handles.append(m.register_forward_pre_hook(lambda mod, a, n=n: seen[n].append(a[0].clone())))
        handles += [m.register_forward_hook(make_max(n)), m.register_forward_hook(make_mean(n))]
    g = torch.Generator().manual_seed(1)
    batches = [torch.randint(0, 250, (b, 7), generator=g) for b in (3, 1, 2)]
    try:
        with q.model_placement(model, model.model.layers, "cpu", offload), torch.inference_mode():
            for ids in batches:
                model(input_ids=ids)
    finally:
        for h in handles:
            h.remove()
    assert list(max_stats) == names and list(mean_stats) == names
    for n in names:
        assert torch.equal(max_stats[n], ref_max(seen[n]))
        assert torch.equal(mean_stats[n], ref_mean(seen[n]))


# ---------------------------------------------------------------- calibration in float32 on a slow CPU


@pytest.fixture
def slow_half(monkeypatch):
    """The capability query says no half-precision type has fast matrix products on this CPU."""
    monkeypatch.setattr(q, "_fast_cpu_matmul", lambda dtype: False)


def block_dtypes(model):
    """Per block call: the element types of its hidden input, and inside it of its q_proj weight, of the
    attention's hidden input and of its rotary tables."""
    seen = []
    for b in model.model.layers:
        b.register_forward_pre_hook(lambda m, a: seen.append([a[0].dtype]))
        b.self_attn.register_forward_pre_hook(
            lambda m, a, k: seen[-1].extend([m.q_proj.weight.dtype, k["hidden_states"].dtype,
                                             {t.dtype for t in k["position_embeddings"]}]), with_kwargs=True)
    return seen


def half_llama(dtype):
    model = tiny_llama().to(dtype)
    model.config.dtype = dtype
    return model


@pytest.mark.parametrize("offload", [True, False])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_placement_runs_half_blocks_in_float32_on_a_slow_cpu(slow_half, dtype, offload):
    """Each block runs in float32 (weights, hidden states, rotary tables) and has its own tensors back
    when it returns; the modules after the blocks get the model's type. Its logits are closer to the
    float32 model's than the half-precision model's own are."""
    model = half_llama(dtype)
    exact = copy.deepcopy(model).float()
    ids = torch.randint(0, 250, (2, 9))
    with torch.inference_mode():
        plain, ref = model(input_ids=ids).logits.float(), exact(input_ids=ids).logits
    snap = snapshot(model)
    before = {n: (p, p.data_ptr()) for n, p in model.model.layers.named_parameters()}
    seen = block_dtypes(model)
    norm_in = []
    model.model.norm.register_forward_pre_hook(lambda m, a: norm_in.append(a[0].dtype))
    with q.model_placement(model, model.model.layers, "cpu", offload), torch.inference_mode():
        out = model(input_ids=ids).logits
        assert all(p.dtype == dtype for b in model.model.layers for p in b.parameters())  # between passes
    f32 = torch.float32
    assert seen == [[dtype, f32, f32, {f32}], [f32, f32, f32, {f32}]]  # hidden states stay float32 in between
    assert norm_in == [dtype] and out.dtype == dtype
    # Measured 0.55 (bfloat16) of the half model's own error: the head and the logits stay in its type.
    assert (out.float() - ref).norm() < 0.7 * (plain - ref).norm()
    for n, p in model.model.layers.named_parameters():  # the very same tensors
        assert p is before[n][0] and p.data_ptr() == before[n][1] and p.dtype == dtype
    assert_same_state(model, snap, tied=False)
    assert all("forward" not in b.__dict__ and not hasattr(b, "_hf_hook") for b in model.model.layers)


class FailingBlock(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(8, 8).to(torch.bfloat16)
        self.fail = None

    def forward(self, x):
        y = self.linear(x)
        if self.fail:
            raise self.fail
        return y


@pytest.mark.parametrize("error", [RuntimeError("CUDA out of memory."), KeyboardInterrupt()])
def test_upcast_block_failure_and_nested_call_restore_its_tensors(slow_half, error):
    """A failing block, an interrupt among them, has its own tensors back once the scope ends; a block
    run again from inside its own pass (as a search may) stays float32 until the outer call returns."""
    model = torch.nn.Sequential(FailingBlock(), FailingBlock())
    model.config = types.SimpleNamespace(dtype=torch.bfloat16)
    weight = model[1].linear.weight
    storage = weight.data_ptr()
    inner = []

    def run_block_again(m, args, out):
        if not inner:
            inner.append(None)
            inner[0] = (m.weight.dtype, model[1](args[0]).dtype, m.weight.dtype)

    model[1].linear.register_forward_hook(run_block_again)
    x = torch.randn(2, 8, dtype=torch.bfloat16)
    with q.model_placement(model, list(model), "cpu", False), torch.inference_mode():
        assert model(x).dtype == torch.bfloat16  # the last block gives the model's type back
        assert inner == [(torch.float32,) * 3] and weight.dtype == torch.bfloat16
        model[1].fail = error
        with pytest.raises(type(error)):
            model(x)
        model[1].fail = None
        assert model(x).dtype == torch.bfloat16
    assert weight.dtype == torch.bfloat16 and weight.data_ptr() == storage
    assert "forward" not in model[1].__dict__


LOG_CASES = [  # model type, device, fast query, record
    (torch.bfloat16, "cpu", False, r"bfloat16 matrix products are slow on this CPU \(\w+\); calibrating in float32"),
    (torch.float16, "cpu", False, r"float16 matrix products are slow on this CPU \(\w+\); calibrating in float32"),
    (torch.bfloat16, "cpu", True, r"Calibrating in bfloat16, the model's element type: this CPU \(\w+\) has fast"),
    (torch.float32, "cpu", False, r"Calibrating in float32, the model's element type\.$"),
    (torch.bfloat16, "cuda", False, r"Calibrating in bfloat16, the model's element type, on cuda\.$"),
]


@pytest.mark.parametrize("dtype,device,fast,record", LOG_CASES)
def test_calibration_type_is_said_once_and_placement_follows_it(monkeypatch, caplog, dtype, device, fast, record):
    """The path is taken only for a half-precision model on a CPU whose query says its type is slow."""
    asked = []
    monkeypatch.setattr(q, "_fast_cpu_matmul", lambda t: asked.append(t) or fast)
    model = half_llama(dtype)
    loader = torch.utils.data.DataLoader([{"input_ids": torch.ones(4, dtype=torch.long)}], batch_size=1)
    ctx = q.QuantizationContext(model=model)
    with caplog.at_level("INFO", logger="QUARN"):
        q.CalibrationLoaderStage(loader, device, False).run(ctx)
    said = [r.getMessage() for r in caplog.records if "alibrat" in r.getMessage()]
    assert len(said) == 1 and re.search(record, said[0]), said
    if device != "cpu":
        assert not asked  # not even asked off the CPU
        return
    seen = block_dtypes(model)
    with q.model_placement(model, model.model.layers, device, True), torch.inference_mode():
        model(input_ids=torch.ones(1, 4, dtype=torch.long))
    upcast = dtype != torch.float32 and not fast
    assert {w for _, w, _, _ in seen} == {torch.float32 if upcast else dtype}


def test_fast_cpu_matmul_query(monkeypatch):
    """float32 is always fast; without oneDNN torch has no fast half-precision matrix products at all."""
    assert q._fast_cpu_matmul(torch.float32) is True
    monkeypatch.setattr(torch.backends.mkldnn, "enabled", False)
    assert q._fast_cpu_matmul(torch.bfloat16) is False and q._fast_cpu_matmul(torch.float16) is False
