"""Element-wise quantize kernel: C++ fused pass vs the same formula in eager PyTorch.

Quantizes a 4096x14336 bfloat16 weight with per-row scales to fp8 and int8.
Run: python bench/bench_kernels.py
"""
import torch
import torch.utils.benchmark as benchmark

import quarn_core as qc

ROWS, COLS = 4096, 14336
TARGETS = [("fp8", torch.float8_e4m3fn, 448.0, -448.0), ("int8", torch.int8, 127.0, -128.0)]


def eager(t, scales, zeros, hi, lo, dtype):
    # the formula as plain eager ops, in float32 like the kernel; integer codes are rounded
    v = torch.clamp(t.float() * torch.reciprocal(scales.float()) + zeros, lo, hi)
    return (v if dtype.is_floating_point else v.round()).to(dtype)


def main():
    torch.manual_seed(0)
    w = torch.randn(ROWS, COLS, dtype=torch.bfloat16)
    for name, dtype, hi, lo in TARGETS:
        scales = (w.abs().amax(dim=-1, keepdim=True).float() / hi).to(torch.bfloat16)
        zeros = torch.zeros(ROWS, 1)
        ours = qc.quantize_elementwise(w, scales, zeros, hi, lo, dtype)
        ref = eager(w, scales, zeros, hi, lo, dtype)
        assert torch.equal(ours.view(torch.uint8), ref.view(torch.uint8)), f"{name}: results differ"
        times = {}
        for label, fn in [("cpp", qc.quantize_elementwise), ("eager", eager)]:
            timer = benchmark.Timer("fn(w, s, z, hi, lo, dt)",
                                    globals=dict(fn=fn, w=w, s=scales, z=zeros, hi=hi, lo=lo, dt=dtype))
            times[label] = timer.blocked_autorange(min_run_time=1.0).median
        bytes_moved = w.numel() * (w.element_size() + 1)
        print(f"{name:5s} cpp {times['cpp'] * 1e3:8.2f} ms ({bytes_moved / times['cpp'] / 1e9:6.2f} GB/s)  "
              f"eager {times['eager'] * 1e3:8.2f} ms  speed-up {times['eager'] / times['cpp']:5.2f}x  "
              f"threads {torch.get_num_threads()}")


if __name__ == "__main__":
    main()
