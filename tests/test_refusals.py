"""What quantize refuses, and when: loads that did not fill the model, options that do not say what
they mean, calibration input the run cannot read. Refusals before the load read no weight, and no
refusal writes anything to save_dir or beside it."""
import json
import logging
import os
import sys

import numpy as np
import pytest
import torch
import transformers
from safetensors.torch import load_file, save_file

import quarn_core as qc
import tiny_models

NO_ACCELERATOR = pytest.mark.skipif(torch.accelerator.is_available(), reason="an accelerator is present")


@pytest.fixture(scope="module")
def llama_dir(tmp_path_factory):
    return tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("llama") / "ckpt")


@pytest.fixture
def out(tmp_path):
    """save_dir in an empty folder; nothing may appear beside it (a staging folder left behind)."""
    yield tmp_path / "out"
    assert [p.name for p in tmp_path.iterdir() if p.name != "out"] == []


@pytest.fixture
def loads(monkeypatch):
    """Counts weight loads; each still loads, so a check that runs too late shows as a late refusal."""
    calls = []
    real = transformers.LlamaForCausalLM.from_pretrained

    def from_pretrained(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", from_pretrained)
    return calls


@pytest.fixture
def calibrations(monkeypatch):
    """Counts calibration loader runs."""
    calls = []
    real = qc.CalibrationLoaderStage.run

    def run(self, *args, **kwargs):
        calls.append(1)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(qc.CalibrationLoaderStage, "run", run)
    return calls


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.WARNING, logger="QUARN")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "QUARN" and r.levelno == logging.WARNING]


def quantize(path, save_dir, calib=None, **kwargs):
    kwargs = {"device": "cpu", "pedantic_level": 0, "batch_size": 2, **kwargs}
    method = kwargs.pop("method", "fp8")
    qc.quantize(str(path), method, str(save_dir), tiny_models.calib_samples(2) if calib is None else calib, **kwargs)


def rewrite_weights(path, edit):
    weights = os.path.join(path, "model.safetensors")
    tensors = edit(load_file(weights))
    save_file(tensors, weights, metadata={"format": "pt"})


def rewrite_config(path, edit):
    cfg_path = os.path.join(path, "config.json")
    with open(cfg_path) as f:
        cfg = json.load(f)
    edit(cfg)
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)


# ---------------------------------------------------------------- the load

def renamed_keys(path):
    rewrite_weights(path, lambda t: {"wrong." + k: v for k, v in t.items()})


def no_layer_count(path):
    rewrite_config(path, lambda cfg: cfg.pop("num_hidden_layers"))


def extra_buffer(path):
    rewrite_weights(path, lambda t: {**t, "model.layers.0.self_attn.rotary_scale": torch.ones(4)})


# checkpoint edit, refused, fragments of the refusal or of the one warning
LOAD = [
    (renamed_keys, True, ["does not fill the model: 21 of its 21 weights are not in the checkpoint",
                          "'model.embed_tokens.weight'", "None of the checkpoint's weights were taken",
                          "'wrong.lm_head.weight'"]),
    # transformers' default of 32 layers, of which the checkpoint fills 2: 30 x 9 weights missing
    (no_layer_count, True, ["270 of its 291 weights are not in the checkpoint", "'model.layers.10.",
                            "`num_hidden_layers`"]),
    (extra_buffer, False, ["holds 1 weights the model does not take: 'model.layers.0.self_attn.rotary_scale'"]),
]


@pytest.mark.parametrize("edit,refused,fragments", LOAD, ids=[row[0].__name__ for row in LOAD])
def test_load_that_did_not_fill_the_model(tmp_path_factory, out, loads, calibrations, warnings_log, edit, refused,
                                          fragments):
    path = tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("edited") / "ckpt")
    edit(path)
    if refused:
        with pytest.raises(qc.QuarnException) as info:
            quantize(path, out)
        text = str(info.value)
        assert type(info.value) is qc.QuarnException and text.startswith(f"The checkpoint '{path}' ")
        assert len(loads) == 1 and calibrations == [] and not out.exists()
    else:
        quantize(path, out)
        (text,) = warnings_log()
        assert text.startswith(f"The checkpoint {path} ") and (out / "config.json").exists()
    for fragment in fragments:
        assert fragment in text


def test_load_of_a_tied_checkpoint_is_not_refused(tmp_path, warnings_log):
    """The output head shares the embedding table, so the checkpoint stores it once."""
    path = tiny_models.save_model(tiny_models.llama_config(tie_word_embeddings=True), tmp_path / "tied")
    assert "lm_head.weight" not in load_file(os.path.join(path, "model.safetensors"))
    quantize(path, tmp_path / "out")
    assert warnings_log() == [] and (tmp_path / "out" / "config.json").exists()


@pytest.mark.parametrize("result", [lambda model: model, lambda model: (model, None)])
def test_loader_without_loading_information(monkeypatch, llama_dir, out, result):
    """A loader that returns the model alone (it ignores output_loading_info), or no information
    beside it, gives nothing to check."""
    real = transformers.LlamaForCausalLM.from_pretrained

    def from_pretrained(*args, output_loading_info=False, **kwargs):
        return result(real(*args, **kwargs))

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", from_pretrained)
    quantize(llama_dir, out)
    assert (out / "config.json").exists()


# ---------------------------------------------------------------- options

DYNAMIC_ACCEPTS = "`dynamic` must be None, True or False; got "
LEVEL_TYPE = "`pedantic_level` must be an integer, one of [0, 1, 2] for `fp8`; got "
METHODS = "is not a quantization method: pass one of 'fp8', 'int8', 'awq' or a `QuantMethod` member."
SHARD_FORMS = "is not a shard size: pass a number of bytes, or text with a unit TB, GB, MB or KB"
NO_CUDA = ("`device` is 'cuda', but torch finds no usable CUDA device here (none is installed, or this torch build "
           "lacks CUDA support): pass `device=\"cpu\"` to calibrate on the CPU.")

# options, class, text the message holds
OPTIONS = [
    ({"dynamic": "False"}, qc.NotSupportedError, DYNAMIC_ACCEPTS + "'False' (str)."),
    ({"dynamic": "True"}, qc.NotSupportedError, DYNAMIC_ACCEPTS + "'True' (str)."),
    ({"dynamic": ""}, qc.NotSupportedError, DYNAMIC_ACCEPTS + "'' (str)."),
    ({"dynamic": 1}, qc.NotSupportedError, DYNAMIC_ACCEPTS + "1 (int)."),
    ({"dynamic": 0, "method": "int8"}, qc.NotSupportedError, DYNAMIC_ACCEPTS + "0 (int)."),
    ({"pedantic_level": "1"}, qc.NotSupportedError, LEVEL_TYPE + "'1' (str)."),
    ({"pedantic_level": None}, qc.NotSupportedError, LEVEL_TYPE + "None (NoneType)."),
    ({"pedantic_level": [1]}, qc.NotSupportedError, LEVEL_TYPE + "[1] (list)."),
    ({"pedantic_level": 0.5}, qc.NotSupportedError, LEVEL_TYPE + "0.5 (float)."),
    ({"method": "fp4"}, qc.UnknownMethodError, "`method` 'fp4' " + METHODS),
    ({"method": "FP8"}, qc.UnknownMethodError, "`method` 'FP8' " + METHODS),
    ({"method": None}, qc.UnknownMethodError, "`method` None " + METHODS),
    ({"method": "QuantMethod.FP8"}, qc.UnknownMethodError, "`method` 'QuantMethod.FP8' " + METHODS),
    ({"method": "gptq", "dynamic": True}, qc.UnknownMethodError, "`method` 'gptq' " + METHODS),
    ({"max_shard_size": "10 GiB"}, qc.QuarnException, "`max_shard_size` '10 GiB' " + SHARD_FORMS),
    ({"max_shard_size": "lots"}, qc.QuarnException, "`max_shard_size` 'lots' " + SHARD_FORMS),
    ({"max_shard_size": None}, qc.QuarnException, "`max_shard_size` None " + SHARD_FORMS),
    ({"max_shard_size": torch.tensor(True)}, qc.QuarnException, "`max_shard_size` tensor(True) " + SHARD_FORMS),
    # the splitter would read "00" as its unit
    ({"max_shard_size": "100"}, qc.QuarnException, "`max_shard_size` '100' " + SHARD_FORMS + " such as \"10GB\" or "
     "\"500MB\" (text needs a unit; for a number of bytes pass an integer, such as `max_shard_size=100`)."),
    ({"max_shard_size": "10 GiB", "dry_run": True}, qc.QuarnException, "`max_shard_size` '10 GiB' " + SHARD_FORMS),
    ({"device": "cudaa"}, qc.QuarnException, "`device` 'cudaa' is not a device torch can use"),
    ({"device": "cudaa", "dry_run": True}, qc.QuarnException, "`device` 'cudaa' is not a device torch can use"),
    pytest.param({"device": "cuda"}, qc.QuarnException, NO_CUDA, marks=NO_ACCELERATOR),
    pytest.param({"device": "cuda:1"}, qc.QuarnException, "`device` is 'cuda:1', but torch finds no usable CUDA "
                 "device", marks=NO_ACCELERATOR),
    pytest.param({"device": "mps"}, qc.QuarnException, "`device` is 'mps', but torch finds no usable MPS device here "
                 "(none is installed, or this torch build lacks MPS support): pass `device=\"cpu\"`",
                 marks=NO_ACCELERATOR),
]


@pytest.mark.parametrize("options,cls,text", OPTIONS)
def test_option_refused_before_the_load(llama_dir, out, loads, options, cls, text):
    with pytest.raises(qc.QuarnException) as info:
        quantize(llama_dir, out, **options)
    assert type(info.value) is cls and text in str(info.value)
    if cls is qc.UnknownMethodError:  # callers that caught the selection table's KeyError still do
        assert isinstance(info.value, KeyError) and isinstance(info.value, qc.NotSupportedError)
        assert str(info.value).startswith("Not Supported: `method` ")
    assert loads == [] and not out.exists()


@pytest.mark.parametrize("dynamic", ["False", "no", "", 1, 0, np.float32(1), torch.tensor([True, False])])
def test_selection_refuses_dynamic_that_is_no_boolean(dynamic):
    for select in (qc.get_quant_layer_type, qc.get_smoothing_scheme, qc.build_config_updates):
        with pytest.raises(qc.NotSupportedError, match="^Not Supported: `dynamic` must be None, True or False; got "):
            select("int8", dynamic, 1)


@pytest.mark.parametrize("level,shown", [("1", "'1' (str)"), (1.5, "1.5 (float)"), ([1], "[1] (list)")])
def test_selection_says_a_level_of_another_type_is_wrong(level, shown):
    for select in (qc.get_quant_layer_type, qc.get_smoothing_scheme):
        with pytest.raises(qc.NotSupportedError) as info:
            select("int8", None, level)
        assert str(info.value) == ("Not Supported: `pedantic_level` must be an integer, one of [0, 1] for `int8`; "
                                   f"got {shown}.")
        assert isinstance(info.value.__cause__, (KeyError, TypeError))


# dynamic, layer type; numpy's and torch's booleans say what Python's do
@pytest.mark.parametrize("dynamic,layer", [
    (np.True_, "Fp8PerChannelQuantLayer"), (np.False_, "Fp8PerTensorQuantLayer"),
    (torch.tensor(True), "Fp8PerChannelQuantLayer"), (torch.tensor([False]), "Fp8PerTensorQuantLayer"),
])
def test_numpy_and_torch_booleans_are_dynamic_flags(llama_dir, out, dynamic, layer):
    assert qc.get_quant_layer_type("fp8", dynamic, 1) is getattr(qc, layer)
    assert qc.get_smoothing_scheme("fp8", dynamic, 1) is qc.SmoothingScheme.DYNAMIC
    quantize(llama_dir, out, dynamic=dynamic, dry_run=True)


@pytest.mark.parametrize("size", ["10GB", "10 GB", "500MB", "1.5GB", 10**9, 2.5e9, np.int64(10**9),
                                  torch.tensor(10**9, dtype=torch.int32)])
def test_shard_sizes_the_save_reads_are_accepted(llama_dir, out, size):
    quantize(llama_dir, out, max_shard_size=size, dry_run=True)
    assert not out.exists()


@pytest.fixture(scope="module")
def shards_of_200kb(llama_dir, tmp_path_factory):
    """The shards and index of a save in shards of at most "200KB" (200000 bytes)."""
    out = tmp_path_factory.mktemp("text") / "out"
    quantize(llama_dir, out, max_shard_size="200KB")
    return sorted(os.listdir(out)), json.loads((out / "model.safetensors.index.json").read_text())["weight_map"]


@pytest.mark.parametrize("size", [200000, np.int64(200000), torch.tensor(200000)],
                         ids=["int", "numpy int64", "0-d tensor"])
def test_integer_shard_size_is_a_number_of_bytes(llama_dir, out, shards_of_200kb, size):
    quantize(llama_dir, out, max_shard_size=size)
    files, weight_map = shards_of_200kb
    assert sorted(os.listdir(out)) == files and "model-00002-of-00003.safetensors" in files
    assert json.loads((out / "model.safetensors.index.json").read_text())["weight_map"] == weight_map


@NO_ACCELERATOR
def test_dry_run_without_the_accelerator_warns(llama_dir, out, loads, warnings_log):
    """A dry run on a login machine that lacks the accelerator of the real run is a real use."""
    quantize(llama_dir, out, device="cuda", dry_run=True)
    assert warnings_log() == [NO_CUDA + " (`dry_run`: not refused)"]
    assert loads == [] and not out.exists()


# ---------------------------------------------------------------- calibration data

def sample(ids, mask=None, dtype=torch.long):
    ids = torch.tensor(ids, dtype=dtype)
    return transformers.BatchEncoding({
        "input_ids": ids, "attention_mask": torch.ones(len(ids), dtype=torch.long) if mask is None else mask})


PLAIN_DICT = ("`calib_dataset` holds plain `dict` samples, which have no `to(device)` to move a batch: wrap each one "
              "as a tokenizer's output, `samples = [transformers.BatchEncoding(d) for d in dicts]`.")
FLOAT_IDS = ("`calib_dataset` holds `input_ids` of dtype torch.float32: token ids must be integers (torch.long, as a "
             "tokenizer returns them).")
EMPTY_SAMPLE = ("`calib_dataset` holds samples of length 0 (`input_ids` of shape [1, 0] in the first batch): every "
                "sample needs at least one token.")
HUGE_BATCH = (f"`batch_size` {sys.maxsize + 1} is larger than a DataLoader takes (at most sys.maxsize, "
              f"{sys.maxsize}): pass a smaller positive integer, or None to search for the largest that fits.")

# calibration set, batch_size, message
CALIBRATION = [
    ([dict(sample([1, 2]))], 2, PLAIN_DICT),
    ([dict(sample([1, 2]))], None, PLAIN_DICT),
    (torch.utils.data.DataLoader([dict(sample([1, 2]))]), None, PLAIN_DICT),
    ([sample([1, 2], dtype=torch.float32)], 1, FLOAT_IDS),
    (torch.utils.data.DataLoader([sample([1, 2], dtype=torch.float32)]), None, FLOAT_IDS),
    ([sample([])], 1, EMPTY_SAMPLE),
    ([sample([1, 2])], sys.maxsize + 1, HUGE_BATCH),
    ([sample([1, 2])], 2**70, HUGE_BATCH.replace(str(sys.maxsize + 1), str(2**70))),
]


@pytest.mark.parametrize("calib,batch_size,message", CALIBRATION)
def test_calibration_input_refused_before_the_load(llama_dir, out, loads, calib, batch_size, message):
    with pytest.raises(qc.QuarnException) as info:
        quantize(llama_dir, out, calib, batch_size=batch_size)
    assert type(info.value) is qc.QuarnException and str(info.value) == message
    assert loads == [] and not out.exists()


def test_blank_attention_mask_warns_once_naming_the_sample(llama_dir, out, loads, warnings_log):
    calib = tiny_models.calib_samples(4)
    calib[2] = sample(calib[2]["input_ids"].tolist(), mask=torch.zeros(16, dtype=torch.long))
    quantize(llama_dir, out, calib, dry_run=True)
    assert warnings_log() == [
        "`calib_dataset`: sample 2 (1 of 4) has an `attention_mask` of all zeros: the model attends to none of those "
        "tokens, so they add nothing sensible to the calibration statistics."]
    assert loads == []


@pytest.mark.parametrize("error", [NotImplementedError, AttributeError])
def test_model_without_input_embeddings_getter_quantizes(monkeypatch, llama_dir, out, error):
    """Custom code may leave the getter unimplemented, or lack it on its base model: the configuration's
    vocabulary size stands in for the token-id check."""
    def get_input_embeddings(self):
        raise error("no input embeddings here")

    monkeypatch.setattr(transformers.LlamaForCausalLM, "get_input_embeddings", get_input_embeddings)
    quantize(llama_dir, out)
    assert (out / "config.json").exists()
    with pytest.raises(qc.QuarnException, match=r"token id 300, at or above the model's vocabulary size 256"):
        quantize(llama_dir, out.parent / "second", [sample([1, 300])], batch_size=1)
