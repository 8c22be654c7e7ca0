import math

import pytest
import torch

import quarn_core as qc

F32, BF16, F16 = torch.float32, torch.bfloat16, torch.float16
FP8 = torch.float8_e4m3fn


@pytest.fixture(autouse=True)
def _seed():
    torch.manual_seed(0)


def t32(*rows):
    return torch.tensor(rows, dtype=F32)


# ---------------------------------------------------------------- dtype description

DTYPE_INFO = [
    # dtype, max, min, symmetric, storage
    ("fp8", 448.0, -448.0, True, FP8),
    ("int8", 127, -128, True, torch.int8),
    ("uint8", 255, 0, False, torch.uint8),
    ("int4", 7, -8, True, torch.int32),
    ("uint4", 15, 0, False, torch.int32),
]


@pytest.mark.parametrize("name,mx,mn,sym,storage", DTYPE_INFO)
def test_dtype_info(name, mx, mn, sym, storage):
    for key in (name, qc.QuantDtype(name)):
        info = qc.get_quant_dtype_info(key)
        assert (info.max, info.min, info.use_symmetric, info.torch_dtype) == (mx, mn, sym, storage)
        assert type(info.max) is type(mx) and type(info.min) is type(mn)
    assert qc.get_quant_dtype_info(dtype=name) is not qc.get_quant_dtype_info(name)


def test_dtype_info_accepts_equal_member_of_other_enum():
    assert qc.get_quant_dtype_info(qc.QuantMethod.FP8).torch_dtype == FP8


@pytest.mark.parametrize("value,text", [
    (torch.int8, "torch.int8"), (None, "None"), ("int16", "int16"), (qc.QuantMethod.AWQ, "awq"), (3, "3"),
])
def test_dtype_info_refusal(value, text):
    with pytest.raises(qc.NotSupportedError) as e:
        qc.get_quant_dtype_info(value)
    assert str(e.value) == f"Not Supported: Given quant dtype({text}) is not supported."


# ---------------------------------------------------------------- quantizers: exact values

EXACT = [
    # quantizer, input, q_type, scales, q_tensor, q_zeros
    # nearest code, ties to even
    ("quantize_per_tensor", t32(127.0, -3.7, 2.5, 0.0), "int8", torch.tensor(1.0),
     torch.tensor([127, -4, 2, 0], dtype=torch.int8), torch.tensor(0, dtype=torch.int8)),
    ("quantize_per_channel", t32([127.0, -1.0, 0.0], [0.0, 0.5, -254.0]), "int8", t32([1.0], [2.0]),
     torch.tensor([[127, -1, 0], [0, 0, -127]], dtype=torch.int8), torch.zeros(2, 1, dtype=torch.int8)),
    ("quantize_per_tensor", t32(448.0, -1.0, 0.3), "fp8", torch.tensor(1.0),
     torch.tensor([448.0, -1.0, 0.3125]).to(FP8), torch.tensor(0.0).to(FP8)),
    # the float zero point 0.5 rounds to even: 0 is used for the codes and stored
    ("quantize_per_tensor", t32(-0.5, 254.5), "uint8", torch.tensor(1.0),
     torch.tensor([0, 254], dtype=torch.uint8), torch.tensor(0, dtype=torch.uint8)),
    ("quantize_per_tensor", t32(0.0, 7.5, 15.0), "uint4", torch.tensor(1.0),
     torch.tensor([0, 8, 15], dtype=torch.int32), torch.tensor(0, dtype=torch.int32)),
    # UINT8 row [-1, 1]: scale 2/255; the float zero point is just under 127.5 in float32 and
    # rounds to 127, which is used and stored; 1.0 lands on 254.5 and rounds to even
    ("quantize_per_token", t32([-1.0, 1.0]), "uint8", t32([2.0 / 255]),
     torch.tensor([[0, 254]], dtype=torch.uint8), torch.tensor([[127]], dtype=torch.uint8)),
    # all-equal asymmetric input: the range floor 1e-05
    ("quantize_per_tensor", t32(3.0, 3.0), "uint8", torch.tensor(1e-05 / 255),
     torch.tensor([255, 255], dtype=torch.uint8), torch.tensor(0, dtype=torch.uint8)),
    ("quantize_per_tensor", t32(-3.0, -3.0), "uint8", torch.tensor(1e-05 / 255),
     torch.tensor([0, 0], dtype=torch.uint8), torch.tensor(255, dtype=torch.uint8)),
    ("quantize_per_tensor", t32(0.0, 0.0), "uint4", torch.tensor(1e-05 / 15),
     torch.tensor([0, 0], dtype=torch.int32), torch.tensor(0, dtype=torch.int32)),
]


@pytest.mark.parametrize("fn,t,q_type,scales,q,zeros", EXACT)
def test_quantizer_exact_values(fn, t, q_type, scales, q, zeros):
    before = t.clone()
    res = getattr(qc, fn)(t, q_type)
    assert res.group_size is None
    assert res.q_tensor.dtype == q.dtype and res.q_zeros.dtype == zeros.dtype
    assert res.q_tensor.view(torch.uint8 if q.dtype == FP8 else q.dtype).tolist() == \
        q.view(torch.uint8 if q.dtype == FP8 else q.dtype).tolist()
    assert res.q_zeros.float().tolist() == zeros.float().tolist()
    assert res.scales.dtype == F32 and res.scales.shape == scales.shape
    torch.testing.assert_close(res.scales, scales.float(), rtol=1e-6, atol=0)
    assert torch.equal(t, before)


def test_per_row_shapes_and_keyword_call():
    for shape, sshape in [((5,), (1,)), ((1, 5), (1, 1)), ((3, 4, 5), (3, 4, 1))]:
        res = qc.quantize_per_row(t=torch.randn(shape), q_type="int4")
        assert res.q_tensor.shape == shape and res.scales.shape == sshape and res.q_zeros.shape == sshape
        assert res.q_tensor.dtype == torch.int32


@pytest.mark.parametrize("dtype", [F32, BF16, F16])
@pytest.mark.parametrize("q_type", ["fp8", "int8", "uint8", "int4", "uint4"])
def test_scales_keep_input_type_and_codes_in_range(dtype, q_type):
    t = (torch.randn(6, 32) * 3).to(dtype)
    info = qc.get_quant_dtype_info(q_type)
    for res in (qc.quantize_per_channel(t, q_type), qc.quantize_per_tensor(t, q_type),
                qc.quantize_per_group(t, q_type, 16)):
        assert res.scales.dtype == dtype
        assert res.q_tensor.dtype == info.torch_dtype and res.q_zeros.dtype == info.torch_dtype
        codes = res.q_tensor.float()
        lo = info.min if not info.use_symmetric or q_type == "fp8" else info.min + 1
        assert codes.min() >= lo and codes.max() <= info.max  # symmetric ints never reach their lowest code


@pytest.mark.parametrize("dtype", [F32, BF16, F16])
def test_symmetric_scales_are_the_inf_norm_bit_for_bit(dtype):
    """Rows of zeros, of negative zeros, with an infinity, and ordinary ones."""
    t = torch.randn(6, 40).to(dtype)
    t[1] = 0.0
    t[2] = -0.0
    t[3, 5] = -float("inf")
    t[4, :20] = -0.0
    bits = {F32: torch.int32, BF16: torch.int16, F16: torch.int16}[dtype]
    cases = [(qc.quantize_per_channel, t, "fp8", {"dim": -1, "keepdim": True}),
             (qc.quantize_per_tensor, t, "int8", {}), (qc.quantize_per_tensor, t[:3], "fp8", {})]
    for fn, x, q_type, dims in cases:
        norm = torch.linalg.vector_norm(x, math.inf, **dims)
        expected = norm / qc.get_quant_dtype_info(q_type).max
        assert torch.equal(fn(x, q_type).scales.view(bits), expected.view(bits))


@pytest.mark.parametrize("q_type", ["uint4", "uint8"])
def test_per_row_matches_torch_reference(q_type):
    """Nearest codes made with the rounded zero point, which is the one stored."""
    t = torch.randn(16, 64)
    res = qc.quantize_per_channel(t, q_type)
    hi = qc.get_quant_dtype_info(q_type).max
    amax, amin = t.amax(-1, keepdim=True), t.amin(-1, keepdim=True)
    s = (amax - amin).clamp(min=1e-05) / hi
    z = (-(amin / s)).clamp(0, hi).round()
    ref = (t * (1 / s) + z).clamp(0, hi).round().to(res.q_tensor.dtype)
    torch.testing.assert_close(res.scales, s)
    assert torch.equal(res.q_tensor, ref)
    assert torch.equal(res.q_zeros, z.to(res.q_zeros.dtype))


def _step_bound(q_type, res, dtype):
    """Half a step of each element's own grid, in scale units, with the storage type's
    rounding of the dequantized value on top."""
    codes = res.q_tensor.float()
    if q_type == "fp8":
        # e4m3: 3 fraction bits; subnormal spacing 2^-9
        exp = torch.floor(torch.log2(codes.abs().clamp(min=2.0 ** -6)))
        half = 2.0 ** (exp - 4)
    else:
        half = torch.full_like(codes, 0.5)
    return half, 2.0 ** -8 if dtype != F32 else 1e-6


ROUND_TRIP = [
    # q_type, scheme, group size
    ("fp8", "per_tensor", None), ("fp8", "per_channel", None), ("int8", "per_tensor", None),
    ("int8", "per_channel", None), ("uint8", "per_tensor", None), ("uint8", "per_channel", None),
    ("int4", "per_group", 32), ("uint4", "per_group", 32), ("uint4", "per_channel", None),
]


@pytest.mark.parametrize("dtype", [F32, BF16])
@pytest.mark.parametrize("q_type,scheme,g", ROUND_TRIP)
def test_round_trip_is_exact_on_the_grid(q_type, scheme, g, dtype):
    """Quantize, dequantize, quantize again: the same codes, and every element within half a
    step of where it started (nothing is clamped: each row spans zero)."""
    t = (torch.randn(8, 96) * 3).to(dtype)
    res = qc.quantize_with_scheme(t, q_type, scheme, False, g)
    back = qc.dequantize_tensor(res, F32)
    codes = lambda r: r.q_tensor.view(torch.uint8) if q_type == "fp8" else r.q_tensor  # noqa: E731
    # with the stored scales and zero points the codes come back bit for bit
    info = qc.get_quant_dtype_info(q_type)
    same = qc.quantize_tensor(back, res.scales.float(), res.q_zeros.float(), info)
    assert torch.equal(same.view(torch.uint8) if q_type == "fp8" else same, codes(res))
    if dtype == F32:
        # and from scratch: the dequantized tensor gives the same scales' grid and zero points
        again = qc.quantize_with_scheme(back.reshape(t.shape), q_type, scheme, False, g)
        assert torch.equal(codes(again), codes(res))
        assert torch.equal(again.q_zeros.float(), res.q_zeros.float())
    half, rel = _step_bound(q_type, res, dtype)
    err = (back - t.float().reshape(back.shape)).abs()
    bound = half * res.scales.float() * (1 + 1e-5) + rel * t.float().abs().max()
    assert (err <= bound).all(), (err - bound).max()
    if q_type == "uint4":
        assert res.q_zeros.min() >= 0 and res.q_zeros.max() <= 15


ZERO_ROWS = [
    # dtype, rows: all-zero rows and rows with a tiny range must give finite codes in range
    (F16, [[0.0] * 8, [1e-7] * 8, [1.0, 1.0 + 1e-3] + [1.0] * 6]),
    (BF16, [[0.0] * 8, [1e-30] * 8, [3.0] * 8]),
    (F32, [[0.0] * 8, [1e-38] * 8, [-2.0] * 8]),
]


@pytest.mark.parametrize("dtype,rows", ZERO_ROWS)
@pytest.mark.parametrize("q_type", ["fp8", "int8", "uint8", "int4", "uint4"])
def test_degenerate_rows_give_finite_codes(dtype, rows, q_type):
    t = torch.tensor(rows, dtype=dtype)
    info = qc.get_quant_dtype_info(q_type)
    for res in (qc.quantize_per_channel(t, q_type), qc.quantize_per_group(t, q_type, 4)):
        codes = res.q_tensor.float()
        assert torch.isfinite(codes).all() and codes.min() >= info.min and codes.max() <= info.max
        back = qc.dequantize_tensor(res, dtype)
        assert torch.isfinite(back.float()).all()
    if info.use_symmetric:  # an all-zero row reads back as zeros
        assert qc.fake_quantize(t, q_type, "per_channel", False)[0].float().abs().max() == 0


GROUPS = [
    # shape, group size, q_tensor shape
    ((2, 4), 2, (4, 2)),
    ((2, 4), 8, (1, 8)),
    ((3, 4), 6, (2, 6)),  # groups cross row ends
]


@pytest.mark.parametrize("shape,g,qshape", GROUPS)
def test_per_group_shapes(shape, g, qshape):
    t = torch.randn(shape)
    res = qc.quantize_per_group(t, "uint4", g)
    assert res.q_tensor.shape == qshape and res.scales.shape == (qshape[0], 1)
    assert res.q_zeros.shape == (qshape[0], 1) and res.group_size == g
    row = qc.quantize_per_channel(t.reshape(-1, g), "uint4")
    assert torch.equal(res.q_tensor, row.q_tensor) and torch.equal(res.scales, row.scales)
    assert qc.dequantize_tensor(res, F32).shape == qshape


def test_per_group_bad_size_fails_in_reshape_before_dtype_lookup():
    with pytest.raises(RuntimeError, match="invalid for input of size 8"):
        qc.quantize_per_group(torch.randn(2, 4), "bogus", 3)


@pytest.mark.parametrize("fn,args", [
    ("quantize_per_tensor", ()), ("quantize_per_channel", ()), ("quantize_per_token", ()),
    ("quantize_per_row", ()), ("quantize_per_group", (2,)),
])
@pytest.mark.parametrize("dtype", [torch.float64, torch.int32, FP8])
def test_unsupported_input_type_asserts_before_dtype_lookup(fn, args, dtype):
    t = torch.ones(2, 4).to(dtype)
    with pytest.raises(AssertionError) as e:
        getattr(qc, fn)(t, "bogus", *args)
    assert str(e.value) == ""


def test_has_supported_float_dtype():
    assert [qc.has_supported_float_dtype(torch.zeros(1, dtype=d)) for d in (F32, BF16, F16, torch.float64, FP8,
                                                                             torch.int8)] == [True] * 3 + [False] * 3


def test_quantize_tensor_uses_given_zero_points():
    info = qc.get_quant_dtype_info("uint8")
    q = qc.quantize_tensor(t32(0.0, 1.5, 300.0), torch.tensor(1.0), torch.tensor(0.5), info)
    assert q.tolist() == [0, 2, 255] and q.dtype == torch.uint8


def test_non_contiguous_input():
    t = torch.randn(32, 16).t()
    a = qc.quantize_per_channel(t, "int8")
    b = qc.quantize_per_channel(t.contiguous(), "int8")
    assert torch.equal(a.q_tensor, b.q_tensor) and torch.equal(a.scales, b.scales)


# ---------------------------------------------------------------- scheme dispatch, dequantization

def test_scheme_strings_and_members_agree():
    t = torch.randn(4, 8)
    for scheme in qc.QuantScheme:
        for act in (True, False):
            a = qc.quantize_with_scheme(t, "uint4", scheme, act, 4)
            b = qc.quantize_with_scheme(t=t, q_dtype=qc.QuantDtype.UINT4, quant_scheme=str(scheme.value),
                                        is_act=act, quant_group_size=4)
            assert torch.equal(a.q_tensor, b.q_tensor) and torch.equal(a.scales, b.scales)
            assert a.group_size == (4 if scheme == "per_group" else None)


@pytest.mark.parametrize("scheme,text", [(None, "None"), ("per_row", "per_row"), (qc.QuantMethod.FP8, "fp8")])
def test_unknown_scheme(scheme, text):
    with pytest.raises(qc.NotSupportedError, match=f"^Not Supported: {text}$"):
        qc.quantize_with_scheme(torch.randn(2, 2), "int8", scheme, False)
    with pytest.raises(qc.NotSupportedError, match=f"^Not Supported: {text}$"):
        qc.fake_quantize(torch.randn(2, 2), "int8", scheme, False)


def test_per_group_without_size_asserts_first():
    with pytest.raises(AssertionError):
        qc.quantize_with_scheme(torch.ones(2, 2, dtype=torch.int8), "bogus", "per_group", False)


def test_missing_argument():
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.quantize_with_scheme(torch.randn(2, 2), "int8", "per_tensor")
    assert qc.quantize_with_scheme(torch.randn(2, 2), "int8", "per_tensor", False, None, "extra").group_size is None


def test_dequantize_reads_stored_zero_points():
    res = qc.quantize_per_token(t32([-1.0, 1.0]), "uint8")
    back = qc.dequantize_tensor(res, F32)
    s = 2.0 / 255
    torch.testing.assert_close(back, t32([(0 - 127) * s, (254 - 127) * s]))
    bf = qc.quantize_per_channel(torch.randn(3, 8, dtype=BF16), "int8")
    assert qc.dequantize_tensor(bf, torch_org_dtype=F32).dtype == F32


# ---------------------------------------------------------------- fake quantization

@pytest.mark.parametrize("shape", [(4, 256), (2, 3, 256)])
@pytest.mark.parametrize("dtype", [F32, BF16, F16])
@pytest.mark.parametrize("q_dtype,scheme,g", [
    ("fp8", "per_tensor", None), ("fp8", "per_channel", None), ("int8", "per_channel", None),
    ("uint4", "per_group", 128), ("int4", "per_group", 64), ("uint8", "per_tensor", None),
])
def test_fake_quantize_shape_type_and_error(shape, dtype, q_dtype, scheme, g):
    t = torch.randn(shape).to(dtype)
    before = t.clone()
    out = qc.fake_quantize(t, q_dtype, scheme, True, quant_group_size=g)
    assert out.shape == t.shape and out.dtype == dtype and out.data_ptr() != t.data_ptr()
    assert torch.equal(t, before)
    flat = t.reshape(-1, shape[-1])
    ref = qc.dequantize_tensor(qc.quantize_with_scheme(flat, q_dtype, scheme, False, g), dtype).reshape(shape)
    assert torch.equal(out, ref)
    # error bound: half a step of the scale (nearest code) per element, a step for e4m3
    step = {"fp8": 0.07, "int8": 0.5 / 127, "uint8": 0.5 / 255, "int4": 0.5 / 7, "uint4": 0.5 / 15}[q_dtype]
    rng = t.float().abs().max() * (2 if q_dtype.startswith("u") else 1)
    slack = t.float().abs().max() * (2.0 ** -8 if dtype != F32 else 1e-6)
    assert (out.float() - t.float()).abs().max() <= rng * step * 1.01 + slack


def two_step_fake_quantize(t, q_dtype, scheme, g, is_act=False):
    """Codes first, then their values: the composition that fake quantization must equal bit for bit."""
    flat = t.reshape(-1, t.shape[-1])
    return qc.dequantize_tensor(qc.quantize_with_scheme(flat, q_dtype, scheme, is_act, g), t.dtype).reshape(t.shape)


def raw_bits(t):
    return t.contiguous().view(torch.int16 if t.element_size() == 2 else torch.int32)


def hard_rows(cols, specials):
    """Rows of mixed magnitudes; with `specials`, also an all-zero row (zero scales), rows whose
    scaled values are all ties, subnormals, a constant row, NaN and infinities."""
    g = torch.Generator().manual_seed(0)
    t = torch.randn(12, cols, generator=g) * 10.0 ** torch.randint(-3, 4, (12, 1), generator=g)
    if specials:
        t[0] = 0.0
        t[1] = (torch.arange(cols) % 127) - 63.5  # int8: scale 1, all but one value a tie
        t[1, 0] = 127.0
        t[2] = (torch.arange(cols) % 15) + 0.5  # uint4: scale 1, zero 0, ties
        t[2, :2] = torch.tensor([0.0, 15.0])
        t[3] = torch.randn(cols, generator=g) * 1e-39
        t[4] = 3.0
        t[5, 5] = float("nan")
        t[6, 7], t[7, 9] = float("inf"), -float("inf")
    return t


FAKE_QUANT_TARGETS = [("fp8", "per_tensor", None), ("fp8", "per_channel", None), ("fp8", "per_group", 28),
                      ("int8", "per_tensor", None), ("int8", "per_channel", None), ("int8", "per_group", 7),
                      ("uint4", "per_tensor", None), ("uint4", "per_channel", None), ("uint4", "per_group", 28),
                      ("int4", "per_group", 28), ("uint8", "per_channel", None)]


@pytest.mark.parametrize("q_dtype,scheme,g", FAKE_QUANT_TARGETS)
@pytest.mark.parametrize("dtype", [F32, BF16, F16])
@pytest.mark.parametrize("layout", ["rows", "transposed", "3-d"])
@pytest.mark.parametrize("specials", [False, True])
def test_fake_quantize_is_the_two_step_bit_for_bit(q_dtype, scheme, g, dtype, layout, specials):
    """203 columns: vector bodies and scalar tails; groups of 28 cross row ends."""
    t = hard_rows(203, specials)
    if layout == "transposed":
        t = hard_rows(203, specials).t().contiguous().t()  # same values, column-major
    elif layout == "3-d":
        t = t.reshape(3, 4, 203)
    t = t.to(dtype)
    for is_act in (False, True):
        out = qc.fake_quantize(t, q_dtype, scheme, is_act, quant_group_size=g)
        assert out.dtype == dtype and out.shape == t.shape
        assert torch.equal(raw_bits(out), raw_bits(two_step_fake_quantize(t, q_dtype, scheme, g, is_act)))


# Every bfloat16 bit pattern, shuffled into rows so that each row mixes magnitudes (and about
# a third of them are free of NaN and infinity).
ALL_BF16_ROWS = torch.arange(-(1 << 15), 1 << 15, dtype=torch.int32).to(torch.int16).view(BF16)[
    torch.randperm(1 << 16, generator=torch.Generator().manual_seed(0))].reshape(256, 256)


@pytest.mark.parametrize("q_dtype,scheme,g", [("fp8", "per_channel", None), ("fp8", "per_group", 32),
                                              ("int8", "per_channel", None), ("uint4", "per_group", 32)])
@pytest.mark.parametrize("dtype", [F32, BF16])
def test_fake_quantize_every_bfloat16_is_the_two_step(q_dtype, scheme, g, dtype):
    t = ALL_BF16_ROWS.to(dtype)
    out = qc.fake_quantize(t, q_dtype, scheme, False, quant_group_size=g)
    assert torch.equal(raw_bits(out), raw_bits(two_step_fake_quantize(t, q_dtype, scheme, g)))


def test_fake_quantize_e4m3_every_value_at_scale_one():
    """With 448 present the per-tensor scale is 1: every bfloat16 value in range, and random
    float32 ones, go through the e4m3 rounding as they are (subnormals, ties, signed zeros)."""
    bf16 = ALL_BF16_ROWS.reshape(-1)
    bits = torch.randint(-(1 << 31), (1 << 31) - 1, (1 << 18,), generator=torch.Generator().manual_seed(1),
                         dtype=torch.int64).to(torch.int32).view(F32)
    for t in (bf16, bf16.float(), bits):
        t = torch.cat([t[t.abs() <= 448], torch.tensor([448.0], dtype=t.dtype)]).reshape(1, -1)
        out = qc.fake_quantize(t, "fp8", "per_tensor", False)
        assert torch.equal(raw_bits(out), raw_bits(two_step_fake_quantize(t, "fp8", "per_tensor", None)))
        # the element conversion's values (x * 1 + 0 turns -0 into +0)
        assert torch.equal(raw_bits(out), raw_bits((t.float() + 0.0).to(FP8).to(t.dtype)))


def test_fake_quantize_rounds_to_nearest():
    out = qc.fake_quantize(t32([-127.0, 1.75, -1.75, 2.5]), "int8", "per_channel", False)
    assert out.tolist() == [[-127.0, 2.0, -2.0, 2.0]]


@pytest.mark.parametrize("shape", [(8,), (1, 2, 2, 2)])
def test_fake_quantize_dims(shape):
    with pytest.raises(AssertionError):
        qc.fake_quantize(torch.randn(shape), "int8", "per_channel", False)


# ---------------------------------------------------------------- layer classes

LAYER_CONSTANTS = [
    # type, scheme, dtype, use_calibration, use_act_quantization
    ("Fp8PerTensorQuantLayer", "per_tensor", "fp8", True, True),
    ("Fp8PerChannelQuantLayer", "per_channel", "fp8", False, True),
    ("Int8PerChannelQuantLayer", "per_channel", "int8", False, True),
    ("Uint4PerGroupQuantLayer", "per_group", "uint4", False, False),
]
CONSTANTS = ("quant_scheme", "quant_dtype", "use_calibration", "use_act_quantization")


@pytest.mark.parametrize("name,scheme,dtype,calib,act", LAYER_CONSTANTS)
def test_layer_class_constants(name, scheme, dtype, calib, act):
    cls = getattr(qc, name)
    assert cls.__bases__ == (qc.QuantLayer,) and cls.__module__ == "quarn_core"
    assert issubclass(cls, qc.ReplacementModule) and issubclass(cls, torch.nn.Module)
    assert cls.quant_scheme is qc.QuantScheme(scheme) and cls.quant_dtype is qc.QuantDtype(dtype)
    assert cls.use_calibration is calib and cls.use_act_quantization is act


def test_abstract_bases():
    import abc
    assert qc.ReplacementModule.__bases__ == (abc.ABC, torch.nn.Module)
    for c in CONSTANTS:
        with pytest.raises(AttributeError):
            getattr(qc.QuantLayer, c)
    assert list(qc.QuantLayer.__annotations__) == list(CONSTANTS)
    for cls in (qc.ReplacementModule, qc.QuantLayer):
        with pytest.raises(NotImplementedError) as e:
            cls.from_modules(["model.layers.0.mlp.up_proj"], ctx=None)
        assert str(e.value) == ""
        with pytest.raises(TypeError, match="Missing required positional argument"):
            cls.from_modules(["x"])


def bias_param(n):
    return torch.nn.Parameter(torch.randn(n))


CTOR_CASES = [
    # type, positional args, names in state_dict order
    ("Fp8PerTensorQuantLayer", lambda: (torch.zeros(4, 8, dtype=torch.int8), torch.tensor(1.0), torch.tensor(2.0),
                                        bias_param(4)), ["weight", "weight_scale", "in_scale", "bias"]),
    ("Fp8PerTensorQuantLayer", lambda: (torch.zeros(4, 8, dtype=torch.int8), torch.tensor(1.0), torch.tensor(2.0)),
     ["weight", "weight_scale", "in_scale"]),
    ("Fp8PerChannelQuantLayer", lambda: (torch.zeros(4, 8, dtype=torch.int8), torch.ones(4, 1)),
     ["weight", "weight_scale"]),
    ("Int8PerChannelQuantLayer", lambda: (torch.zeros(4, 8, dtype=torch.int8), torch.ones(4, 1),
                                          torch.zeros(4, 1, dtype=torch.int8), bias_param(4)),
     ["weight", "weight_scale", "zeros", "bias"]),
    ("Uint4PerGroupQuantLayer", lambda: (torch.zeros(8, 1, dtype=torch.int32), torch.ones(1, 8),
                                         torch.zeros(1, 1, dtype=torch.int32), bias_param(8)),
     ["qweight", "scales", "bias", "qzeros"]),
    ("Uint4PerGroupQuantLayer", lambda: (torch.zeros(8, 1, dtype=torch.int32), torch.ones(1, 8),
                                         torch.zeros(1, 1, dtype=torch.int32)),
     ["qweight", "scales", "qzeros"]),
]
FROZEN = {"weight", "qweight", "zeros", "qzeros"}


@pytest.mark.parametrize("name,make_args,entries", CTOR_CASES)
def test_constructor_registration(name, make_args, entries):
    args = make_args()
    layer = getattr(qc, name)(*args, *[None] * (4 - len(args)), "ignored extra")
    assert list(layer.state_dict()) == entries
    for n, p in layer.named_parameters():
        assert p.requires_grad == (n not in FROZEN or n == "bias")
    assert layer.named_parameters().__next__()[1].data_ptr() == args[0].data_ptr()  # no copy
    args[0].add_(1)
    assert next(layer.parameters()).flatten()[0] == 1
    if len(args) == 4 and args[3] is not None:
        assert layer.bias is args[3]
    elif name != "Fp8PerTensorQuantLayer":
        assert layer.bias is None
    with pytest.raises(Exception):
        layer(torch.zeros(8))  # no forward computation


def test_constructor_arguments():
    w, s = torch.zeros(2, 2, dtype=torch.int8), torch.tensor(1.0)
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.Fp8PerTensorQuantLayer(q_weight=w, weight_scale=s)
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.Uint4PerGroupQuantLayer(torch.zeros(2, 1, dtype=torch.int32))
    layer = qc.Fp8PerTensorQuantLayer(q_weight=w, weight_scale=s, in_scale=s.clone(), other=1)
    assert layer.bias is None
    with pytest.raises(TypeError):
        qc.Int8PerChannelQuantLayer(w, torch.ones(2, 1), None, torch.ones(2))  # a plain tensor as bias


# ---------------------------------------------------------------- packing

POS = [0, 4, 1, 5, 2, 6, 3, 7]


def unpack_ref(words, cols):
    out = torch.zeros(words.shape[0], cols, dtype=torch.int32)
    for k in range(cols):
        out[:, k] = (words[:, k // 8] >> (4 * POS[k % 8])) & 0xF
    return out


def pack_ref(t):
    order = [0, 2, 4, 6, 1, 3, 5, 7]
    out = torch.zeros(t.shape[0], t.shape[1] // 8, dtype=torch.int32)
    for c in range(t.shape[1] // 8):
        for i in range(8):
            out[:, c] |= t[:, 8 * c + order[i]] << (4 * i)
    return out


PACK_WORDS = [
    # row of eight values, stored word
    ([1, 2, 3, 4, 5, 6, 7, 8], -2042464975),  # hex 86427531
    ([0, 1, 0, 0, 0, 0, 0, 0], 65536),
    ([0, 0, 0, 0, 0, 0, 1, 0], 4096),
    ([0, 0, 0, 0, 0, 0, 0, 15], -268435456),
    ([0] * 8, 0),
    ([15] * 8, -1),
]


@pytest.mark.parametrize("row,word", PACK_WORDS)
def test_pack_words(row, word):
    t = torch.tensor([row], dtype=torch.int32)
    assert qc.pack_uint4_columns(t).tolist() == [[word]]
    assert torch.equal(unpack_ref(qc.pack_uint4_columns(t), 8), t)


@pytest.mark.parametrize("rows,cols,words", [(3, 40, 5), (2, 64, 8), (5, 12, 1), (4, 7, 0), (0, 16, 2)])
def test_pack_matches_reference_and_round_trips(rows, cols, words):
    t = torch.randint(0, 16, (rows, cols), dtype=torch.int32)
    before = t.clone()
    packed = qc.pack_uint4_columns(t)
    assert packed.shape == (rows, words) and packed.dtype == torch.int32
    assert torch.equal(packed, pack_ref(t)) and torch.equal(t, before)
    assert torch.equal(unpack_ref(packed, words * 8), t[:, : words * 8])
    assert torch.equal(qc.pack_uint4_columns(t.t().contiguous().t()), packed)  # strided rows


# ---------------------------------------------------------------- builders on a tiny Llama

from tiny_models import llama_config  # noqa: E402
import transformers  # noqa: E402

LINEARS = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
           "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]
FP8_GROUPS = [["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"], ["self_attn.o_proj"],
              ["mlp.gate_proj", "mlp.up_proj"], ["mlp.down_proj"]]


def tiny_llama(dtype=BF16, **overrides):
    torch.manual_seed(0)
    return transformers.LlamaForCausalLM(llama_config(**overrides)).to(dtype).eval()


def names_in(block, suffixes):
    return [f"model.layers.{block}.{s}" for s in suffixes]


def make_ctx(model, group_size=None, stats=True):
    inp_stats = None
    if stats:
        inp_stats = {n: torch.rand(m.in_features) * 4 for n, m in model.named_modules()
                     if isinstance(m, torch.nn.Linear) and n.startswith("model.")}
    return qc.QuantizationContext(model=model, inp_stats=inp_stats, quant_group_size=group_size)


def linear_model(out_f, in_f, dtype=BF16, bias=True):
    torch.manual_seed(1)
    model = torch.nn.Module()
    model.proj = torch.nn.Linear(in_f, out_f, bias=bias).to(dtype)
    return model


def test_fp8_per_tensor_group_is_joint():
    model = tiny_llama()
    ctx = make_ctx(model)
    names = names_in(0, FP8_GROUPS[0])
    mods = [model.get_submodule(n) for n in names]
    before = [m.weight.clone() for m in mods]
    layers = qc.Fp8PerTensorQuantLayer.from_modules(names, ctx)
    assert [type(x) for x in layers] == [qc.Fp8PerTensorQuantLayer] * 3
    joined = torch.cat([m.weight.data for m in mods])
    ref = qc.quantize_with_scheme(joined, "fp8", "per_tensor", False)
    in_ref = torch.cat([ctx.inp_stats[n] for n in names]).abs().max() / 448.0
    offset = 0
    for layer, m in zip(layers, mods):
        r = m.weight.shape[0]
        assert layer.weight.dtype == torch.int8 and layer.weight.shape == m.weight.shape
        assert torch.equal(layer.weight, ref.q_tensor[offset:offset + r].view(torch.int8))
        assert layer.weight_scale.dtype == F32 and layer.weight_scale.shape == ()
        assert layer.weight_scale == ref.scales.float() == (joined.abs().max() / 448.0).float()
        assert layer.in_scale.dtype == F32 and torch.isclose(layer.in_scale, in_ref)
        offset += r
    # no storage shared between the layers of a group
    ptrs = [t.untyped_storage().data_ptr() for x in layers for t in (x.weight, x.weight_scale, x.in_scale)]
    assert len(set(ptrs)) == len(ptrs)
    layers[0].weight_scale.data.add_(1)
    assert layers[1].weight_scale != layers[0].weight_scale
    assert all(torch.equal(m.weight, b) for m, b in zip(mods, before))


def test_fp8_per_tensor_statistics_subset_and_refusals():
    model = tiny_llama()
    names = names_in(1, FP8_GROUPS[2])
    only = {names[1]: torch.full((128,), 896.0)}
    layers = qc.Fp8PerTensorQuantLayer.from_modules(target_names=names,
                                                    ctx=qc.QuantizationContext(model=model, inp_stats=only))
    assert len(layers) == 2 and all(x.in_scale == 2.0 for x in layers)
    for ctx, group in [(qc.QuantizationContext(model=model), names), (qc.QuantizationContext(model=model,
                       inp_stats={}), names), (make_ctx(model), [])]:
        with pytest.raises(AssertionError):
            qc.Fp8PerTensorQuantLayer.from_modules(group, ctx)
    with pytest.raises(AttributeError):
        qc.Fp8PerTensorQuantLayer.from_modules(["model.nope"], make_ctx(model))


@pytest.mark.parametrize("dtype", [BF16, F16, F32])
@pytest.mark.parametrize("bias", [True, False])
def test_fp8_per_channel_layer(dtype, bias):
    model = linear_model(16, 32, dtype, bias)
    src = model.proj
    before = src.weight.clone()
    (layer,) = qc.Fp8PerChannelQuantLayer.from_modules(["proj"], qc.QuantizationContext(model=model))
    sd = layer.state_dict()
    assert list(sd) == ["weight", "weight_scale", "zeros"] + (["bias"] if bias else [])
    assert sd["weight"].dtype == torch.int8 and sd["weight"].shape == (16, 32)
    assert sd["weight_scale"].dtype == dtype and sd["weight_scale"].shape == (16, 1)
    assert sd["zeros"].dtype == FP8 and sd["zeros"].shape == (16, 1) and sd["zeros"].float().abs().max() == 0
    assert (layer.bias is src.bias) if bias else layer.bias is None
    w = src.weight.float()
    amax_pos = w.abs().argmax(1)
    peak = layer.weight[torch.arange(16), amax_pos]
    assert set(peak.tolist()) <= {126, -2}  # the bytes of +448 and -448 in e4m3
    torch.testing.assert_close(layer.weight_scale.float(), (w.abs().amax(1, keepdim=True) / 448).to(dtype).float())
    back = layer.weight.view(FP8).float() * layer.weight_scale.float()
    assert ((back - w).abs() <= w.abs().amax(1, keepdim=True) * 0.07).all()
    assert torch.equal(src.weight, before)


def test_fp8_per_channel_module_without_bias_attribute():
    class Bare(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = torch.nn.Parameter(torch.randn(8, 16))

    model = torch.nn.Module()
    model.bare = Bare()
    for cls in (qc.Fp8PerChannelQuantLayer, qc.Int8PerChannelQuantLayer):
        (layer,) = cls.from_modules(["bare"], qc.QuantizationContext(model=model))
        assert layer.bias is None and "zeros" in layer.state_dict()


def test_int8_per_channel_layer():
    model = tiny_llama()
    name = "model.layers.0.mlp.down_proj"
    src = model.get_submodule(name)
    (layer,) = qc.Int8PerChannelQuantLayer.from_modules([name], make_ctx(model, stats=False))
    ref = qc.quantize_per_channel(src.weight.data, "int8")
    assert torch.equal(layer.weight, ref.q_tensor) and layer.weight.dtype == torch.int8
    assert layer.weight_scale.dtype == BF16 and layer.weight_scale.shape == (128, 1)
    assert layer.zeros.dtype == torch.int8 and layer.zeros.abs().max() == 0
    assert "bias" not in layer.state_dict()


@pytest.mark.parametrize("cls", ["Fp8PerChannelQuantLayer", "Int8PerChannelQuantLayer", "Uint4PerGroupQuantLayer"])
@pytest.mark.parametrize("names", [[], ["model.layers.0.mlp.up_proj", "model.layers.0.mlp.gate_proj"]])
def test_single_layer_builders_refuse_other_group_sizes(cls, names):
    model = tiny_llama()
    with pytest.raises(AssertionError) as e:
        getattr(qc, cls).from_modules(names, make_ctx(model, group_size=128))
    assert str(e.value) == ""


UINT4_SHAPES = [
    # out, in, g, qweight, scales, qzeros
    (16, 256, 128, (256, 2), (2, 16), (2, 2)),
    (96, 256, 128, (256, 12), (2, 96), (2, 12)),
    (256, 384, 128, (384, 32), (3, 256), (3, 32)),
]


@pytest.mark.parametrize("out_f,in_f,g,qw,sc,qz", UINT4_SHAPES)
@pytest.mark.parametrize("bias", [True, False])
def test_uint4_saved_layout(out_f, in_f, g, qw, sc, qz, bias):
    model = linear_model(out_f, in_f, BF16, bias)
    src = model.proj
    before = src.weight.clone()
    (layer,) = qc.Uint4PerGroupQuantLayer.from_modules(["proj"], qc.QuantizationContext(model=model,
                                                                                          quant_group_size=g))
    sd = layer.state_dict()
    assert list(sd) == ["qweight", "scales"] + (["bias"] if bias else []) + ["qzeros"]
    assert (sd["qweight"].dtype, tuple(sd["qweight"].shape)) == (torch.int32, qw)
    assert (sd["scales"].dtype, tuple(sd["scales"].shape)) == (BF16, sc) and sd["scales"].is_contiguous()
    assert (sd["qzeros"].dtype, tuple(sd["qzeros"].shape)) == (torch.int32, qz)
    assert (layer.bias is src.bias) if bias else layer.bias is None
    assert torch.equal(src.weight, before)
    # unpacked, the words are the grouped quantization transposed
    ref = qc.quantize_per_group(src.weight.data, "uint4", g)
    assert torch.equal(unpack_ref(layer.qweight, out_f), ref.q_tensor.reshape(out_f, in_f).t())
    assert torch.equal(unpack_ref(layer.qzeros, out_f), ref.q_zeros.reshape(out_f, -1).t())
    assert torch.equal(layer.scales, ref.scales.reshape(out_f, -1).t())


def test_uint4_packs_the_example_word():
    """Weights whose first column across output channels 0..7 quantizes to 1..8."""
    w = torch.zeros(8, 8)
    w[:, 0] = torch.arange(1, 9, dtype=F32)
    w[:, 2] = 15.0  # every group spans 0..15: scale 1, zero point 0
    model = torch.nn.Module()
    model.proj = torch.nn.Linear(8, 8, bias=False)
    model.proj.weight.data.copy_(w)
    (layer,) = qc.Uint4PerGroupQuantLayer.from_modules(["proj"], qc.QuantizationContext(model=model,
                                                                                          quant_group_size=8))
    assert layer.qweight[:, 0].tolist() == [-2042464975, 0, -1, 0, 0, 0, 0, 0]
    assert layer.qzeros.tolist() == [[0]] and torch.equal(layer.scales, torch.ones(1, 8))


def test_uint4_refusals():
    model = linear_model(12, 256)
    with pytest.raises(qc.NotSupportedError, match=r"layer proj has weight shape torch.Size\(\[12, 256\]\).*"
                                                   r"not a multiple of 8"):
        qc.Uint4PerGroupQuantLayer.from_modules(["proj"], qc.QuantizationContext(model=model, quant_group_size=128))
    with pytest.raises(RuntimeError, match="invalid for input of size"):
        qc.Uint4PerGroupQuantLayer.from_modules(["proj"], qc.QuantizationContext(model=linear_model(16, 192),
                                                                                    quant_group_size=128))
    with pytest.raises(AssertionError):  # the group size is tested before the names
        qc.Uint4PerGroupQuantLayer.from_modules(["nope"], qc.QuantizationContext(model=model))


def test_weight_type_refused_by_quantizer():
    model = linear_model(16, 128, torch.float64)
    for cls in ("Fp8PerChannelQuantLayer", "Int8PerChannelQuantLayer", "Uint4PerGroupQuantLayer"):
        with pytest.raises(AssertionError):
            getattr(qc, cls).from_modules(["proj"], qc.QuantizationContext(model=model, quant_group_size=128))


@pytest.mark.parametrize("cls,group_size,groups", [
    ("Fp8PerTensorQuantLayer", None, FP8_GROUPS),
    ("Fp8PerChannelQuantLayer", None, [[s] for s in LINEARS]),
    ("Int8PerChannelQuantLayer", None, [[s] for s in LINEARS]),
    ("Uint4PerGroupQuantLayer", 128, [[s] for s in LINEARS]),
])
def test_replace_tiny_llama_and_save(tmp_path, cls, group_size, groups):
    from safetensors import safe_open

    model = tiny_llama()
    ctx = make_ctx(model, group_size)
    layer_type = getattr(qc, cls)
    with torch.inference_mode():
        built = [(n, x) for b in range(2) for g in groups
                 for n, x in zip(names_in(b, g), layer_type.from_modules(names_in(b, g), ctx))]
    for name, layer in built:
        model.set_submodule(name, layer)
    model.save_pretrained(tmp_path)
    with safe_open(str(tmp_path / "model.safetensors"), "pt") as f:
        keys = set(f.keys())
        expected = {"Fp8PerTensorQuantLayer": ["weight", "weight_scale", "in_scale"],
                    "Uint4PerGroupQuantLayer": ["qweight", "scales", "qzeros"]}.get(
                        cls, ["weight", "weight_scale", "zeros"])
        for name, layer in built:
            assert {k for k in keys if k.startswith(name + ".")} == {f"{name}.{e}" for e in expected}
            for e in expected:
                saved = f.get_tensor(f"{name}.{e}")
                assert saved.dtype == getattr(layer, e).dtype and torch.equal(saved, getattr(layer, e).data)


# ---------------------------------------------------------------- selection

SELECTION = [
    # method, dynamic, level, layer type, smoothing scheme
    ("fp8", None, 0, "Fp8PerTensorQuantLayer", "NO_SMOOTHING"),
    ("fp8", None, 1, "Fp8PerTensorQuantLayer", "DYNAMIC"),
    ("fp8", None, 2, "Fp8PerChannelQuantLayer", "DYNAMIC"),
    ("int8", None, 0, "Int8PerChannelQuantLayer", "STATIC"),
    ("int8", None, 1, "Int8PerChannelQuantLayer", "DYNAMIC"),
    ("awq", None, 0, "Uint4PerGroupQuantLayer", "STATIC"),
    ("awq", None, 1, "Uint4PerGroupQuantLayer", "DYNAMIC"),
    ("fp8", True, 7, "Fp8PerChannelQuantLayer", "DYNAMIC"),
    ("fp8", False, 0, "Fp8PerTensorQuantLayer", "DYNAMIC"),
    ("fp8", torch.tensor(False), 1, "Fp8PerTensorQuantLayer", "DYNAMIC"),  # torch's boolean, given and false
    ("fp8", torch.tensor([True]), 1, "Fp8PerChannelQuantLayer", "DYNAMIC"),
    ("int8", True, 5, "Int8PerChannelQuantLayer", "DYNAMIC"),
    ("int8", torch.tensor(True), 9, "Int8PerChannelQuantLayer", "DYNAMIC"),
    ("awq", True, 2, "Uint4PerGroupQuantLayer", "DYNAMIC"),
    ("fp8", None, True, "Fp8PerTensorQuantLayer", "DYNAMIC"),  # True is level 1
    ("int8", None, False, "Int8PerChannelQuantLayer", "STATIC"),  # False is level 0
    ("awq", None, 1.0, "Uint4PerGroupQuantLayer", "DYNAMIC"),
]


@pytest.mark.parametrize("method,dynamic,level,layer,scheme", SELECTION)
def test_selection(method, dynamic, level, layer, scheme):
    for m in (method, qc.QuantMethod(method)):
        assert qc.get_quant_layer_type(m, dynamic, level) is getattr(qc, layer)
        assert qc.get_quant_layer_type(method=m, dynamic=dynamic, pedantic_level=level, x=1) is getattr(qc, layer)
        assert qc.get_smoothing_scheme(m, dynamic, level) is qc.SmoothingScheme[scheme]
        assert qc.get_smoothing_scheme(method=m, dynamic_quant=dynamic, pedantic_level=level) is \
            qc.SmoothingScheme[scheme]


LEVEL_REFUSALS = [
    ("int8", 2, "int8", "[0, 1]"),
    ("fp8", 3, "fp8", "[0, 1, 2]"),
    ("awq", -1, "awq", "[0, 1]"),
]


@pytest.mark.parametrize("method,level,text,levels", LEVEL_REFUSALS)
def test_level_refusals(method, level, text, levels):
    message = f"Not Supported: `{text}` quantization only supports following pedantic_levels: {levels}"
    for m in (method, qc.QuantMethod(method)):
        for fn in (qc.get_quant_layer_type, qc.get_smoothing_scheme):
            with pytest.raises(qc.NotSupportedError) as e:
                fn(m, None, level)
            assert str(e.value) == message
            assert isinstance(e.value.__cause__, KeyError) and e.value.__cause__.args == (level,)


@pytest.mark.parametrize("method,detail", [
    ("int8", "Currently, QUARN does not support static int8 quantization."),
    ("awq", "AWQ only supports dynamic quantization."),
])
@pytest.mark.parametrize("dynamic", [False, torch.tensor(False)])
def test_static_refusals(method, detail, dynamic):
    with pytest.raises(qc.NotSupportedError) as e:
        qc.get_quant_layer_type(method, dynamic, 1)
    assert str(e.value) == "Not Supported: " + detail and e.value.__cause__ is None
    assert qc.get_smoothing_scheme(method, dynamic, 1) is qc.SmoothingScheme.DYNAMIC


def test_unknown_method_and_level_types():
    for dynamic in (None, True):
        with pytest.raises(KeyError):
            qc.get_quant_layer_type("int4", dynamic, 1)
    with pytest.raises(KeyError):
        qc.get_smoothing_scheme("int4", None, 1)
    assert qc.get_smoothing_scheme("int4", True, 1) is qc.SmoothingScheme.DYNAMIC
    with pytest.raises(qc.NotSupportedError, match="`pedantic_level` must be an integer"):
        qc.get_quant_layer_type("fp8", None, [1])
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.get_quant_layer_type("fp8", None)


def test_tables():
    layer_rows = {m: {lv: t.__name__ for lv, t in row.items()} for m, row in qc.QUANT_LAYER_TYPE_TABLE.items()}
    assert list(layer_rows) == [qc.QuantMethod.FP8, qc.QuantMethod.INT8, qc.QuantMethod.AWQ]
    assert layer_rows == {
        "fp8": {0: "Fp8PerTensorQuantLayer", 1: "Fp8PerTensorQuantLayer", 2: "Fp8PerChannelQuantLayer"},
        "int8": {0: "Int8PerChannelQuantLayer", 1: "Int8PerChannelQuantLayer"},
        "awq": {0: "Uint4PerGroupQuantLayer", 1: "Uint4PerGroupQuantLayer"},
    }
    smoothing = {m: {lv: s.name for lv, s in row.items()} for m, row in qc.SMOOTHING_SCHEME_TABLE.items()}
    assert smoothing == {"fp8": {0: "NO_SMOOTHING", 1: "DYNAMIC", 2: "DYNAMIC"},
                         "int8": {0: "STATIC", 1: "DYNAMIC"}, "awq": {0: "STATIC", 1: "DYNAMIC"}}
    assert list(qc.SMOOTHING_SCHEME_TABLE["int8"]) == [0, 1]
