"""What quantize can know from a checkpoint's files and configuration is refused before any weight is read (with
dry_run too), never after the calibration: the tokenizer, the model's own cached snapshot as save_dir, layer widths
that "awq" cannot hold, a folder without config.json, a file system without room for the checkpoint; and `~` in
save_dir and cache_dir means the home folder."""
import builtins
import errno
import hashlib
import io
import json
import os
import re
import shutil
import signal
import tempfile
import threading
import time
import traceback

import huggingface_hub
import numpy as np
import pytest
import torch
import transformers

import quarn_core as qc
import tiny_models
from test_save import NOT_UTF8, shown, snapshot

TOKENIZER_FILES = ["tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"]
REPO = "org/tiny"
REVISION = "0123456789abcdef0123456789abcdef01234567"


@pytest.fixture
def weights_read(monkeypatch):
    """Counts every model load (the load reads the weights) and lets it go on."""
    loads = []
    real = transformers.PreTrainedModel.from_pretrained.__func__
    real_auto = transformers.AutoModelForCausalLM.from_pretrained.__func__

    def load(cls, *args, **kwargs):
        loads.append(cls.__name__)
        return real(cls, *args, **kwargs)

    def auto_load(cls, *args, **kwargs):
        loads.append(cls.__name__)
        return real_auto(cls, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedModel, "from_pretrained", classmethod(load))
    monkeypatch.setattr(transformers.AutoModelForCausalLM, "from_pretrained", classmethod(auto_load))
    return loads


@pytest.fixture
def calibration_passes(monkeypatch):
    """Counts the forward calls of the tiny models' decoders: a calibration pass makes at least one."""
    calls = []
    for cls in (transformers.LlamaModel, transformers.MixtralModel):
        real = cls.forward

        def forward(self, *args, _real=real, **kwargs):
            calls.append(type(self).__name__)
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(cls, "forward", forward)
    return calls


@pytest.fixture
def free_space(monkeypatch):
    """free_space(n): every file system has n bytes free for the running user, who as root may also fill the blocks
    kept for root (others have 1 MiB less), and as anyone else may not (root has 1 MiB more); free_space(n, reserve):
    as ext4 does, each also keeps `reserve` bytes that no one may fill, and tells it in reserved_clusters (None: it
    tells nothing there), with a superblock that gives clusters of f_frsize; inodes: the free inodes (None: the file
    system counts none); free_space(None): what they really have."""
    real, real_open = os.statvfs, builtins.open
    free = [None, 0, 10**6]
    # ext4's: its magic, and the halves of its UUID whose XOR is the file system's f_fsid; no bigalloc
    fsid, superblock = 0x5EED, bytearray(2048)
    superblock[1024 + 0x38:1024 + 0x3A] = (0xEF53).to_bytes(2, "little")
    superblock[1024 + 0x68:1024 + 0x70] = fsid.to_bytes(8, "little")

    def statvfs(path):
        n, reserve, inodes = free
        seen = real(path)  # for a path that is there
        if n is None:
            return seen
        root_only = 2**20
        kept = reserve or 0
        bfree, bavail = (n + kept, max(n - root_only, 0)) if os.geteuid() == 0 else (n + root_only + kept, n)
        files = 0 if inodes is None else inodes + 10
        # f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_flag, f_namemax
        return os.statvfs_result((4096, 1, n + 2**30, bfree, bavail, files, inodes or 0, inodes or 0, 0, 255),
                                 {"f_fsid": fsid})

    def fake_open(file, *args, **kwargs):
        if free[0] is not None and isinstance(file, str) and re.fullmatch(r"/sys/fs/ext4/[^/]+/reserved_clusters",
                                                                           file):
            if free[1] is None:
                raise FileNotFoundError(errno.ENOENT, "No such file or directory", file)
            return io.StringIO(f"{free[1]}\n")  # clusters of f_frsize, 1 byte here
        if free[0] is not None and isinstance(file, str) and re.fullmatch(r"/dev/[^/]+", file):
            return io.BytesIO(superblock)
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "statvfs", statvfs)
    monkeypatch.setattr(builtins, "open", fake_open)

    def set_free(n, reserve=0, inodes=10**6):
        free[:] = [n, reserve, inodes]
    return set_free


def needed_bytes(error):
    """The size a refusal for want of room says the checkpoint needs."""
    return int(re.search(r"the quantized checkpoint needs at least [^(]*\((\d+) bytes\)", str(error)).group(1))


@pytest.fixture
def offline_hub(monkeypatch):
    """No request reaches the model hub: files come from the cache or are missing."""
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)
    monkeypatch.setattr(transformers.utils.hub, "_is_offline_mode", True)


def fake_hub_cache(root, config=None):
    """A model-hub cache under root/cache holding REPO at REVISION as the hub client lays it out: snapshot files are
    relative links into blobs/. Returns (cache folder, snapshot folder)."""
    source = tiny_models.save_model(config or tiny_models.llama_config(), root / "download")
    repo = root / "cache" / ("models--" + REPO.replace("/", "--"))
    snap = repo / "snapshots" / REVISION
    (repo / "blobs").mkdir(parents=True)
    snap.mkdir(parents=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(REVISION)
    for name in os.listdir(source):
        data = (root / "download" / name).read_bytes()
        blob = repo / "blobs" / hashlib.sha256(data).hexdigest()
        blob.write_bytes(data)
        (snap / name).symlink_to(os.path.relpath(blob, snap))
    shutil.rmtree(source)
    return root / "cache", snap


def checkpoint(root, config=None, drop=(), name="ckpt"):
    path = tiny_models.save_model(config or tiny_models.llama_config(), root / name)
    for f in drop:
        os.remove(os.path.join(path, f))
    return path


def mixtral_config(experts):
    return transformers.MixtralConfig(**{**tiny_models.COMMON, "num_local_experts": experts, "num_experts_per_tok": 2,
                                         "architectures": ["MixtralForCausalLM"]})


# ---------------------------------------------------------------- the table of refusals before the load

# Each case makes its checkpoint under tmp (also the cwd; HOME is tmp/home) and returns (model_name_or_path,
# save_dir, extra quantize arguments, the fragments the message holds in order). The message names the argument at
# fault first.
def no_tokenizer(tmp):
    path = checkpoint(tmp, drop=TOKENIZER_FILES)
    return path, tmp / "out", {}, [f"`model_name_or_path` ({path}) has no usable tokenizer files: tokenizer.json and "
                                   "tokenizer_config.json are missing."]


def no_tokenizer_in_a_folder_named_not_utf8(tmp):
    path = tmp / NOT_UTF8  # made elsewhere: the tokenizer's own save takes only UTF-8 paths
    os.rename(checkpoint(tmp, drop=TOKENIZER_FILES), path)
    return path, tmp / "out", {}, [f"`model_name_or_path` ({shown(path)}) has no usable tokenizer files: "
                                   "tokenizer.json and tokenizer_config.json are missing."]


def no_tokenizer_json(tmp):
    path = checkpoint(tmp, drop=["tokenizer.json"])
    return path, tmp / "out", {}, [f"`model_name_or_path` ({path}) has no usable tokenizer files: tokenizer.json is "
                                   "missing."]


def tokenizer_of_remote_code(tmp):
    """A tokenizer class of the checkpoint's own code: refused even when the caller trusts the model's code."""
    path = checkpoint(tmp)
    cfg_path = os.path.join(path, "tokenizer_config.json")
    cfg = json.load(open(cfg_path))
    cfg.update(tokenizer_class="OwnTokenizer", auto_map={"AutoTokenizer": ["own_tokenizer.OwnTokenizer", None]})
    json.dump(cfg, open(cfg_path, "w"))
    with open(os.path.join(path, "own_tokenizer.py"), "w") as f:
        f.write(f"open({str(tmp / 'remote code ran')!r}, 'w').close()\n"
                "from transformers import PreTrainedTokenizerFast as OwnTokenizer\n")
    return path, tmp / "out", dict(trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM"), [
        f"the tokenizer of `model_name_or_path` ({path}) cannot be loaded (without remote code): "]


def tokenizer_json_of_an_unknown_model_type(tmp):
    """A tokenizer.json that this tokenizers version cannot read: the refusal names what reading it raised, not the
    ImportError about protobuf that transformers raises over it where protobuf is missing."""
    path = checkpoint(tmp)
    tokenizer_json = os.path.join(path, "tokenizer.json")
    content = json.load(open(tokenizer_json))
    content["model"]["type"] = "NoSuchModel"
    json.dump(content, open(tokenizer_json, "w"))
    return path, tmp / "out", {}, [f"the tokenizer of `model_name_or_path` ({path}) cannot be loaded (without remote "
                                   "code): Exception: data did not match any variant of untagged enum"]


def hub_snapshot(tmp):
    cache, snap = fake_hub_cache(tmp)
    return REPO, snap, dict(cache_dir=str(cache)), [
        f"`save_dir` ({snap}) is the model-hub cache's copy of the model being quantized ({REPO}, in {snap}): its "
        "files would be replaced in the cache."]


def hub_snapshot_through_home(tmp):
    """cache_dir with ~, and save_dir a link to the snapshot folder."""
    cache, snap = fake_hub_cache(tmp / "home")
    (tmp / "snapshot-link").symlink_to(snap)
    return REPO, tmp / "snapshot-link", dict(cache_dir="~/cache"), [
        f"`save_dir` ({tmp}/snapshot-link) is the model-hub cache's copy of the model being quantized ({REPO}, in "
        f"{snap})"]


def awq_hidden_192(tmp):
    path = checkpoint(tmp, tiny_models.llama_config(hidden_size=192))
    return path, tmp / "out", dict(method="awq"), [
        '`method` "awq" cannot quantize model.layers.0.self_attn.q_proj (input width 192, output width 192), '
        "model.layers.0.self_attn.k_proj (input width 192, output width 96), model.layers.0.self_attn.v_proj (input "
        "width 192, output width 96) and 9 more layers: ",
        "input width to be a multiple of 128", "output width a multiple of 8"]


def awq_router_of_two_experts(tmp):
    path = checkpoint(tmp, mixtral_config(2))
    return path, tmp / "out", dict(method="awq"), [
        '`method` "awq" cannot quantize model.layers.0.block_sparse_moe.gate (input width 128, output width 2) and '
        "model.layers.1.block_sparse_moe.gate (input width 128, output width 2): ", "output width a multiple of 8"]


def no_config(tmp):
    path = checkpoint(tmp, drop=["config.json"])
    return path, tmp / "out", {}, [f"`model_name_or_path` ({path}) is a folder without config.json, the checkpoint's "
                                   "configuration."]


def no_config_named_as_a_model_type(tmp):
    """transformers guesses the model type from a path holding a type's name ("llama") when config.json is missing."""
    path = checkpoint(tmp, drop=["config.json"], name="llama-ckpt")
    return path, tmp / "out", {}, [f"`model_name_or_path` ({path}) is a folder without config.json"]


def save_dir_file_in_home(tmp):
    path = checkpoint(tmp)
    (tmp / "home" / "notes.txt").write_text("mine")
    return path, "~/notes.txt", {}, [f"`save_dir` ({tmp}/home/notes.txt) exists and is not a folder."]


def save_dir_name_over_the_limit(tmp):
    """One byte over the file system's 255: the save would fail at its last rename."""
    return checkpoint(tmp), tmp / ("n" * 256) / "out", {}, [
        f"`save_dir` ({tmp}/{'n' * 256}/out) has a name of 256 bytes ({'n' * 24}...), longer than this file system "
        "allows a name to be (255 bytes). Choose a shorter name."]


def save_dir_name_over_the_limit_in_bytes(tmp):
    """129 characters, 256 bytes: the limit counts bytes; the start shown keeps whole characters."""
    name = "a" + "é" * 127 + "a"
    return checkpoint(tmp), tmp / name, {}, [
        f"`save_dir` ({tmp}/{name}) has a name of 256 bytes (a{'é' * 11}...), longer than this file system "
        "allows a name to be (255 bytes)."]


def save_dir_path_over_the_limit(tmp):
    save_dir = tmp.joinpath(*["d" * 200] * 20)
    return checkpoint(tmp), save_dir, {}, [
        f"`save_dir` ({save_dir}) is too long a path: the save writes paths of up to ",
        f"(`save_dir` itself is {len(str(save_dir))} bytes), and this system takes paths of at most 4095 bytes"]


def tokenizer_file_is_a_folder(tmp):
    """An earlier checkpoint where a folder stands in place of a tokenizer file the save writes."""
    path = checkpoint(tmp)
    out = shutil.copytree(path, tmp / "out")
    os.remove(out / "special_tokens_map.json")
    (out / "special_tokens_map.json").mkdir()
    return path, out, {}, [f"`save_dir` ({out}) holds special_tokens_map.json, a folder, where the save writes a file "
                           "of that name. Move it away, or choose another folder."]


def shard_is_a_broken_link(tmp):
    path = checkpoint(tmp)
    (tmp / "out").mkdir()
    (tmp / "out" / "model-00001-of-00002.safetensors").symlink_to(tmp / "nothing")
    return path, tmp / "out", {}, [f"`save_dir` ({tmp}/out) holds model-00001-of-00002.safetensors, a link to nothing, "
                                   "where the save writes a file of that name."]


def lock_name(what):
    """What stands where the run keeps its lock file beside save_dir, <save_dir>.quarn-lock: in a folder others can
    write, anyone can plant it. Nothing is created or changed at a link's target."""
    def case(tmp):
        lock = tmp / "out.quarn-lock"
        if what == "a link to nothing":
            (tmp / "elsewhere").mkdir()
            lock.symlink_to(tmp / "elsewhere" / "planted")
            shown = f"a symbolic link to {tmp}/elsewhere/planted"
        elif what == "a link to a file":
            (tmp / "victim.txt").write_text("mine")
            lock.symlink_to(tmp / "victim.txt")
            shown = f"a symbolic link to {tmp}/victim.txt"
        else:
            lock.mkdir()
            shown = "a folder"
        return checkpoint(tmp), tmp / "out", {}, [
            f"`save_dir` ({tmp}/out) cannot be locked for this run: {lock}, where the run keeps its lock file, is "
            f"{shown}, not a regular file, and is never opened through. Remove it, or choose another folder."]

    case.__name__ = f"lock name is {what}"
    return case


def with_chat_template(tmp, name):
    """A checkpoint whose tokenizer_config.json has a default chat template and one named `name`."""
    path = checkpoint(tmp)
    cfg_path = os.path.join(path, "tokenizer_config.json")
    cfg = json.load(open(cfg_path))
    cfg["chat_template"] = [{"name": "default", "template": "{{ messages }}"}, {"name": name, "template": "{{ x }}"}]
    json.dump(cfg, open(cfg_path, "w"))
    return path


def chat_template_named_outside(tmp):
    """Template names come from the checkpoint's tokenizer_config.json; transformers joins them to the folder it saves
    them in, so a name with a slash would have the save write a file elsewhere."""
    path = with_chat_template(tmp, "../../../planted")
    return path, tmp / "out", {}, [
        f"`save_dir` ({tmp}/out) would receive the tokenizer's chat template '../../../planted', whose name holds a "
        "'/': its file would be written outside additional_chat_templates/. Rename that template in the model's "
        "tokenizer_config.json."]


def chat_template_named_with_a_nul(tmp):
    """No file can be named with a NUL byte: the tokenizer's save would fail after the calibration."""
    path = with_chat_template(tmp, "a\x00b")
    return path, tmp / "out", {}, [f"The tokenizer of `model_name_or_path` ({path}) cannot be saved (ValueError: "
                                   "embedded null byte), and the save writes it into the checkpoint after the "
                                   "calibration. Fix the tokenizer's files in the model's folder."]


def calib_generator(tmp):
    return checkpoint(tmp), tmp / "out", dict(calib=(s for s in tiny_models.calib_samples(2, seq_len=8))), [
        "`calib_dataset` is a `generator` (<generator object ", "), which can be read only once and has no length: "
        "the calibration reads its samples by index, more than once. Pass a list of its samples, `list(...)` of it, "
        "or a torch `Dataset`, `IterableDataset` or `DataLoader`."]


def calib_iterator(tmp):
    return checkpoint(tmp), tmp / "out", dict(calib=iter(tiny_models.calib_samples(2, seq_len=8))), [
        "`calib_dataset` is a `list_iterator` (<list_iterator object ", "can be read only once", "`list(...)` of it"]


def shard_size(value):
    def case(tmp):
        return checkpoint(tmp), tmp / "out", dict(max_shard_size=value), [
            f"`max_shard_size` {value!r} is not a shard size: pass a number of bytes, or text with a unit TB, GB, MB "
            "or KB such as \"10GB\" or \"500MB\" (a shard size is above zero)."]

    case.__name__ = f"max_shard_size {value!r}"
    return case


def already_quantized(tmp):
    """A checkpoint this library saved, or another quantizer's: the load would fail on its quantization_config."""
    path = checkpoint(tmp)
    cfg = json.load(open(os.path.join(path, "config.json")))
    cfg["quantization_config"] = {"quant_method": "fp8", "activation_scheme": "static"}
    json.dump(cfg, open(os.path.join(path, "config.json"), "w"))
    return path, tmp / "out", {}, [
        f"`model_name_or_path` ({path}) is already quantized: its config.json has a `quantization_config` "
        "(`quant_method` 'fp8'). quarn-core quantizes unquantized checkpoints: pass the model's original checkpoint, "
        "in float32, float16 or bfloat16."]


NO_ROOM = " bytes): free some space there, or choose a folder on another file system."


def no_room(tmp):
    return checkpoint(tmp), tmp / "out", dict(free=4096), [
        f"`save_dir` ({tmp}/out) is on a file system with 4.1 KB free (4096 bytes, in {tmp}), and the quantized "
        "checkpoint needs at least ", NO_ROOM]


def save_dir_in_a_folder_named_not_utf8(tmp):
    """The fast tokenizer's writer takes UTF-8 paths only: the save would fail after the calibration."""
    (tmp / NOT_UTF8).mkdir()
    out = shown(tmp / NOT_UTF8 / "out")
    return checkpoint(tmp), tmp / NOT_UTF8 / "out", dict(free=4096), [
        f"`save_dir` ({out}) is the path {out}, which is not UTF-8, and the tokenizers library, which writes the "
        "tokenizer's tokenizer.json, takes UTF-8 paths only: the save would fail after the calibration. Choose a "
        "folder whose path is UTF-8."]


def no_room_for_awq(tmp):
    return checkpoint(tmp), tmp / "out", dict(method="awq", free=4096), [f"`save_dir` ({tmp}/out) is on a file "
                                                                         "system with 4.1 KB free", NO_ROOM]


def no_room_below_folders_to_make(tmp):
    """The folders of save_dir are made for its lock file (a dry run makes none), and removed again."""
    return checkpoint(tmp), tmp / "new" / "out", dict(free=4096), [
        f"`save_dir` ({tmp}/new/out) is on a file system with 4.1 KB free (4096 bytes, in {tmp}", NO_ROOM]


def no_room_beside_an_earlier_checkpoint(tmp):
    """The earlier files stay until the new checkpoint is complete: they are kept, and give no room."""
    path = checkpoint(tmp)
    out = shutil.copytree(path, tmp / "out")
    return path, out, dict(free=4096), [f"`save_dir` ({out}) is on a file system with 4.1 KB free", NO_ROOM]


def too_few_inodes(tmp):
    return checkpoint(tmp), tmp / "out", dict(free=2**30, inodes=3), [
        f"`save_dir` ({tmp}/out) is on a file system with 3 free inodes (in {tmp}), and the save creates ",
        " files and folders there: free some inodes there, or choose a folder on another file system."]


PRELOAD_REFUSALS = [
    (save_dir_name_over_the_limit, qc.QuarnException),
    (save_dir_name_over_the_limit_in_bytes, qc.QuarnException),
    (save_dir_path_over_the_limit, qc.QuarnException),
    (tokenizer_file_is_a_folder, qc.QuarnException),
    (shard_is_a_broken_link, qc.QuarnException),
    *[(lock_name(what), qc.QuarnException) for what in ("a link to nothing", "a link to a file", "a folder")],
    (chat_template_named_outside, qc.QuarnException),
    (chat_template_named_with_a_nul, qc.QuarnException),
    (calib_generator, qc.QuarnException),
    (calib_iterator, qc.QuarnException),
    *[(shard_size(value), qc.QuarnException)
      for value in (0, -5, "0KB", "-1GB", float("nan"), -0.5, np.int64(0), torch.tensor(-3))],
    (already_quantized, qc.NotSupportedError),
    (no_tokenizer, qc.NotFoundError),
    (no_tokenizer_in_a_folder_named_not_utf8, qc.NotFoundError),
    (no_tokenizer_json, qc.NotFoundError),
    (tokenizer_of_remote_code, qc.NotFoundError),
    (tokenizer_json_of_an_unknown_model_type, qc.NotFoundError),
    (hub_snapshot, qc.QuarnException),
    (hub_snapshot_through_home, qc.QuarnException),
    (awq_hidden_192, qc.NotSupportedError),
    (awq_router_of_two_experts, qc.NotSupportedError),
    (no_config, qc.NotFoundError),
    (no_config_named_as_a_model_type, qc.NotFoundError),
    (save_dir_file_in_home, qc.QuarnException),
    (no_room, qc.QuarnException),
    (save_dir_in_a_folder_named_not_utf8, qc.QuarnException),
    (no_room_for_awq, qc.QuarnException),
    (no_room_below_folders_to_make, qc.QuarnException),
    (no_room_beside_an_earlier_checkpoint, qc.QuarnException),
    (too_few_inodes, qc.QuarnException),
]


@pytest.fixture
def tmp(tmp_path, monkeypatch):
    (tmp_path / "home").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("case,cls", PRELOAD_REFUSALS, ids=[case.__name__ for case, _ in PRELOAD_REFUSALS])
def test_refused_before_the_load(tmp, offline_hub, weights_read, calibration_passes, free_space, case, cls, dry_run):
    model, save_dir, kwargs, fragments = case(tmp)
    free_space(kwargs.pop("free", None), inodes=kwargs.pop("inodes", 10**6))
    method = kwargs.pop("method", "fp8")
    calib = kwargs.pop("calib", tiny_models.calib_samples(2, seq_len=8))
    before = snapshot(tmp)
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(model, method, str(save_dir), calib, batch_size=2, device="cpu", pedantic_level=0,
                    dry_run=dry_run, **kwargs)
    assert type(info.value) is cls
    prefix = {qc.NotFoundError: "Not Found: ", qc.NotSupportedError: "Not Supported: ", qc.QuarnException: ""}[cls]
    assert re.match(".*".join(map(re.escape, [prefix + fragments[0]] + fragments[1:])), str(info.value)), \
        str(info.value)
    assert len(str(info.value)) < 1000 + len(str(save_dir))  # not the loader's list of every model type it knows
    assert weights_read == [] and calibration_passes == []
    assert snapshot(tmp) == before  # nothing in save_dir, beside it or in the cache, no staging folder


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("source", ["model folder", "hub snapshot"])
def test_save_dir_that_is_the_model_by_file_identity_is_refused(tmp, offline_hub, monkeypatch, weights_read, source,
                                                                 dry_run):
    """A folder seen at a second path that no link joins (a bind mount, one export mounted twice) shows the same device
    and inode at both: os.stat is made to say so for "other", an empty folder of its own."""
    if source == "model folder":
        model, kwargs = checkpoint(tmp), {}
        target, problem = model, f"is the folder of the model being quantized ({model})"
    else:
        cache, target = fake_hub_cache(tmp)
        model, kwargs = REPO, dict(cache_dir=str(cache))
        problem = f"is the model-hub cache's copy of the model being quantized ({REPO}, in {target})"
    (tmp / "other").mkdir()

    def into_other(dry_run):
        qc.quantize(model, "fp8", str(tmp / "other"), tiny_models.calib_samples(2, seq_len=8), batch_size=2,
                    device="cpu", pedantic_level=0, dry_run=dry_run, **kwargs)

    into_other(dry_run=True)  # another folder: accepted

    real = os.stat

    def stat(path, *args, **kwargs):
        if not isinstance(path, int) and os.path.abspath(path) == str(tmp / "other"):
            path = target
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", stat)
    before = snapshot(tmp)
    with pytest.raises(qc.QuarnException, match="^" + re.escape(f"`save_dir` ({tmp}/other) {problem}")):
        into_other(dry_run)
    assert weights_read == [] and snapshot(tmp) == before


# ---------------------------------------------------------------- found after the load, before the calibration


def test_awq_widths_of_a_model_that_cannot_be_built_are_refused_before_the_calibration(
        tmp, monkeypatch, weights_read, calibration_passes):
    """When the model cannot be built from its configuration alone, the loaded model's layers are checked before
    the first calibration pass; a dry run cannot tell."""
    def no_skeleton(cls, *args, **kwargs):
        raise RuntimeError("the model's code needs real tensors")

    path = checkpoint(tmp, tiny_models.llama_config(hidden_size=192))
    monkeypatch.setattr(transformers.AutoModelForCausalLM, "from_config", classmethod(no_skeleton))
    kwargs = dict(batch_size=2, device="cpu", pedantic_level=1, trust_remote_code=True,
                  model_load_cls_type="AutoModelForCausalLM")
    calib = tiny_models.calib_samples(2, seq_len=8)
    before = snapshot(tmp)
    assert qc.quantize(path, "awq", "out", calib, dry_run=True, **kwargs) is None
    assert weights_read == []
    with pytest.raises(qc.NotSupportedError, match=re.escape(
            'Not Supported: `method` "awq" cannot quantize model.layers.0.self_attn.q_proj (input width 192, output '
            "width 192)")):
        qc.quantize(path, "awq", "out", calib, **kwargs)
    assert weights_read and calibration_passes == []
    assert snapshot(tmp) == before
    assert not torch.is_inference_mode_enabled()


def test_room_of_a_model_that_cannot_be_built_is_checked_before_the_calibration(
        tmp, monkeypatch, free_space, weights_read, calibration_passes):
    """When the model cannot be built from its configuration, a dry run cannot tell the checkpoint's size; the run
    finds the same size on the loaded model, before the first calibration pass."""
    path = tiny_models.save_model(tiny_models.llama_config(), tmp / "ckpt", dtype=torch.bfloat16)
    kwargs = dict(batch_size=2, device="cpu", pedantic_level=0, trust_remote_code=True,
                  model_load_cls_type="AutoModelForCausalLM")
    calib = tiny_models.calib_samples(2, seq_len=8)
    free_space(0)
    with pytest.raises(qc.QuarnException, match="needs at least") as built:
        qc.quantize(path, "int8", "out", calib, dry_run=True, **kwargs)

    def no_skeleton(cls, *args, **kwargs):
        raise RuntimeError("the model's code needs real tensors")

    monkeypatch.setattr(transformers.AutoModelForCausalLM, "from_config", classmethod(no_skeleton))
    before = snapshot(tmp)
    assert qc.quantize(path, "int8", "out", calib, dry_run=True, **kwargs) is None
    assert weights_read == []
    with pytest.raises(qc.QuarnException, match="needs at least") as loaded:
        qc.quantize(path, "int8", "out", calib, **kwargs)
    assert needed_bytes(loaded.value) == needed_bytes(built.value)
    assert weights_read and calibration_passes == []
    assert snapshot(tmp) == before


# name, configuration, method, dynamic, element type of the checkpoint, max_shard_size
ESTIMATED = [
    ("fp8 per tensor", tiny_models.llama_config(), "fp8", None, torch.float32, "10GB"),
    ("fp8 per channel", tiny_models.llama_config(), "fp8", True, torch.float32, "10GB"),
    # the model built from the configuration is float32: the load's bfloat16 counts
    ("int8 bfloat16", tiny_models.llama_config(), "int8", None, torch.bfloat16, "10GB"),
    ("awq float16", tiny_models.llama_config(), "awq", None, torch.float16, "10GB"),
    ("tied embeddings", tiny_models.llama_config(tie_word_embeddings=True), "fp8", None, torch.float32, "10GB"),
    ("mixture of experts", mixtral_config(8), "fp8", None, torch.float32, "10GB"),
    ("shards and index", tiny_models.llama_config(), "fp8", None, torch.float32, 100_000),
    ("awq shards", tiny_models.llama_config(), "awq", None, torch.float16, "100KB"),
]


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(folder) for name in names)


@pytest.mark.parametrize("config,method,dynamic,dtype,shard", [row[1:] for row in ESTIMATED],
                         ids=[row[0] for row in ESTIMATED])
def test_room_needed_is_close_below_the_saved_size(tmp, free_space, config, method, dynamic, dtype, shard):
    """A save that fits is never refused: the size asked for, known before the load, is at most what the save
    writes, and short of it only by what the configuration files hold beyond the quantization's entries."""
    path = tiny_models.save_model(config, tmp / "ckpt", dtype=dtype)

    def run(save_dir, **kwargs):
        qc.quantize(path, method, save_dir, tiny_models.calib_samples(2, seq_len=8), batch_size=2, device="cpu",
                    pedantic_level=0, dynamic=dynamic, max_shard_size=shard, **kwargs)

    free_space(0)
    with pytest.raises(qc.QuarnException, match="needs at least") as info:
        run("first", dry_run=True)
    free_space(None)
    run("first")
    saved = folder_bytes(tmp / "first")
    assert (shard == "10GB") == os.path.exists(tmp / "first" / "model.safetensors")
    assert saved - 4096 <= needed_bytes(info.value) <= saved
    free_space(saved)
    run("second")
    assert folder_bytes(tmp / "second") == saved


@pytest.fixture
def temporary_dir(tmp, monkeypatch):
    """The temporary directory that tempfile gives this process: a folder of the test's own, to see what is left."""
    (tmp / "tmpdir").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp / "tmpdir"))
    return tmp / "tmpdir"


def interrupting(exc):
    """A call that raises exc (a SIGTERM during quantize raises SystemExit)."""
    def call(*args, **kwargs):
        raise exc
    return call


# where the room check's tokenizer copy is stopped, what by, and whether the check then goes on without it
TOKENIZER_COPY_STOPS = [
    ("made", KeyboardInterrupt(), False),
    ("filled", KeyboardInterrupt(), False),
    ("filled", SystemExit(143), False),
    ("measured", KeyboardInterrupt(), False),
    ("measured", SystemExit(143), False),
    ("filled", OSError(errno.ENOSPC, "No space left on device"), True),
    ("made", OSError(errno.EACCES, "Permission denied"), True),
    ("removed", KeyboardInterrupt(), True),  # by system calls alone: no Python code there to stop it half way
]


@pytest.mark.parametrize("where,exc,goes_on", TOKENIZER_COPY_STOPS,
                         ids=[f"{where}-{type(exc).__name__}" for where, exc, _ in TOKENIZER_COPY_STOPS])
def test_tokenizer_measured_in_a_temporary_folder_that_is_removed(tmp, temporary_dir, monkeypatch, weights_read,
                                                                   where, exc, goes_on):
    """The room check saves the tokenizer into a temporary folder to measure its files: an interrupt at any of its
    steps comes out as itself before the load, a failure of the temporary folder only makes the count smaller, and
    the folder is removed either way."""
    path = checkpoint(tmp)
    real = transformers.PreTrainedTokenizerBase.save_pretrained
    folders = []

    def save_pretrained(self, save_directory, **kwargs):
        folders.append(save_directory)
        real(self, save_directory, **kwargs)
        if where == "filled":
            raise exc

    monkeypatch.setattr(transformers.PreTrainedTokenizerBase, "save_pretrained", save_pretrained)
    real_fsdecode, real_walk = os.fsdecode, os.walk
    if where == "made":  # the first Python code after the folder is made
        def fsdecode(name):
            if b"quarn-tokenizer-" in os.fsencode(name):
                raise exc
            return real_fsdecode(name)
        monkeypatch.setattr(os, "fsdecode", fsdecode)
    if where == "measured":
        monkeypatch.setattr(os, "walk", lambda top, *a, **k: interrupting(exc)() if "quarn-tokenizer-" in str(top)
                            else real_walk(top, *a, **k))
    if where == "removed":
        for module, name in ((os, "unlink"), (os, "rmdir"), (os, "remove"), (shutil, "rmtree")):
            real_call = getattr(module, name)
            monkeypatch.setattr(module, name, lambda p, *a, _real=real_call, **k: interrupting(exc)()
                                if "quarn-tokenizer-" in str(p) else _real(p, *a, **k))
    run = lambda: qc.quantize(path, "fp8", "out", tiny_models.calib_samples(2, seq_len=8), device="cpu",  # noqa: E731
                              dry_run=True)
    if goes_on:
        assert run() is None
    else:
        with pytest.raises(type(exc)):
            run()
    assert os.listdir(temporary_dir) == [] and weights_read == []
    assert all(not os.path.exists(f) for f in folders)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_signal_at_any_moment_of_the_tokenizer_copy_leaves_nothing(tmp, temporary_dir, monkeypatch, sig):
    """A Ctrl-C or a SIGTERM at moments all through the temporary copy of the tokenizer (its making, filling and
    removal): it reaches the caller, and no temporary folder is left."""
    path = checkpoint(tmp)
    got, started, timers = [], [], []
    real_gettempdir = tempfile.gettempdir

    def gettempdir():  # just before the folder is made: the signal is sent `delay` later
        started.append(time.perf_counter())
        if delay is not None:
            timers.append(threading.Timer(delay, os.kill, (os.getpid(), sig)))
            timers[-1].start()
        return real_gettempdir()

    def dry_run():
        qc.quantize(path, "fp8", "out", tiny_models.calib_samples(2, seq_len=8), device="cpu", dry_run=True)

    def on_sigint(*args):
        got.append("SIGINT handler")  # a KeyboardInterrupt raised in a finalizer is dropped by Python itself
        raise KeyboardInterrupt

    monkeypatch.setattr(tempfile, "gettempdir", gettempdir)
    old_int = signal.signal(signal.SIGINT, on_sigint)
    old_term = signal.signal(signal.SIGTERM, lambda *a: got.append("SIGTERM handler"))
    try:
        delay = None
        dry_run()
        span = time.perf_counter() - started[0]  # from the copy on to the end of the dry run
        inside = 0
        for step in range(30):
            delay = span * step / 30
            got.clear()
            try:
                try:
                    dry_run()
                finally:
                    for timer in timers:
                        timer.join()
                    timers.clear()
                    time.sleep(0.01)  # a signal sent after the dry run lands here
            except (KeyboardInterrupt, SystemExit) as e:
                got.append(type(e).__name__)
            assert got, (delay, "the signal reached no one")
            # SIGTERM during quantize raises SystemExit out of it, and reaches the caller's handler as well
            inside += got[-1] in ("KeyboardInterrupt", "SystemExit")
            assert os.listdir(temporary_dir) == [], (delay, got)
    finally:
        signal.signal(signal.SIGINT, old_int)
        signal.signal(signal.SIGTERM, old_term)
    assert inside > 0


@pytest.mark.skipif(os.geteuid() != 0, reason="what root may write beyond what others may")
@pytest.mark.parametrize("reserve", [2**18, None], ids=["reserve told", "reserve not told"])
def test_root_counts_no_blocks_that_the_file_system_keeps(tmp, free_space, weights_read, reserve):
    """f_bfree counts the clusters ext4 keeps from every writer: for root they are taken off as its reserved_clusters
    tells them, and where that cannot be read root counts f_bavail as anyone does. A checkpoint that fits only with
    them is refused; one that fits without them passes."""
    path = checkpoint(tmp)
    dry_run = lambda: quantize_tiny(path, "out", dry_run=True)  # noqa: E731
    free_space(0)
    with pytest.raises(qc.QuarnException, match="needs at least") as info:
        dry_run()
    need = needed_bytes(info.value)
    # f_bfree: the need and half the reserve told, or the need and all but a byte of the blocks kept for root
    inside, outside = (need - reserve // 2, need) if reserve else (need + 2**20 - 1, need + 2**20)
    free_space(inside, reserve=reserve)
    assert os.statvfs(tmp).f_bfree >= need
    with pytest.raises(qc.QuarnException) as info:
        dry_run()
    have = need - reserve // 2 if reserve else need - 1
    kept = f"; ext4 keeps {reserve} bytes more there that no one can write" if reserve else ""
    assert str(info.value).startswith(f"`save_dir` (out) is on a file system with {human(have)} free ({have} "
                                      f"bytes, in {tmp}{kept}), and the quantized checkpoint needs at least "), \
        str(info.value)
    assert needed_bytes(info.value) == need
    free_space(outside, reserve=reserve)
    dry_run()
    assert weights_read == []


def human(n):
    return f"{n / 1000:.1f} KB" if n < 10**6 else f"{n / 10**6:.1f} MB"


def test_free_space_that_cannot_be_read_is_not_refused(tmp, monkeypatch):
    def statvfs(path):
        raise OSError(errno.ENOSYS, "Function not implemented", path)

    monkeypatch.setattr(os, "statvfs", statvfs)
    qc.quantize(checkpoint(tmp), "fp8", "out", tiny_models.calib_samples(2, seq_len=8), batch_size=2, device="cpu",
                dry_run=True)


# ---------------------------------------------------------------- what the checks leave working


def quantize_tiny(model, save_dir, **kwargs):
    qc.quantize(model, "fp8", save_dir, tiny_models.calib_samples(2, seq_len=8), batch_size=2, device="cpu",
                pedantic_level=0, **kwargs)


@pytest.mark.parametrize("cache_dir", ["{tmp}/home/cache", "~/cache"])
def test_offline_hub_model_saves_with_the_tokenizer_of_its_cache_dir(tmp, offline_hub, cache_dir):
    cache, snap = fake_hub_cache(tmp / "home")
    before = snapshot(cache)
    quantize_tiny(REPO, "out", cache_dir=cache_dir.format(tmp=tmp))
    assert json.loads((tmp / "out" / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    saved = transformers.AutoTokenizer.from_pretrained(str(tmp / "out"))
    assert saved.get_vocab() == tiny_models.make_tokenizer().get_vocab()
    assert snapshot(cache) == before


def test_save_dir_in_home(tmp):
    path = checkpoint(tmp)
    quantize_tiny(path, "~/quantized/out")
    assert (tmp / "home" / "quantized" / "out" / "config.json").exists()
    assert (tmp / "home" / "quantized" / "out" / "tokenizer.json").exists()
    assert not os.path.lexists(tmp / "~")


def test_save_dir_inside_the_snapshot_folder_is_accepted(tmp, offline_hub):
    """Only the snapshot folder itself is the model's copy; a folder made inside it is not."""
    cache, snap = fake_hub_cache(tmp)
    quantize_tiny(REPO, str(snap / "fp8"), cache_dir=str(cache))
    assert (snap / "fp8" / "config.json").exists() and os.path.islink(snap / "config.json")


def test_interrupt_while_loading_the_tokenizer_writes_nothing(tmp, monkeypatch, weights_read):
    path = checkpoint(tmp)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(transformers.AutoTokenizer, "from_pretrained", interrupted)
    before = snapshot(tmp)
    with pytest.raises(KeyboardInterrupt):
        quantize_tiny(path, "out")
    assert weights_read == [] and snapshot(tmp) == before


def missing_library():
    raise ImportError("requires the protobuf library")


def interrupt_under_an_import_error(interrupt):
    """A loader that meets `interrupt` where transformers' `except import_protobuf_decode_error():` would, without
    protobuf: the except clause raises ImportError, with the interrupt as its context."""
    def load(*args, **kwargs):
        try:
            raise interrupt
        except missing_library():
            pass
    return load


def raising(interrupt):
    def construct(*args, **kwargs):
        raise interrupt
    return construct


# the load, what is patched and with what: the tokenizer's class meets the interrupt under transformers' own except
# clause; the configuration and the model loads through a loader of the same shape
HIDDEN_INTERRUPTS = {
    "tokenizer": (transformers.PreTrainedTokenizerFast, "__init__", raising),
    "configuration": (transformers.AutoConfig, "from_pretrained", interrupt_under_an_import_error),
    "model": (transformers.LlamaForCausalLM, "from_pretrained", interrupt_under_an_import_error),
}


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit], ids=["Ctrl-C", "SIGTERM"])
@pytest.mark.parametrize("load", list(HIDDEN_INTERRUPTS))
def test_interrupt_under_another_error_of_a_load_comes_out_as_itself(tmp, monkeypatch, weights_read, load, interrupt):
    """An interrupt that a loader's error was raised over is raised as the very object, with its traceback, and
    the run writes nothing."""
    path = checkpoint(tmp)
    calib = tiny_models.calib_samples(2, seq_len=8)  # its tokenizer is built before the patch
    raised = interrupt()
    owner, name, patch = HIDDEN_INTERRUPTS[load]
    monkeypatch.setattr(owner, name, patch(raised))
    before = snapshot(tmp)
    with pytest.raises(interrupt) as info:
        qc.quantize(path, "fp8", "out", calib, batch_size=2, device="cpu", pedantic_level=0)
    assert info.value is raised
    assert any(f.name in ("construct", "load") for f in traceback.extract_tb(info.value.__traceback__))
    assert weights_read == [] and snapshot(tmp) == before
