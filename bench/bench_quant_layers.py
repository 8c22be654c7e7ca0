"""Builds each quantized layer type from one 4096 x 11008 bfloat16 linear layer and times it
against the same computation written as eager PyTorch; also times the 4-bit packer alone.

Run: PYTHONPATH=build/dev python bench/bench_quant_layers.py [--out 4096] [--in 11008]
"""
import argparse

import torch
from torch.utils import benchmark

import quarn_core as qc

FP8 = torch.float8_e4m3fn
ORDER = [0, 2, 4, 6, 1, 3, 5, 7]


def eager_pack(t):
    out = torch.zeros(t.shape[0], t.shape[1] // 8, dtype=torch.int32)
    for c in range(t.shape[1] // 8):
        for i in range(8):
            out[:, c] |= t[:, 8 * c + ORDER[i]] << (4 * i)
    return out


def unpack(words):
    pos = [0, 4, 1, 5, 2, 6, 3, 7]
    return torch.stack([(words >> (4 * pos[k])) & 0xF for k in range(8)], -1).flatten(1)


def eager_apply(w, s, z, qmax, qmin, dtype):
    v = torch.clamp(w * torch.reciprocal(s) + z, qmin, qmax)
    return (v if dtype.is_floating_point else v.round()).to(dtype)


def eager_fp8_per_tensor(lin, stat):
    w = torch.cat([lin.weight.data])
    s = w.abs().amax() / 448.0
    q = eager_apply(w, s, torch.zeros_like(s), 448.0, -448.0, FP8)
    in_s = stat.abs().amax() / 448.0
    return q.clone().view(torch.int8), s.clone().float(), in_s.clone().float()


def eager_per_channel(lin, qmax, qmin, dtype):
    w = torch.cat([lin.weight.data])
    s = w.abs().amax(dim=-1, keepdim=True) / float(qmax)
    z = torch.zeros_like(s)
    q = eager_apply(w, s, z, qmax, qmin, dtype)
    if dtype == FP8:
        q = q.view(torch.int8)
    return q, s, z.to(dtype)


def eager_uint4(lin, g=128):
    w = torch.cat([lin.weight.data])
    out_f = w.shape[0]
    grouped = w.reshape(-1, g)
    amax, amin = grouped.amax(dim=-1, keepdim=True), grouped.amin(dim=-1, keepdim=True)
    s = (amax - amin).clamp(min=1e-05) / 15
    z = (-(amin / s)).clamp(0, 15).round()
    q = eager_apply(grouped, s, z, 15, 0, torch.int32)
    qweight = eager_pack(q.reshape(out_f, -1).t().contiguous())
    scales = s.reshape(out_f, -1).t().contiguous()
    qzeros = eager_pack(z.to(torch.int32).reshape(out_f, -1).t().contiguous())
    return qweight, scales, qzeros


def check(name, ours, ref):
    for a, b in zip(ours, ref):
        a, b = a.detach(), b.detach()
        assert a.shape == b.shape and a.dtype == b.dtype, (name, a.shape, b.shape, a.dtype, b.dtype)
        if a.dtype.is_floating_point:
            torch.testing.assert_close(a.float(), b.float(), rtol=0, atol=0)
        else:
            # Codes may differ by one step: the library computes half-precision inputs in
            # float32, the eager formula in bfloat16.
            if a.dtype == torch.int32 and name != "pack_uint4_columns":
                a, b = unpack(a), unpack(b)
            diff = (a.long() - b.long()).abs()
            assert diff.max() <= 1, (name, diff.max())
            if diff.any():
                print(f"  {name}: {diff.float().mean().item():.2%} of codes one step apart from eager")


def time_it(fn, number):
    t = benchmark.Timer(stmt="fn()", globals={"fn": fn}, num_threads=torch.get_num_threads()).timeit(number)
    return t.median


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", type=int, default=4096)
    ap.add_argument("--in", dest="inp", type=int, default=11008)
    ap.add_argument("--number", type=int, default=3)
    args = ap.parse_args()
    torch.manual_seed(0)
    lin = torch.nn.Linear(args.inp, args.out, bias=False).to(torch.bfloat16)
    model = torch.nn.Module()
    model.proj = lin
    stat = torch.rand(args.inp) * 10
    ctx = qc.QuantizationContext(model=model, inp_stats={"proj": stat}, quant_group_size=128)
    nbytes = lin.weight.numel() * lin.weight.element_size()

    def ours_fp8t():
        x = qc.Fp8PerTensorQuantLayer.from_modules(["proj"], ctx)[0]
        return x.weight, x.weight_scale, x.in_scale

    def ours_per_channel(cls):
        def build():
            x = cls.from_modules(["proj"], ctx)[0]
            return x.weight, x.weight_scale, x.zeros
        return build

    ours_fp8c = ours_per_channel(qc.Fp8PerChannelQuantLayer)
    ours_int8 = ours_per_channel(qc.Int8PerChannelQuantLayer)

    def ours_uint4():
        x = qc.Uint4PerGroupQuantLayer.from_modules(["proj"], ctx)[0]
        return x.qweight, x.scales, x.qzeros

    codes = torch.randint(0, 16, (args.inp, args.out), dtype=torch.int32)
    cases = [
        ("Fp8PerTensorQuantLayer", ours_fp8t, lambda: eager_fp8_per_tensor(lin, stat), nbytes, 2.0),
        ("Fp8PerChannelQuantLayer", ours_fp8c, lambda: eager_per_channel(lin, 448.0, -448.0, FP8), nbytes, 2.0),
        ("Int8PerChannelQuantLayer", ours_int8, lambda: eager_per_channel(lin, 127, -128, torch.int8), nbytes, 2.0),
        ("Uint4PerGroupQuantLayer", ours_uint4, lambda: eager_uint4(lin), nbytes, 2.0),
        ("pack_uint4_columns", lambda: (qc.pack_uint4_columns(codes),), lambda: (eager_pack(codes),),
         codes.numel() * 4, 10.0),
    ]
    print(f"weight [{args.out}, {args.inp}] bfloat16, {torch.get_num_threads()} threads")
    print(f"{'operation':28s} {'ours ms':>10s} {'eager ms':>10s} {'ours GB/s':>10s} {'speed-up':>9s} goal")
    for name, ours, ref, size, goal in cases:
        check(name, ours(), ref())
        t_ours = time_it(ours, args.number)
        t_ref = time_it(ref, 1 if name.startswith(("pack", "Uint4")) else args.number)
        speed = t_ref / t_ours
        print(f"{name:28s} {t_ours * 1e3:10.1f} {t_ref * 1e3:10.1f} {size / t_ours / 1e9:10.2f} {speed:8.1f}x "
              f">={goal:.0f}x {'ok' if speed >= goal else 'MISSED'}")


if __name__ == "__main__":
    main()
