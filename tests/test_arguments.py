"""What quantize says about the arguments it is given, before anything is read: the keywords its calling
convention ignores (named in a warning, and refused where the ignored keyword is `dry_run` misspelt and would run
for real), the required ones it lacks, paths that hold a NUL byte or are given as bytes, save_dirs on read-only
file systems; and the calibration on the CPU, which shows no warning about the data loader's pinned memory."""
import logging
import os
import pathlib
import shutil
import warnings

import pytest
import torch
import transformers

import quarn_core as qc
import save_driver
import tiny_models
from test_save import mount_driver, snapshot


@pytest.fixture(scope="module")
def llama_dir(tmp_path_factory):
    return tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("llama") / "ckpt")


@pytest.fixture
def reads(monkeypatch):
    """Records each configuration and weight read; both still read."""
    calls = []
    for cls in (transformers.AutoConfig, transformers.LlamaForCausalLM):
        real = cls.from_pretrained

        def from_pretrained(*args, _real=real, _name=cls.__name__, **kwargs):
            calls.append(_name)
            return _real(*args, **kwargs)

        monkeypatch.setattr(cls, "from_pretrained", from_pretrained)
    return calls


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="QUARN")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "QUARN" and r.levelno == logging.WARNING]


@pytest.fixture
def earlier(llama_dir, tmp_path):
    """A save_dir that holds a checkpoint already, and its snapshot."""
    out = tmp_path / "out"
    shutil.copytree(llama_dir, out)
    return out, snapshot(out)


def quantize(path, save_dir, *more, **kwargs):
    qc.quantize(str(path), "fp8", str(save_dir), tiny_models.calib_samples(2), *more,
                **{"device": "cpu", "pedantic_level": 0, "batch_size": 2, **kwargs})


def saved_method(save_dir):
    return transformers.AutoConfig.from_pretrained(save_dir).quantization_config["quant_method"]


# ---------------------------------------------------------------- ignored keywords

# keywords, the keyword named in the refusal: case and separators aside, one letter changed (not the first of a
# word), missing or doubled, or two swapped; with a true value, where dry_run is not true
MISSPELT_DRY_RUN = [({"dry_rnu": True}, "dry_rnu"), ({"dryrun": True}, "dryrun"), ({"DRY_RUN": True}, "DRY_RUN"),
                    ({"dryRun": 1}, "dryRun"), ({"dry-run": True}, "dry-run"), ({"dry_run_": "yes"}, "dry_run_"),
                    ({"dry_runn": True}, "dry_runn"), ({"drry_run": True}, "drry_run"), ({"dryrn": True}, "dryrn"),
                    ({"dyr_run": True}, "dyr_run"), ({"dry_rum": True}, "dry_rum"),
                    ({"dry_rnu": True, "dry_run": False}, "dry_rnu")]


@pytest.mark.parametrize("kwargs,keyword", MISSPELT_DRY_RUN)
def test_misspelt_dry_run_is_refused_before_anything_is_read(llama_dir, reads, earlier, warnings_log, kwargs, keyword):
    """Ignored, it would make a run meant to be dry replace the checkpoint in save_dir."""
    out, before = earlier
    with pytest.raises(TypeError) as info:
        quantize(llama_dir, out, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == (f"`quantize` has no parameter `{keyword}`: did you mean `dry_run`? Refused, since "
                               "ignoring it would run for real and write to `save_dir`.")
    assert reads == [] and snapshot(out) == before and warnings_log() == []
    assert sorted(os.listdir(out.parent)) == ["out"]


def test_dry_run_keyword_under_a_positional_value_that_writes_is_refused(llama_dir, reads, earlier):
    out, before = earlier
    with pytest.raises(TypeError, match=r"^`quantize` got `dry_run` both by position \(False\) and by keyword "
                                        r"\(True\): refused, since the positional value"):
        quantize(llama_dir, out, 2, False, None, False, dry_run=True)
    assert reads == [] and snapshot(out) == before


UNKNOWN = "`quantize` has no parameter `{}`, so that keyword is ignored"

# positional arguments after calib_dataset, keywords, warnings, whether the run saves
IGNORED = [
    ((), {"pedantic_levl": 5}, [UNKNOWN.format("pedantic_levl") + ": did you mean `pedantic_level`?"], True),
    ((), {"offlaod": False, "revision": "main"},
     [UNKNOWN.format("offlaod") + ": did you mean `offload`?", UNKNOWN.format("revision") + "."], True),
    ((), {"method": "int8"}, ["`quantize` got `method` both by position ('fp8') and by keyword ('int8'): the "
                              "positional value is used, the keyword ignored."], True),
    ((), {"method": qc.QuantMethod.FP8}, [], True),  # the same value both ways: nothing is ignored
    ((2, False, None, True), {"dry_run": False}, [
        "`quantize` got `dry_run` both by position (True) and by keyword (False): the positional value is used, the "
        "keyword ignored."], False),
    ((2, False, None, True, True, "cpu", "10GB", None, 0, None, "later", 7), {},
     ["`quantize` takes 14 arguments by position, so the extra ones are ignored: 'later', 7."], False),
    # like dry_run, but other words, a word short or more than one slip from it: they run for real
    *[((), {keyword: True}, [UNKNOWN.format(keyword) + ": did you mean `dry_run`?"], True)
      for keyword in ("run", "rerun", "dry", "try_run", "drun", "dry_gun", "dyr_rnu", "dryrunrun")],
    # dry_run misspelt, but false (nothing would run that was meant not to), or beside dry_run=True
    ((), {"dry_rnu": False, "DRY_RUN": 0}, [UNKNOWN.format("dry_rnu") + ": did you mean `dry_run`?",
                                            UNKNOWN.format("DRY_RUN") + ": did you mean `dry_run`?"], True),
    ((2, False, None, True), {"dryrun": True}, [UNKNOWN.format("dryrun") + ": did you mean `dry_run`?"], False),
    ((), {"dry_run": True, "DRY_RUN": True}, [UNKNOWN.format("DRY_RUN") + ": did you mean `dry_run`?"], False),
]


@pytest.mark.parametrize("more,kwargs,expected,saves", IGNORED)
def test_ignored_arguments_are_named_and_the_call_runs(monkeypatch, llama_dir, tmp_path, reads, warnings_log, more,
                                                       kwargs, expected, saves):
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)
    seen = []
    real = qc.load_model_config
    monkeypatch.setattr(qc, "load_model_config", lambda *a, **k: (seen.append(warnings_log()), real(*a, **k))[1])
    out = tmp_path / "out"
    quantize(llama_dir, out, *more, **kwargs)
    assert warnings_log() == expected and seen == [expected]  # all said before the configuration is read
    assert reads.count("LlamaForCausalLM") == saves
    assert saved_method(out) == "fp8" if saves else not out.exists()


# positional arguments, keywords ("ckpt" and "out" stand for the model's folder and save_dir), what the TypeError
# says after the convention's text
MISSING = [
    (("ckpt", "fp8"), {"save_dr": "out", "calib_dataset": []},
     "`quantize` is missing `save_dir`; it was given `save_dr`, which it has no parameter for: did you mean "
     "`save_dir`?"),
    (("ckpt",), {"metod": "fp8", "save_dir": "out", "calib_dataset": []},
     "`quantize` is missing `method`; it was given `metod`, which it has no parameter for: did you mean `method`?"),
    (("ckpt", "fp8", "out"), {"calib_datset": [], "CALIB-DATASET": []},
     "`quantize` is missing `calib_dataset`; it was given `calib_datset` and `CALIB-DATASET`, which it has no "
     "parameter for: did you mean `calib_dataset`?"),
    ((), {"model_name_or_pth": "ckpt", "metod": "fp8", "save_dir": "out"},
     "`quantize` is missing `model_name_or_path`; it was given `model_name_or_pth`, which it has no parameter for: "
     "did you mean `model_name_or_path`? `quantize` is missing `method`; it was given `metod`, which it has no "
     "parameter for: did you mean `method`? `quantize` is missing `calib_dataset`."),
    (("ckpt", "fp8"), {"save_dir": "out", "dry_run": True},  # nothing like it given
     "`quantize` is missing `calib_dataset`."),
    (("ckpt",), {"revision": "main"}, "`quantize` is missing `method`, `save_dir` and `calib_dataset`."),
]


@pytest.mark.parametrize("args,kwargs,said", MISSING)
def test_a_missing_required_parameter_is_named_with_the_keyword_like_it(llama_dir, reads, earlier, warnings_log,
                                                                        args, kwargs, said):
    out, before = earlier
    given = {"ckpt": llama_dir, "out": str(out)}

    def put(v):
        return given[v] if isinstance(v, str) and v in given else v

    with pytest.raises(TypeError) as info:
        qc.quantize(*map(put, args), **{k: put(v) for k, v in kwargs.items()})
    assert type(info.value) is TypeError and str(info.value) == "Missing required positional argument: " + said
    assert reads == [] and snapshot(out) == before and warnings_log() == []


class BytesPath:
    """A path-like object whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("form", [os.fsencode, BytesPath])
def test_a_bytes_model_path_is_read_as_the_path_it_names(monkeypatch, llama_dir, tmp_path, form):
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)
    qc.quantize(form(llama_dir), "fp8", os.fsencode(tmp_path / "out"), tiny_models.calib_samples(2), device="cpu")
    assert saved_method(tmp_path / "out") == "fp8"


def test_long_values_are_cut_short_in_the_warning(monkeypatch, llama_dir, tmp_path, warnings_log):
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)
    calib = tiny_models.calib_samples(2)
    qc.quantize(llama_dir, "fp8", str(tmp_path / "out"), calib, calib_dataset=[*calib, *calib], device="cpu",
                dry_run=True)
    (text,) = warnings_log()
    assert text.startswith("`quantize` got `calib_dataset` both by position ([{'input_ids': tensor([")
    assert len(text) < 300 and "...) and by keyword ([{" in text


# ---------------------------------------------------------------- paths that hold a NUL byte

@pytest.mark.parametrize("argument", ["model_name_or_path", "save_dir"])
@pytest.mark.parametrize("form", [str, pathlib.Path, os.fsencode])
def test_nul_byte_in_a_path_is_refused_before_anything_is_made(llama_dir, tmp_path, reads, argument, form):
    paths = {"model_name_or_path": llama_dir, "save_dir": str(tmp_path / "out")}
    given = paths[argument] = form(paths[argument] + "\0x")
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(paths["model_name_or_path"], "fp8", paths["save_dir"], tiny_models.calib_samples(2), device="cpu")
    assert type(info.value) is qc.QuarnException
    assert str(info.value) == f"`{argument}` {given!r} holds a NUL byte, which no file path can hold. Pass the path " \
                              "without it."
    assert reads == [] and os.listdir(tmp_path) == []


# ---------------------------------------------------------------- read-only file systems

def test_save_dir_on_a_read_only_file_system_is_named_so(llama_dir, tmp_path):
    """A read-only bind mount and a read-only tmpfs: no permission change helps, so the refusal says what can."""
    shutil.copytree(llama_dir, tmp_path / "src" / "ckpt")
    for name in ("store", "ro-bind", "ro-tmpfs"):
        (tmp_path / name).mkdir()
    report = mount_driver(tmp_path, "read only")
    advice = "Choose a folder on a file system you can write to, or remount this one read-write."
    assert report.pop("loads") == 0
    assert len(report) == 8
    for case, refusal in report.items():
        save_dir = case.split(",")[0]
        if save_dir.endswith("/out"):
            expected = (f"`save_dir` ({tmp_path}/{save_dir}) cannot be created: {tmp_path}/{save_dir[:-4]} is on a "
                        f"read-only file system. {advice}")
        else:
            expected = f"`save_dir` ({tmp_path}/{save_dir}) is a folder on a read-only file system. {advice}"
        assert refusal == expected, case
    assert os.listdir(tmp_path / "store") == []


# ---------------------------------------------------------------- the calibration's warnings

class WarningSamples(torch.utils.data.Dataset):
    """Tokenizer-output samples, each read warning once, so a warning hidden with torch's shows as missing."""

    def __init__(self, samples):
        self.samples, self.reads = samples, 0

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, i):
        self.reads += 1
        warnings.warn(f"sample read {self.reads}", UserWarning)
        return self.samples[i]


@pytest.mark.parametrize("method,level", [("fp8", 1), ("awq", 1)])  # statistics, scale search, clip search
def test_cpu_calibration_shows_no_pinned_memory_warning(monkeypatch, llama_dir, tmp_path, recwarn, method, level):
    loaders = []
    real_run = qc.CalibrationLoaderStage.run

    def run(self, ctx):
        real_run(self, ctx)
        loaders.append(ctx.calib_dataloader)

    monkeypatch.setattr(qc.CalibrationLoaderStage, "run", run)
    samples = WarningSamples(tiny_models.calib_samples(4))
    qc.quantize(llama_dir, method, str(tmp_path / "out"), samples, batch_size=2, device="cpu", pedantic_level=level)
    assert [w for w in recwarn if "pin_memory" in str(w.message)] == []
    assert [str(w.message) for w in recwarn if str(w.message).startswith("sample read")] == \
        [f"sample read {i}" for i in range(1, samples.reads + 1)]
    assert [loader.pin_memory for loader in loaders] == [True]
    assert (tmp_path / "out" / "config.json").exists()
