"""Shows one folder at two paths with bind mounts and reports, as one JSON object on stdout, what quantize does with
them. Run it in a mount namespace of its own (`unshare -m`), where the mounts end with the process.

argv[1] is a folder holding "src/ckpt" (a checkpoint), "src/out" (an existing save_dir) and the empty folders "dst",
"ckpt-mount" and "out-mount". It mounts src at dst (the model and save_dir reached through their parent) and
src/ckpt at ckpt-mount, src/out at out-mount (the folders themselves at a second path)."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transformers  # noqa: E402

import quarn_core as qc  # noqa: E402
import save_driver  # noqa: E402
import tiny_models  # noqa: E402

root = sys.argv[1]
at = lambda *names: os.path.join(root, *names)  # noqa: E731
for source, mount_point in [("src", "dst"), ("src/ckpt", "ckpt-mount"), ("src/out", "out-mount")]:
    done = subprocess.run(["mount", "--bind", at(source), at(mount_point)], capture_output=True, text=True)
    if done.returncode != 0:
        print(json.dumps({"skip": f"cannot bind-mount here: {done.stderr.strip()}"}))
        sys.exit(0)

loads = []
real_load = transformers.LlamaForCausalLM.from_pretrained


def from_pretrained(*args, **kwargs):
    loads.append(args[0])
    return real_load(*args, **kwargs)


transformers.LlamaForCausalLM.from_pretrained = from_pretrained


def attempt(model, save_dir, dry_run):
    """quantize's refusal, or None where it returned."""
    try:
        qc.quantize(at(model), "fp8", at(save_dir), tiny_models.calib_samples(2, seq_len=8), batch_size=2,
                    device="cpu", pedantic_level=0, dry_run=dry_run)
    except qc.QuarnException as e:
        return str(e)
    return None


report = {"same model": {}, "second writer": {}}
for save_dir in ("dst/ckpt", "ckpt-mount"):
    for dry_run in (True, False):
        report["same model"][f"{save_dir}, dry_run={dry_run}"] = attempt("src/ckpt", save_dir, dry_run)
report["loads"] = len(loads)


def second_writers():
    """While the first run holds save_dir, others try it through the other paths."""
    for save_dir in ("dst/out", "out-mount"):
        for dry_run in (True, False):
            report["second writer"][f"{save_dir}, dry_run={dry_run}"] = attempt("src/ckpt", save_dir, dry_run)


qc.PipelineBuilder = save_driver.builder_running(second_writers)
report["first writer"] = attempt("src/ckpt", "src/out", False)
print(json.dumps(report))
