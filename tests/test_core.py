import json
import logging
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest
import torch

import quarn_core as qc


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter (start-up effects are once per process)."""
    full_env = {**os.environ, **(env or {})}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env, timeout=120
    )


# ---------------------------------------------------------------- exceptions

BATCHING = (
    "Some samples in the calib dataset cannot be combined into a batch. To perform batched inference, ensure that "
    "all samples in your dataset are compatible for batching.Alternatively, set the dataset batch size to 1 for "
    "processing samples individually. \n"
)

EXCEPTION_CASES = [
    # class, args, kwargs, message
    ("QuarnException", (), {}, "None"),
    ("QuarnException", ("",), {}, ""),
    ("NotSupportedError", (), {}, "Not Supported: None"),
    ("NotFoundError", (), {"detail": "config.json"}, "Not Found: config.json"),
    ("ModelConfigError", ("first", "second"), {"detail": "kw", "other": 1}, "Invalid Model Configuration: first"),
    ("DatasetConfigError", ("x",), {}, "Invalid Dataset Configuration: x"),
    ("ValidateStageError", ("x",), {}, "Can't optimize the given model: x"),
    ("QuantizationError", ("x",), {}, "Quantization Failed: x"),
    ("InsufficientMemoryError", (3,), {}, "OOM: 3"),
    ("InsufficientMemoryError", (0.25,), {}, "OOM: 0.25"),
    ("BatchSizeNotFoundError", (), {}, "Could not find the optimal batch size."),
    ("BatchSizeNotFoundError", ("x", 2), {"detail": "y"}, "Could not find the optimal batch size."),
    ("DatasetBatchingError", ("stack expects each tensor to be equal size",), {},
     BATCHING + "stack expects each tensor to be equal size"),
]


@pytest.mark.parametrize("name,args,kwargs,message", EXCEPTION_CASES)
def test_exception_messages(name, args, kwargs, message):
    exc = getattr(qc, name)(*args, **kwargs)
    assert str(exc) == message
    assert exc.args == (message,)
    assert isinstance(exc, qc.QuarnException) and isinstance(exc, Exception)
    assert type(exc).__module__ == "quarn_core" and repr(type(exc)) == f"<class 'quarn_core.{name}'>"
    with pytest.raises(qc.QuarnException, match="^" + __import__("re").escape(message) + "$"):
        raise exc


def test_exception_tree_and_nested_detail():
    names = [c for c, *_ in EXCEPTION_CASES]
    for name in set(names) - {"QuarnException"}:
        assert getattr(qc, name).__bases__ == (qc.QuarnException,)
    assert qc.QuarnException.__bases__ == (Exception,)
    inner = qc.NotSupportedError("no")
    assert str(qc.QuarnException(inner)) == "Not Supported: no"
    assert BATCHING.count("\n") == 1


# ---------------------------------------------------------------- enumerations and records

ENUMS = {
    "QuantMethod": [("INT8", "int8"), ("FP8", "fp8"), ("AWQ", "awq")],
    "QuantScheme": [("PER_TENSOR", "per_tensor"), ("PER_CHANNEL", "per_channel"), ("PER_GROUP", "per_group")],
    "QuantDtype": [("INT8", "int8"), ("INT4", "int4"), ("UINT8", "uint8"), ("UINT4", "uint4"), ("FP8", "fp8")],
    "CollectStatType": [("MEAN", "mean"), ("MAX", "max")],
    "SmoothingScheme": [("NO_SMOOTHING", "no"), ("STATIC", "static"), ("DYNAMIC", "dynamic")],
    "ModelLoadClsType": [("AUTO_MODEL_FOR_CAUSAL_LM", "AutoModelForCausalLM")],
}


@pytest.mark.parametrize("enum_name", ENUMS)
def test_enum_members_are_their_texts(enum_name):
    cls = getattr(qc, enum_name)
    assert [(m.name, m.value) for m in cls] == ENUMS[enum_name]
    for member in cls:
        assert member == member.value and isinstance(member, str)
        assert f"{member}" == member.value and str(member) == member.value and "%s" % member == member.value
        assert {member: 1}[member.value] == 1
        assert member != member.name or member.name == member.value
    assert cls.__module__ == "quarn_core"


def test_member_name_is_not_a_value():
    assert "FP8" not in [m.value for m in qc.QuantMethod]
    assert [m.value for m in qc.ModelLoadClsType] == ["AutoModelForCausalLM"]


def test_records():
    ctx = qc.QuantizationContext(model="m")
    assert (ctx.calib_dataloader, ctx.args_dict, ctx.kwargs_dict, ctx.inp_stats, ctx.out_stats,
            ctx.quant_group_size) == (None,) * 6
    ctx.quant_group_size = 128
    assert ctx.quant_group_size == 128
    t = torch.zeros(1)
    assert qc.QuantizedTensor(t, t, t).group_size is None
    assert qc.LayerGroup(["a", "b"]) == qc.LayerGroup(target_layer_names=["a", "b"])
    assert qc.LayerGroup(["a", "b"]) != qc.LayerGroup(["b", "a"])
    assert qc.SmoothingGroup(["p"], ["q"], "l").inp_stat_target_layer_name == "l"
    with pytest.raises(TypeError):
        hash(qc.LayerGroup(["a"]))
    with pytest.raises(TypeError):
        qc.QuantDtypeInfo(1.0, 0.0, True)


# ---------------------------------------------------------------- module surface

def test_module_surface():
    assert qc.__version__ == "0.10" and isinstance(qc.__version__, str)
    assert qc.PACKAGE_NAME == "quarn-core"
    for name in ("JIT_SCRIPT_SOURCE", "jit_script_path", "jit_script_namespace", "remove_jit_script",
                 "jit_quantize_tensor", "jit_dequantize_tensor", "logger", "get_logger", "ColorFormatter"):
        assert hasattr(qc, name), name


def test_calling_convention_missing_argument():
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qc.get_logger()


# ---------------------------------------------------------------- kernels

def test_script_source_and_file():
    src = qc.JIT_SCRIPT_SOURCE
    assert len(src) == 717 and src.count("\n") == 20 and src.startswith("\nimport torch\n") and src.isascii()
    assert '    """Jit compiled quantization."""\n' in src and '    """Jit compiled de-quantization."""\n' in src
    assert src.count("@torch.jit.script\n") == 2 and src.count("with torch.jit.strict_fusion():") == 2
    path = qc.jit_script_path
    assert path.endswith(".py") and os.path.dirname(path) == tempfile.gettempdir()
    with open(path) as f:
        assert f.read() == src
    assert qc.jit_quantize_tensor is qc.jit_script_namespace["jit_quantize_tensor"]
    assert qc.jit_dequantize_tensor is qc.jit_script_namespace["jit_dequantize_tensor"]


def test_script_file_removed_at_exit_and_once_per_process():
    out = run_python("""
        import importlib, sys, quarn_core
        first = quarn_core.jit_script_path
        again = importlib.import_module("quarn_core")
        assert again is quarn_core and again.jit_script_path == first
        assert len(quarn_core.logger.handlers) == 1
        print(first)
    """)
    assert out.returncode == 0, out.stderr
    path = out.stdout.strip()
    assert path.endswith(".py") and not os.path.exists(path)


def test_script_file_outlives_a_forked_child_that_exits():
    out = run_python("""
        import os, sys, quarn_core
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # runs the exit handlers it inherited
        os.waitpid(pid, 0)
        print(os.path.exists(quarn_core.jit_script_path), quarn_core.jit_script_path)
    """)
    assert out.returncode == 0, out.stderr
    kept, path = out.stdout.split()
    assert kept == "True" and not os.path.exists(path)


def test_exit_handler_tolerates_missing_file():
    out = run_python("""
        import os, quarn_core
        os.remove(quarn_core.jit_script_path)
    """)
    assert out.returncode == 0 and out.stderr == ""


# value, scale, zero point, max, min, storage type, expected code
QUANT_CASES = [
    (2.7, 1.0, 0.0, 127.0, -128.0, torch.int8, 3),      # nearest code
    (-2.7, 1.0, 0.0, 127.0, -128.0, torch.int8, -3),
    (2.5, 1.0, 0.0, 127.0, -128.0, torch.int8, 2),      # ties to even
    (3.5, 1.0, 0.0, 127.0, -128.0, torch.int8, 4),
    (-2.5, 1.0, 0.0, 127.0, -128.0, torch.int8, -2),
    (300.0, 1.0, 0.0, 127.0, -128.0, torch.int8, 127),  # clamped before the conversion
    (-300.0, 1.0, 0.0, 127.0, -128.0, torch.int8, -128),
    (1.0, 0.5, 0.0, 127.0, -128.0, torch.int8, 2),      # multiplied by the reciprocal
    (0.0, 1.0, 3.7, 255.0, 0.0, torch.uint8, 4),        # zero point added before the clamp and the rounding
    (5.3, 0.5, 2.5, 15.0, 0.0, torch.int32, 13),
    (16.4, 1.0, 0.0, 15.0, 0.0, torch.int32, 15),
    (0.3, 1.0, 0.0, 448.0, -448.0, torch.float8_e4m3fn, 0.3125),  # e4m3: the conversion's own nearest value
    (500.0, 1.0, 0.0, 448.0, -448.0, torch.float8_e4m3fn, 448.0),
]


def _kernel_inputs():
    vals = torch.tensor([[c[0]] for c in QUANT_CASES])
    scales = torch.tensor([[c[1]] for c in QUANT_CASES])
    zeros = torch.tensor([[c[2]] for c in QUANT_CASES])
    return vals, scales, zeros


@pytest.mark.parametrize("case", QUANT_CASES)
def test_cpp_quantize_kernel_values(case):
    v, s, z, hi, lo, dtype, expected = case
    out = qc.quantize_elementwise(torch.tensor([v]), torch.tensor([s]), torch.tensor([z]), hi, lo, dtype)
    assert out.dtype == dtype and out.float().item() == expected


@pytest.mark.parametrize("in_dtype", [torch.float32, torch.float64, torch.bfloat16])
@pytest.mark.parametrize("dtype,hi,lo", [(torch.int8, 127.0, -128.0), (torch.int32, 15.0, 0.0),
                                         (torch.int64, 2.0 ** 62, -2.0 ** 62)])  # bounds beyond 2^24
def test_cpp_kernel_rounds_as_torch_round(in_dtype, dtype, hi, lo):
    g = torch.Generator().manual_seed(0)
    x = torch.randn(4000, generator=g) * 10.0 ** torch.randint(0, 12, (4000,), generator=g)
    ties = torch.arange(-600, 600) + 0.5
    big = torch.tensor([2.0 ** 22 + 0.5, 2.0 ** 23 - 0.5, -(2.0 ** 23) + 1.5, 2.0 ** 24 + 2, float("nan")])
    x = torch.cat([x, ties, big]).to(in_dtype)
    one, zero = torch.ones(1, dtype=in_dtype), torch.zeros(1, dtype=in_dtype)
    out = qc.quantize_elementwise(x, one, zero, hi, lo, dtype)
    acc = torch.float64 if in_dtype == torch.float64 else torch.float32
    ref = torch.nan_to_num(x.to(acc).clamp(lo, hi).round(), 0.0).to(dtype)
    assert torch.equal(out, ref)


def test_dequantize_kernel_value():
    out = qc.dequantize_elementwise(torch.tensor([3.0]), torch.tensor([0.5]), torch.tensor([1.0]))
    assert out.dtype == torch.float32 and out.item() == 1.0


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("layout", ["per_tensor", "per_row", "transposed"])
def test_dequantize_reads_e4m3_codes_like_converted_ones(dtype, layout):
    g = torch.Generator().manual_seed(0)
    codes = (torch.randn(16, 40, generator=g) * 100).clamp(-448, 448).to(torch.float8_e4m3fn)
    if layout == "transposed":
        codes = codes.t()
    rows = 1 if layout == "per_tensor" else codes.shape[0]
    s = (torch.rand(rows, 1, generator=g) + 0.01).to(dtype)
    z = torch.zeros(rows, 1, dtype=dtype)
    out = qc.dequantize_elementwise(codes, s, z)
    assert out.dtype == dtype
    assert torch.equal(out, qc.dequantize_elementwise(codes.to(dtype), s, z))


def test_scripted_and_cpp_kernels_agree_bitwise():
    """The scripted kernels can run only once per process on this CPU build, so one
    call covers a whole table of rows in a fresh interpreter."""
    code = """
        import runpy, torch, quarn_core as qc
        g = torch.Generator().manual_seed(0)
        t = torch.randn(64, 33, generator=g) * 40
        s = torch.rand(64, 1, generator=g) + 0.05
        z = torch.rand(64, 1, generator=g) * 8
        # rows on which every scaled value is a tie between two codes
        t[:4] = torch.arange(-66, 66).reshape(4, 33) + 0.5
        s[:4] = 1.0
        z[:4] = torch.tensor([[0.0], [1.0], [2.0], [3.0]])
        res = {}
        for name, dtype, hi, lo in [("int8", torch.int8, 127.0, -128.0), ("uint8", torch.uint8, 255.0, 0.0),
                                    ("fp8", torch.float8_e4m3fn, 448.0, -448.0), ("int32", torch.int32, 15.0, 0.0),
                                    ("int4", torch.int32, 7.0, -8.0)]:
            zz = torch.zeros_like(z) if name in ("int8", "fp8", "int4") else z
            # a fresh compile per storage type: the scripted kernel runs only once
            ns = runpy.run_path(qc.jit_script_path)
            a = ns["jit_quantize_tensor"](t, s, zz, hi, lo, dtype)
            b = qc.quantize_elementwise(t, s, zz, hi, lo, dtype)
            res[name] = torch.equal(a.view(torch.uint8) if name == "fp8" else a,
                                    b.view(torch.uint8) if name == "fp8" else b)
            # the rule in plain torch: integer codes rounded after the clamp, e4m3 converted as it is
            ref = torch.clamp(t * torch.reciprocal(s) + zz, lo, hi)
            ref = (ref if name == "fp8" else ref.round()).to(dtype)
            res[name + "_ref"] = torch.equal(b.view(torch.uint8) if name == "fp8" else b,
                                             ref.view(torch.uint8) if name == "fp8" else ref)
            d1 = ns["jit_dequantize_tensor"](a.float(), s, zz)
            d2 = qc.dequantize_elementwise(a.float(), s, zz)
            res[name + "_dq"] = torch.equal(d1, d2)
        print(res)
        assert all(res.values()), res
    """
    out = run_python(code)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_precision_tiny_scales_compute_in_float32(dtype):
    """In float16 the reciprocal of a scale below ~1.5e-5 is inf, which wrote ±max codes."""
    scale = torch.tensor([[1e-6]], dtype=dtype)
    codes = torch.arange(-5, 6, dtype=torch.float32)
    t = (codes * scale.float()).to(dtype)[None]
    out = qc.quantize_elementwise(t, scale, torch.zeros(1, 1), 127.0, -128.0, torch.int8)
    expected = torch.round(t.float() / scale.float()).to(torch.int8)
    assert torch.equal(out, expected)
    assert out.abs().max() <= 6


@pytest.mark.parametrize("dtype,hi,lo", [(torch.int8, 127.0, -128.0), (torch.float8_e4m3fn, 448.0, -448.0),
                                         (torch.int32, 15.0, 0.0)])
@pytest.mark.parametrize("in_dtype", [torch.float32, torch.float16, torch.bfloat16])
def test_zero_scale_gives_code_zero(dtype, hi, lo, in_dtype):
    t = torch.tensor([[0.0, 0.0], [1.0, -2.0]], dtype=in_dtype)
    s = torch.tensor([[0.0], [1.0]], dtype=in_dtype)
    out = qc.quantize_elementwise(t, s, torch.zeros(2, 1), hi, lo, dtype)
    codes = out.view(torch.uint8) if dtype == torch.float8_e4m3fn else out
    assert codes[0].tolist() == [0, 0]
    back = qc.dequantize_elementwise(out.float(), s.float(), torch.zeros(2, 1))
    assert torch.isfinite(back).all() and back[0].tolist() == [0.0, 0.0]
    assert s[0].item() == 0.0  # the stored scale stays 0


def test_kernel_broadcasts_and_handles_non_contiguous():
    t = torch.randn(8, 6).t()  # non-contiguous [6, 8]
    s = torch.rand(6, 1) + 0.1
    out = qc.quantize_elementwise(t, s, torch.zeros(1), 127.0, -128.0, torch.int8)
    ref = torch.clamp(t * torch.reciprocal(s), -128, 127).round().to(torch.int8)
    assert torch.equal(out, ref)


# Every bfloat16 bit pattern (each float32 class: zeros, subnormals, normals, the e4m3 ties,
# saturation, infinities, NaN) and random float32 bit patterns (ties broken by lower bits).
ALL_BF16 = torch.arange(-(1 << 15), 1 << 15, dtype=torch.int32).to(torch.int16).view(torch.bfloat16)
RANDOM_F32 = torch.randint(-(1 << 31), (1 << 31) - 1, (1 << 18,), dtype=torch.int64,
                           generator=torch.Generator().manual_seed(0)).to(torch.int32).view(torch.float32)
E4M3_INPUTS = {
    "all bfloat16": lambda: ALL_BF16,
    "all bfloat16 as float32": lambda: ALL_BF16.float(),
    "random float32": lambda: RANDOM_F32,
    "random float32, unaligned run": lambda: RANDOM_F32[3:],
    "random float32, strided": lambda: RANDOM_F32.view(-1, 2).t(),
    "all bfloat16, per-element scales": lambda: ALL_BF16.float().reshape(256, 256),
}


def bits_of(t):
    return t.reshape(-1).view(torch.uint8)


def same_bits_or_both_nan(a, b):
    """Bit for bit, except that any NaN matches any NaN (the library's own float-to-bfloat16
    conversion keeps payloads that the element conversion canonicalises)."""
    nan = b.isnan()
    return a.dtype == b.dtype and torch.equal(a.isnan(), nan) and torch.equal(bits_of(a[~nan]), bits_of(b[~nan]))


@pytest.mark.parametrize("inputs", list(E4M3_INPUTS))
def test_e4m3_codes_are_the_element_conversion(inputs):
    """Unbounded, with scale 1 and zero 0, the kernel's codes are exactly those of the tensor
    library's own element conversion of x * 1 + 0, including ties, subnormals, saturation and NaN."""
    x = E4M3_INPUTS[inputs]()
    inf = float("inf")
    scales = torch.ones(()) if "per-element" not in inputs else torch.ones(x.shape)
    codes = qc.quantize_elementwise(x, scales, torch.zeros(()), inf, -inf, torch.float8_e4m3fn)
    expected = (x.float() * 1.0 + 0.0).to(torch.float8_e4m3fn)
    assert torch.equal(bits_of(codes.contiguous()), bits_of(expected.contiguous()))


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
def test_e4m3_dequantize_every_code(dtype):
    """Each of the 256 codes (repeated so that whole vectors and tails both see them) decodes
    to the element conversion's value; NaN codes to NaN."""
    codes = torch.arange(256, dtype=torch.int32).to(torch.uint8).repeat(9)[5:].view(torch.float8_e4m3fn)
    scale = torch.tensor(0.375, dtype=dtype)
    out = qc.dequantize_elementwise(codes, scale, torch.zeros((), dtype=dtype))
    expected = ((codes.float() - 0.0) * scale.float()).to(dtype)
    assert same_bits_or_both_nan(out, expected)


@pytest.mark.parametrize("dtype,hi,lo", [(torch.int8, 127.0, -128.0), (torch.uint8, 255.0, 0.0),
                                         (torch.int32, 15.0, 0.0), (torch.int32, 7.0, -8.0),
                                         (torch.float8_e4m3fn, 448.0, -448.0)])
@pytest.mark.parametrize("in_dtype", [torch.float32, torch.bfloat16, torch.float16])
def test_kernel_runs_match_the_formula(dtype, hi, lo, in_dtype):
    """Long rows (vector bodies and scalar tails) with per-row scales and zeros, ties and NaN
    included, against the formula in plain torch."""
    g = torch.Generator().manual_seed(1)
    t = (torch.randn(7, 1000, generator=g) * 60).to(in_dtype)
    t[0, :66] = (torch.arange(-33, 33) + 0.5).to(in_dtype)  # ties
    t[1, 7] = float("nan")
    s = (torch.rand(7, 1, generator=g) + 0.05).to(in_dtype)
    s[0] = 1.0
    z = torch.zeros(7, 1) if lo < 0 else torch.rand(7, 1, generator=g).mul(8).round()
    out = qc.quantize_elementwise(t, s, z, hi, lo, dtype)
    v = torch.clamp(t.float() * torch.reciprocal(s.float()) + z, lo, hi)
    ref = (v if dtype.is_floating_point else torch.nan_to_num(v.round(), 0.0)).to(dtype)
    assert torch.equal(bits_of(out), bits_of(ref))
    back = qc.dequantize_elementwise(out, s, z.to(in_dtype))
    ref_back = ((out.float() - z.to(in_dtype).float()) * s.float()).to(back.dtype)
    assert same_bits_or_both_nan(back, ref_back)


def test_kernel_errors_are_torch_errors_without_backtrace():
    with pytest.raises(RuntimeError) as info:
        qc.quantize_elementwise(torch.zeros(4), torch.ones(3), torch.zeros(1), 1.0, 0.0, torch.int8)
    assert "Exception raised from" not in str(info.value)
    with pytest.raises(TypeError, match="floating-point"):
        qc.quantize_elementwise(torch.zeros(4, dtype=torch.int32), torch.ones(1), torch.zeros(1), 1.0, 0.0,
                                torch.int8)


# ---------------------------------------------------------------- logger

LOG_CODE = """
    import logging, quarn_core as qc
    for level in (logging.DEBUG, logging.INFO, 25, logging.WARNING, logging.ERROR, logging.CRITICAL):
        qc.logger.log(level, "msg %s", level)
"""

ESC = "\x1b"
GREY, YELLOW, RED, BOLD_RED, RESET = ESC + "[38;20m", ESC + "[33;20m", ESC + "[31;20m", ESC + "[31;1m", ESC + "[0m"


@pytest.mark.parametrize("env,expected", [
    ({}, [(GREY, "INFO", 20), (GREY, "Level 25", 25), (YELLOW, "WARNING", 30), (RED, "ERROR", 40),
          (BOLD_RED, "CRITICAL", 50)]),
    ({"QUARN_LOG_LEVEL": "DEBUG"}, [(GREY, "DEBUG", 10), (GREY, "INFO", 20), (GREY, "Level 25", 25),
                                    (YELLOW, "WARNING", 30), (RED, "ERROR", 40), (BOLD_RED, "CRITICAL", 50)]),
    ({"QUARN_LOG_LEVEL": "WARNING"}, [(YELLOW, "WARNING", 30), (RED, "ERROR", 40), (BOLD_RED, "CRITICAL", 50)]),
])
def test_log_levels_and_colours(env, expected):
    clean = {k: v for k, v in os.environ.items() if k != "QUARN_LOG_LEVEL"}
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(LOG_CODE)], capture_output=True, text=True,
                         env={**clean, **env}, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert len(lines) == len(expected)
    pattern = r"^{c}\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d,\d{{3}}\.\d{{5}}: QUARN {lv}: msg {n}{r}$"
    import re
    for line, (colour, levelname, n) in zip(lines, expected):
        assert re.match(pattern.format(c=re.escape(colour), lv=levelname, n=n, r=re.escape(RESET)), line), line


@pytest.mark.parametrize("value", ["info", "", "10"])
def test_invalid_log_level_fails_import(value):
    out = run_python("import quarn_core", env={"QUARN_LOG_LEVEL": value})
    assert out.returncode != 0 and "ValueError" in out.stderr and "Unknown level" in out.stderr


def test_log_level_read_once_and_propagates():
    out = run_python("""
        import logging, os, io
        root = io.StringIO(); logging.getLogger().addHandler(logging.StreamHandler(root))
        import quarn_core as qc
        os.environ["QUARN_LOG_LEVEL"] = "ERROR"
        qc.logger.info("still here")
        assert root.getvalue() == "still here\\n", root.getvalue()
    """, env={"QUARN_LOG_LEVEL": "INFO"})
    assert out.returncode == 0, out.stderr
    assert out.stderr.count("still here") == 1


def test_milliseconds_written_twice():
    fmt = qc.ColorFormatter("ignored", x=1)
    record = logging.LogRecord("QUARN", logging.INFO, __file__, 1, "m", None, None)
    record.created = 1714555815.007
    record.msecs = 7.9
    text = fmt.format(record=record)
    assert ",007.00007: QUARN INFO: m" in text
    assert text.startswith(GREY) and text.endswith(RESET)


def test_get_logger_attaches_a_handler_per_call():
    name = "quarn-test-logger"
    a = qc.get_logger(name)
    b = qc.get_logger(name=name)
    assert a is b and len(a.handlers) == 2
    assert isinstance(a.handlers[0].formatter, qc.ColorFormatter)


def test_allocation_failure_reaches_python_as_torch_reports_it():
    """An out-of-memory failure must stay recognisable (type and text) to callers that retry."""
    huge = torch.zeros(1, 1).expand(2**20, 2**20)
    with pytest.raises(RuntimeError) as ours:
        qc.quantize_elementwise(huge, torch.ones(1), torch.zeros(1), 1.0, 0.0, torch.int8)
    with pytest.raises(RuntimeError) as theirs:
        torch.empty(2**40, dtype=torch.int8)
    assert type(ours.value) is type(theirs.value)
    assert "DefaultCPUAllocator: can't allocate memory" in str(ours.value)
    assert "Exception raised from" not in str(ours.value)
