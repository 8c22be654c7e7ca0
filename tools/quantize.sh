#!/usr/bin/env bash
# Sets up (tools/setup.sh), then quantizes a checkpoint on the CPU with the calibration
# text shipped in data/, and prints where the quantized checkpoint is. Exits non-zero,
# with the error, when quantizing fails.
#   bash tools/quantize.sh [MODEL] [METHOD] [SAVE_DIR]
# Defaults: HuggingFaceTB/SmolLM2-135M, fp8, out/<model name>-<method>.
# CALIB_SAMPLES (default 16) and CALIB_SEQ_LEN (default 128) size the calibration set.
set -euo pipefail
cd "$(dirname "$0")/.."
MODEL=${1:-HuggingFaceTB/SmolLM2-135M}
METHOD=${2:-fp8}
SAVE_DIR=${3:-out/$(basename "$MODEL")-$METHOD}

bash tools/setup.sh
. .venv/bin/activate

python - "$MODEL" "$METHOD" "$SAVE_DIR" <<'PY'
import os
import sys

import torch
import transformers

import quarn_core

model, method, save_dir = sys.argv[1:4]
n_samples = int(os.environ.get("CALIB_SAMPLES", "16"))
seq_len = int(os.environ.get("CALIB_SEQ_LEN", "128"))

tokenizer = transformers.AutoTokenizer.from_pretrained(model)
with open("data/calibration.txt", encoding="utf-8") as f:
    ids = tokenizer(f.read(), return_tensors="pt")["input_ids"][0]
if len(ids) < seq_len:
    sys.exit(f"data/calibration.txt has {len(ids)} tokens, fewer than CALIB_SEQ_LEN={seq_len}")
# Evenly spaced windows over the text; they overlap when the text is short.
starts = torch.linspace(0, len(ids) - seq_len, n_samples).long().unique().tolist()
samples = [
    transformers.BatchEncoding({"input_ids": ids[s:s + seq_len], "attention_mask": torch.ones(seq_len, dtype=torch.long)})
    for s in starts
]
print(f"Quantizing {model} with {method!r} on the CPU ({len(samples)} samples of {seq_len} tokens)", flush=True)
try:
    quarn_core.quantize(model, method, save_dir, samples, device="cpu")
except quarn_core.QuarnException as e:
    cause = f"\n  caused by {type(e.__cause__).__name__}: {e.__cause__}" if e.__cause__ is not None else ""
    sys.exit(f"quantize failed: {e}{cause}")
if not os.path.isfile(os.path.join(save_dir, "config.json")):
    sys.exit(f"quantize returned, but {save_dir} holds no config.json")
print(f"Quantized checkpoint: {os.path.abspath(save_dir)}")
PY
