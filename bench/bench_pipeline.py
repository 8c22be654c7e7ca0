"""Wall time of every pipeline stage, and of the smoothing stages in calibration passes.

Model: a random 4-layer Llama (hidden 1024), 32 calibration samples of 128 tokens.
Goals: a statistics pass at most 1.1 plain passes; static smoothing at most 1 pass beyond its
statistics pass; dynamic smoothing at most 24 passes for every method (its 21 candidates plus
the pass itself are the floor, about 22).

    PYTHONPATH=build/dev python bench/bench_pipeline.py [--device cuda] [--offload]
"""
import argparse
import os
import sys
import time

import torch
import transformers
from torch.utils.data import DataLoader

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import quarn_core as q  # noqa: E402
from tiny_models import VOCAB, calib_samples  # noqa: E402

# Stage name part -> goal in plain passes.
GOALS = {"ActivationStatsStage": 1.1, "StaticSmoothingStage": 1, "DynamicSmoothingStage": 24}
RUNS = [("fp8", 0), ("fp8", 1), ("fp8", 2), ("int8", 0), ("int8", 1), ("awq", 0), ("awq", 1)]


def make_model(dtype):
    config = transformers.LlamaConfig(hidden_size=1024, intermediate_size=2816, num_hidden_layers=4,
                                      num_attention_heads=16, num_key_value_heads=8, vocab_size=VOCAB,
                                      max_position_embeddings=256, bos_token_id=1, eos_token_id=2, pad_token_id=3)
    torch.manual_seed(0)
    return transformers.LlamaForCausalLM(config).to(dtype).eval()


def sync(device):
    if torch.device(device).type == "cuda":
        torch.cuda.synchronize()


def plain_pass_seconds(model, samples, args):
    """One calibration pass (every batch through the model) under the same placement as the stages."""
    hook = q.LlamaModelHookFactory(model.config).create_model_hook()
    loader = DataLoader(samples, batch_size=args.batch_size)

    class Pass(q.Stage):
        def validate(self):
            pass

        def run(self, ctx):
            with torch.inference_mode():
                for batch in loader:
                    ctx.model(**batch.to(args.device), use_cache=False)
            sync(args.device)

    stage = q.DevicePlacementStage(Pass(), hook, args.device, args.offload)
    times = []
    for _ in range(2):
        start = time.perf_counter()
        stage.run(q.QuantizationContext(model=model))
        times.append(time.perf_counter() - start)
    return min(times)


def stage_name(stage):
    inner = stage.wrapped_stage if isinstance(stage, q.DevicePlacementStage) else stage
    name = type(inner).__name__
    if isinstance(inner, q.ActivationStatsStage):
        name += f"[{inner.collect_stat_type}]"
    return name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", default="cpu")
    parser.add_argument("--offload", action="store_true")
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--samples", type=int, default=32)
    parser.add_argument("--dtype", default="float32" if not torch.cuda.is_available() else "bfloat16")
    args = parser.parse_args()
    dtype = getattr(torch, args.dtype)

    samples = calib_samples(args.samples, seq_len=128)
    state = make_model(dtype).state_dict()
    print(f"{args.samples} samples x 128 tokens, batch {args.batch_size}, {args.device}, offload={args.offload}, "
          f"{args.dtype}; statistics and smoothing stages are counted in plain passes timed just before each")

    for method, level in RUNS:
        model = make_model(dtype)
        model.load_state_dict(state)
        factory = q.LlamaModelHookFactory(model.config)
        builder = q.PipelineBuilder(method, factory, samples, args.batch_size, args.device, args.offload, None, level)
        pipeline = builder.build()
        ctx = q.QuantizationContext(model=model)
        print(f"\n{method} level {level}: {builder.quant_layer_type.__name__}, smoothing {builder.smoothing_scheme}")
        total = 0.0
        with torch.inference_mode():
            for stage in pipeline.stages:
                counted = any(k in stage_name(stage) for k in GOALS)
                if counted:
                    one_pass = plain_pass_seconds(model, samples, args)  # same load on the machine as the stage
                start = time.perf_counter()
                stage.run(ctx)
                sync(args.device)
                seconds = time.perf_counter() - start
                total += seconds
                name = stage_name(stage)
                extra = ""
                if counted:
                    goal = next(v for k, v in GOALS.items() if k in name)
                    extra = f"  = {seconds / one_pass:.2f} passes of {one_pass:.3f} s (goal <= {goal})"
                print(f"  {name:<36} {seconds:8.3f} s{extra}")
        installed = sum(isinstance(m, builder.quant_layer_type) for m in model.modules())
        assert installed == 7 * model.config.num_hidden_layers, installed
        print(f"  {'total':<36} {total:8.3f} s")


if __name__ == "__main__":
    main()
