"""The output folder of quantize: refusals before any weight is read, the staged save that leaves
save_dir as it was on any failure or interrupt, earlier checkpoints replaced and saved permissions; runs
killed, terminated or interrupted at each file operation of the save, what the next run does with what they
left, and one writer per save_dir."""
import errno
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest
import transformers

import quarn_core as qc
import save_driver
import tiny_models

STAGING = ".quarn-staging-"
MARKER = "quarn-save-incomplete.json"
LOCK = ".quarn-lock"


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("src") / "ckpt")


@pytest.fixture
def no_calibration(monkeypatch):
    """A pipeline that changes nothing: these tests are about what gets written, not the numerics."""
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)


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
NOT_UTF8 = os.fsdecode(b"caf\xe9 \xff")  # a name whose bytes are not UTF-8, as os.listdir gives it


def shown(path):
    """A path as the messages show it, whatever bytes it holds: each byte that is not UTF-8 written \\xNN."""
    return os.fsencode(str(path)).decode("utf-8", "backslashreplace")


# save_dir (relative to the temp folder), the refusal's text after "`save_dir` (<save_dir>) "
REFUSED = [
    ("ckpt", SAME_FOLDER),
    ("ckpt/.", SAME_FOLDER),
    ("ckpt/sub/..", SAME_FOLDER),  # the same folder once ".." is resolved
    ("link", SAME_FOLDER),  # a link to the model's folder
    ("notes.txt", NOT_A_FOLDER),
    ("notes.txt/out", PARENT_NOT_A_FOLDER),
    ("notes.txt/a/b", PARENT_NOT_A_FOLDER),
    (NOT_UTF8, NOT_A_FOLDER),
    (NOT_UTF8 + "/out", "cannot be created: {tmp}/" + shown(NOT_UTF8) + " is not a folder"),
    # the fast tokenizer's tokenizer.json is written by a library that takes UTF-8 paths only
    ("new " + NOT_UTF8, "is the path {tmp}/new " + shown(NOT_UTF8) + ", which is not UTF-8, and the tokenizers library"),
]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """tmp_path with a checkpoint "ckpt" (holding "sub"), a link to it and the files "notes.txt" and NOT_UTF8; also
    the cwd."""
    tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")
    (tmp_path / "ckpt" / "sub").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "ckpt")
    (tmp_path / "notes.txt").write_text("mine")
    (tmp_path / NOT_UTF8).write_text("mine")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("save_dir,problem", REFUSED)
@pytest.mark.parametrize("absolute", [False, True])
def test_refused_save_dir(monkeypatch, folder, save_dir, problem, dry_run, absolute):
    refuse_loading(monkeypatch)
    before = snapshot(folder)
    given = str(folder / save_dir) if absolute else save_dir
    expected = f"`save_dir` ({shown(given)}) " + problem.format(tmp=folder)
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


def mount_driver(tmp_path, which):
    """tests/mount_driver.py in a mount namespace of its own: its report, or a skip where mounting is not permitted."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("needs unshare and mount (util-linux)")
    # Its killed child leaves what it had in the temporary directory: beside tmp_path, whose names the tests compare.
    tmp = tmp_path.with_name(tmp_path.name + "-tmp")
    tmp.mkdir(exist_ok=True)
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.join(os.path.dirname(__file__), "mount_driver.py"), str(tmp_path), which],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, OMP_NUM_THREADS="1", TMPDIR=str(tmp)))
    if done.returncode != 0 and "unshare failed" in done.stderr:
        pytest.skip(f"cannot make a mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if "skip" in report:
        pytest.skip(report["skip"])
    return report


def test_one_folder_reached_by_two_paths_is_one_save_dir(no_calibration, source, tmp_path):
    """Bind mounts show the model folder, and an existing save_dir, at a second path that no link joins: through it
    the model's folder is refused before the load, and a second writer is refused while the first holds save_dir."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    shutil.copytree(source, tmp_path / "src" / "out")  # an existing save_dir, replaced by the first writer
    for name in ("dst", "ckpt-mount", "out-mount"):
        (tmp_path / name).mkdir()
    model = snapshot(tmp_path / "src" / "ckpt")
    report = mount_driver(tmp_path, "two paths")
    for case, refusal in report["same model"].items():
        save_dir = tmp_path / case.split(",")[0]
        assert refusal.startswith(f"`save_dir` ({save_dir}) is the folder of the model being quantized "
                                  f"({tmp_path}/src/ckpt)"), (case, refusal)
    assert report["loads"] == 0 and snapshot(tmp_path / "src" / "ckpt") == model
    assert len(report["second writer"]) == 4
    for case, refusal in report["second writer"].items():
        save_dir = tmp_path / case.split(",")[0]
        assert refusal and refusal.startswith(f"`save_dir` ({save_dir}) is being written by another quantize run"), \
            (case, refusal)
    assert report["first writer"] is None
    config = json.loads((tmp_path / "src" / "out" / "config.json").read_text())
    assert config["quantization_config"]["quant_method"] == "fp8"
    assert sorted(os.listdir(tmp_path / "src")) == ["ckpt", "out"]  # no lock file or staging folder left


def test_save_dir_that_is_a_mount_point_on_the_disk_of_its_parent_saves(source, tmp_path):
    """A bind mount (a container's volume inside another of the same disk) shows save_dir and its parent on one device,
    yet a rename between them fails: the staging folder goes inside save_dir. Saves into it empty and full succeed;
    a run killed before its new config.json moves in leaves the earlier checkpoint to be put back by the next run."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    (tmp_path / "store").mkdir()
    (tmp_path / "point").mkdir()
    report = mount_driver(tmp_path, "mount point")
    assert report["empty"] is None and report["dry run"] is None and report["full"] is None, report
    assert report["beside"] == ["point", "src", "store"]
    assert report["killed by"] == signal.SIGKILL
    assert "config.json" not in report["left"] and MARKER in report["left"]
    assert [n for n in report["left"] if n.startswith("point" + STAGING)], report["left"]  # staged inside save_dir
    assert report["next run"].startswith("Error raised while loading"), report["next run"]
    assert report["put back"] and report["beside after"] == ["point", "src", "store"]
    saved = snapshot(tmp_path / "store")  # what the mount showed
    assert json.loads((tmp_path / "store" / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    assert MARKER not in saved and not [k for k in saved if STAGING in k]


def test_room_on_a_tmpfs_is_checked_to_the_block(source, tmp_path):
    """On a tmpfs the check counts what the save really takes there, every file in whole blocks: one block short of
    that is refused before the load (and a few short, into an existing save_dir, whose earlier files stay until the
    new ones are complete); exactly that, or a few blocks more, saves."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    (tmp_path / "fs").mkdir()
    report = mount_driver(tmp_path, "free space")
    block = report["block"]
    assert list(report["new"]) == [str(k * block) for k in (-4, -1, 0, 4)]
    assert list(report["existing"]) == [str(k * block) for k in (-4, 4)]
    for delta, case in [*report["new"].items(), *report["existing"].items()]:
        if int(delta) < 0:
            assert case["dry run"] == case["run"] and "the quantized checkpoint needs at least" in case["run"], case
            assert case["loads"] == 0 and not case.get("saved") and case.get("kept", True), (delta, case)
        else:
            assert case["dry run"] is None and case["run"] is None and case["loads"] == 1, (delta, case)
            assert case.get("saved", True) and case.get("kept", True), (delta, case)


def assert_refused_then_saved(refused, saved, refusal, run_refusal=None):
    """A dry run and a run of the case `refused` are refused before the load with `refusal` (the run with
    `run_refusal` where given), leaving no checkpoint; both of `saved` pass, and the run saves."""
    assert refusal in (refused["dry run"] or ""), refused
    assert (refused["run"] == refused["dry run"]) if run_refusal is None else run_refusal in (refused["run"] or ""), \
        refused
    assert refused["loads"] == 0 and not refused["saved"], refused
    assert saved["dry run"] is None and saved["run"] is None and saved["loads"] == 1 and saved["saved"], saved


def test_room_for_shards_on_a_tmpfs_is_checked_to_the_block(source, tmp_path):
    """Each shard and the index take whole blocks of their own, split as the save splits the weights: one block short
    of a save in ten shards or more is refused before the load, one block over saves."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    (tmp_path / "fs").mkdir()
    (tmp_path / "shard.json").write_text("20000")
    report = mount_driver(tmp_path, "sharded free space")
    assert report["shards"] >= 10, report
    block = str(report["block"])
    assert_refused_then_saved(report["runs"]["-" + block], report["runs"][block],
                              "the quantized checkpoint needs at least")


def test_too_few_free_inodes_are_refused_before_the_load(source, tmp_path):
    """A tmpfs with room but one inode short of the files and folders the save creates is refused before the load,
    naming both numbers (a dry run counts the lock file, which the run has made by then); with that many, the run
    saves."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    (tmp_path / "fs").mkdir()
    report = mount_driver(tmp_path, "inodes")
    refusal = "is on a file system with {} free inodes (in " + str(tmp_path / "fs") + "), and the save creates {} " \
              "files and folders there"
    need = report["need"]
    assert_refused_then_saved(report["runs"]["-1"], report["runs"]["0"], refusal.format(need - 1, need),
                              refusal.format(need - 2, need - 1))


def test_room_inside_the_clusters_ext4_keeps_is_refused_for_root_too(source, tmp_path):
    """ext4 keeps clusters that no one can write, root included, and counts them free: a checkpoint that fits only
    in them is refused before the load, naming what can be written and what it needs; outside them the run saves."""
    if shutil.which("mkfs.ext4") is None:
        pytest.skip("needs mkfs.ext4 (e2fsprogs)")
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    (tmp_path / "fs").mkdir()
    with open(tmp_path / "ext4.img", "wb") as f:
        f.truncate(64 * 2**20)
    subprocess.run(["mkfs.ext4", "-F", "-q", str(tmp_path / "ext4.img")], check=True, capture_output=True)
    report = mount_driver(tmp_path, "ext4 reserve")
    assert "need" in report, report
    need, reserve = report["need"], report["reserve"]
    inside = report["runs"]["inside"]
    assert need <= inside["f_bfree"] < need + reserve, report
    have = inside["f_bfree"] - reserve
    assert_refused_then_saved(inside, report["runs"]["outside"],
                              f"({have} bytes, in {tmp_path}/fs; ext4 keeps {reserve} bytes more there that no one "
                              f"can write), and the quantized checkpoint needs at least ")
    assert f"({need} bytes)" in inside["run"], inside


# file system, what makes it (on an image of so many MiB), max_shard_size, under an overlay, and what the count holds
# beyond the blocks of the files: blocks, and blocks for each file written
MKFS_PACKAGES = {"mkfs.ext4": "e2fsprogs", "mkfs.xfs": "xfsprogs", "mkfs.btrfs": "btrfs-progs"}
ROOMS = [
    ("ext4", ["mkfs.ext4", "-F", "-q", "-b", "4096"], 64, None, False, (1, 0)),  # the staging folder's block
    ("ext4 bigalloc", ["mkfs.ext4", "-F", "-q", "-b", "4096", "-O", "bigalloc", "-C", "65536"], 64, None, False,
     (16, 0)),  # a cluster
    ("ext4 under an overlay", ["mkfs.ext4", "-F", "-q", "-b", "4096"], 64, None, True, (1, 0)),
    ("xfs", ["mkfs.xfs", "-f", "-q"], 320, None, False, (128, 0)),
    ("xfs, 15 shards", ["mkfs.xfs", "-f", "-q"], 320, 20000, False, (128, 0)),
    ("btrfs", ["mkfs.btrfs", "-f", "-q"], 128, None, False, (0, 1)),
    ("btrfs, 15 shards", ["mkfs.btrfs", "-f", "-q"], 128, 20000, False, (0, 1)),
]


@pytest.mark.parametrize("mkfs,mib,shard,overlay,short", [row[1:] for row in ROOMS], ids=[row[0] for row in ROOMS])
def test_room_on_a_disk_is_what_the_save_takes_there(source, tmp_path, mkfs, mib, shard, overlay, short):
    """On a file system filled by root until nothing more can be written, the run is refused before the load. The
    count holds every block the save takes: each folder's own on ext4 (a cluster with bigalloc), and what xfs and
    btrfs take while the files are written; on an overlay, what root may write on the disk of its upper layer. So the
    count short of that (by a block, a cluster, or the margin of xfs and btrfs) is refused before the load, and
    exactly the count saves."""
    if shutil.which(mkfs[0]) is None:
        pytest.skip(f"needs {mkfs[0]} ({MKFS_PACKAGES[mkfs[0]]})")
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    for name in ("fs", "ov"):
        (tmp_path / name).mkdir()
    (tmp_path / "room.json").write_text(json.dumps({"shard": shard, "overlay": overlay, "short": short}))
    with open(tmp_path / "fs.img", "wb") as f:
        f.truncate(mib * 2**20)
    subprocess.run([*mkfs, str(tmp_path / "fs.img")], check=True, capture_output=True)
    report = mount_driver(tmp_path, "room")
    full = report["full"]
    # (xfs then has no room for the run's lock file either: the run is refused for that)
    assert "needs at least" in (full["dry run"] or "") and full["run"] and full["loads"] == 0 and not full["saved"], \
        full
    refused, saved = report["short"], report["at need"]
    assert_refused_then_saved(refused, saved, f"({refused['have']} bytes, in {tmp_path}/")
    assert f"({report['need']} bytes)" in refused["run"], refused
    assert saved["have"] >= report["need"] > refused["have"], report


# save_dir, the path in it at which a file or folder is mounted, and the refusal after "holds " (None: it saves)
ENTRY_MOUNTS = [
    ("config", "config.json", "config.json, a mount point"),
    ("shard", "model-00001-of-00002.safetensors", "model-00001-of-00002.safetensors, a mount point"),  # stale
    ("templates", "additional_chat_templates/", "additional_chat_templates, a mount point"),
    ("nested", "additional_chat_templates/inner/",
     "additional_chat_templates, a folder with a mount point below it ({save_dir}/additional_chat_templates/inner)"),
    ("data", "data/", None),  # a name the save never touches
]


def test_mount_point_that_the_save_would_move_is_refused_before_the_load(source, tmp_path):
    """No rename moves a mount point (a container's file mount at config.json, a stale shard, a folder of templates),
    and a folder moved aside with a mount below it would be removed with the mounted files: refused before the load,
    dry run too, changing nothing. A mount at a name the save never touches, or a link at config.json to a file on
    another mount (a link is moved as itself), saves and leaves the mounted files alone."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    mounts = []
    for save_dir, mounted, _ in ENTRY_MOUNTS:
        shutil.copytree(source, tmp_path / save_dir)  # an earlier checkpoint
        store = tmp_path / "stores" / save_dir
        point = tmp_path / save_dir / mounted
        if mounted.endswith("/"):
            store.mkdir(parents=True)
            (store / "mine.jinja").write_text("mounted")
            point.mkdir(parents=True)
        else:
            store.parent.mkdir(parents=True, exist_ok=True)
            store.write_text("mounted")
            point.write_text("")
        mounts.append([str(store), str(point)])
    (tmp_path / "stores" / "linked").mkdir()
    (tmp_path / "stores" / "linked" / "config.json").write_text((tmp_path / "src" / "ckpt" / "config.json").read_text())
    (tmp_path / "elsewhere").mkdir()
    mounts.append([str(tmp_path / "stores" / "linked"), str(tmp_path / "elsewhere")])
    shutil.copytree(source, tmp_path / "link")
    os.remove(tmp_path / "link" / "config.json")
    os.symlink(tmp_path / "elsewhere" / "config.json", tmp_path / "link" / "config.json")
    save_dirs = [row[0] for row in ENTRY_MOUNTS] + ["link"]
    (tmp_path / "mounts.json").write_text(json.dumps({"mounts": mounts, "save_dirs": save_dirs}))
    stores = snapshot(tmp_path / "stores")

    report = mount_driver(tmp_path, "entries")
    assert len(report) == 2 * len(save_dirs)
    for save_dir, _, holds in ENTRY_MOUNTS:
        for dry_run in (True, False):
            got = report[f"{save_dir}, dry_run={dry_run}"]
            if holds is None:
                assert got["refusal"] is None and got["loads"] == (0 if dry_run else 1), (save_dir, dry_run, got)
                continue
            shown = tmp_path / save_dir
            assert got["refusal"] and got["refusal"].startswith(f"`save_dir` ({shown}) holds " +
                                                                holds.format(save_dir=shown)), \
                (save_dir, dry_run, got)
            assert got["refusal"].endswith("Unmount it, or choose another folder.")
            assert got["loads"] == 0 and got["unchanged"], (save_dir, dry_run, got)
    assert report["link, dry_run=False"]["refusal"] is None, report["link, dry_run=False"]
    assert snapshot(tmp_path / "stores") == stores
    for save_dir in ("data", "link"):
        config = json.loads((tmp_path / save_dir / "config.json").read_text())
        assert config["quantization_config"]["quant_method"] == "fp8"


# What tells mounts apart, as the run is left it: /proc/self/mountinfo (or /dev/null mounted over it), and the system
# calls that a seccomp filter answers with ENOSYS, as a kernel without them does. In the last, nothing is left that
# names a mount: only the folder's listing and a rename tell one.
ALL_CALLS = ["statx", "openat2", "name_to_handle_at"]
WITHHELD = [(True, []), (False, []), (True, ["statx"]), (False, ["statx"]), (False, ["statx", "openat2"]),
            (True, ALL_CALLS), (False, ALL_CALLS)]
# Where the mount point is also tried below a folder whose name is not UTF-8: statx, and mountinfo alone.
NAMED = [(True, []), (True, ALL_CALLS)]


def below_refusal(save_dir, point):
    return (f"`save_dir` ({save_dir}) holds additional_chat_templates, a folder with a mount point below it ({point}), "
            "which the save would set aside and then remove. The removal never enters another mount, so it would "
            "leave that folder behind with the mounted files. Unmount it, or choose another folder.")


def test_mount_below_a_folder_the_save_sets_aside_or_removes_is_never_entered(source, tmp_path):
    """A tmpfs, and a bind mount of a folder of the same disk, below additional_chat_templates/ of an existing save_dir
    (the new tokenizer has no chat templates, so the save sets it aside and removes it): refused before the load, dry
    run too, changing nothing. Below a stale staging folder, which the recovery removes: all of it goes but the mount
    point and the folders that hold it, which the warnings name; so too for a folder bound onto itself there. Each
    with mountinfo readable or not, and statx's mount id (or openat2 too, or name_to_handle_at as well) withheld;
    and, in some of these, below a folder whose name is not UTF-8, which the refusals and warnings name as they
    are."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    cases = []
    settings = [(*setting, "inner") for setting in WITHHELD] + [(*setting, NOT_UTF8) for setting in NAMED]
    for mountinfo, withheld, folder in settings:
        for kind in ("tmpfs", "bind", "self bind"):
            for removed in (False, True) if kind != "self bind" else (True,):
                name = f"{kind}-{'removed' if removed else 'set aside'}-{int(mountinfo)}-{'-'.join(withheld)}"
                name += "" if folder == "inner" else "-named"
                save = tmp_path / name
                shutil.copytree(source, save)  # an earlier checkpoint
                staging = tmp_path / (name + STAGING + "abcdefgh")
                holder = staging / "sub" if removed else save / "additional_chat_templates"
                (holder / folder).mkdir(parents=True)
                (holder / "other.jinja").write_text("mine")
                if removed:
                    (staging / "model.safetensors").write_text("weights of a killed run")
                    (staging / "deeper" / "still").mkdir(parents=True)
                store = tmp_path / "stores" / name if kind == "bind" else holder / folder
                if kind != "tmpfs":
                    store.mkdir(parents=True, exist_ok=True)
                    (store / "mine.jinja").write_text("mounted")
                cases.append(dict(kind=kind, point=str(holder / folder), store=str(store), mountinfo=mountinfo,
                                  withheld=withheld, save_dir=name, staging=str(staging) if removed else None))
    (tmp_path / "below.json").write_text(json.dumps({"cases": cases}))

    report = mount_driver(tmp_path, "below")
    for mountinfo, withheld in WITHHELD:
        setting = report[f"mountinfo={mountinfo}, withheld={','.join(withheld)}"]
        if "skip" in setting:
            pytest.skip(setting["skip"])
        assert "error" not in setting, setting
    for case in cases:
        setting = report[f"mountinfo={case['mountinfo']}, withheld={','.join(case['withheld'])}"]
        point = shown(case["point"])
        dry, run = (setting[f"{case['save_dir']}, dry_run={dry_run}"] for dry_run in (True, False))
        assert dry["loads"] == 0 and dry["unchanged"], (case, dry)
        if case["staging"] is None:
            for got in (dry, run):
                assert got["refusal"] == below_refusal(tmp_path / case["save_dir"], point), (case, got)
                assert got["loads"] == 0 and got["unchanged"], (case, got)
            continue
        staging = case["staging"]
        rel = os.path.relpath(case["point"], staging)
        left = f"{point} (a mount point: another mount is there, which is never entered), with the folders that hold it"
        # A dry run changes nothing, so where nothing names mounts it cannot tell a folder bound onto itself.
        forecast = "." if case["kind"] == "self bind" and (case["mountinfo"], case["withheld"]) == (False, ALL_CALLS) \
            else f", but it would leave {left}."
        assert dry["refusal"] is None and any(
            f"a run would remove {staging}, left by an earlier run that stopped; it holds nothing that `save_dir` "
            f"needs{forecast}" in w for w in dry["warnings"]), (case, dry)
        assert run["refusal"] is None and run["loads"] == 1, (case, run)
        assert any(f"could not remove all of {staging}, left by an earlier run that stopped; it holds nothing that "
                   f"`save_dir` needs, but left {left}. Remove {staging} once that is sorted out." in w
                   for w in run["warnings"]), (case, run)
        assert sorted(os.path.relpath(os.path.join(d, n), staging) for d, ds, fs in os.walk(staging)
                      for n in ds + fs) == ["sub", rel] + [os.path.join(rel, "mine.jinja")] * (
                          case["kind"] == "self bind"), case  # the mount ended with the driver
    for case in cases:
        setting = report[f"mountinfo={case['mountinfo']}, withheld={','.join(case['withheld'])}"]
        assert setting[f"{case['save_dir']}, mounted"] == ["mine.jinja"], case
        if case["kind"] != "tmpfs":
            assert open(os.path.join(case["store"], "mine.jinja")).read() == "mounted"
        if case["staging"] is None:
            assert open(os.path.join(os.path.dirname(case["point"]), "other.jinja")).read() == "mine"


def test_set_aside_folder_wider_than_the_descriptor_limit_is_walked_whole(source, tmp_path):
    """2000 folders below additional_chat_templates/ of an existing save_dir, 1024 descriptors allowed, and a tmpfs in
    the folder listed last: the walk holds a descriptor for each level, not for each folder still to visit, so it
    reaches that folder and the run is refused before the load, dry run too."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    save = tmp_path / "out"
    shutil.copytree(source, save)
    holder = save / "additional_chat_templates"
    for i in range(2000):
        (holder / f"t{i:04}").mkdir(parents=True)
    point = holder / os.listdir(holder)[-1] / "inner"
    point.mkdir()
    case = dict(kind="tmpfs", point=str(point), store=None, mountinfo=True, withheld=[], nofile=1024, save_dir="out",
                staging=None)
    (tmp_path / "below.json").write_text(json.dumps({"cases": [case]}))
    (setting,) = mount_driver(tmp_path, "below").values()
    if "skip" in setting:
        pytest.skip(setting["skip"])
    assert "error" not in setting, setting
    for run in ("dry_run=True", "dry_run=False"):
        got = setting[f"out, {run}"]
        assert got["refusal"] == below_refusal(save, point) and got["loads"] == 0 and got["unchanged"], (run, got)
    assert setting["out, mounted"] == ["mine.jinja"]


@pytest.mark.parametrize("mountinfo, withheld, inner", [(True, [], "inner"), (False, ["statx", "openat2"], "inner"),
                                                        (True, ["statx", "openat2", "name_to_handle_at"], NOT_UTF8)])
def test_mount_made_below_during_the_run_is_left_and_named(source, tmp_path, mountinfo, withheld, inner):
    """A tmpfs mounted below additional_chat_templates/ of save_dir after the checks before the load (during the
    calibration): the save stands, the earlier files set aside go but the mount point and the folders that hold it,
    which the warning names with the mounted files intact, and no marker is left to claim earlier files kept. The
    next run names the folder left with the mount. Also below a folder whose name is not UTF-8, named as it is."""
    shutil.copytree(source, tmp_path / "src" / "ckpt")
    save = tmp_path / "out"
    shutil.copytree(source, save)
    (save / "additional_chat_templates" / inner).mkdir(parents=True)
    (save / "additional_chat_templates" / "mine.jinja").write_text("mine")
    case = dict(kind="tmpfs", point=str(save / "additional_chat_templates" / inner), store=None,
                mountinfo=mountinfo, withheld=withheld, save_dir="out", staging=None, during=True)
    (tmp_path / "below.json").write_text(json.dumps({"cases": [case]}))
    (setting,) = mount_driver(tmp_path, "below").values()
    if "skip" in setting:
        pytest.skip(setting["skip"])
    assert "error" not in setting, setting
    dry, run, after = (setting[f"out, {key}"] for key in ("dry_run=True", "dry_run=False", "next run"))
    assert dry["refusal"] is None and dry["loads"] == 0 and dry["unchanged"], dry
    assert run["refusal"] is None and run["loads"] == 1, run
    (staging,) = [n for n in os.listdir(tmp_path) if n.startswith("out" + STAGING)]
    staging = tmp_path / staging
    # no longer in .replaced: what is left is not the earlier files, and the next run tries again to remove it
    (kept,) = os.listdir(staging)
    point = shown(staging / kept / "additional_chat_templates" / inner)
    left = f"{point} (a mount point: another mount is there, which is never entered), with the folders that hold it"
    assert kept != ".replaced" and run["warnings"] == [
        f"Saved the quantized checkpoint to `save_dir` ({save}), but could not remove all of the earlier files it "
        f"replaced, set aside in {staging}: left {left}. They are not part of the new checkpoint: remove {staging} "
        "once that is sorted out."], run
    assert setting["out, mounted"] == ["mine.jinja"]
    assert sorted(os.listdir(save)) == sorted(os.listdir(tmp_path / "src" / "ckpt"))  # no marker, no templates
    assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    assert after["refusal"] is None and after["warnings"] == [
        f"`save_dir` ({save}): could not remove all of {staging}, left by an earlier run that stopped; it holds "
        f"nothing that `save_dir` needs, but left {left}. Remove {staging} once that is sorted out."], after


@pytest.mark.parametrize("where", ["stale staging folder", "set-aside folder"])
def test_links_inside_a_folder_the_package_removes_are_not_followed(no_calibration, source, tmp_path, where):
    """Links to a folder and a file of the user's, in a stale staging folder (which the recovery removes) and in
    additional_chat_templates/ of an existing save_dir (which the save sets aside and removes), and in a folder below
    each: the links go, with the folders that held them, and what they point to stays whole."""
    mine = tmp_path / "mine"
    (mine / "deeper").mkdir(parents=True)
    (mine / "notes.txt").write_text("mine")
    (mine / "deeper" / "more.txt").write_text("mine too")
    before = snapshot(mine)
    save = tmp_path / "out"
    shutil.copytree(source, save)
    holder = tmp_path / ("out" + STAGING + "abcdefgh") if where == "stale staging folder" else \
        save / "additional_chat_templates"
    (holder / "sub").mkdir(parents=True)
    for folder in (holder, holder / "sub"):
        (folder / "folder-link").symlink_to(mine)
        (folder / "file-link").symlink_to(mine / "notes.txt")
    quantize(source, save)
    assert snapshot(mine) == before
    assert sorted(os.listdir(tmp_path)) == ["mine", "out"] and not (save / "additional_chat_templates").exists()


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
            if not str(save_directory).startswith(str(save.parent)):
                return  # measured before the load, in a temporary folder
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


def test_failure_while_moving_in_puts_the_earlier_files_back(monkeypatch, source, tmp_path):
    """A folder named config.json (moved in last), made after the checks before the load, stops the move after
    every other file was replaced."""
    save = tmp_path / "out"
    earlier_checkpoint(save)
    before = []

    def block():
        os.remove(save / "config.json")
        (save / "config.json").mkdir()
        before.append({k: v for k, v in snapshot(tmp_path).items() if k != "out" + LOCK})  # held by the run

    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.builder_running(block))
    with pytest.raises(qc.QuarnException) as info:
        quantize(source, save)
    assert isinstance(info.value.__cause__, IsADirectoryError)
    assert snapshot(tmp_path) == before[0]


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


def keep_the_marker(monkeypatch):
    """os.remove fails (with an OSError of no text) for the marker; returns the real os.remove."""
    real = os.remove

    def remove(path, *args, **kwargs):
        if os.path.basename(path) == MARKER:
            raise OSError()
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, "remove", remove)
    return real


def test_names_that_are_not_utf8_are_kept_set_aside_put_back_and_named(monkeypatch, caplog, source, tmp_path):
    """A save_dir holding a file of the user's and an earlier shard whose names are not UTF-8, beside a stale staging
    folder whose .replaced holds such a file: the warnings name them as they are, the staging folder is kept; a
    failure while moving in puts the shard back; a save whose marker (listing the shard) cannot be removed leaves it,
    and the next run reads it and removes it; the shard is set aside and removed, the user's file kept."""
    save = tmp_path / "out"
    shutil.copytree(source, save)
    (save / f"notes {NOT_UTF8}.txt").write_text("mine")
    shard = f"model{NOT_UTF8}-00001-of-00002.safetensors"
    (save / shard).write_text("earlier weights")
    stale = tmp_path / (save.name + STAGING + "abcdefgh")
    (stale / ".replaced").mkdir(parents=True)
    (stale / ".replaced" / f"model{NOT_UTF8}.safetensors").write_text("earlier weights")
    kept = (f"`save_dir` ({shown(save)}): kept {shown(stale)}, left by an earlier run that stopped: its .replaced "
            f"folder holds 'model{shown(NOT_UTF8)}.safetensors', files that run had moved aside")
    caplog.clear()
    quantize(source, save, dry_run=True)
    assert kept in caplog.text

    before = []

    def block():
        os.remove(save / "config.json")
        (save / "config.json").mkdir()
        before.append({k: v for k, v in snapshot(tmp_path).items() if not k.endswith(LOCK)})

    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.builder_running(block))
    with pytest.raises(qc.QuarnException, match="^" + re.escape(f"Could not save the quantized checkpoint to "
                                                                 f"`save_dir` ({shown(save)}): ")):
        quantize(source, save)
    assert snapshot(tmp_path) == before[0] and (save / shard).exists()
    (save / "config.json").rmdir()
    shutil.copy(os.path.join(source, "config.json"), save / "config.json")

    real = keep_the_marker(monkeypatch)
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)
    caplog.clear()
    quantize(source, save)
    assert f"Could not remove {shown(save / MARKER)} after saving: OSError." in caplog.text and kept in caplog.text
    assert shard in marker_of(save)["replaced"]
    monkeypatch.setattr(os, "remove", real)
    quantize(source, save)
    assert not (save / MARKER).exists() and not (save / shard).exists()
    assert (save / f"notes {NOT_UTF8}.txt").read_text() == "mine"
    assert sorted(os.listdir(tmp_path)) == sorted([save.name, stale.name])
    assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"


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


# ---------------------------------------------------------------- tokenizers that write folders


def templated_checkpoint(path, templates):
    """The tiny checkpoint with a tokenizer whose chat templates are `templates`: several (a dict, saved as
    chat_template.jinja and a folder additional_chat_templates/), one (text) or none."""
    tiny_models.save_model(tiny_models.llama_config(), path)
    tokenizer = tiny_models.make_tokenizer()
    tokenizer.chat_template = templates
    tokenizer.save_pretrained(path)
    return str(path)


TEMPLATES = {"default": "{{ messages }}", "tool_use": "{{ tools }} {{ messages }}"}
# what the second save's tokenizer has (None: a file named additional_chat_templates stands in save_dir instead of
# an earlier save), and what the saved tokenizer then holds
RESAVES = {
    "the same templates": (TEMPLATES, TEMPLATES),
    "other templates": ({"default": "{{ messages }} 2", "rag": "{{ documents }}"},
                        {"default": "{{ messages }} 2", "rag": "{{ documents }}"}),
    "one template": ("{{ messages }} 3", "{{ messages }} 3"),
    "no template": (None, None),
    "a file where its folder goes": ("file", TEMPLATES),
}


@pytest.mark.parametrize("resave", list(RESAVES))
def test_tokenizer_with_a_folder_of_chat_templates_saves_over_an_earlier_checkpoint(no_calibration, tmp_path, resave):
    """The folder of additional templates moves as a whole, like a file: the earlier one goes aside and is removed, so
    the saved tokenizer loads exactly the new templates, none of the earlier checkpoint's."""
    second, expected = RESAVES[resave]
    save = tmp_path / "out"
    if second == "file":
        save.mkdir()
        (save / "additional_chat_templates").write_text("a file of the user's")
        second = TEMPLATES
    else:
        quantize(templated_checkpoint(tmp_path / "first", TEMPLATES), save)
        assert (save / "additional_chat_templates" / "tool_use.jinja").is_file()
    quantize(templated_checkpoint(tmp_path / "second", second), save)
    assert transformers.AutoTokenizer.from_pretrained(str(save)).chat_template == expected
    assert os.path.isdir(save / "additional_chat_templates") == isinstance(expected, dict)
    assert sorted(os.listdir(tmp_path)) == ["out", "second"] if resave == "a file where its folder goes" else \
        ["first", "out", "second"]


def test_killed_while_the_folder_of_templates_moves_is_put_back(monkeypatch, driver, source, tmp_path):
    """A run killed just before the earlier folder goes aside, and just before the new one goes in: the next run
    puts the earlier folder back, whole."""
    new = templated_checkpoint(tmp_path / "new", {"default": "{{ messages }} 2", "rag": "{{ documents }}"})
    earlier = tmp_path / "earlier"
    with monkeypatch.context() as mp:
        mp.setattr(qc, "PipelineBuilder", save_driver.Builder)
        quantize(templated_checkpoint(tmp_path / "earlier-src", TEMPLATES), earlier)
    before = snapshot(earlier)
    refuse_loading(monkeypatch)
    trace = []
    reference = shutil.copytree(earlier, tmp_path / "reference" / "out")
    driver.run([dict(id="trace", source=new, method="fp8", save_dir=str(reference), trace=True)], None,
               lambda request, events: trace.extend(e for e in events if e["event"] == "op"))
    moves = [op["n"] for op in trace if op["op"] in ("rename", "replace") and
             op["arg"].split(" ")[0].endswith("additional_chat_templates")]
    assert len(moves) == 2, trace  # aside, then in
    saves = {n: shutil.copytree(earlier, tmp_path / f"case{n}" / "out") for n in moves}
    driver.run([dict(id=n, source=new, method="fp8", save_dir=str(save), pause=[n]) for n, save in saves.items()],
               lambda request, event, nth: os.kill(event["pid"], signal.SIGKILL), lambda request, events: None)
    for n, save in saves.items():
        assert "config.json" not in os.listdir(save) and (save / MARKER).exists()
        with pytest.raises(qc.QuarnException, match="^Error raised while loading"):
            quantize(source, save)
        assert snapshot(save) == before and os.listdir(save.parent) == ["out"]
    assert transformers.AutoTokenizer.from_pretrained(str(saves[moves[1]])).chat_template == TEMPLATES


# ---------------------------------------------------------------- what a long save_dir name needs


@pytest.mark.parametrize("exists", [False, True])
def test_save_dir_with_the_longest_name_saves(no_calibration, source, tmp_path, exists):
    """A name of 245 characters (255 allowed) leaves no room for the staging folder or lock file named after it:
    those get a shortened name, and nothing stays beside save_dir."""
    save = tmp_path / ("é" + "n" * 243 + "é")  # 247 bytes: a shortened name must not split a character
    if exists:
        earlier_checkpoint(save)
    quantize(source, save)
    assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    assert os.listdir(tmp_path) == [save.name]


# ---------------------------------------------------------------- kills, termination and interrupts in child processes

DRIVER = os.path.join(os.path.dirname(__file__), "save_driver.py")


class Driver:
    """tests/save_driver.py: one process that imports torch and quarn_core once, then forks a child per run; a child
    stops before a chosen file operation of its run and reports it, so that a test can signal it there."""

    def __init__(self, folder):
        self.folder = folder
        self.start()

    def start(self):
        # Killed children leave what they had in the temporary directory: keep it in this folder. The variable is set
        # before the driver starts, as tempfile reads it once.
        (self.folder / "tmp").mkdir(exist_ok=True)
        env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONUNBUFFERED="1", TMPDIR=str(self.folder / "tmp"))
        # A session of its own: a driver that goes quiet is killed with every child it forked.
        with open(self.folder / "stderr.log", "a") as log:
            self.proc = subprocess.Popen([sys.executable, DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=log, env=env, start_new_session=True)
        self.buffer = b""
        ready = self.event(timeout=120)
        if ready is None or ready["event"] != "ready":
            self.kill()
            pytest.fail(f"the driver did not start: {ready}")

    def send(self, **request):
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()

    def event(self, timeout=60):
        """The next event, or None where the driver went quiet or ended."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            data = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def run(self, requests, on_pause, on_exit, parallel=4):
        """Runs the requests, `parallel` at once. on_pause(request, event, nth pause) signals the paused child;
        on_exit(request, events) checks the outcome."""
        if self.proc.poll() is not None:  # killed by an earlier test
            self.start()
        waiting = list(requests)
        running = {}  # id -> (request, events)
        try:
            while waiting or running:
                while waiting and len(running) < parallel:
                    request = waiting.pop(0)
                    running[request["id"]] = (request, [])
                    self.send(**request)
                event = self.event()
                if event is None:
                    try:
                        how = f"ended ({self.proc.wait(timeout=1)}): " + \
                            (self.folder / "stderr.log").read_text()[-2000:]
                    except subprocess.TimeoutExpired:
                        how = "went quiet"
                    last = "; ".join(f"{case}: {events[-1] if events else 'no event'}"
                                     for case, (_, events) in running.items())
                    pytest.fail(f"the driver {how}\nthe last event of each child still running: {last}")
                request, events = running[event["id"]]
                events.append(event)
                if event["event"] == "paused":
                    on_pause(request, event, sum(e["event"] == "paused" for e in events))
                elif event["event"] == "exit":
                    del running[event["id"]]
                    on_exit(request, events)
        except BaseException:
            if running:  # children left paused would outlive the test run, and their events confuse the next one
                self.kill()
            raise

    def close(self):
        self.proc.stdin.close()  # the driver kills any child still running, and ends
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        self.kill()


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    d = Driver(tmp_path_factory.mktemp("driver"))
    yield d
    d.close()


def user_files(path):
    (path / "README.md").write_text("my notes")
    (path / "eval").mkdir()
    (path / "eval" / "results.json").write_text("{}")


@pytest.fixture(scope="module")
def earlier(source, tmp_path_factory):
    """Earlier int8 checkpoints (the calibration changes nothing: only the configuration says int8) beside files of
    the user's: one file of weights, and shards."""
    root = tmp_path_factory.mktemp("earlier")
    out = {}
    for form, size in [("single", "10GB"), ("sharded", "200KB")]:
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(qc, "PipelineBuilder", save_driver.Builder)
            qc.quantize(source, "int8", str(root / form), [], device="cpu", pedantic_level=0, max_shard_size=size)
        user_files(root / form)
        out[form] = root / form
    assert len([p for p in os.listdir(out["sharded"]) if p.endswith(".safetensors")]) > 1
    return out


# scenario: earlier checkpoint in save_dir (None: save_dir does not exist, nor its parent), new max_shard_size
SCENARIOS = {
    "new folder": (None, "10GB"),
    "single over single": ("single", "10GB"),
    "shards over single": ("single", "200KB"),
    "single over shards": ("sharded", "10GB"),
}


def case_dir(root, scenario, name, earlier):
    """A folder for one run: save_dir ("out", or "new/out" for a new folder), with its earlier checkpoint."""
    case = root / name
    case.mkdir()
    form = SCENARIOS[scenario][0]
    if form is None:
        return case / "new" / "out"
    shutil.copytree(earlier[form], case / "out", symlinks=True)
    return case / "out"


def classify(save, before, after):
    """What a loader would find: "absent", "earlier" or "new" (either may hold the marker besides), or "half": no
    config.json, and the marker names the staging folder that keeps the earlier files. Anything else: "mixed"."""
    if not save.exists():
        return "absent"
    files = snapshot(save)
    marked = files.pop(MARKER, None)
    if files == before:
        return "earlier"
    if files == after:
        return "new"
    if "config.json" not in files and marked:
        staging = json.loads((save / MARKER).read_text())["staging"]
        if (save.parent / staging / ".replaced").is_dir():
            return "half"
    return "mixed"


def leftovers(save):
    """Names beside save_dir other than save_dir, and the marker in it."""
    beside = [n for n in os.listdir(save.parent) if n != save.name] if save.parent.exists() else []
    return beside + ([MARKER] if (save / MARKER).exists() else [])


@pytest.fixture(scope="module")
def references(driver, source, earlier, tmp_path_factory):
    """Per scenario: the file operations of an undisturbed run, and the folder it leaves."""
    root = tmp_path_factory.mktemp("reference")
    out = {}

    def on_exit(request, events):
        assert events[-2]["event"] == "returned" and events[-1]["code"] == 0, events[-3:]
        save = root / request["id"] / ("new/out" if SCENARIOS[request["id"]][0] is None else "out")
        out[request["id"]] = ([e for e in events if e["event"] == "op"], snapshot(save))

    requests = []
    for scenario, (_, size) in SCENARIOS.items():
        save = case_dir(root, scenario, scenario, earlier)
        requests.append(dict(id=scenario, source=source, method="fp8", save_dir=str(save), max_shard_size=size,
                             trace=True))
    driver.run(requests, on_pause=None, on_exit=on_exit)
    return out


# How each kind of stop is delivered: the signals sent at the child's first and second pause.
STOPS = {
    "SIGKILL": [signal.SIGKILL],
    "SIGTERM": [signal.SIGTERM],
    "Ctrl-C": [signal.SIGINT],
    "two Ctrl-C": [signal.SIGINT, signal.SIGINT],  # the second at the first file operation of the clean-up
    "SIGTERM, then SIGKILL": [signal.SIGTERM, signal.SIGKILL],  # as a container stop whose grace time ends
}


@pytest.mark.parametrize("stop", list(STOPS))
def test_stopped_at_every_file_operation_of_the_save(monkeypatch, caplog, driver, references, source, earlier,
                                                     tmp_path, stop):
    """A child run is stopped before each of its file operations in turn (from the first to the last removal; the
    lock makes its folders by system calls of its own). At every stop save_dir is the earlier checkpoint, the new
    one complete, or has no config.json and a marker naming where the earlier files are; the user's files are
    intact. A child that could clean up did, and ended as the stop demands. The next run into save_dir (a dry run first, which changes nothing) puts the earlier
    checkpoint back or finishes the move, logs that, and leaves nothing beside save_dir."""
    refuse_loading(monkeypatch)
    requests, expected = [], {}
    for scenario, (form, size) in SCENARIOS.items():
        ops, after = references[scenario]
        before = None if form is None else snapshot(earlier[form])
        for op in ops:
            name = f"{scenario}, before {op['n']}: {op['op']} {op['arg']}"
            case = tmp_path / f"{len(requests)}"
            save = case_dir(tmp_path, scenario, case.name, earlier)
            requests.append(dict(id=name, source=source, method="fp8", save_dir=str(save), max_shard_size=size,
                                 pause=[op["n"]], pause_next=len(STOPS[stop]) > 1))
            expected[name] = (case, save, before, after)
    failures, seen = [], set()

    def on_pause(request, event, nth):
        os.kill(event["pid"], STOPS[stop][min(nth, len(STOPS[stop])) - 1])

    def on_exit(request, events):
        try:
            check(request["id"], events)
        except AssertionError as e:
            failures.append(f"{request['id']}: {e}")

    def check(name, events):
        case, save, before, after = expected[name]
        end = events[-1]
        killed = stop == "SIGKILL" or (stop == "SIGTERM, then SIGKILL" and end["signal"] == signal.SIGKILL)
        if killed:
            assert end["signal"] == signal.SIGKILL
        elif stop.startswith("SIGTERM"):
            assert end["signal"] == signal.SIGTERM, events[-3:]  # after the clean-up, as SIGTERM ends a process
        else:
            assert events[-2]["event"] == "raised" and events[-2]["type"] == "KeyboardInterrupt", events[-3:]
        state = classify(save, before, after)
        seen.add(state)
        possible = {"absent", "new"} if before is None else {"earlier", "new", "half"}
        assert state in possible, state
        if not killed:  # it cleaned up: nothing of the run is left
            assert state != "half" and not leftovers(save), leftovers(save)
            assert not [e for e in events if e["event"] == "log" and e["level"] == "WARNING"]
        if before is not None:
            user = {k: v for k, v in before.items() if k.startswith(("README", "eval"))}
            assert {k: snapshot(save).get(k) for k in user} == user
        left = leftovers(save)

        # The next run: a dry run changes nothing and says what a run would do; the run sorts it out before it
        # loads (refused here: the loading is what it would do next).
        caplog.clear()
        untouched = snapshot(case)
        quantize(source, save, dry_run=True)
        assert snapshot(case) == untouched
        would = [r.getMessage() for r in caplog.records if "a run would" in r.getMessage()]
        assert bool(would) == any(STAGING in n or n == MARKER for n in left), (left, would)
        caplog.clear()
        with pytest.raises(qc.QuarnException, match="^Error raised while loading"):
            quantize(source, save)
        done = [r.getMessage() for r in caplog.records if "earlier run" in r.getMessage()]
        assert len(done) == len(would), (would, done)
        assert classify(save, before, after) in ({"earlier", "new"} if before else {"absent", "new"})
        assert not leftovers(save) if before else not [n for n in left if n != "out"] or not leftovers(save)
        if before is None and save.parent.exists():
            assert os.listdir(save.parent) in ([], ["out"])

    driver.run(requests, on_pause, on_exit)
    assert not failures, "\n".join(failures[:10])
    assert seen == {"absent", "earlier", "new"} | ({"half"} if "SIGKILL" in stop else set())


def op_index(references, scenario, op, arg_end):
    return next(o["n"] for o in references[scenario][0] if o["op"] == op and o["arg"].endswith(arg_end))


@pytest.mark.parametrize("scenario", ["shards over single", "single over shards"])
def test_killed_at_every_file_operation_of_the_roll_back(monkeypatch, driver, references, source, earlier, tmp_path,
                                                         scenario):
    """SIGTERM just before the new config.json moves in starts the longest roll-back; a SIGKILL before each of its
    file operations still leaves save_dir earlier or without config.json and marked, and the next run puts the
    earlier checkpoint back."""
    refuse_loading(monkeypatch)
    form, size = SCENARIOS[scenario]
    before, after = snapshot(earlier[form]), references[scenario][1]
    n = op_index(references, scenario, "replace", "out/config.json")
    traced = []
    save = case_dir(tmp_path, scenario, "trace", earlier)
    driver.run([dict(id="trace", source=source, method="fp8", save_dir=str(save), max_shard_size=size, pause=[n],
                     trace=True)], lambda request, event, nth: os.kill(event["pid"], signal.SIGTERM),
               lambda request, events: traced.extend(e["n"] for e in events if e["event"] == "op" and e["n"] > n))
    assert len(traced) > 10 and classify(save, before, after) == "earlier"
    requests, saves, failures = [], {}, []
    for k in traced:
        saves[k] = case_dir(tmp_path, scenario, f"{k}", earlier)
        requests.append(dict(id=k, source=source, method="fp8", save_dir=str(saves[k]), max_shard_size=size,
                             pause=[n, k]))

    def on_exit(request, events):
        save = saves[request["id"]]
        state = classify(save, before, after)
        with pytest.raises(qc.QuarnException, match="^Error raised while loading"):
            quantize(source, save)
        if events[-1]["signal"] != signal.SIGKILL or state not in ("earlier", "half") or \
                classify(save, before, after) != "earlier" or leftovers(save):
            failures.append((request["id"], events[-1], state, leftovers(save)))

    driver.run(requests, lambda request, event, nth: os.kill(event["pid"], [signal.SIGTERM, signal.SIGKILL][nth - 1]),
               on_exit)
    assert not failures


@pytest.mark.parametrize("where", ["staging folder made", "config.json moving in"])
def test_second_writer_is_refused_before_it_loads(monkeypatch, driver, references, source, earlier, tmp_path, where):
    """While one run is paused inside its save, a second run into the same save_dir (real or dry) is refused before
    any weight is read, naming the folder; the first then saves its complete checkpoint."""
    refuse_loading(monkeypatch)
    save = case_dir(tmp_path, "single over single", "case", earlier)
    n = op_index(references, "single over single",
                 *(("mkdir", "") if where == "staging folder made" else ("replace", "out/config.json")))
    outcome = []

    def on_pause(request, event, nth):
        for dry_run in (False, True):
            with pytest.raises(qc.QuarnException) as info:
                quantize(source, save, dry_run=dry_run)
            outcome.append(str(info.value))
        os.kill(event["pid"], signal.SIGUSR1)

    driver.run([dict(id="first", source=source, method="fp8", save_dir=str(save), pause=[n])], on_pause,
               lambda request, events: outcome.append(events[-2]["event"]))
    message = f"`save_dir` ({save}) is being written by another quantize run"
    assert outcome[0].startswith(message) and outcome[1].startswith(message), outcome
    assert outcome[2] == "returned"
    assert snapshot(save) == references["single over single"][1] and not leftovers(save)


def test_killed_run_into_a_save_dir_with_the_longest_name_is_put_back(caplog, monkeypatch, driver, references, source,
                                                                      earlier, tmp_path):
    """The shortened names of the staging folder and lock file are found again by the next run."""
    refuse_loading(monkeypatch)
    save = tmp_path / ("é" + "n" * 243 + "é")
    shutil.copytree(earlier["single"], save)
    before = snapshot(save)
    n = op_index(references, "single over single", "replace", "out/config.json")
    driver.run([dict(id="long", source=source, method="fp8", save_dir=str(save), pause=[n])],
               lambda request, event, nth: os.kill(event["pid"], signal.SIGKILL), lambda request, events: None)
    assert "config.json" not in os.listdir(save) and len(os.listdir(tmp_path)) == 3  # staging folder, lock file
    with pytest.raises(qc.QuarnException, match="^Error raised while loading"):
        quantize(source, save)
    assert snapshot(save) == before and os.listdir(tmp_path) == [save.name]
    assert "put back the checkpoint that was there before it" in caplog.text


def test_sigterm_reaches_the_callers_handler_after_the_roll_back(driver, references, source, earlier, tmp_path):
    save = case_dir(tmp_path, "single over single", "case", earlier)
    before = snapshot(save)
    n = op_index(references, "single over single", "replace", "out/config.json")
    ends = []
    driver.run([dict(id="term", source=source, method="fp8", save_dir=str(save), pause=[n], sigterm_handler=True)],
               lambda request, event, nth: os.kill(event["pid"], signal.SIGTERM),
               lambda request, events: ends.append(events[-2:]))
    assert ends[0][0]["event"] == "caller handler" and ends[0][1]["code"] == 7, ends
    assert snapshot(save) == before and not leftovers(save)


@pytest.mark.parametrize("caller", [signal.SIG_DFL, signal.SIG_IGN, "function"])
def test_sigterm_handler_is_the_callers_again_after_quantize(monkeypatch, source, tmp_path, caller):
    """During the call SIGTERM is the library's, except where the caller ignores it; afterwards the caller's again,
    on success and on failure."""
    def mine(*_):
        pass

    caller = mine if caller == "function" else caller
    during = []

    monkeypatch.setattr(qc, "PipelineBuilder",
                        save_driver.builder_running(lambda: during.append(signal.getsignal(signal.SIGTERM))))
    previous = signal.signal(signal.SIGTERM, caller)
    try:
        quantize(source, tmp_path / "out")
        with pytest.raises(qc.QuarnException):
            quantize(source, tmp_path / "out" / "config.json")
        assert signal.getsignal(signal.SIGTERM) is caller
    finally:
        signal.signal(signal.SIGTERM, previous)
    if caller is signal.SIG_IGN:
        assert during == [signal.SIG_IGN]
    else:
        assert callable(during[0]) and during[0] is not caller


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("save_dir", ["out", "new/nested/out"], ids=["existing", "parents missing"])
def test_interrupt_at_any_file_system_call_before_the_load_leaves_no_lock(monkeypatch, source, tmp_path, save_dir,
                                                                          when):
    """Ctrl-C raised by each call into os that concerns save_dir (or a descriptor) in turn, from the start of quantize
    to the load, before the call or just after it returns: none leaves a descriptor open or a lock held, so the next
    run into save_dir (in this process, as in a notebook) is not refused as busy; and nothing the run made is left,
    beside save_dir or as a parent folder of it."""
    save = tmp_path / save_dir
    left = ["out"] if save_dir == "out" else []  # what an undisturbed run that does not save leaves
    if left:
        save.mkdir()
    refuse_loading(monkeypatch)
    calls, interrupt_at = [0], [None]

    def counted(real):
        def tick():
            calls[0] += 1
            if calls[0] == interrupt_at[0]:
                raise KeyboardInterrupt

        def call(*args, **kwargs):
            concerned = args and (isinstance(args[0], int) or str(args[0]).startswith(str(tmp_path)))
            if concerned and when == "before":
                tick()
            result = real(*args, **kwargs)
            if concerned and when == "after":
                tick()
            return result
        return call

    for name in ("stat", "lstat", "access", "mkdir", "listdir", "open", "rename", "replace", "remove", "rmdir"):
        monkeypatch.setattr(os, name, counted(getattr(os, name)))
    fds = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(qc.QuarnException, match="^Error raised while loading"):
        quantize(source, save)
    total = calls[0]
    assert total > 10 and sorted(os.listdir(tmp_path)) == left
    interrupted = 0
    for k in range(1, total + 1):
        calls[0], interrupt_at[0] = 0, k
        try:
            quantize(source, save)
        except KeyboardInterrupt:
            interrupted += 1
        except qc.QuarnException as e:
            assert str(e).startswith("Error raised while loading"), (k, str(e))
        interrupt_at[0] = None
        assert sorted(os.listdir("/proc/self/fd")) == fds, k
        assert sorted(os.listdir(tmp_path)) == left, k
        with pytest.raises(qc.QuarnException, match="^Error raised while loading"):
            quantize(source, save)
    assert interrupted == total


def test_quantize_in_another_thread_leaves_signal_handlers_alone(no_calibration, source, tmp_path):
    import threading

    errors = []
    thread = threading.Thread(target=lambda: errors.append(quantize(source, tmp_path / "out")))
    thread.start()
    thread.join()
    assert errors == [None] and (tmp_path / "out" / "config.json").exists()


def killed_before_config_moves_in(driver, references, source, earlier, tmp_path, scenario, names):
    """Per name, a child run into a fresh copy of the scenario's earlier checkpoint, killed just before its new
    config.json moves in: every earlier file it replaces is in its staging folder's .replaced, every other new file is
    in, and the marker names the staging folder."""
    n = op_index(references, scenario, "replace", "out/config.json")
    saves = {name: case_dir(tmp_path, scenario, name, earlier) for name in names}
    driver.run([dict(id=name, source=source, method="fp8", save_dir=str(save), max_shard_size=SCENARIOS[scenario][1],
                     pause=[n]) for name, save in saves.items()],
               lambda request, event, nth: os.kill(event["pid"], signal.SIGKILL), lambda request, events: None)
    return saves


def marker_of(save):
    return json.loads((save / MARKER).read_text())


def staging_of(save):
    return save.parent / marker_of(save)["staging"]


def edit_marker(**changes):
    def edit(save):
        marker = marker_of(save)
        for key, change in changes.items():
            marker[key] = change(marker)
        (save / MARKER).write_text(json.dumps(marker))
    return edit


def write_marker_text(content):
    return lambda save: (save / MARKER).write_text(content)


FOREIGN = ("but {reason}: it is not one this library wrote as it stands, and nothing was changed. Check the files of "
           "`save_dir`; removing quarn-save-incomplete.json lets the next run write a complete checkpoint there, and a "
           "staging folder of it that holds earlier files is kept.")
UNREADABLE = ("but that file cannot be read ({why}). The files it replaced are kept in the .replaced folder of its "
              "staging folder ({tmp}/out.quarn-staging-*, or the same inside `save_dir`). To keep them, move that "
              ".replaced folder to a folder of its own, never into `save_dir`, whose files may be of another "
              "checkpoint by then. Then, whether you keep them or not, removing quarn-save-incomplete.json lets the "
              "next run write a complete checkpoint there.")
OTHER_STAGING = "out" + STAGING + "zzzzzzzz"

# how the state a killed run left is changed, and the refusal after "`save_dir` (...) holds <marker>, left by a run
# that stopped while moving its checkpoint in, "; "{gone}" is the text for a staging folder that is gone
LIES = {
    "its staging folder removed": (lambda save: shutil.rmtree(staging_of(save)), "{gone}"),
    "another staging folder named": (edit_marker(staging=lambda m: OTHER_STAGING), "{gone}"),
    "unreadable": (write_marker_text("[1"), UNREADABLE.replace("{why}", "Expecting ',' delimiter: line 1 column 3 "
                                                                         "(char 2)")),
    "of an earlier form": (edit_marker(replaced=lambda m: None),
                           UNREADABLE.replace("{why}", 'its "replaced" entry is missing or not what this library '
                                                       "writes")),
    "a staging folder outside": (
        edit_marker(staging=lambda m: "../elsewhere/" + m["staging"]),
        FOREIGN.format(reason="it names '../elsewhere/{staging}' as its staging folder, outside the folder that holds "
                              "`save_dir`")),
    "another folder as staging": (
        edit_marker(staging=lambda m: "eval"),
        FOREIGN.format(reason="it names 'eval' as its staging folder, which is not a staging folder of `save_dir` "
                              "(those are {tmp}/out.quarn-staging-*, or the same inside `save_dir`)")),
    "a file outside": (edit_marker(files=lambda m: m["files"] + ["../config.json"]),
                       FOREIGN.format(reason="it names '../config.json' among its files, outside `save_dir`")),
    "a user file as moved in": (
        edit_marker(files=lambda m: ["README.md"] + m["files"], inodes=lambda m: {**m["inodes"], "README.md": 1}),
        FOREIGN.format(reason="it lists 'README.md' among the files the run moved in, and the README.md in "
                              "`save_dir` is not the file that run wrote")),
    "a user file as moved in, unrecorded": (
        edit_marker(files=lambda m: ["README.md"] + m["files"]),
        FOREIGN.format(reason="it lists 'README.md' among the files the run moved in, with no record of that file")),
    "a user file as set aside": (
        edit_marker(replaced=lambda m: m["replaced"] + ["README.md"]),
        FOREIGN.format(reason="it lists 'README.md' among the earlier files the run set aside, a name that a save "
                              "never sets aside")),
    "an unlisted file set aside": (
        lambda save: (staging_of(save) / ".replaced" / "notes.txt").write_text("mine"),
        FOREIGN.format(reason="its staging folder's {tmp}/{staging}/.replaced holds 'notes.txt', which the marker "
                              "does not list")),
}


def gone_text(named, earlier_names, new_names, holding=None):
    """The earlier checkpoint is sharded and the new one a single file: the kill came after every earlier file the
    new checkpoint replaces (and every shard and the index) was set aside, and every new file but config.json moved
    in. `holding`: the staging folder that holds them, where the one the marker names is another."""
    weights = sorted(n for n in earlier_names if n.startswith("model"))
    set_aside = (earlier_names & new_names) | set(weights)
    lost = ["config.json"] + weights
    in_new_version = sorted(set_aside - set(lost))
    listed = lambda names: ", ".join(repr(n) for n in names[:8]) + (", ..." if len(names) > 8 else "")  # noqa: E731
    if holding is None:
        return (f"but the staging folder it names ({named}) is gone, and with it the earlier files that run had moved "
                f"aside into it. Of the {len(set_aside)} earlier files the marker lists as set aside, {len(lost)} are "
                f"not in `save_dir` and lost ({listed(lost)}); and {len(in_new_version)} are in `save_dir` in the new "
                f"version, the earlier one lost ({listed(in_new_version)}). `save_dir` has no config.json: it is not a "
                "checkpoint as it stands. Removing quarn-save-incomplete.json lets the next run write a complete "
                "checkpoint there.")
    return (f"but the staging folder it names ({named}) is gone. A staging folder of `save_dir` holds earlier files: "
            f"{holding}/.replaced holds {listed(['config.json'] + sorted(set_aside - {'config.json'}))}. Of the "
            f"{len(set_aside)} earlier files the marker lists as set aside, {len(lost)} are not in `save_dir`, and in "
            f"a staging folder named above ({listed(lost)}); and {len(in_new_version)} are in `save_dir` in the new "
            f"version, with one of that name in a staging folder named above ({listed(in_new_version)}). `save_dir` "
            "has no config.json: it is not a checkpoint as it stands. Removing quarn-save-incomplete.json lets the "
            "next run write a complete checkpoint there; it keeps that staging folder.")


def test_unfinished_save_that_cannot_be_sorted_out_is_refused(monkeypatch, caplog, driver, references, source, earlier,
                                                              tmp_path):
    """What a killed run left, with its marker or staging folder changed by hand (or by anything else): a dry run
    and a run are refused before any weight is read, change nothing, and say what is true of save_dir. Once the
    marker is removed, as the refusal says, the next run writes a complete checkpoint there, and keeps the staging
    folder that holds the earlier files, naming it."""
    scenario = "single over shards"
    saves = killed_before_config_moves_in(driver, references, source, earlier, tmp_path, scenario, list(LIES))
    earlier_names = {k for k in snapshot(earlier["sharded"]) if "/" not in k} - {"README.md", "eval"}
    new_names = {k for k in references[scenario][1] if "/" not in k}
    failures = []
    for name, (lie, reason) in LIES.items():
        save = saves[name]
        staging = staging_of(save)
        lie(save)
        # the marker names another staging folder: the real one, beside save_dir, holds the earlier files
        other = name == "another staging folder named"
        gone = gone_text(OTHER_STAGING if other else staging.name, earlier_names, new_names, staging if other else None)
        expected = (f"`save_dir` ({save}) holds {MARKER}, left by a run that stopped while moving its checkpoint in, "
                    + reason.format(gone=gone, tmp=save.parent, staging=staging.name))
        unlocked = lambda: {k: v for k, v in snapshot(save.parent).items() if k != "out" + LOCK}  # noqa: E731
        before = unlocked()  # but the killed run's lock file, which a run takes over and removes
        with monkeypatch.context() as mp:
            refuse_loading(mp)
            for dry_run in (True, False):
                with pytest.raises(qc.QuarnException) as info:
                    quantize(source, save, dry_run=dry_run)
                if str(info.value) != expected:
                    failures.append((name, dry_run, str(info.value), expected))
                assert unlocked() == before, name
        os.remove(save / MARKER)
        kept = snapshot(staging) if staging.exists() else None
        with monkeypatch.context() as mp:
            mp.setattr(qc, "PipelineBuilder", save_driver.Builder)
            for dry_run in (True, False):
                caplog.clear()
                quantize(source, save, dry_run=dry_run)
                if kept is not None:  # named, in both, with what it holds and how to put it back
                    assert f"kept {staging}, left by an earlier run that stopped: its .replaced folder holds " \
                           "'config.json'" in caplog.text, (name, caplog.text)
                    assert f"To keep them, move {staging}/.replaced to a folder of its own, never into " \
                           "`save_dir`" in caplog.text
        assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
        assert (snapshot(staging) if staging.exists() else None) == kept, name
    assert not failures, "\n\n".join("\n".join(map(str, f)) for f in failures)


def test_earlier_files_kept_as_the_warning_says_are_the_earlier_checkpoint(monkeypatch, caplog, driver, references,
                                                                           source, earlier, tmp_path):
    """A staging folder whose .replaced holds earlier files and that no marker names is kept, and the run saves its
    new checkpoint of another form (one file of weights over shards). Doing then what the warning says gives the
    earlier checkpoint, which transformers loads, in a folder of its own, and leaves save_dir as the save left it."""
    (save,) = killed_before_config_moves_in(driver, references, source, earlier, tmp_path, "single over shards",
                                            ["kept"]).values()
    staging = staging_of(save)
    os.remove(save / MARKER)
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)
    caplog.clear()
    quantize(source, save)
    ((move, remove),) = re.findall(r"To keep them, move (\S+) to a folder of its own, never into `save_dir`[^;]*; then "
                                   r"remove (\S+)\.", caplog.text)
    assert (move, remove) == (str(staging / ".replaced"), str(staging))
    saved = snapshot(save)
    kept = tmp_path / "earlier checkpoint"
    shutil.move(move, kept)
    shutil.rmtree(remove)
    assert snapshot(save) == saved
    assert json.loads((save / "config.json").read_text())["quantization_config"]["quant_method"] == "fp8"
    assert snapshot(kept) == {k: v for k, v in snapshot(earlier["sharded"]).items()
                              if not k.startswith(("README", "eval"))}
    assert transformers.AutoConfig.from_pretrained(kept).quantization_config == {"quant_method": "int8"}
    _, info = transformers.AutoModelForCausalLM.from_pretrained(kept, output_loading_info=True)
    assert not any(info.values()), info
    assert transformers.AutoTokenizer.from_pretrained(kept).get_vocab() == tiny_models.make_tokenizer().get_vocab()


def test_warnings_name_the_exception_class_where_its_text_is_empty(monkeypatch, caplog, no_calibration, source,
                                                                   tmp_path):
    """A marker that cannot be removed after a complete save: the save stands, the warning says why, the marker stays
    beside the complete checkpoint, and the next run removes it."""
    save = tmp_path / "out"
    save.mkdir()
    real = keep_the_marker(monkeypatch)
    quantize(source, save)
    assert re.search(rf"Could not remove {re.escape(str(save / MARKER))} after saving: OSError\. The next run into "
                     r"that folder removes it\.", caplog.text)
    assert (save / "config.json").exists() and (save / MARKER).exists()
    monkeypatch.setattr(os, "remove", real)
    quantize(source, save)
    assert os.listdir(tmp_path) == ["out"] and not (save / MARKER).exists()
