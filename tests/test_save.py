"""The output folder of quantize: refusals before any weight is read, the staged save that leaves
save_dir as it was on any failure or interrupt, earlier checkpoints replaced and saved permissions."""
import errno
import hashlib
import json
import os
import re

import pytest
import transformers

import quarn_core as qc
import tiny_models

STAGING = ".quarn-staging-"


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("src") / "ckpt")


@pytest.fixture
def no_calibration(monkeypatch):
    """A pipeline that changes nothing: these tests are about what gets written, not the numerics."""
    class Pipeline:
        def validate(self):
            pass

        def run(self, ctx):
            pass

    class Builder:
        def __init__(self, *args):
            pass

        def build(self):
            return Pipeline()

    monkeypatch.setattr(qc, "PipelineBuilder", Builder)


def snapshot(root):
    """Every entry under root: relative path -> content hash (files), "link -> target" or "dir"."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "link -> " + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def quantize(source, save_dir, **kwargs):
    qc.quantize(source, "fp8", str(save_dir), tiny_models.calib_samples(2, seq_len=8), batch_size=2, device="cpu",
                pedantic_level=0, **kwargs)


def refuse_loading(monkeypatch):
    def from_pretrained(*args, **kwargs):
        raise AssertionError("weights were read")

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", from_pretrained)


# ---------------------------------------------------------------- refused before any weight is read

SAME_FOLDER = "is the folder of the model being quantized"
NOT_A_FOLDER = "exists and is not a folder"
PARENT_NOT_A_FOLDER = "cannot be created: {tmp}/notes.txt is not a folder"

# save_dir (relative to the temp folder), the refusal's text after "`save_dir` (<save_dir>) "
REFUSED = [
    ("ckpt", SAME_FOLDER),
    ("ckpt/.", SAME_FOLDER),
    ("ckpt/sub/..", SAME_FOLDER),  # the same folder once ".." is resolved
    ("link", SAME_FOLDER),  # a link to the model's folder
    ("notes.txt", NOT_A_FOLDER),
    ("notes.txt/out", PARENT_NOT_A_FOLDER),
    ("notes.txt/a/b", PARENT_NOT_A_FOLDER),
]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """tmp_path with a checkpoint "ckpt" (holding "sub"), a link to it and a file "notes.txt"; also the cwd."""
    tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")
    (tmp_path / "ckpt" / "sub").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "ckpt")
    (tmp_path / "notes.txt").write_text("mine")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("save_dir,problem", REFUSED)
@pytest.mark.parametrize("absolute", [False, True])
def test_refused_save_dir(monkeypatch, folder, save_dir, problem, dry_run, absolute):
    refuse_loading(monkeypatch)
    before = snapshot(folder)
    given = str(folder / save_dir) if absolute else save_dir
    expected = f"`save_dir` ({given}) " + problem.format(tmp=folder)
    with pytest.raises(qc.QuarnException, match="^" + re.escape(expected)) as info:
        quantize(str(folder / "ckpt") if absolute else "ckpt", given, dry_run=dry_run)
    assert type(info.value) is qc.QuarnException
    assert snapshot(folder) == before


def test_refusal_messages_say_what_to_do(monkeypatch, folder):
    refuse_loading(monkeypatch)
    for save_dir, advice in [("ckpt", "Choose another folder for the quantized checkpoint."),
                             ("notes.txt", "Pass a folder (it is created if missing), or move that file away."),
                             ("notes.txt/out", "Choose a path inside a folder.")]:
        with pytest.raises(qc.QuarnException) as info:
            quantize("ckpt", save_dir)
        assert str(info.value).endswith(advice)


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("save_dir,denied,message", [
    ("out", "out", "`save_dir` (out) is a folder you cannot write to. Choose a folder you can write to, or change "
                   "its permissions."),
    ("locked/a/out", "locked", "`save_dir` (locked/a/out) cannot be created: you cannot write to {tmp}/locked. "
                               "Choose a folder you can write to, or change its permissions."),
])
def test_refused_unwritable_save_dir(monkeypatch, folder, save_dir, denied, message, dry_run):
    """Write permission as the system reports it (faked here: the tests may run as root, who may write anywhere)."""
    (folder / "out").mkdir()
    (folder / "locked").mkdir()
    real_access = os.access
    monkeypatch.setattr(os, "access", lambda p, mode: os.path.basename(p) != denied and real_access(p, mode))
    refuse_loading(monkeypatch)
    with pytest.raises(qc.QuarnException, match="^" + re.escape(message.format(tmp=folder)) + "$"):
        quantize("ckpt", save_dir, dry_run=dry_run)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write to any folder")
def test_refused_read_only_folder(monkeypatch, folder):
    (folder / "ro").mkdir(mode=0o555)
    refuse_loading(monkeypatch)
    with pytest.raises(qc.QuarnException, match="is a folder you cannot write to"):
        quantize("ckpt", "ro")
    with pytest.raises(qc.QuarnException, match="cannot be created: you cannot write to"):
        quantize("ckpt", "ro/out")


@pytest.mark.parametrize("save_dir", [None, 5, ""])
def test_refused_save_dir_that_is_no_path(monkeypatch, folder, save_dir):
    refuse_loading(monkeypatch)
    with pytest.raises(qc.QuarnException, match="^`save_dir` "):
        qc.quantize("ckpt", "fp8", save_dir, [], dry_run=True)


def test_save_dir_inside_or_beside_the_model_folder_is_accepted(no_calibration, folder):
    before = snapshot(folder / "ckpt")
    quantize("ckpt", "ckpt/sub")
    quantize("ckpt", "ckpt-fp8")
    assert {k: v for k, v in snapshot(folder / "ckpt").items() if not k.startswith("sub")} == \
        {k: v for k, v in before.items() if not k.startswith("sub")}
    assert (folder / "ckpt" / "sub" / "config.json").exists() and (folder / "ckpt-fp8" / "config.json").exists()


# ---------------------------------------------------------------- failures and interrupts during the save


class Stop(Exception):
    pass


def fail_in(monkeypatch, step, exc, save, seen):
    """Makes one step of the save raise `exc`, after it wrote its files (the config write leaves a 0-byte
    config.json first). `seen` records where the files were written and save_dir at that moment, which is all a
    process killed outright would leave."""
    def record(folder):
        seen.append((os.path.abspath(folder), snapshot(save) if save.exists() else None))

    if step == "model":
        real = transformers.modeling_utils.safe_save_file

        def save_file(tensors, filename, metadata=None):
            real(tensors, filename, metadata=metadata)
            record(os.path.dirname(filename))
            raise exc

        monkeypatch.setattr(transformers.modeling_utils, "safe_save_file", save_file)
    elif step == "config":
        def to_json_file(self, path, use_diff=True):
            open(path, "w").close()
            record(os.path.dirname(path))
            raise exc

        monkeypatch.setattr(transformers.PretrainedConfig, "to_json_file", to_json_file)
    elif step == "tokenizer":
        real = transformers.PreTrainedTokenizerBase.save_pretrained

        def save_pretrained(self, save_directory, **kwargs):
            real(self, save_directory, **kwargs)
            record(save_directory)
            raise exc

        monkeypatch.setattr(transformers.PreTrainedTokenizerBase, "save_pretrained", save_pretrained)


def earlier_checkpoint(path):
    """An earlier sharded checkpoint in `path`, beside files the user keeps there."""
    model = transformers.AutoModelForCausalLM.from_config(tiny_models.llama_config())
    model.save_pretrained(path, max_shard_size="200KB")
    tiny_models.make_tokenizer().save_pretrained(path)
    (path / "README.md").write_text("my notes")
    (path / "model_card.txt").write_text("kept: not a weight file")
    (path / "eval").mkdir()
    (path / "eval" / "results.json").write_text("{}")
    assert len([p for p in os.listdir(path) if p.endswith(".safetensors")]) > 1


STEPS = ["model", "config", "tokenizer"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), OSError(errno.ENOSPC, "No space left on device")],
                         ids=["interrupt", "disk full"])
@pytest.mark.parametrize("state", ["absent", "earlier checkpoint"])
@pytest.mark.parametrize("step", STEPS)
def test_failure_during_save_leaves_save_dir_as_it_was(monkeypatch, no_calibration, source, tmp_path, step, state,
                                                       exc):
    save = tmp_path / "new" / "nested" / "out"
    if state == "earlier checkpoint":
        save = tmp_path / "out"
        earlier_checkpoint(save)
    before = snapshot(tmp_path)
    before_save = snapshot(save) if save.exists() else None
    seen = []
    fail_in(monkeypatch, step, exc, save, seen)
    with pytest.raises(type(exc) if isinstance(exc, KeyboardInterrupt) else qc.QuarnException) as info:
        quantize(source, save)
    if not isinstance(exc, KeyboardInterrupt):
        assert type(info.value) is qc.QuarnException and info.value.__cause__ is exc
        assert str(info.value) == (f"Could not save the quantized checkpoint to `save_dir` ({save}): {exc}. "
                                   "`save_dir` was left as it was before the run.")
    assert snapshot(tmp_path) == before  # no staging folder, no created parents, earlier files as they were
    assert seen
    for written, save_then in seen:  # the writes went to a staging folder beside save_dir, named as such
        assert os.path.dirname(written) == str(save.parent) and os.path.basename(written).startswith("out" + STAGING)
        assert save_then == before_save


def test_failure_while_moving_in_puts_the_earlier_files_back(no_calibration, source, tmp_path):
    """A folder named config.json (moved in last) stops the move after every other file was replaced."""
    save = tmp_path / "out"
    earlier_checkpoint(save)
    os.remove(save / "config.json")
    (save / "config.json").mkdir()
    before = snapshot(tmp_path)
    with pytest.raises(qc.QuarnException) as info:
        quantize(source, save)
    assert isinstance(info.value.__cause__, IsADirectoryError)
    assert snapshot(tmp_path) == before


# ---------------------------------------------------------------- what a successful save leaves


@pytest.mark.parametrize("shards", [1, 3])
def test_earlier_checkpoint_is_replaced_and_user_files_kept(no_calibration, source, tmp_path, shards):
    """Shards of another count and an index the new checkpoint does not use are removed, as transformers' own save
    removes them; the single-file form is removed when the new checkpoint is sharded."""
    save = tmp_path / "out"
    if shards == 1:
        earlier_checkpoint(save)
    else:
        model = transformers.AutoModelForCausalLM.from_config(tiny_models.llama_config())
        model.save_pretrained(save)  # one model.safetensors
        (save / "README.md").write_text("my notes")
        (save / "model_card.txt").write_text("kept")
    kept = {k: v for k, v in snapshot(save).items() if k in ("README.md", "model_card.txt", "eval",
                                                                "eval/results.json")}
    quantize(source, save, max_shard_size="10GB" if shards == 1 else "400KB")
    files = snapshot(save)
    weights = sorted(k for k in files if k.endswith(".safetensors"))
    if shards == 1:
        assert weights == ["model.safetensors"] and "model.safetensors.index.json" not in files
    else:
        index = json.loads((save / "model.safetensors.index.json").read_text())
        assert "model.safetensors" not in files and weights == sorted(set(index["weight_map"].values()))
        assert len(weights) > 1
    assert {k: files[k] for k in kept} == kept
    assert not [p for p in os.listdir(tmp_path) if STAGING in p]
    assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    assert (save / "tokenizer.json").exists()


@pytest.mark.parametrize("umask", [0o022, 0o027, 0o077])
@pytest.mark.parametrize("exists", [False, True])
def test_saved_files_get_the_umask_permissions(no_calibration, source, tmp_path, umask, exists):
    save = tmp_path / "out"
    if exists:
        save.mkdir(mode=0o700)
    old = os.umask(umask)
    try:
        quantize(source, save)
    finally:
        os.umask(old)
    names = os.listdir(save)
    assert "model.safetensors" in names and "tokenizer.json" in names
    for name in names:
        assert os.stat(save / name).st_mode & 0o777 == 0o666 & ~umask, name
    # A folder the run creates gets the umask's mode; an existing one keeps its own.
    assert os.stat(save).st_mode & 0o777 == (0o700 if exists else 0o777 & ~umask)


def test_save_through_a_link_and_into_a_folder_whose_parent_is_read_only(monkeypatch, no_calibration, source,
                                                                          tmp_path):
    """save_dir given as a link saves into the link's target, staged beside the target; when the parent cannot be
    written (a mounted volume, say), the staging folder goes inside save_dir and is removed afterwards."""
    target = tmp_path / "volume" / "out"
    target.mkdir(parents=True)
    (tmp_path / "link").symlink_to(target)
    quantize(source, tmp_path / "link")
    assert os.path.islink(tmp_path / "link") and (target / "config.json").exists()
    assert sorted(os.listdir(tmp_path / "volume")) == ["out"]

    os.remove(target / "config.json")
    real_access = os.access
    monkeypatch.setattr(os, "access", lambda p, mode: os.path.basename(p) != "volume" and real_access(p, mode))
    quantize(source, target)
    assert (target / "config.json").exists() and not [p for p in os.listdir(target) if STAGING in p]
    assert sorted(os.listdir(tmp_path / "volume")) == ["out"]
