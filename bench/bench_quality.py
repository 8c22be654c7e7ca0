"""Perplexity of SmolLM2-135M on a held-out text, before and after quantization.

Text: data/evaluation.txt (English prose written for this benchmark; never used for
calibration), cut into non-overlapping 512-token windows. Rows:
- the original model;
- round-to-nearest references in plain PyTorch, weights only, every linear layer of every
  decoder block: int8 with one scale per output channel, and uint4 with a zero point per
  group of 128 (consecutive weights in row-major order, as the library groups them);
- every method at level 0 and at its default level, quantized by `quarn_core.quantize` on the
  CPU with the calibration windows of tools/quantize.sh (16 windows of 128 tokens of
  data/calibration.txt), then read back from the saved checkpoint: weights dequantized from the
  saved tensors, norms and other tensors as saved, and inputs of the quantized layers quantized
  as the saved configuration says ("fp8" static: the saved input scale; "fp8" dynamic and
  "int8": a scale per token, taken at run time).
Each row shows the wall time of its quantization run. The model computes in float32.

    python bench/bench_quality.py [--windows N] [--runs fp8:0,int8:1] [--threads 4]

--windows limits the evaluation to the first N windows (for a quick look; the figures to
compare are those of the whole text).
"""
import argparse
import json
import os
import sys
import tempfile
import time

import torch
import transformers
from safetensors.torch import load_file

import quarn_core

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
MODEL = "HuggingFaceTB/SmolLM2-135M"
WINDOW = 512
CALIB_SAMPLES, CALIB_SEQ_LEN = 16, 128
DEFAULT_LEVEL = 1
RUNS = [("fp8", 0), ("fp8", DEFAULT_LEVEL), ("int8", 0), ("int8", DEFAULT_LEVEL), ("awq", 0), ("awq", DEFAULT_LEVEL)]
# Nibble i of a packed word holds column 8c + NIBBLE_COLUMN[i] (the "awq" gemm order).
NIBBLE_COLUMN = [0, 2, 4, 6, 1, 3, 5, 7]
E4M3_MAX = 448.0


def read(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return f.read()


def eval_windows(tokenizer, limit):
    ids = tokenizer(read("evaluation.txt"), return_tensors="pt")["input_ids"][0]
    n = len(ids) // WINDOW
    windows = ids[: n * WINDOW].reshape(n, WINDOW)
    return windows if limit is None else windows[:limit]


def calib_samples(tokenizer):
    # as tools/quantize.sh cuts them
    ids = tokenizer(read("calibration.txt"), return_tensors="pt")["input_ids"][0]
    starts = torch.linspace(0, len(ids) - CALIB_SEQ_LEN, CALIB_SAMPLES).long().unique().tolist()
    return [transformers.BatchEncoding({"input_ids": ids[s:s + CALIB_SEQ_LEN],
                                        "attention_mask": torch.ones(CALIB_SEQ_LEN, dtype=torch.long)})
            for s in starts]


@torch.inference_mode()
def perplexity(model, windows, batch=4):
    nll, count = 0.0, 0
    for i in range(0, len(windows), batch):
        ids = windows[i:i + batch]
        logits = model(input_ids=ids, use_cache=False).logits[:, :-1].float()
        target = ids[:, 1:]
        nll += torch.nn.functional.cross_entropy(logits.reshape(-1, logits.size(-1)), target.reshape(-1),
                                                 reduction="sum").item()
        count += target.numel()
    return float(torch.exp(torch.tensor(nll / count)))


def load_original():
    model = transformers.AutoModelForCausalLM.from_pretrained(MODEL, torch_dtype=torch.float32)
    return model.eval()


def decoder_linears(model):
    return {name: m for name, m in model.model.layers.named_modules(prefix="model.layers")
            if isinstance(m, torch.nn.Linear)}


# ---------------------------------------------------------------- round-to-nearest references

def rtn_int8_per_channel(w):
    s = w.abs().amax(-1, keepdim=True) / 127
    return (w / s).round().clamp(-128, 127) * s


def rtn_uint4_groups(w, group=128):
    g = w.reshape(-1, group)
    lo, hi = g.amin(-1, keepdim=True), g.amax(-1, keepdim=True)
    s = (hi - lo).clamp(min=1e-05) / 15
    z = (-lo / s).clamp(0, 15).round()
    return ((g / s + z).round().clamp(0, 15) - z).mul(s).reshape(w.shape)


@torch.inference_mode()
def apply_reference(model, fn):
    for m in decoder_linears(model).values():
        m.weight.copy_(fn(m.weight.float()).to(m.weight.dtype))
    return model


# ---------------------------------------------------------------- reading a saved checkpoint

def load_saved_tensors(save_dir):
    tensors = {}
    for f in sorted(os.listdir(save_dir)):
        if f.endswith(".safetensors"):
            tensors.update(load_file(os.path.join(save_dir, f)))
    return tensors


def unpack_uint4(words):
    """int32 [rows, cols / 8] -> int64 [rows, cols] of 0..15."""
    out = torch.empty(words.shape[0], words.shape[1] * 8, dtype=torch.int64)
    w = words.to(torch.int64) & 0xFFFFFFFF
    for nibble, col in enumerate(NIBBLE_COLUMN):
        out[:, col::8] = (w >> (4 * nibble)) & 0xF
    return out


def dequantized_weight(method, saved, name):
    if method == "awq":
        q = unpack_uint4(saved[name + ".qweight"])          # [in, out]
        z = unpack_uint4(saved[name + ".qzeros"])           # [in / g, out]
        s = saved[name + ".scales"].float()                 # [in / g, out]
        group = q.shape[0] // s.shape[0]
        wt = (q - z.repeat_interleave(group, 0)).float() * s.repeat_interleave(group, 0)
        return wt.t()
    codes = saved[name + ".weight"]
    codes = codes.view(torch.float8_e4m3fn).float() if method == "fp8" else codes.float()
    zeros = saved.get(name + ".zeros")
    if zeros is not None:
        zeros = zeros.view(torch.float8_e4m3fn).float() if method == "fp8" else zeros.float()
        codes = codes - zeros
    return codes * saved[name + ".weight_scale"].float()


def fake_quantize_input(x, scale, hi, integer):
    v = (x.float() / scale).clamp(-hi, hi)
    v = v.round() if integer else v.to(torch.float8_e4m3fn).float()
    return (v * scale).to(x.dtype)


def input_quantizer(method, activation_scheme, in_scale):
    if method == "awq":
        return None
    if method == "fp8" and activation_scheme == "static":
        scale = in_scale.float()
        return lambda x: fake_quantize_input(x, scale, E4M3_MAX, integer=False)
    hi = E4M3_MAX if method == "fp8" else 127.0

    def per_token(x):
        scale = (x.float().abs().amax(-1, keepdim=True) / hi).clamp(min=1e-12)
        return fake_quantize_input(x, scale, hi, integer=method == "int8")
    return per_token


@torch.inference_mode()
def load_quantized(save_dir):
    with open(os.path.join(save_dir, "config.json")) as f:
        qcfg = json.load(f)["quantization_config"]
    method = qcfg["quant_method"]
    saved = load_saved_tensors(save_dir)
    model = load_original()
    linears = decoder_linears(model)
    layer_keys = set()
    for name, m in linears.items():
        key = name + (".qweight" if method == "awq" else ".weight")
        if key not in saved:
            continue
        m.weight.copy_(dequantized_weight(method, saved, name).to(m.weight.dtype))
        if name + ".bias" in saved:
            m.bias.copy_(saved[name + ".bias"])
        quant_in = input_quantizer(method, qcfg.get("activation_scheme"), saved.get(name + ".in_scale"))
        if quant_in is not None:
            m.register_forward_pre_hook(lambda mod, args, q=quant_in: (q(args[0]),) + tuple(args[1:]))
        layer_keys.update(k for k in saved if k.startswith(name + "."))
    rest = {k: v for k, v in saved.items() if k not in layer_keys}
    missing, unexpected = model.load_state_dict(rest, strict=False)
    assert not unexpected, unexpected
    return model


def quantize_run(method, level, samples, out_root):
    save_dir = os.path.join(out_root, f"{method}-{level}")
    start = time.perf_counter()
    quarn_core.quantize(MODEL, method, save_dir, samples, device="cpu", pedantic_level=level)
    return save_dir, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--windows", type=int, default=None, help="evaluate only the first N windows")
    parser.add_argument("--runs", default=",".join(f"{m}:{lv}" for m, lv in RUNS),
                        help="comma-separated method:level list")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--no-references", action="store_true", help="skip the original and the references")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    transformers.logging.set_verbosity_error()

    tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL)
    windows = eval_windows(tokenizer, args.windows)
    print(f"quarn_core from {os.path.dirname(quarn_core.__file__)}")
    print(f"{MODEL}, data/evaluation.txt: {len(windows)} windows of {WINDOW} tokens "
          f"({len(windows) * WINDOW} tokens), {torch.get_num_threads()} threads", flush=True)
    rows = []

    def report(label, level, ppl, seconds):
        rows.append((label, level, ppl, seconds))
        ppl_text = f"{ppl:.2f}" if isinstance(ppl, float) else ppl
        print(f"  {label:28s} {str(level):>5s}  {ppl_text:>10s}  {seconds}", flush=True)

    if not args.no_references:
        report("original (bfloat16 weights)", "-", perplexity(load_original(), windows), "-")
        report("int8 per channel, nearest", "-",
               perplexity(apply_reference(load_original(), rtn_int8_per_channel), windows), "-")
        report("uint4 groups of 128, nearest", "-",
               perplexity(apply_reference(load_original(), rtn_uint4_groups), windows), "-")

    samples = calib_samples(tokenizer)
    with tempfile.TemporaryDirectory(prefix="quarn-quality-") as out_root:
        failed = {}
        for run in args.runs.split(","):
            method, level = run.split(":")
            if method in failed:
                # the layout that refused the model does not depend on the level
                report(method, level, "not run", f"level {failed[method]} failed")
                continue
            try:
                save_dir, seconds = quantize_run(method, int(level), samples, out_root)
            except quarn_core.QuarnException as e:
                failed[method] = level
                report(method, level, "failed", f"{type(e).__name__}: {e}")
                continue
            report(method, level, perplexity(load_quantized(save_dir), windows), f"{seconds:.0f} s")

    print("\n| weights | level | perplexity | quantization time |\n|---|---|---|---|")
    for label, level, ppl, seconds in rows:
        ppl_text = f"{ppl:.2f}" if isinstance(ppl, float) else ppl
        print(f"| {label} | {level} | {ppl_text} | {seconds} |")


if __name__ == "__main__":
    sys.exit(main())
