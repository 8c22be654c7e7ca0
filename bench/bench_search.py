"""Smoothing-exponent search over one decoder block, against plain forwards of that block.

Hooks the attention block, the MLP and the down projection of block 0 of a 4-layer Llama
with hidden size 1024 (as the dynamic smoothing stage does), runs the block over the same
batches with and without the hooks, and prints the time ratio. Goal: at most 32x.

    python bench/bench_search.py [--samples 32] [--batch-size 32] [--seq 128]

The default is the calibration stage's own first choice: 32 samples of 128 tokens in one
batch of 32. The weights' fake quantization costs the same whatever the batch, so smaller
batches raise the ratio.
"""
import argparse
import time

import torch
import transformers

import quarn_core as qc


class Bar:
    def __init__(self):
        self.n = 0

    def update(self):
        self.n += 1


def capture_block_inputs(model, block, batches):
    calls = []
    h = block.register_forward_hook(lambda m, a, k, o: calls.append((a, dict(k))), with_kwargs=True)
    with torch.inference_mode():
        for ids in batches:
            model(input_ids=ids, use_cache=False)
    h.remove()
    return calls


def mean_stats(block, calls):
    stats, handles = {}, []

    def make(name):
        def hook(m, args, out):
            c = args[0].abs().reshape(-1, args[0].shape[-1]).mean(0)
            stats[name] = c if name not in stats else (stats[name] + c) / 2
        return hook

    for name in ("input_layernorm", "post_attention_layernorm", "mlp.down_proj"):
        handles.append(block.get_submodule(name).register_forward_hook(make(name)))
    with torch.inference_mode():
        for args, kwargs in calls:
            block(*args, **kwargs)
    for h in handles:
        h.remove()
    return stats


def groups(block, stats):
    p = block.get_parameter
    return {
        "self_attn": (stats["input_layernorm"], [p(f"self_attn.{x}_proj.weight") for x in "qkv"]),
        "mlp": (stats["post_attention_layernorm"], [p("mlp.gate_proj.weight"), p("mlp.up_proj.weight")]),
        "mlp.down_proj": (stats["mlp.down_proj"], [p("mlp.down_proj.weight")]),
    }


def plain_pass(block, calls):
    with torch.inference_mode():
        for args, kwargs in calls:
            block(*args, **kwargs)


def search_pass(block, calls, stats, settings):
    loss_dict, bar, handles = {}, Bar(), []
    for name, (stat, weights) in groups(block, stats).items():
        hook = qc.make_scale_search_hook(module_name=name, inp_stat=stat, target_weights=weights,
                                         loss_dict=loss_dict, pbar=bar, **settings)
        handles.append(block.get_submodule(name).register_forward_hook(hook, with_kwargs=True))
    try:
        plain_pass(block, calls)
    finally:
        for h in handles:
            h.remove()
    return loss_dict, bar.n


def timed(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=32)
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--seq", type=int, default=128)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu")
    a = ap.parse_args()

    cfg = transformers.LlamaConfig(hidden_size=1024, intermediate_size=2816, num_hidden_layers=4,
                                   num_attention_heads=16, num_key_value_heads=8, vocab_size=1024,
                                   max_position_embeddings=512)
    torch.manual_seed(0)
    model = transformers.LlamaForCausalLM(cfg).eval().to(a.device)
    block = model.model.layers[0]
    n_batches = -(-a.samples // a.batch_size)
    ids = torch.randint(0, cfg.vocab_size, (a.samples, a.seq), device=a.device)
    batches = list(ids.split(a.batch_size))
    calls = capture_block_inputs(model, block, batches)
    stats = mean_stats(block, calls)

    # Check first: the block is bit-for-bit unchanged and every hook fired once per batch.
    before = {k: v.clone() for k, v in block.state_dict().items()}
    settings_table = {
        "fp8 per-tensor": dict(quant_dtype=qc.QuantDtype.FP8, quant_scheme=qc.QuantScheme.PER_TENSOR,
                               quantize_input=True),
        "int8 per-channel": dict(quant_dtype=qc.QuantDtype.INT8, quant_scheme=qc.QuantScheme.PER_CHANNEL,
                                 quantize_input=True),
        "uint4 per-group": dict(quant_dtype=qc.QuantDtype.UINT4, quant_scheme=qc.QuantScheme.PER_GROUP,
                                quant_group_size=128, quantize_input=False),
    }
    for label, settings in settings_table.items():
        loss_dict, steps = search_pass(block, calls, stats, settings)
        assert steps == 3 * n_batches and all(len(e) == 21 for e in loss_dict.values())
        assert all(torch.equal(before[k], v) for k, v in block.state_dict().items()), "block changed"

    if a.device == "cuda":
        torch.cuda.synchronize()
    plain = timed(lambda: plain_pass(block, calls), a.repeats)
    print(f"device {a.device}, {a.samples} samples of {a.seq} tokens in batches of {a.batch_size}, hidden 1024, "
          f"threads {torch.get_num_threads()}")
    print(f"plain forward of block 0: {plain * 1e3:8.1f} ms")
    for label, settings in settings_table.items():
        if a.device == "cuda":
            torch.cuda.reset_peak_memory_stats()
            base = torch.cuda.memory_allocated()
        t = timed(lambda: search_pass(block, calls, stats, settings), a.repeats)
        line = f"search {label:17s}: {t * 1e3:8.1f} ms  = {t / plain:5.1f} x plain (goal <= 32)"
        if a.device == "cuda":
            line += f", peak extra memory {(torch.cuda.max_memory_allocated() - base) / 2**20:.1f} MiB"
        print(line)


if __name__ == "__main__":
    main()
