"""Public entry: configuration loading, architecture registry, saved configuration,
release and dependency queries, and quantize end to end on tiny checkpoints."""
import importlib
import importlib.metadata
import json
import logging
import os
import pathlib
import pickle
import re
import types
import urllib.error

import pytest
import torch
import transformers
from packaging.version import InvalidVersion, Version
from safetensors import safe_open

import quarn_core as qc
import tiny_models
from test_precalibration import folder_bytes, free_space, needed_bytes  # noqa: F401 (free_space: a fixture)

SUPPORTED_LOAD_CLS = "['AutoModelForCausalLM']"
NOT_SUPPORTED_SUFFIX = (
    " With `trust_remote_code=True`, the `model_load_cls_type` should be specified. Supported "
    "`model_load_cls_type`: " + SUPPORTED_LOAD_CLS
)
ARCH_DETAIL = (
    "Invalid `architecures` field in 'config.json' in your checkpoint directory.This field should be exists, and "
    "contain one(or more) valid architecture(s)."
)
MISSING_LOAD_CLS = (
    "Not Supported: If the `trust_remote_code` option is True, the `model_load_cls_type` option should be "
    "specified. Supproted `model_load_cls_type`: " + SUPPORTED_LOAD_CLS
)
OOM_MESSAGE = (
    "OOM: The process cannot run on the current device due to insufficient memory. Refer to the FAQ in "
    "README.md for handling out-of-memory errors."
)


def full_match(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def llama_dir(tmp_path_factory):
    return tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("llama"))


@pytest.fixture(scope="module")
def solar_dir(tmp_path_factory):
    """A tiny Llama relabelled as the remote-code architecture SolarForCausalLM."""
    path = tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("solar"))
    cfg_path = os.path.join(path, "config.json")
    with open(cfg_path) as f:
        cfg = json.load(f)
    cfg["architectures"] = ["SolarForCausalLM"]
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)
    return path


# ---------------------------------------------------------------- load_model_config


def test_load_model_config_returns_loader_object(monkeypatch, llama_dir):
    real = transformers.AutoConfig.from_pretrained
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        calls.append(real(*args, **kwargs))
        return calls[-1]

    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", spy)
    cfg = qc.load_model_config(llama_dir, "/no/such/output/dir")
    assert cfg is calls[1] and isinstance(cfg, transformers.LlamaConfig)
    assert calls[0] == ((llama_dir,), {"cache_dir": None, "trust_remote_code": False})
    assert not os.path.exists("/no/such/output/dir")


def fail_with(monkeypatch, exc):
    def loader(*args, **kwargs):
        raise exc

    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", loader)


class ValueAndOSError(ValueError, OSError):
    pass


def over(exc, handled, cause=False):
    """`exc` as raised while `handled` was being handled: bare, as in an except clause, or from it."""
    exc.__context__ = handled
    if cause:
        exc.__cause__ = handled
    return exc


def suppressed(exc, handled):
    """`exc` raised from None while `handled` was being handled."""
    exc.__context__ = handled
    exc.__suppress_context__ = True
    return exc


@pytest.mark.parametrize(
    "exc,cls,message",
    [
        (ValueError("Unrecognized model"), "NotSupportedError", "Not Supported: Unrecognized model" + NOT_SUPPORTED_SUFFIX),
        (ValueError(""), "NotSupportedError", "Not Supported: " + NOT_SUPPORTED_SUFFIX),  # the detail starts with a blank
        (ValueAndOSError("both"), "NotSupportedError", "Not Supported: both" + NOT_SUPPORTED_SUFFIX),
        (FileNotFoundError("no config.json"), "NotFoundError", "Not Found: no config.json"),
        (OSError("gated repo"), "NotFoundError", "Not Found: gated repo"),
        (over(OSError("not JSON"), ValueError("line 1")), "NotFoundError",
         "Not Found: not JSON (raised while handling ValueError: line 1)"),
        (over(ValueError("unknown type"), KeyError("nosuch")), "NotSupportedError",
         "Not Supported: unknown type (raised while handling KeyError: 'nosuch')" + NOT_SUPPORTED_SUFFIX),
        (over(OSError("gated repo"), RuntimeError("401"), cause=True), "NotFoundError",
         "Not Found: gated repo (raised while handling RuntimeError: 401)"),
        (suppressed(OSError("gated repo"), RuntimeError("401")), "NotFoundError", "Not Found: gated repo"),
    ],
)
def test_load_model_config_translates_loader_errors(monkeypatch, exc, cls, message):
    fail_with(monkeypatch, exc)
    with pytest.raises(getattr(qc, cls), match=full_match(message)) as info:
        qc.load_model_config("org/model", "out/dir")
    assert info.value.__cause__ is exc


def test_load_model_config_passes_other_errors(monkeypatch):
    exc = RuntimeError("disk on fire")
    fail_with(monkeypatch, exc)
    with pytest.raises(RuntimeError) as info:
        qc.load_model_config("org/model", "out")
    assert info.value is exc


def dedicated(output_dir, model):
    return (
        f"Not Found: 'output_dir' ({output_dir}) and 'model_name_or_path' ({model}) are the same. In such a case, "
        "checkpoints should be prepared in 'output_dir'."
    )


# (model path, output path, expected message); "{abs}" is the temp folder holding "ckpt".
OUTPUT_PARENT_CASES = [
    ("ckpt", "ckpt/sub", dedicated("ckpt", "ckpt")),
    ("ckpt", "ckpt", "Not Found: boom"),  # its parent is the cwd, not ckpt
    ("ckpt/", "./ckpt//sub/", dedicated("ckpt", "ckpt/")),  # empty and "." components do not count
    (".", "sub", dedicated(".", ".")),
    ("{abs}/ckpt", "ckpt/sub", dedicated("ckpt", "{abs}/ckpt")),  # absolute and relative forms compare equal
    ("ckpt", "{abs}/ckpt/sub", dedicated("{abs}/ckpt", "ckpt")),
    ("ckpt", "other/../ckpt/sub", "Not Found: boom"),  # ".." is compared as written
    ("link", "ckpt/sub", "Not Found: boom"),  # links are not resolved
    ("missing", "missing/sub", "Not Found: boom"),  # a path that does not exist gets the loader's text
]


@pytest.mark.parametrize("model,output,message", OUTPUT_PARENT_CASES)
def test_load_model_config_output_inside_checkpoint(monkeypatch, tmp_path, model, output, message):
    (tmp_path / "ckpt").mkdir()
    (tmp_path / "other").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "ckpt")
    monkeypatch.chdir(tmp_path)
    fail_with(monkeypatch, OSError("boom"))
    fill = lambda s: s.replace("{abs}", str(tmp_path))
    with pytest.raises(qc.NotFoundError, match=full_match(fill(message))):
        qc.load_model_config(fill(model), fill(output))


def test_load_model_config_real_unreadable_config(monkeypatch, tmp_path):
    """The loader's own OSError for a broken config.json gets the dedicated text."""
    (tmp_path / "ckpt").mkdir()
    (tmp_path / "ckpt" / "config.json").write_text("{not json")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(qc.NotFoundError, match=full_match(dedicated("ckpt", pathlib.Path("ckpt")))):
        qc.load_model_config(pathlib.Path("ckpt"), "ckpt/quantized")


def test_load_model_config_real_config_that_is_not_json(tmp_path):
    """transformers raises its OSError while handling the JSON error, which tells where the file goes wrong."""
    (tmp_path / "ckpt").mkdir()
    (tmp_path / "ckpt" / "config.json").write_text("{not json")
    with pytest.raises(qc.NotFoundError, match=full_match(
            f"Not Found: It looks like the config file at '{tmp_path}/ckpt/config.json' is not a valid JSON file. "
            "(raised while handling JSONDecodeError: Expecting property name enclosed in double quotes: line 1 "
            "column 2 (char 1))")):
        qc.load_model_config(str(tmp_path / "ckpt"), str(tmp_path / "out"))


def test_load_model_config_missing_argument():
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.load_model_config("org/model")


# ---------------------------------------------------------------- release and dependency queries


class FakeResponse:
    def __init__(self, body):
        self.body = body
        self.closed = False

    def read(self):
        return self.body

    def close(self):
        self.closed = True


@pytest.fixture
def index(monkeypatch):
    """Replaces the URL opener; `index.body` is what the next request reads."""
    state = types.SimpleNamespace(body=json.dumps({"info": {"version": "0.12"}}).encode(), requests=[], responses=[])

    def urlopen(url, *args, **kwargs):
        state.requests.append((url, args, kwargs))
        if isinstance(state.body, Exception):
            raise state.body
        state.responses.append(FakeResponse(state.body))
        return state.responses[-1]

    monkeypatch.setattr("urllib.request.urlopen", urlopen)
    return state


def test_get_latest_version_request(index):
    assert qc.get_latest_version() == Version("0.12")
    ((url, args, kwargs),) = index.requests
    assert url == qc.PACKAGE_INDEX_URL + "/quarn-core/json"
    assert qc.PACKAGE_INDEX_URL.startswith("https://") and qc.PACKAGE_INDEX_URL.endswith("/pypi")
    assert kwargs["timeout"] > 0 and not args  # a plain GET with a time-out
    assert index.responses[0].closed


@pytest.mark.parametrize(
    "body,error",
    [
        (b"<html>", json.JSONDecodeError),
        (b'{"releases": {}}', KeyError),
        (b'{"info": {"version": "not a version"}}', InvalidVersion),
    ],
)
def test_get_latest_version_bad_document(index, body, error):
    index.body = body
    with pytest.raises(error):
        qc.get_latest_version()
    assert index.responses[0].closed


def test_get_latest_version_network_error(index):
    index.body = urllib.error.URLError(TimeoutError("timed out"))
    with pytest.raises(urllib.error.URLError):
        qc.get_latest_version()


@pytest.mark.parametrize("ver,expected", [("0.12", True), ("0.12.0", True), ("1.0", True), ("0.11.9", False),
                                          ("0.12rc1", False)])
def test_is_latest_version(index, ver, expected):
    assert qc.is_latest_version(ver) is expected


def test_is_latest_version_bad_text_needs_no_request(index):
    with pytest.raises(InvalidVersion):
        qc.is_latest_version("latest")
    assert index.requests == []


@pytest.fixture
def imports(monkeypatch):
    """Records import_module calls; names starting with "missing" fail to import."""
    seen = []
    real = importlib.import_module

    def import_module(name, *args):
        seen.append(name)
        if name.startswith("missing"):
            raise ModuleNotFoundError(name)
        if name == "broken":
            raise RuntimeError("broken on import")
        return real(name, *args)

    monkeypatch.setattr(importlib, "import_module", import_module)
    return seen


@pytest.mark.parametrize(
    "deps,expected,tried",
    [
        ([], True, []),
        (["json", "torch"], True, ["json", "torch"]),
        (("missing_a", "json"), False, ["missing_a"]),  # stops at the first failure
        (["json", "missing_b", "torch"], False, ["json", "missing_b"]),
    ],
)
def test_check_dependencies(imports, deps, expected, tried):
    assert qc.check_dependencies(deps) is expected
    assert imports == tried


def test_check_dependencies_other_errors_propagate(imports):
    with pytest.raises(RuntimeError, match="broken on import"):
        qc.check_dependencies(["broken"])
    with pytest.raises(TypeError):
        qc.check_dependencies(5)


def test_check_required_dependencies(imports):
    assert qc.check_required_dependencies() is True
    assert imports == ["torch", "transformers"]


def test_get_installed_version_matches_metadata():
    try:
        expected = importlib.metadata.version("quarn-core")
    except importlib.metadata.PackageNotFoundError:
        with pytest.raises(importlib.metadata.PackageNotFoundError):
            qc.get_installed_version()
    else:
        assert qc.get_installed_version() == expected


def test_get_installed_version_reads_metadata_verbatim(monkeypatch, tmp_path):
    info = tmp_path / "quarn_core-9.9.post1+local.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: quarn-core\nVersion: 9.9.post1+local\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    assert qc.get_installed_version() == "9.9.post1+local"
    assert qc.__version__ == "0.10"


# ---------------------------------------------------------------- architecture registry

LLAMA_FAMILY = ["LlamaForCausalLM", "MistralForCausalLM", "Qwen2ForCausalLM", "SolarForCausalLM",
                "Qwen2VLForConditionalGeneration"]


def arch_config(architectures, **fields):
    return types.SimpleNamespace(architectures=architectures, num_hidden_layers=2, **fields)


def test_architecture_table_llama_rows():
    table = qc.ARCHITECTURE_ADAPTERS
    assert [k for k in table if k in LLAMA_FAMILY] == LLAMA_FAMILY  # Qwen2-VL is the last row
    for name in LLAMA_FAMILY:
        assert table[name] is qc.LlamaModelHookFactory
    for factory in table.values():
        assert isinstance(factory, type) and issubclass(factory, qc.ModelHookFactory)


@pytest.mark.parametrize("architectures", [["LlamaForCausalLM", "Nope"], ["Qwen2VLForConditionalGeneration"],
                                           ("MistralForCausalLM",)])
def test_create_model_hook_factory(architectures):
    cfg = arch_config(architectures)
    first, second = qc.create_model_hook_factory(cfg), qc.create_model_hook_factory(model_config=cfg)
    assert type(first) is qc.LlamaModelHookFactory and first is not second
    assert first.model_config is cfg and first.num_tf_blocks == 2 and first.tf_block_prefix == "model.layers."
    assert qc.get_model_architecture(cfg) == architectures[0]


@pytest.mark.parametrize(
    "name",
    ["llamaforcausallm", "LlamaForCausalLM ", " LlamaForCausalLM", "GPT2LMHeadModel", "it's"],
)
def test_create_model_hook_factory_unknown_name(name):
    with pytest.raises(qc.NotSupportedError, match=full_match(f"Not Supported: {name} is not supported. {name!r}")) \
            as info:
        qc.create_model_hook_factory(arch_config([name, "LlamaForCausalLM"]))  # only the first entry counts
    assert isinstance(info.value.__cause__, KeyError)


class NoArchitectures:
    pass


@pytest.mark.parametrize("cfg", [arch_config(None), arch_config([]), NoArchitectures(), arch_config(5)])
@pytest.mark.parametrize("op", ["get_model_architecture", "create_model_hook_factory"])
def test_unusable_architectures(cfg, op):
    with pytest.raises(qc.ModelConfigError, match=full_match("Invalid Model Configuration: " + ARCH_DETAIL)) as info:
        getattr(qc, op)(cfg)
    assert isinstance(info.value.__cause__, Exception)


def test_create_model_hook_factory_passes_other_errors():
    with pytest.raises(TypeError, match="unhashable"):  # a nested list cannot be a key
        qc.create_model_hook_factory(arch_config([["LlamaForCausalLM"]]))
    with pytest.raises(AttributeError, match="num_hidden_layers"):  # the family's constructor fails as is
        qc.create_model_hook_factory(types.SimpleNamespace(architectures=["LlamaForCausalLM"]))


# ---------------------------------------------------------------- quantize: flow, loader choice, translation


@pytest.fixture
def fake_pipeline(monkeypatch):
    """Replaces PipelineBuilder: records the calls; `state.error` is raised by run()."""
    state = types.SimpleNamespace(calls=[], builder_args=None, error=None, ctx=None)

    class Pipeline:
        def validate(self):
            state.calls.append("validate")

        def run(self, *args, **kwargs):
            state.calls.append(("run", args, tuple(kwargs), torch.is_inference_mode_enabled()))
            state.ctx = kwargs.get("ctx")
            if state.error is not None:
                raise state.error

    class Builder:
        def __init__(self, *args, **kwargs):
            state.builder_args = (args, kwargs)
            state.calls.append("builder")

        def build(self):
            state.calls.append("build")
            return Pipeline()

    monkeypatch.setattr(qc, "PipelineBuilder", Builder, raising=False)
    return state


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="QUARN")
    return lambda: [r for r in caplog.records if r.name == "QUARN" and r.levelno == logging.WARNING]


def stop_loading(monkeypatch, cls_name):
    """Makes `transformers.<cls_name>.from_pretrained` fail, so a run shows which loader it chose."""
    def from_pretrained(*args, **kwargs):
        raise RuntimeError("stopped")

    monkeypatch.setattr(getattr(transformers, cls_name), "from_pretrained", from_pretrained)


def load_error(cls_name, text):
    return f"Error raised while loading model using {cls_name}.from_pretrained()`.\n\n{text}."


def test_quantize_missing_argument(llama_dir, tmp_path):
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qc.quantize(llama_dir, "fp8", save_dir=str(tmp_path))


def test_quantize_dry_run_checks_everything_and_loads_nothing(monkeypatch, fake_pipeline, llama_dir, tmp_path):
    stop_loading(monkeypatch, "LlamaForCausalLM")
    save = tmp_path / "out"
    calib = tiny_models.calib_samples(2)
    assert qc.quantize(llama_dir, "int8", str(save), calib, 4, False, None, True, False, "cpu", "1GB", True, 0) is None
    assert fake_pipeline.calls == ["builder", "build", "validate"]
    args, kwargs = fake_pipeline.builder_args
    assert kwargs == {} and args[0] == "int8" and type(args[1]) is qc.LlamaModelHookFactory
    assert args[2] is calib and args[3:] == (4, "cpu", False, True, 0)
    assert not save.exists()


def test_quantize_positional_wins_and_extras_are_ignored(fake_pipeline, llama_dir, tmp_path):
    calib = tiny_models.calib_samples(2)
    qc.quantize(llama_dir, "fp8", str(tmp_path), calib, None, False, None, True, True, "cpu", "10GB", None, 1, None,
                "extra positional", method="awq", dry_run=False, unknown=1)
    assert fake_pipeline.calls == ["builder", "build", "validate"]
    assert fake_pipeline.builder_args[0][0] == "fp8"


# trust_remote_code, model_load_cls_type, checkpoint fixture, loader class that gets called, warning expected
LOADER_CASES = [
    (True, "AutoModelForCausalLM", "llama_dir", "AutoModelForCausalLM", True),
    (True, qc.ModelLoadClsType.AUTO_MODEL_FOR_CAUSAL_LM, "llama_dir", "AutoModelForCausalLM", True),
    (1, "AutoModelForCausalLM", "llama_dir", "AutoModelForCausalLM", True),  # any true value trusts
    (True, "AutoModelForCausalLM", "solar_dir", "AutoModelForCausalLM", False),  # no native class: no warning
    (False, "AutoModelForCausalLM", "llama_dir", "LlamaForCausalLM", False),  # ignored when not trusted
    (False, "SomethingElse", "llama_dir", "LlamaForCausalLM", False),
]


@pytest.mark.parametrize("trust,load_cls,ckpt,loader,warned", LOADER_CASES)
def test_quantize_loader_class(request, monkeypatch, fake_pipeline, warnings_log, tmp_path, trust, load_cls, ckpt,
                               loader, warned):
    path = request.getfixturevalue(ckpt)
    stop_loading(monkeypatch, loader)
    with pytest.raises(qc.QuarnException, match=full_match(load_error(loader, "stopped"))) as info:
        qc.quantize(path, "fp8", str(tmp_path / "out"), [], trust_remote_code=trust, model_load_cls_type=load_cls,
                    device="cpu")
    assert type(info.value) is qc.QuarnException and isinstance(info.value.__cause__, RuntimeError)
    records = warnings_log()
    if warned:
        (record,) = records
        assert record.getMessage() == (
            f"`transformers({transformers.__version__})` supports `LlamaForCausalLM`.But the `trust_remote_code` "
            "option is True, try to load model using `transformers.AutoModelForCausalLM`."
        )
        assert record.args[-1] == "AutoModelForCausalLM" and type(record.args[-1]) is str
    else:
        assert records == []
    assert not torch.is_inference_mode_enabled()


def test_quantize_dry_run_still_warns(monkeypatch, fake_pipeline, warnings_log, llama_dir, tmp_path):
    stop_loading(monkeypatch, "AutoModelForCausalLM")
    qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), [], trust_remote_code=True, dry_run=True,
                model_load_cls_type="AutoModelForCausalLM", device="cpu")
    assert len(warnings_log()) == 1 and not (tmp_path / "out").exists()


SOLAR_UNSUPPORTED = (
    f"Not Supported: `transformers({transformers.__version__})` doesn't support `SolarForCausalLM`. If the model "
    "directory contains the customized modeling code, the `trust_remote_code` options should be True and the "
    "`model_load_cls_type` option should be specified.Supported `model_laod_cls_type: " + SUPPORTED_LOAD_CLS
)


@pytest.mark.parametrize("dry_run", [True, False])
@pytest.mark.parametrize(
    "ckpt,trust,load_cls,message,cause",
    [
        ("llama_dir", True, None, MISSING_LOAD_CLS, None),
        ("solar_dir", False, None, SOLAR_UNSUPPORTED, AttributeError),
        # Caller text may only name a listed loader class, never an arbitrary attribute of transformers.
        ("llama_dir", True, "LlamaForCausalLM", "Not Supported: `LlamaForCausalLM` is not a supported "
         "`model_load_cls_type`. Supported `model_load_cls_type`: " + SUPPORTED_LOAD_CLS, None),
        ("llama_dir", True, "AutoTokenizer", "Not Supported: `AutoTokenizer` is not a supported "
         "`model_load_cls_type`. Supported `model_load_cls_type`: " + SUPPORTED_LOAD_CLS, None),
    ],
)
def test_quantize_loader_class_refused(request, monkeypatch, fake_pipeline, warnings_log, tmp_path, ckpt, trust,
                                       load_cls, message, cause, dry_run):
    for name in ("LlamaForCausalLM", "AutoModelForCausalLM"):
        stop_loading(monkeypatch, name)
    with pytest.raises(qc.NotSupportedError, match=full_match(message)) as info:
        qc.quantize(request.getfixturevalue(ckpt), "fp8", str(tmp_path / "out"), [], trust_remote_code=trust,
                    dry_run=dry_run, model_load_cls_type=load_cls)
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, cause)
    assert fake_pipeline.calls == ["builder", "build", "validate"]  # all checks ran first
    assert warnings_log() == [] and not (tmp_path / "out").exists()


def test_quantize_checks_fail_before_the_pipeline(fake_pipeline, tmp_path):
    """A configuration without architectures fails before any pipeline is built."""
    tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")
    cfg_path = tmp_path / "ckpt" / "config.json"
    cfg = json.loads(cfg_path.read_text())
    del cfg["architectures"]
    cfg_path.write_text(json.dumps(cfg))
    with pytest.raises(qc.ModelConfigError):
        qc.quantize(str(tmp_path / "ckpt"), "fp8", str(tmp_path / "out"), [])
    with pytest.raises(qc.NotFoundError, match="^Not Found: 'output_dir' "):
        (tmp_path / "broken").mkdir()
        (tmp_path / "broken" / "config.json").write_text("{")
        qc.quantize(str(tmp_path / "broken"), "fp8", str(tmp_path / "broken" / "out"), [])
    assert fake_pipeline.calls == []


@pytest.mark.filterwarnings("ignore:Detected pickle protocol")
@pytest.mark.parametrize("weights", ["model.safetensors", "pytorch_model.bin"])
def test_quantize_model_load_failure(fake_pipeline, tmp_path, weights):
    """The loader's text; for a pytorch_model.bin that is none, transformers raises its OSError while handling
    others, and the message names the innermost: the unpickling error."""
    path = tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")
    os.remove(tmp_path / "ckpt" / "model.safetensors")
    (tmp_path / "ckpt" / weights).write_bytes(b"\x80 not a file of weights")
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(path, "fp8", str(tmp_path / "out"), [], device="cpu")
    text = str(info.value)
    assert type(info.value) is qc.QuarnException
    cause = info.value.__cause__
    handled = ""
    if weights == "pytorch_model.bin":
        inner = cause.__context__.__context__  # under the UnicodeDecodeError of transformers' look at the file
        assert isinstance(inner, pickle.UnpicklingError)
        handled = f" (raised while handling UnpicklingError: {inner})"
    assert text == load_error("LlamaForCausalLM", str(cause) + handled)
    assert "run" not in str(fake_pipeline.calls)


# error raised by the run, class received, message received (None: the error's own text)
RUN_FAILURES = [
    (torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB"), qc.InsufficientMemoryError,
     OOM_MESSAGE),
    (qc.DatasetBatchingError("stack expects each tensor to be equal size"), qc.QuarnException, None),
    (qc.InsufficientMemoryError("already translated"), qc.QuarnException, "OOM: already translated"),
    (AssertionError(), qc.QuarnException, ""),
    (RuntimeError("shape mismatch"), qc.QuarnException, "shape mismatch"),
    (KeyError("model.layers.0.mlp"), qc.QuarnException, "'model.layers.0.mlp'"),
]


@pytest.mark.parametrize("error,cls,message", RUN_FAILURES)
def test_quantize_run_failure_translation(fake_pipeline, llama_dir, tmp_path, error, cls, message):
    fake_pipeline.error = error
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), [], device="cpu")
    assert type(info.value) is cls
    assert str(info.value) == (str(error) if message is None else message)
    assert info.value.__cause__ is error
    assert not torch.is_inference_mode_enabled() and not (tmp_path / "out").exists()


def ids_sample(*ids):
    return transformers.BatchEncoding({"input_ids": torch.tensor(ids), "attention_mask": torch.ones(len(ids),
                                                                                                      dtype=torch.long)})


EMPTY = ("`calib_dataset` is empty: calibration needs at least one sample (a dataset of tokenizer outputs, or a "
         "DataLoader that yields their batches).")


def batch_size_message(value):
    return f"`batch_size` must be a positive integer, or None to search for the largest that fits; got {value!r}."


def token_message(where):
    return (f"`calib_dataset` holds token id {where}: token ids must lie in [0, 256). Tokenize the calibration text "
            "with the model's own tokenizer.")


# calibration set, batch_size, message; the tiny model's vocabulary has 256 tokens
BAD_CALIBRATION_INPUT = [
    ([], 2, EMPTY),
    ([], None, EMPTY),  # the batch-size search reads the first batch too
    (torch.utils.data.DataLoader([]), None, EMPTY),
    ([ids_sample(1, 2)], 2.0, batch_size_message(2.0)),
    ([ids_sample(1, 2)], 0, batch_size_message(0)),
    ([ids_sample(1, 2)], -1, batch_size_message(-1)),
    ([ids_sample(1, 2)], True, batch_size_message(True)),
    ([ids_sample(1, 2)], "2", batch_size_message("2")),
    ([ids_sample(1, 256)], 1, token_message("256, at or above the model's vocabulary size 256")),
    ([ids_sample(5, 2), ids_sample(1, 300)], 2, token_message("300, at or above the model's vocabulary size 256")),
    ([ids_sample(1, 300)], None, token_message("300, at or above the model's vocabulary size 256")),
    (torch.utils.data.DataLoader([ids_sample(1, 300)]), 4, token_message("300, at or above the model's vocabulary "
                                                                          "size 256")),
    ([ids_sample(-1, 2)], 1, token_message("-1, below 0")),
]


@pytest.mark.parametrize("calib,batch_size,message", BAD_CALIBRATION_INPUT)
def test_quantize_bad_calibration_input(llama_dir, tmp_path, calib, batch_size, message):
    """Each of these used to fail with an empty message (StopIteration, a bare assertion) or with
    "index out of range in self" from inside the model."""
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), calib, batch_size=batch_size, device="cpu",
                    pedantic_level=0)
    assert type(info.value) is qc.QuarnException and str(info.value) == message
    assert not (tmp_path / "out").exists()


def test_quantize_interrupt_passes_through(fake_pipeline, llama_dir, tmp_path):
    fake_pipeline.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), [], device="cpu")
    assert not torch.is_inference_mode_enabled()


# ---------------------------------------------------------------- saved configuration

FP8_STATIC = {"use_fp8_e4m3": True, "quantization_config": {"quant_method": "fp8", "activation_scheme": "static"}}
FP8_DYNAMIC = {"quantization_config": {"quant_method": "fp8", "activation_scheme": "dynamic"}}
INT8 = {"quantization_config": {"quant_method": "int8"}}
AWQ = {"quantization_config": {"bits": 4, "group_size": 128, "modules_to_not_convert": None, "quant_method": "awq",
                               "version": "gemm", "zero_point": True}}

# method, dynamic, pedantic_level, entries before quarn_version, saved layout of each linear layer
ACCEPTED = [
    ("fp8", None, 0, FP8_STATIC, "fp8_tensor"),
    ("fp8", None, 1, FP8_STATIC, "fp8_tensor"),
    ("fp8", None, 2, FP8_DYNAMIC, "fp8_channel"),  # no use_fp8_e4m3 key at all
    ("fp8", True, 0, FP8_DYNAMIC, "fp8_channel"),
    ("fp8", False, 2, FP8_STATIC, "fp8_tensor"),  # once dynamic is given the level is not consulted
    ("int8", None, 0, INT8, "int8"),
    ("int8", None, 1, INT8, "int8"),
    ("int8", True, 7, INT8, "int8"),
    ("awq", None, 0, AWQ, "awq"),
    ("awq", None, 1, AWQ, "awq"),
    ("awq", True, 5, AWQ, "awq"),
]

# method, dynamic, pedantic_level, error, message
REFUSED = [
    ("int8", False, 1, qc.NotSupportedError, "Not Supported: Currently, QUARN does not support static int8 quantization."),
    ("awq", False, 0, qc.NotSupportedError, "Not Supported: AWQ only supports dynamic quantization."),
    ("fp8", None, 3, qc.NotSupportedError, "Not Supported: `fp8` quantization only supports following pedantic_levels: "
                                           "[0, 1, 2]"),
    ("int8", None, 2, qc.NotSupportedError, "Not Supported: `int8` quantization only supports following "
                                            "pedantic_levels: [0, 1]"),
    ("gptq", None, 1, qc.UnknownMethodError, "Not Supported: `method` 'gptq' is not a quantization method: pass one "
                                             "of 'fp8', 'int8', 'awq' or a `QuantMethod` member."),
]


@pytest.mark.parametrize("method,dynamic,level,entries,layout", ACCEPTED)
def test_build_config_updates(method, dynamic, level, entries, layout):
    updates = qc.build_config_updates(method, dynamic, level)
    expected = {**entries, "quarn_version": qc.get_installed_version()}
    assert updates == expected
    assert list(updates) == list(expected)  # use_fp8_e4m3 first, quarn_version last
    assert list(updates["quantization_config"]) == list(entries["quantization_config"])
    member = qc.QuantMethod(method)
    assert qc.build_config_updates(method=member, dynamic=dynamic, pedantic_level=level) == updates
    assert type(updates["quantization_config"]["quant_method"]) is str  # plain text, not the enumeration


def test_build_config_updates_default_level():
    assert qc.build_config_updates("fp8") == {**FP8_STATIC, "quarn_version": qc.get_installed_version()}


@pytest.mark.parametrize("method,dynamic,level,error,message", REFUSED)
def test_build_config_updates_refused(monkeypatch, method, dynamic, level, error, message):
    asked = []
    monkeypatch.setattr(qc, "get_installed_version", lambda: asked.append(1))
    with pytest.raises(error, match=full_match(message)):
        qc.build_config_updates(method, dynamic, level)
    assert asked == []  # refused before the version is asked for


@pytest.mark.parametrize("method,dynamic,level,error,message", REFUSED)
def test_quantize_refuses_before_loading(monkeypatch, llama_dir, tmp_path, method, dynamic, level, error, message):
    stop_loading(monkeypatch, "LlamaForCausalLM")
    with pytest.raises(error, match=full_match(message)):
        qc.quantize(llama_dir, method, str(tmp_path / "out"), tiny_models.calib_samples(2), dynamic=dynamic,
                    pedantic_level=level, device="cpu")
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------- quantize end to end (tiny checkpoints)

LINEARS = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj", "mlp.gate_proj",
           "mlp.up_proj", "mlp.down_proj"]


def layout_entries(layout, dtype, out_features, in_features):
    """Saved tensors of one quantized linear layer: name -> (dtype, shape)."""
    return {
        "fp8_tensor": {"weight": (torch.int8, (out_features, in_features)), "weight_scale": (torch.float32, ()),
                       "in_scale": (torch.float32, ())},
        "fp8_channel": {"weight": (torch.int8, (out_features, in_features)), "weight_scale": (dtype, (out_features, 1)),
                        "zeros": (torch.float8_e4m3fn, (out_features, 1))},
        "int8": {"weight": (torch.int8, (out_features, in_features)), "weight_scale": (dtype, (out_features, 1)),
                 "zeros": (torch.int8, (out_features, 1))},
        "awq": {"qweight": (torch.int32, (in_features, out_features // 8)),
                "scales": (dtype, (in_features // 128, out_features)),
                "qzeros": (torch.int32, (in_features // 128, out_features // 8))},
    }[layout]


def read_checkpoint(path):
    tensors = {}
    for name in sorted(os.listdir(path)):
        if name.endswith(".safetensors"):
            with safe_open(os.path.join(path, name), "pt") as f:
                tensors.update({k: f.get_tensor(k) for k in f.keys()})
    return tensors


AWQ_NIBBLE_POS = [0, 4, 1, 5, 2, 6, 3, 7]  # nibble of column k within its 32-bit word: POS[k % 8]


def unpack_uint4(packed):
    """[rows, cols / 8] int32 words -> [rows, cols] values 0..15."""
    shifts = torch.tensor([4 * p for p in AWQ_NIBBLE_POS], dtype=torch.int32)
    return ((packed.unsqueeze(-1) >> shifts) & 0xF).reshape(packed.shape[0], -1)


def dequantize(layout, entries):
    """The float weight [out, in] of a quantized layer from its saved tensors."""
    if layout == "awq":
        q = unpack_uint4(entries["qweight"]).float()  # [in, out]
        group = q.shape[0] // entries["scales"].shape[0]
        zeros = unpack_uint4(entries["qzeros"]).float().repeat_interleave(group, 0)
        scales = entries["scales"].float().repeat_interleave(group, 0)
        return ((q - zeros) * scales).t()
    codes = entries["weight"].view(torch.float8_e4m3fn) if layout.startswith("fp8") else entries["weight"]
    return codes.float() * entries["weight_scale"].float()


def rebuild_from_saved(source_dir, save_dir, layout):
    """The source model with the saved norms and the dequantized linear weights; returns (model, linear modules)."""
    model = transformers.AutoModelForCausalLM.from_pretrained(source_dir)
    saved = read_checkpoint(save_dir)
    state = {k: v for k, v in saved.items() if k in model.state_dict()}
    linears = {}
    for name, module in model.named_modules():
        entries = {e: saved.get(f"{name}.{e}") for e in layout_entries(layout, torch.float32, 128, 128)}
        if isinstance(module, torch.nn.Linear) and None not in entries.values():
            state[f"{name}.weight"] = dequantize(layout, entries).to(module.weight.dtype)
            linears[name] = (module, entries)
    model.load_state_dict(state, strict=False)
    return model, linears


def check_saved_model(source_dir, save_dir, layout, smoothed, linears=LINEARS, prefix="model.layers.",
                      norm_markers=("layernorm",)):
    """Other families pass their block's linear layers, block prefix and the texts that mark their smoothed norms."""
    source = read_checkpoint(source_dir)
    saved = read_checkpoint(save_dir)
    cfg = transformers.AutoConfig.from_pretrained(source_dir).get_text_config()
    dtype = next(iter(source.values())).dtype
    linear_keys = set()
    for i in range(cfg.num_hidden_layers):
        for suffix in linears:
            name = f"{prefix}{i}.{suffix}"
            out_features, in_features = source[name + ".weight"].shape
            expected = layout_entries(layout, dtype, out_features, in_features)
            for entry, (entry_dtype, shape) in expected.items():
                t = saved[f"{name}.{entry}"]
                assert (t.dtype, tuple(t.shape)) == (entry_dtype, shape), f"{name}.{entry}"
                linear_keys.add(f"{name}.{entry}")
            if layout != "awq" and not smoothed:
                w = source[name + ".weight"].float()
                deq = dequantize(layout, {e: saved[f"{name}.{e}"] for e in expected})
                assert (deq - w).abs().max() <= 0.07 * w.abs().max(), name
    others = {k: v for k, v in saved.items() if k not in linear_keys}
    # Biases stay as they were: smoothing scales input channels, not outputs.
    source_others = {k for k in source if not any(k.endswith(f".{s}.weight") for s in linears)}
    assert set(others) == source_others  # nothing added or lost
    for key, t in others.items():
        if smoothed and any(m in key for m in norm_markers):
            assert t.dtype == source[key].dtype and t.shape == source[key].shape  # carries the smoothing scales
        else:
            assert torch.equal(t, source[key]), key


def smoothed(method, dynamic, level):
    """Whether the run folds smoothing scales into norms and weights: all but FP8 at level 0."""
    return not (method == "fp8" and dynamic is None and level == 0)


# Relative error of the tiny model's logits rebuilt from the saved tensors (measured: fp8 0.048, int8 0.019,
# awq 0.29; a wrong nibble order gives 1.3).
MAX_LOGITS_ERROR = {"fp8_tensor": 0.08, "fp8_channel": 0.08, "int8": 0.04, "awq": 0.45}


@pytest.fixture(scope="module")
def tiny_calib():
    return tiny_models.calib_samples(4, seq_len=8)


@pytest.mark.parametrize("method,dynamic,level,entries,layout", ACCEPTED)
def test_quantize_end_to_end(llama_dir, tiny_calib, tmp_path, method, dynamic, level, entries, layout):
    save = tmp_path / "out"
    qc.quantize(llama_dir, method, str(save), tiny_calib, batch_size=2, device="cpu", dynamic=dynamic,
                pedantic_level=level)
    saved_cfg = json.loads((save / "config.json").read_text())
    for key, value in entries.items():
        assert saved_cfg[key] == value
    assert ("use_fp8_e4m3" in saved_cfg) == ("use_fp8_e4m3" in entries)
    assert saved_cfg["quarn_version"] == qc.get_installed_version()
    source_cfg = json.loads((pathlib.Path(llama_dir) / "config.json").read_text())
    assert {k: v for k, v in saved_cfg.items() if k not in (*entries, "quarn_version")} == source_cfg
    check_saved_model(llama_dir, str(save), layout, smoothed(method, dynamic, level))
    # The saved tensors, dequantized, still compute what the source model computes.
    source = transformers.AutoModelForCausalLM.from_pretrained(llama_dir)
    rebuilt, linears = rebuild_from_saved(llama_dir, str(save), layout)
    assert len(linears) == 7 * source.config.num_hidden_layers
    ids = torch.stack([s["input_ids"] for s in tiny_calib])
    with torch.inference_mode():
        want, got = source(input_ids=ids).logits, rebuilt(input_ids=ids).logits
    assert (got - want).norm() / want.norm() <= MAX_LOGITS_ERROR[layout]
    tok = transformers.AutoTokenizer.from_pretrained(str(save))
    assert tok.get_vocab() == tiny_models.make_tokenizer().get_vocab()
    assert not torch.is_inference_mode_enabled()


def test_quantize_writes_shards(llama_dir, tiny_calib, tmp_path):
    save = tmp_path / "out"
    qc.quantize(llama_dir, "int8", str(save), tiny_calib, 2, False, None, False, True, "cpu", "100KB", None, 0)
    shards = sorted(p for p in os.listdir(save) if p.endswith(".safetensors"))
    index = json.loads((save / "model.safetensors.index.json").read_text())
    assert len(shards) > 1 and set(index["weight_map"].values()) == set(shards)
    for shard in shards:
        # a shard holds at most 100KB unless a single tensor is larger than that
        with safe_open(str(save / shard), "pt") as f:
            sizes = [f.get_tensor(k).nbytes for k in f.keys()]
        assert sum(sizes) <= 100_000 or len(sizes) == 1
    check_saved_model(llama_dir, str(save), "int8", smoothed=True)


def test_quantize_trusted_remote_code_checkpoint(solar_dir, tiny_calib, tmp_path):
    """SolarForCausalLM has no transformers class: it loads through AutoModelForCausalLM when trusted."""
    save = tmp_path / "out"
    qc.quantize(solar_dir, "fp8", str(save), tiny_calib, batch_size=2, trust_remote_code=True, device="cpu",
                pedantic_level=0, model_load_cls_type="AutoModelForCausalLM")
    assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    check_saved_model(solar_dir, str(save), "fp8_tensor", smoothed=False)


# The other Llama-family architectures, each loaded through its own transformers class.
FAMILY_CHECKPOINTS = {
    "MistralForCausalLM": lambda: transformers.MistralConfig(**tiny_models.COMMON, architectures=["MistralForCausalLM"]),
    "Qwen2ForCausalLM": lambda: transformers.Qwen2Config(**tiny_models.COMMON, architectures=["Qwen2ForCausalLM"]),
    "Qwen2VLForConditionalGeneration": tiny_models.qwen2_vl_config,
}


@pytest.mark.parametrize("arch", list(FAMILY_CHECKPOINTS))
def test_quantize_llama_family_checkpoints(arch, tiny_calib, tmp_path):
    """Default options (fp8, searched smoothing). Qwen2's q/k/v biases are kept as they were, and Qwen2-VL,
    whose decoder transformers nests at model.language_model, is saved under the hub's key names."""
    model_cls = getattr(transformers, arch)
    source_dir = tiny_models.save_model(FAMILY_CHECKPOINTS[arch](), tmp_path / "ckpt", model_cls=model_cls,
                                        random_biases=True)
    save = tmp_path / "out"
    qc.quantize(source_dir, "fp8", str(save), tiny_calib, batch_size=2, device="cpu")
    saved_cfg = json.loads((save / "config.json").read_text())
    assert {k: saved_cfg[k] for k in FP8_STATIC} == FP8_STATIC
    check_saved_model(source_dir, str(save), "fp8_tensor", smoothed=True)
    saved_keys = read_checkpoint(str(save))
    assert any(k.endswith(".self_attn.q_proj.bias") for k in saved_keys) == (arch != "MistralForCausalLM")
    assert not any(k.startswith("model.language_model.") for k in saved_keys)
    assert (save / "tokenizer.json").exists()


def test_quantize_runs_in_inference_mode_and_loads_tokenizer_plainly(monkeypatch, llama_dir, tiny_calib, tmp_path):
    seen = {}
    real_tokenizer = transformers.AutoTokenizer.from_pretrained
    real_save = transformers.PreTrainedModel.save_pretrained
    real_load = transformers.LlamaForCausalLM.from_pretrained

    def load_spy(*args, **kwargs):
        seen["load"] = (args, kwargs, torch.is_inference_mode_enabled())
        seen.setdefault("order", []).append("load")
        return real_load(*args, **kwargs)

    def tokenizer_spy(*args, **kwargs):
        seen["tokenizer"] = (args, kwargs, torch.is_inference_mode_enabled())
        seen.setdefault("order", []).append("tokenizer")
        return real_tokenizer(*args, **kwargs)

    def save_spy(self, *args, **kwargs):
        seen["save"] = (args, kwargs, torch.is_inference_mode_enabled())
        return real_save(self, *args, **kwargs)

    monkeypatch.setattr(transformers.AutoTokenizer, "from_pretrained", tokenizer_spy)
    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", save_spy)
    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", load_spy)
    save = str(tmp_path / "out")
    cache = str(tmp_path / "cache")
    qc.quantize(llama_dir, "fp8", save, tiny_calib, batch_size=2, cache_dir=cache, trust_remote_code=False,
                device="cpu", pedantic_level=0)
    args, kwargs, in_inference_mode = seen["load"]
    # No device placement asked for: host memory, the configuration's element type, no remote code.
    assert args == (llama_dir,) and in_inference_mode
    assert isinstance(kwargs.pop("config"), transformers.LlamaConfig)
    assert kwargs == {"dtype": torch.float32, "cache_dir": cache, "trust_remote_code": False,
                      "output_loading_info": True}
    # The tokenizer loads before the weights, from the caller's cache and never with remote code.
    assert seen["tokenizer"] == ((llama_dir,), {"cache_dir": cache, "trust_remote_code": False}, False)
    assert seen["order"] == ["tokenizer", "load"]
    args, kwargs, in_inference_mode = seen["save"]
    # Written into a staging folder beside save_dir, then moved in.
    staging = kwargs.pop("save_directory")
    assert args == () and kwargs == {"max_shard_size": "10GB"} and in_inference_mode
    assert os.path.dirname(staging) == str(tmp_path) and ".quarn-staging-" in os.path.basename(staging)
    assert not os.path.exists(staging) and os.path.isfile(os.path.join(save, "config.json"))
    assert not torch.is_inference_mode_enabled()


def test_quantize_failures_after_the_run(monkeypatch, llama_dir, tiny_calib, tmp_path):
    """A failure while building the configuration entries reaches the caller unchanged; one while loading the
    tokenizer, which comes before the weights, refuses the checkpoint."""
    missing = importlib.metadata.PackageNotFoundError("quarn-core")

    def no_version():
        raise missing

    monkeypatch.setattr(qc, "get_installed_version", no_version)
    with pytest.raises(importlib.metadata.PackageNotFoundError) as info:
        qc.quantize(llama_dir, "fp8", str(tmp_path / "a"), tiny_calib, batch_size=2, device="cpu", pedantic_level=0)
    assert info.value is missing and not (tmp_path / "a").exists()  # nothing written
    monkeypatch.undo()

    gone = OSError("tokenizer files vanished")

    def no_tokenizer(*args, **kwargs):
        raise gone

    monkeypatch.setattr(transformers.AutoTokenizer, "from_pretrained", no_tokenizer)
    with pytest.raises(qc.NotFoundError) as info:
        qc.quantize(llama_dir, "fp8", str(tmp_path / "b"), tiny_calib, batch_size=2, device="cpu", pedantic_level=0)
    assert info.value.__cause__ is gone
    assert os.listdir(tmp_path) == []
    assert not torch.is_inference_mode_enabled()


@pytest.mark.parametrize("offload", [True, False])
def test_quantize_out_of_memory_in_a_placed_stage(monkeypatch, llama_dir, tiny_calib, tmp_path, offload):
    """An out-of-memory error of the quantization step passes the placement scope unchanged and becomes
    InsufficientMemoryError at the run's boundary."""
    oom = torch.OutOfMemoryError("CPU out of memory.")

    def from_modules(cls, target_names, ctx):
        raise oom

    monkeypatch.setattr(qc.Fp8PerTensorQuantLayer, "from_modules", classmethod(from_modules))
    with pytest.raises(qc.InsufficientMemoryError, match=full_match(OOM_MESSAGE)) as info:
        qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), tiny_calib, batch_size=2, device="cpu", offload=offload,
                    pedantic_level=0)
    assert info.value.__cause__ is oom
    assert not torch.is_inference_mode_enabled() and not (tmp_path / "out").exists()


def test_quantize_stage_error_becomes_quarn_exception(llama_dir, tmp_path):
    """Samples of different lengths cannot form a batch: the stage's error keeps its text, not its class."""
    calib = tiny_models.calib_samples(2, seq_len=8) + tiny_models.calib_samples(2, seq_len=5)
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), calib, batch_size=4, device="cpu", pedantic_level=0)
    assert type(info.value) is qc.QuarnException
    assert isinstance(info.value.__cause__, qc.DatasetBatchingError)
    assert str(info.value) == str(info.value.__cause__)
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------- quantize end to end (real checkpoint)

REAL_MODEL = "HuggingFaceTB/SmolLM2-135M"
HELD_OUT = (
    "The lighthouse keeper climbed the spiral stairs every evening at dusk to light the lamp. From the gallery he "
    "could see the whole bay: the fishing boats returning with their nets, the gulls settling on the breakwater, and "
    "the lights of the town coming on one window at a time. In winter the storms rolled in from the west, and the "
    "waves broke so high against the rocks that salt spray reached the glass at the top of the tower. He kept a "
    "logbook of every ship that passed, the state of the sea, and the hours the lamp burned, and after thirty years "
    "the shelves of his small kitchen were full of those books."
)

# method, pedantic_level, layout, largest rise of the next-token loss over the source model's (3.04 on this
# text). Measured rises, inputs quantized as an engine would: fp8 level 0 0.067, fp8 level 1 (searched
# smoothing) 0.045, int8 level 0 (fixed-exponent smoothing, per-token inputs) 0.091.
ONLY_ON_REQUEST = pytest.mark.skipif(not os.environ.get("QUARN_REAL_MODEL_ALL"),
                                     reason="one real-model run per test session; set QUARN_REAL_MODEL_ALL=1")
REAL_CASES = [
    ("fp8", 0, "fp8_tensor", 0.12),
    pytest.param("int8", 0, "int8", 0.15, marks=ONLY_ON_REQUEST),
    pytest.param("fp8", 1, "fp8_tensor", 0.09, marks=ONLY_ON_REQUEST),
]


def fake_quantize_inputs(module, layout, entries):
    """Quantizes the layer's input as a serving engine would: FP8 with the saved input scale, or per token."""
    def hook(mod, args):
        (x,) = args
        if layout == "fp8_tensor":
            scale = entries["in_scale"].to(x.dtype)
            return ((x / scale).clamp(-448, 448).to(torch.float8_e4m3fn).to(x.dtype) * scale,)
        scale = (x.abs().amax(dim=-1, keepdim=True).float() / 127).clamp(min=1e-8)
        return (((x.float() / scale).round().clamp(-128, 127) * scale).to(x.dtype),)

    return module.register_forward_pre_hook(hook)


def next_token_loss(model, ids):
    with torch.inference_mode():
        return model(input_ids=ids, labels=ids).loss.item()


@pytest.fixture(scope="module")
def real_calib():
    tok = transformers.AutoTokenizer.from_pretrained(REAL_MODEL)
    text = (pathlib.Path(__file__).parent.parent / "data" / "calibration.txt").read_text()
    ids = tok(text, return_tensors="pt")["input_ids"][0]
    seq_len = 128
    starts = torch.linspace(0, len(ids) - seq_len, 8).long().tolist()
    samples = [transformers.BatchEncoding({"input_ids": ids[s:s + seq_len],
                                           "attention_mask": torch.ones(seq_len, dtype=torch.long)}) for s in starts]
    return tok, samples


@pytest.mark.parametrize("method,level,layout,max_rise", REAL_CASES)
def test_quantize_real_checkpoint(free_space, real_calib, tmp_path, method, level, layout, max_rise):
    tok, samples = real_calib
    save = tmp_path / "out"
    # The room a dry run asks for, with no free space anywhere: within 0.5 % below what the save writes.
    free_space(0)
    with pytest.raises(qc.QuarnException, match="needs at least") as no_room:
        qc.quantize(REAL_MODEL, method, str(save), samples, device="cpu", pedantic_level=level, dry_run=True)
    free_space(None)
    qc.quantize(REAL_MODEL, method, str(save), samples, device="cpu", pedantic_level=level)
    assert 0.995 * folder_bytes(save) <= needed_bytes(no_room.value) <= folder_bytes(save)

    saved_cfg = json.loads((save / "config.json").read_text())
    expected = {"fp8_tensor": FP8_STATIC, "int8": INT8}[layout]
    assert {k: saved_cfg[k] for k in expected} == expected
    assert saved_cfg["quarn_version"] == qc.get_installed_version()
    assert (save / "tokenizer.json").exists() and (save / "tokenizer_config.json").exists()

    source = transformers.AutoModelForCausalLM.from_pretrained(REAL_MODEL)
    source_dir = os.path.dirname(transformers.utils.cached_file(REAL_MODEL, "config.json"))
    check_saved_model(source_dir, str(save), layout, smoothed(method, None, level))
    ids = tok(HELD_OUT, return_tensors="pt")["input_ids"]
    source_loss = next_token_loss(source, ids)

    quantized, linears = rebuild_from_saved(source_dir, str(save), layout)
    assert len(linears) == 7 * source.config.num_hidden_layers
    for module, entries in linears.values():
        fake_quantize_inputs(module, layout, entries)
    quant_loss = next_token_loss(quantized, ids)
    assert quant_loss - source_loss <= max_rise, (source_loss, quant_loss)


# ---------------------------------------------------------------- calibration in float32 on a slow CPU

C = tiny_models.COMMON
HALF_FAMILIES = {
    "llama": tiny_models.llama_config,
    "mixtral": lambda: transformers.MixtralConfig(**C, num_local_experts=4),
    "gemma2": lambda: transformers.Gemma2Config(**C, head_dim=32),  # folded norms around the smoothing
    "cohere": lambda: transformers.CohereConfig(**C),  # one parallel block
    "phi3": lambda: transformers.Phi3Config(**C),  # fused projections
    "mpt": lambda: transformers.MptConfig(d_model=128, n_heads=4, n_layers=2, expansion_ratio=2, max_seq_len=128,
                                          vocab_size=C["vocab_size"]),
}
# Every family without smoothing and with the search; static smoothing on the Llama family.
HALF_RUNS = [(family, method, level, layout) for family in HALF_FAMILIES
             for method, level, layout in [("fp8", 0, "fp8_tensor"), ("fp8", 1, "fp8_tensor"), ("int8", 0, "int8")]
             if family == "llama" or method == "fp8"]


@pytest.mark.parametrize("family,method,level,layout", HALF_RUNS)
def test_float32_calibration_keeps_the_checkpoint(monkeypatch, tmp_path, family, method, level, layout):
    """A bfloat16 model calibrated in float32 (the capability query says bfloat16 is slow) saves the
    same keys, shapes and element types as the bfloat16 path. Without smoothing only the input scales
    differ: the weights are quantized from their own bfloat16 values."""
    src = tiny_models.save_model(HALF_FAMILIES[family](), tmp_path / "src", dtype=torch.bfloat16)
    samples = tiny_models.calib_samples(8, seq_len=16)
    saved = {}
    for fast in (True, False):
        monkeypatch.setattr(qc, "_fast_cpu_matmul", lambda dtype, fast=fast: fast)
        qc.quantize(src, method, str(tmp_path / str(fast)), samples, device="cpu", pedantic_level=level)
        saved[fast] = read_checkpoint(str(tmp_path / str(fast)))
    half, f32 = saved[True], saved[False]
    assert list(half) == list(f32)
    for k in half:
        assert (half[k].dtype, half[k].shape) == (f32[k].dtype, f32[k].shape), k
    if level == 0 and method == "fp8":
        for k in half:
            if k.endswith(".in_scale"):
                assert torch.allclose(half[k], f32[k], rtol=0.03), k
            else:
                assert torch.equal(half[k].view(-1).view(torch.uint8), f32[k].view(-1).view(torch.uint8)), k
        return
    ids = torch.stack([s["input_ids"] for s in samples])
    source = transformers.AutoModelForCausalLM.from_pretrained(src, dtype=torch.float32)
    with torch.inference_mode():
        want = source(input_ids=ids).logits
        got = {fast: rebuild_from_saved(src, str(tmp_path / str(fast)), layout)[0](input_ids=ids).logits
               for fast in (True, False)}
    # With smoothing the statistics differ by the rounding of bfloat16 activations, so the search may pick
    # another exponent for a group and codes move by a step: each checkpoint stays within its quantization
    # error of the source (measured: the float32 path's 0.96x to 1.08x the bfloat16 path's), and the two
    # lie no further apart than that error twice (measured up to 1.14x).
    err = {fast: ((got[fast] - want).norm() / want.norm()).item() for fast in got}
    assert err[False] <= 1.15 * err[True]
    assert (got[False] - got[True]).norm() / want.norm() <= 2 * max(err.values())
