"""Two builds of quarn-core timed against each other on one quantize job, interleaved.

Each round runs the job once under each interpreter (each a venv with its own build), each run in a
fresh process, the order alternating from round to round (old first, then new first, ...), so that
a slow stretch of a shared machine falls on both. Per run: the wall time of the `quantize` call and
of its parts: what comes before the model's load (configuration, option and save_dir checks, the
tokenizer, the model built on the meta device), the load, each pipeline stage and the save.
Per round: the ratio new/old of each; at the end their medians and ranges. With --check-identical,
one more pair of runs keeps both checkpoints and compares every saved tensor bit for bit.

The job is the README's main job unless told otherwise: SmolLM2-135M, "fp8" at pedantic level 1,
16 windows of 128 tokens of data/calibration.txt (as tools/quantize.sh cuts them), on the CPU.

The smoothing search's time follows its minor page faults, which under glibc's default malloc
(its mmap threshold moves with what was freed) range from about 0.9 to 4 million from one run of the
same build to the next; the per-run CPU times and faults show it. With the thresholds held fixed,
--env GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=1073741824,
the faults drop some 35-fold and the rounds' spread with them, for a tighter comparison of two builds.

Run (on a shared machine, pin the runs to cores of their own):
    python bench/bench_builds.py --old ../wt-old/.venv/bin/python --new ../wt-new/.venv/bin/python \
        --rounds 8 --cores 11-14 --threads 4 --check-identical [--combo fp8:none:1] [--env NAME=VALUE]
        [--json out.json]
"""
import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

MODEL = "HuggingFaceTB/SmolLM2-135M"
STAGES = ["CalibrationLoaderStage", "ActivationStatsStage", "StaticSmoothingStage", "DynamicSmoothingStage",
          "ReplaceModulesStage", "WeightClipStage", "QuantizeStage"]
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "calibration.txt")


def tensor_digests(folder):
    """sha256 of every saved tensor's dtype, shape and bytes, by name."""
    import torch
    from safetensors import safe_open

    digests = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".safetensors"):
            continue
        with safe_open(os.path.join(folder, name), framework="pt") as f:
            for key in f.keys():
                t = f.get_tensor(key).contiguous()
                raw = t.reshape(-1).view(torch.uint8) if t.numel() else t.new_empty(0, dtype=torch.uint8)
                h = hashlib.sha256(f"{t.dtype}{tuple(t.shape)}".encode())
                h.update(raw.numpy().tobytes())
                digests[key] = h.hexdigest()
    return digests


def one_run(model_name, combo, n_samples, seq_len, keep):
    """Runs quantize once in this process; returns its times (and the tensors' digests when keep)."""
    import torch
    import transformers

    import quarn_core as qc

    method, dynamic, level = combo.split(":")
    dynamic = {"none": None, "true": True, "false": False}[dynamic]
    tok = transformers.AutoTokenizer.from_pretrained(model_name)
    with open(DATA, encoding="utf-8") as f:
        ids = tok(f.read(), return_tensors="pt")["input_ids"][0]
    starts = torch.linspace(0, len(ids) - seq_len, n_samples).long().unique().tolist()  # as tools/quantize.sh
    samples = [transformers.BatchEncoding({"input_ids": ids[s:s + seq_len],
                                           "attention_mask": torch.ones(seq_len, dtype=torch.long)}) for s in starts]

    times = {}
    marks = {}
    usage = {}  # part -> [user CPU s, system CPU s, minor page faults], all threads of this process

    def rusage():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return [u.ru_utime, u.ru_stime, u.ru_minflt]

    def timed(owner, name, key, mark=None):
        original = getattr(owner, name)

        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            before = rusage()
            if mark and mark not in marks:
                marks[mark] = start
            try:
                return original(*args, **kwargs)
            finally:
                times[key] = times.get(key, 0.0) + time.perf_counter() - start
                spent = [a - b for a, b in zip(rusage(), before)]
                usage[key] = [a + b for a, b in zip(usage.get(key, [0, 0, 0]), spent)]

        setattr(owner, name, wrapper)

    for stage in STAGES:
        if hasattr(qc, stage):
            timed(getattr(qc, stage), "run", stage)
    timed(transformers.PreTrainedModel, "save_pretrained", "save model")
    loader = getattr(transformers, transformers.AutoConfig.from_pretrained(model_name).architectures[0])
    timed(loader, "from_pretrained", "load model", mark="load")

    with tempfile.TemporaryDirectory() as out:
        before = rusage()
        start = time.perf_counter()
        qc.quantize(model_name, method, out, samples, device="cpu", dynamic=dynamic, pedantic_level=int(level))
        wall = time.perf_counter() - start
        usage["quantize"] = [a - b for a, b in zip(rusage(), before)]
        digests = tensor_digests(out) if keep else None
    times = {"before load": marks.get("load", start) - start, **times}
    return {"wall": wall, "times": times, "usage": usage, "digests": digests, "threads": torch.get_num_threads(),
            "capability": torch.backends.cpu.get_cpu_capability(), "affinity": sorted(os.sched_getaffinity(0))}


def run_child(python, args, keep=False):
    cmd = [python, os.path.abspath(__file__), "--child", "--combo", args.combo, "--model", args.model,
           "--samples", str(args.samples), "--seq-len", str(args.seq_len)] + (["--keep"] if keep else [])
    if args.cores:
        cmd = ["taskset", "-c", args.cores] + cmd
    env = dict(os.environ)
    if args.threads:
        env["OMP_NUM_THREADS"] = str(args.threads)
    env.update(item.split("=", 1) for item in args.env)
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit(f"{python} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def spread(values):
    return f"median {statistics.median(values):.3f}, range {min(values):.3f}-{max(values):.3f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", help="interpreter of the earlier build")
    parser.add_argument("--new", help="interpreter of the later build")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--combo", default="fp8:none:1", help="method:dynamic:level, dynamic none/true/false")
    parser.add_argument("--model", default=MODEL)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--seq-len", type=int, default=128)
    parser.add_argument("--cores", help="taskset core list for every run, such as 11-14")
    parser.add_argument("--threads", type=int, help="OMP_NUM_THREADS for every run")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in every run's environment, such as GLIBC_TUNABLES=glibc.malloc.mmap_threshold=...")
    parser.add_argument("--check-identical", action="store_true", help="compare both builds' saved tensors once")
    parser.add_argument("--no-warmup", action="store_true", help="skip the untimed first run of each build")
    parser.add_argument("--json", help="write every run's figures here")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--keep", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(one_run(args.model, args.combo, args.samples, args.seq_len, args.keep)))
        return
    if not (args.old and args.new):
        parser.error("--old and --new are required")

    builds = {"old": args.old, "new": args.new}
    print(f"{args.combo}, {args.samples} windows of {args.seq_len} tokens; cores {args.cores or 'any'}, "
          f"OMP_NUM_THREADS {args.threads or 'unset'}" + "".join(f", {e}" for e in args.env), flush=True)
    if args.check_identical or not args.no_warmup:
        kept = {name: run_child(python, args, keep=args.check_identical) for name, python in builds.items()}
        first = kept["old"]
        print(f"torch CPU capability {first['capability']}, {first['threads']} threads, cores {first['affinity']}")
        if args.check_identical:
            old, new = kept["old"]["digests"], kept["new"]["digests"]
            differ = sorted(k for k in old.keys() | new.keys() if old.get(k) != new.get(k))
            print(f"saved tensors: {len(old)} old, {len(new)} new; "
                  + ("all bit-identical" if not differ else f"{len(differ)} differ: {', '.join(differ[:10])}"))
    runs = []
    for r in range(args.rounds):
        order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
        got = {}
        for name in order:
            got[name] = run_child(builds[name], args)
        runs.append(got)
        t_old, t_new = got["old"]["wall"], got["new"]["wall"]
        print(f"round {r + 1:2d} ({order[0]} first): old {t_old:6.2f} s  new {t_new:6.2f} s  "
              f"new/old {t_new / t_old:.3f}", flush=True)

    ratios = [g["new"]["wall"] / g["old"]["wall"] for g in runs]
    print(f"\nquantize wall time new/old over {len(runs)} rounds: {spread(ratios)}; "
          f"new slower in {sum(x > 1 for x in ratios)} of {len(ratios)}")
    print(f"{'part':<24} {'old median s':>12} {'new median s':>12}   new/old per round")
    keys = [k for k in runs[0]["old"]["times"] if all(k in g[b]["times"] for g in runs for b in builds)]
    for key in ["wall"] + keys:
        get = (lambda g, b: g[b]["wall"]) if key == "wall" else (lambda g, b, k=key: g[b]["times"][k])
        old = [get(g, "old") for g in runs]
        new = [get(g, "new") for g in runs]
        line = f"{key:<24} {statistics.median(old):12.3f} {statistics.median(new):12.3f}"
        if min(old) > 0.05:
            line += "   " + spread([n / o for n, o in zip(new, old)])
        else:
            line += f"   difference median {statistics.median(n - o for n, o in zip(new, old)):+.3f} s"
        print(line)
    print(f"{'CPU time and page faults':<24} {'old median':>12} {'new median':>12}")
    for key in ["quantize", "DynamicSmoothingStage", "StaticSmoothingStage"]:
        if not all(key in g[b]["usage"] for g in runs for b in builds):
            continue
        for i, what in enumerate(["user CPU s", "system CPU s", "minor faults"]):
            old = statistics.median(g["old"]["usage"][key][i] for g in runs)
            new = statistics.median(g["new"]["usage"][key][i] for g in runs)
            print(f"{key + ' ' + what:<40} {old:12.1f} {new:12.1f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(runs, f, indent=1)


if __name__ == "__main__":
    main()
