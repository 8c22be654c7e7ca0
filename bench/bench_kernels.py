"""Element-wise quantize and dequantize kernels against a plain copy_ of the same tensor.

A 4096x14336 bfloat16 weight with per-row scales goes to fp8 and int8 codes and back. Beside
each kernel the bench prints a plain `copy_` of the same bfloat16 tensor, the memory-speed
reference: bandwidth counts the bytes read plus the bytes written. Goal: fp8 and int8
quantization at least 50% of the reference's bandwidth, at 1 thread and at all threads.
Every kernel is checked against the same formula in eager PyTorch first.

Run: python bench/bench_kernels.py [--threads 1 8]
"""
import argparse

import torch
import torch.utils.benchmark as benchmark

import quarn_core as qc

ROWS, COLS = 4096, 14336
TARGETS = [("fp8", torch.float8_e4m3fn, 448.0, -448.0), ("int8", torch.int8, 127.0, -128.0)]
GOAL = 0.5


def eager_quantize(t, scales, zeros, hi, lo, dtype):
    # the formula as plain eager ops, in float32 like the kernel; integer codes round to nearest
    v = torch.clamp(t.float() * torch.reciprocal(scales.float()) + zeros, lo, hi)
    return (v if dtype.is_floating_point else torch.round(v)).to(dtype)


def eager_dequantize(codes, scales, zeros):
    return ((codes.float() - zeros) * scales.float()).to(scales.dtype)


def seconds(stmt, threads, **names):
    timer = benchmark.Timer(stmt, globals=names, num_threads=threads)  # the Timer's own default is 1
    return timer.blocked_autorange(min_run_time=1.0).median


def same_bits(a, b):
    return torch.equal(a.view(torch.uint8), b.view(torch.uint8)) if a.dtype == b.dtype else False


def run(threads):
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    w = torch.randn(ROWS, COLS, dtype=torch.bfloat16)
    n = w.numel()
    dst = torch.empty_like(w)
    copy_s = seconds("dst.copy_(w)", threads, dst=dst, w=w)
    copy_bw = 2 * n * w.element_size() / copy_s
    print(f"threads {threads}: copy_ reference {copy_s * 1e3:8.2f} ms ({copy_bw / 1e9:6.2f} GB/s)")
    for name, dtype, hi, lo in TARGETS:
        scales = (w.abs().amax(dim=-1, keepdim=True).float() / hi).to(torch.bfloat16)
        zeros = torch.zeros(ROWS, 1)
        zeros_bf16 = zeros.to(torch.bfloat16)  # dequantization takes zeros in the scales' type
        codes = qc.quantize_elementwise(w, scales, zeros, hi, lo, dtype)
        rows = [
            ("quantize", "fn(w, s, z, hi, lo, dt)", dict(fn=qc.quantize_elementwise, w=w, s=scales, z=zeros, hi=hi,
                                                         lo=lo, dt=dtype),
             same_bits(codes, eager_quantize(w, scales, zeros, hi, lo, dtype))),
            ("dequantize", "fn(c, s, z)", dict(fn=qc.dequantize_elementwise, c=codes, s=scales, z=zeros_bf16),
             same_bits(qc.dequantize_elementwise(codes, scales, zeros_bf16),
                       eager_dequantize(codes, scales, zeros_bf16))),
        ]
        for label, stmt, names, exact in rows:
            s = seconds(stmt, threads, **names)
            bw = n * (w.element_size() + 1) / s
            goal = f"  goal >= {GOAL:.0%}" if label == "quantize" else ""
            print(f"  {name:5s} {label:10s} {s * 1e3:8.2f} ms ({bw / 1e9:6.2f} GB/s) = {bw / copy_bw:6.1%} of copy_"
                  f"{goal}  eager result {'identical' if exact else 'DIFFERS'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="*", default=[1, torch.get_num_threads()])
    args = parser.parse_args()
    for threads in args.threads:
        run(threads)


if __name__ == "__main__":
    main()
