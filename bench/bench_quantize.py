"""quantize() end to end on SmolLM2-135M on the CPU: wall time, peak host memory and time per stage.

Each accepted (method, dynamic, pedantic_level) runs in its own process so that its peak memory is
its own. Calibration: windows of data/calibration.txt (overlapping: the text is short), by default
those of the README's main job (tools/quantize.sh: 16 windows of 128 tokens).
Goals: peak host memory (above the interpreter with torch and transformers loaded) at most 2.5x the
model's size in its own element type; the time beyond loading and saving at most 30 plain calibration
passes for the README's main job ("fp8" at the default level 1) and at most 3 for "fp8" level 0.

Side by side, each combination also runs with the model loaded in float32 outright (a float32 copy
saved once to a temporary folder): on a CPU without fast half-precision matrix products calibration
computes in float32 anyway, so the stored type should cost at most 1.15x the float32 load's time.
--previous PYTHON adds the same run under another interpreter (a build of an earlier commit), for its
time and peak memory beside this one's.

Run: python bench/bench_quantize.py [--only fp8:none:1 ...] [--model NAME] [--batch-size N]
                                    [--samples N] [--seq-len N] [--no-float32] [--previous PYTHON]
Without --batch-size the library searches it from 32 down; peak memory grows with it. Calibration
passes stop before the output head, so the [batch, tokens, vocab] logits are never held.
"awq" is left out for SmolLM2-135M: its hidden size 576 is no multiple of the 128-column groups.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

MODEL = "HuggingFaceTB/SmolLM2-135M"
SAMPLES, SEQ_LEN = 16, 128
GOALS = {"fp8:none:1": 30, "fp8:none:0": 3}
COMBOS = ["fp8:none:0", "fp8:none:1", "fp8:none:2", "fp8:true:0", "fp8:false:0", "int8:none:0", "int8:none:1",
          "int8:true:1"]
STAGES = ["CalibrationLoaderStage", "ActivationStatsStage", "StaticSmoothingStage", "DynamicSmoothingStage",
          "ReplaceModulesStage", "WeightClipStage", "QuantizeStage"]
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "calibration.txt")


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def timed(owner, name, times, key):
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        start = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            times[key] = times.get(key, 0.0) + time.perf_counter() - start

    setattr(owner, name, wrapper)


def save_float32_copy(model_name, path):
    import torch
    import transformers

    cfg = transformers.AutoConfig.from_pretrained(model_name)
    model = getattr(transformers, cfg.architectures[0]).from_pretrained(model_name, dtype=torch.float32)
    model.save_pretrained(path)
    transformers.AutoTokenizer.from_pretrained(model_name).save_pretrained(path)


def one_run(model_name, combo, batch_size, n_samples, seq_len, tokenizer_name=None):
    import torch
    import transformers

    import quarn_core as qc

    method, dynamic, level = combo.split(":")
    dynamic = {"none": None, "true": True, "false": False}[dynamic]
    tok = transformers.AutoTokenizer.from_pretrained(tokenizer_name or model_name)
    with open(DATA, encoding="utf-8") as f:
        ids = tok(f.read(), return_tensors="pt")["input_ids"][0]
    starts = torch.linspace(0, len(ids) - seq_len, n_samples).long().unique().tolist()  # as tools/quantize.sh
    samples = [transformers.BatchEncoding({"input_ids": ids[s:s + seq_len],
                                           "attention_mask": torch.ones(seq_len, dtype=torch.long)}) for s in starts]
    baseline = peak_rss_bytes()

    times = {}
    for stage in STAGES:
        if hasattr(qc, stage):
            timed(getattr(qc, stage), "run", times, stage)
    timed(transformers.PreTrainedModel, "save_pretrained", times, "save model")
    cfg = transformers.AutoConfig.from_pretrained(model_name)
    loader = getattr(transformers, cfg.architectures[0])
    timed(loader, "from_pretrained", times, "load model")

    with tempfile.TemporaryDirectory() as out:
        start = time.perf_counter()
        qc.quantize(model_name, method, out, samples, batch_size=batch_size, device="cpu", dynamic=dynamic,
                    pedantic_level=int(level))
        wall = time.perf_counter() - start
    peak = peak_rss_bytes()

    # Reference: one plain pass of the calibration set through the unquantized model.
    model = loader.from_pretrained(model_name, dtype=cfg.dtype)
    model_bytes = sum(p.numel() * p.element_size() for p in model.parameters())
    batch = {k: torch.stack([s[k] for s in samples]) for k in samples[0]}
    with torch.inference_mode():
        start = time.perf_counter()
        model(**batch, use_cache=False)
        plain_pass = time.perf_counter() - start
    return {"combo": combo, "wall": wall, "peak": peak, "baseline": baseline, "model_bytes": model_bytes,
            "plain_pass": plain_pass, "times": times, "dtype": str(cfg.dtype).replace("torch.", ""),
            "capability": torch.backends.cpu.get_cpu_capability()}


def report(r, label):
    mib = 1 << 20
    above = r["peak"] - r["baseline"]
    print(f"{r['combo']:<12} {label:<26} wall {r['wall']:7.1f} s   peak host {r['peak'] / mib:7.0f} MiB "
          f"({above / mib:.0f} MiB above start = {above / r['model_bytes']:.2f}x the {r['model_bytes'] / mib:.0f} MiB "
          f"model; goal <= 2.5x)")
    for key, seconds in r["times"].items():
        print(f"    {key:<24} {seconds:7.1f} s")
    core = r["wall"] - r["times"].get("load model", 0.0) - r["times"].get("save model", 0.0)
    print(f"    beyond load and save {core:7.1f} s = {core / r['plain_pass']:.1f} plain calibration passes "
          f"({r['plain_pass']:.1f} s each)" + (f"; goal <= {GOALS[r['combo']]}" if r["combo"] in GOALS else ""))


def child(python, args, combo, model=None):
    batch = ["--batch-size", str(args.batch_size)] if args.batch_size else []
    extra = ["--tokenizer", args.model] if model else []
    proc = subprocess.run([python, __file__, "--model", model or args.model, *batch, *extra, "--samples",
                           str(args.samples), "--seq-len", str(args.seq_len), "--child", combo],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"{combo:<12} failed:\n{proc.stderr[-2000:]}")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=COMBOS, help="method:dynamic:level, dynamic none/true/false")
    parser.add_argument("--model", default=MODEL)
    parser.add_argument("--batch-size", type=int, help="calibration batch size (default: searched)")
    parser.add_argument("--samples", type=int, default=SAMPLES, help="calibration windows")
    parser.add_argument("--seq-len", type=int, default=SEQ_LEN, help="tokens per window")
    parser.add_argument("--no-float32", action="store_true", help="skip the runs with the model loaded in float32")
    parser.add_argument("--previous", help="interpreter of an earlier build, run beside this one")
    parser.add_argument("--tokenizer", help=argparse.SUPPRESS)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--save-float32", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.save_float32:
        save_float32_copy(args.model, args.save_float32)
        return
    if args.child:
        print(json.dumps(one_run(args.model, args.child, args.batch_size, args.samples, args.seq_len, args.tokenizer)))
        return
    print(f"{args.samples} windows of {args.seq_len} tokens, batch size {args.batch_size or 'searched'}")
    with tempfile.TemporaryDirectory() as tmp:
        float32_model = None
        if not args.no_float32:
            # In a process of its own: a child's peak memory counts its parent's peak at the fork.
            float32_model = os.path.join(tmp, "float32")
            subprocess.run([sys.executable, __file__, "--model", args.model, "--save-float32", float32_model],
                           check=True)
        for combo in args.only:
            mine = child(sys.executable, args, combo)
            if mine is None:
                continue
            print(f"torch CPU capability: {mine['capability']}")
            report(mine, f"this build, {mine['dtype']}")
            if float32_model:
                f32 = child(sys.executable, args, combo, float32_model)
                if f32 is not None:
                    report(f32, "this build, float32 load")
                    print(f"    time against the float32 load: {mine['wall'] / f32['wall']:.2f}x (goal <= 1.15x)")
            if args.previous:
                prev = child(args.previous, args, combo)
                if prev is not None:
                    report(prev, f"previous, {prev['dtype']}")
                    print(f"    the previous build took {prev['wall'] / mine['wall']:.1f}x this one's time; this one's "
                          f"peak host memory is {mine['peak'] / prev['peak']:.2f}x the previous one's (goal <= 1.3x)")


if __name__ == "__main__":
    main()
