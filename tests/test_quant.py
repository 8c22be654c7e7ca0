import math

import pytest
import torch

import quarn_core as qc

F32, BF16, F16 = torch.float32, torch.bfloat16, torch.float16
FP8 = torch.float8_e4m3fn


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
    ("quantize_per_tensor", t32(127.0, -3.7, 2.5, 0.0), "int8", torch.tensor(1.0),
     torch.tensor([127, -3, 2, 0], dtype=torch.int8), torch.tensor(0, dtype=torch.int8)),
    ("quantize_per_channel", t32([127.0, -1.0, 0.0], [0.0, 0.5, -254.0]), "int8", t32([1.0], [2.0]),
     torch.tensor([[127, -1, 0], [0, 0, -127]], dtype=torch.int8), torch.zeros(2, 1, dtype=torch.int8)),
    ("quantize_per_tensor", t32(448.0, -1.0, 0.3), "fp8", torch.tensor(1.0),
     torch.tensor([448.0, -1.0, 0.3125]).to(FP8), torch.tensor(0.0).to(FP8)),
    # float zero point 0.5 is used for the codes and stored truncated
    ("quantize_per_tensor", t32(-0.5, 254.5), "uint8", torch.tensor(1.0),
     torch.tensor([0, 255], dtype=torch.uint8), torch.tensor(0, dtype=torch.uint8)),
    ("quantize_per_tensor", t32(0.0, 7.5, 15.0), "uint4", torch.tensor(1.0),
     torch.tensor([0, 7, 15], dtype=torch.int32), torch.tensor(0, dtype=torch.int32)),
    # UINT8 row [-1, 1]: scale 2/255, float zero point 127.5 stored as 127; 1.0 scales to
    # just under 127.5 in float32, so its code truncates to 254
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


def test_per_row_matches_torch_reference():
    """The codes are the reference formula truncated, not rounded."""
    t = torch.randn(16, 64)
    res = qc.quantize_per_channel(t, "uint4")
    amax, amin = t.amax(-1, keepdim=True), t.amin(-1, keepdim=True)
    s = (amax - amin).clamp(min=1e-05) / 15
    z = (-(amin / s)).clamp(0, 15)
    ref = (t * (1 / s) + z).clamp(0, 15).to(torch.int32)
    torch.testing.assert_close(res.scales, s)
    assert (res.q_tensor - ref).abs().max() <= 1  # reciprocal rounding only
    assert (res.q_tensor == ref).float().mean() > 0.99
    assert torch.equal(res.q_zeros, z.to(torch.int32))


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
    # error bound: one step of the scale (truncation) per element
    step = {"fp8": 0.07, "int8": 1 / 127, "uint8": 1 / 255, "int4": 1 / 7, "uint4": 1 / 15}[q_dtype]
    rng = t.float().abs().max() * (2 if q_dtype.startswith("u") else 1)
    assert (out.float() - t.float()).abs().max() <= rng * step * 1.1 + 0.05


def test_fake_quantize_truncates():
    out = qc.fake_quantize(t32([-127.0, 1.75, -1.75]), "int8", "per_channel", False)
    assert out.tolist() == [[-127.0, 1.0, -1.0]]


@pytest.mark.parametrize("shape", [(8,), (1, 2, 2, 2)])
def test_fake_quantize_dims(shape):
    with pytest.raises(AssertionError):
        qc.fake_quantize(torch.randn(shape), "int8", "per_channel", False)
