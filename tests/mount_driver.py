"""Bind-mounts folders and reports, as one JSON object on stdout, what quantize does with them. Run it in a mount
namespace of its own (`unshare -m`), where the mounts end with the process.

argv[1] is a folder holding "src/ckpt" (a checkpoint); argv[2] says what to try:
- "two paths": one folder at two paths. The folder also holds "src/out" (an existing save_dir) and the empty folders
  "dst", "ckpt-mount" and "out-mount". src is mounted at dst (the model and save_dir reached through their parent),
  src/ckpt at ckpt-mount and src/out at out-mount (the folders themselves at a second path).
- "mount point": an existing save_dir that is a mount point on the disk of its parent. The folder also holds the empty
  folders "store" and "point"; store is mounted at point, which is save_dir: saves into it empty and full, a run
  killed before its new config.json moves in, and the next run.
- "entries": mount points inside existing save_dirs. The folder also holds "mounts.json": {"mounts": [[source, mount
  point], ...], "save_dirs": [...]}; each save_dir is tried with a dry run, then a real run, and the whole folder
  (mounted files included) compared before and after each.
- "below": mounts below folders the save sets aside or removes, met with what tells mounts apart withheld. The folder
  also holds "below.json": {"cases": [{"kind": "tmpfs", "bind" or "self bind" (point bound onto itself), "point",
  "store" (bind: the folder mounted), "mountinfo" (false: /dev/null is mounted over it), "withheld" (system calls
  answered with ENOSYS), "nofile" (if given, the limit on open descriptors), "save_dir", "staging" (a stale staging
  folder of save_dir that holds the mount point, which the recovery removes; or null), "during" (a tmpfs mounted only
  once the real run has passed its checks; then a next run)}]}: a dry run, then a run, into save_dir. Each setting
  runs in a child process of its own.
- "free space": save_dir on a tmpfs of a size in bytes, mounted at the empty folder "fs": the space a save into a new
  save_dir takes there, then runs into new and existing save_dirs on a tmpfs a few blocks short of that and a few
  over (a dry run first, then the run).
- "read only": save_dirs on read-only file systems. The folder also holds the empty folders "store", "ro-bind" and
  "ro-tmpfs"; store is bind-mounted read-only at ro-bind, and a read-only tmpfs at ro-tmpfs: each of them, and a
  folder to be made inside each, is tried as save_dir with a dry run, then a real run.
- "sharded free space": as "free space", for a save into a new save_dir split into shards of "shard.json" bytes: the
  space it takes, then runs on a tmpfs one block short of that and one over.
- "inodes": as "free space", for the inodes of a tmpfs (nr_inodes): one short of what a save into a new save_dir
  takes there, and exactly that.
- "ext4 reserve": save_dir on an ext4 image ("ext4.img", made by mkfs.ext4) loop-mounted at "fs", filled by a file
  until the checkpoint lies inside the clusters ext4 keeps from every writer, root included, then outside them.
- "room": save_dir on the image "fs.img" (made by any mkfs) loop-mounted at "fs", or on an overlay at "ov" whose upper
  layer is on it. The folder also holds "room.json": {"shard" (max_shard_size, or null), "overlay", "short" (blocks,
  and blocks for each file the save writes)}. A file fills the image until nothing more can be written, then to the
  room the refusal says the save needs ("at need"), then to that less "short" ("short"): a dry run and a run each."""
import glob
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transformers  # noqa: E402

import quarn_core as qc  # noqa: E402
import save_driver  # noqa: E402
import tiny_models  # noqa: E402
from test_save import snapshot  # noqa: E402

root, which = sys.argv[1], sys.argv[2]
at = lambda *names: os.path.join(root, *names)  # noqa: E731
MOUNTS = {"two paths": [("src", "dst"), ("src/ckpt", "ckpt-mount"), ("src/out", "out-mount")],
          "mount point": [("store", "point")], "free space": [], "read only": [("store", "ro-bind")],
          "sharded free space": [], "inodes": [], "ext4 reserve": [], "room": []}
if which == "entries":
    with open(at("mounts.json")) as f:
        entries_case = json.load(f)
    MOUNTS["entries"] = entries_case["mounts"]
if which == "below":
    with open(at("below.json")) as f:
        below_cases = json.load(f)["cases"]
    MOUNTS["below"] = [(case["point"] if case["kind"] == "self bind" else case["store"], case["point"])
                       for case in below_cases if case["kind"] != "tmpfs" and not case.get("during")]


def mount_below(case):
    """A tmpfs (with a file in it) mounted at the case's point; a bind mount is made with the others."""
    done = subprocess.run(["mount", "-t", "tmpfs", "tmpfs", case["point"]], capture_output=True, text=True)
    if done.returncode != 0:
        print(json.dumps({"skip": f"cannot mount a tmpfs here: {done.stderr.strip()}"}))
        sys.exit(0)
    with open(os.path.join(case["point"], "mine.jinja"), "w") as f:
        f.write("mounted")


if which == "below":
    for case in below_cases:
        if case["kind"] == "tmpfs" and not case.get("during"):
            mount_below(case)
for source, mount_point in MOUNTS[which]:
    done = subprocess.run(["mount", "--bind", at(source), at(mount_point)], capture_output=True, text=True)
    if done.returncode != 0:
        print(json.dumps({"skip": f"cannot bind-mount here: {done.stderr.strip()}"}))
        sys.exit(0)

loads = []
real_load = transformers.LlamaForCausalLM.from_pretrained


def from_pretrained(*args, **kwargs):
    loads.append(args[0])
    return real_load(*args, **kwargs)


transformers.LlamaForCausalLM.from_pretrained = from_pretrained


def attempt(model, save_dir, dry_run, **kwargs):
    """quantize's refusal, or None where it returned."""
    try:
        qc.quantize(at(model), "fp8", at(save_dir), tiny_models.calib_samples(2, seq_len=8), batch_size=2,
                    device="cpu", pedantic_level=0, dry_run=dry_run, **kwargs)
    except qc.QuarnException as e:
        return str(e)
    return None


def two_paths():
    report = {"same model": {}, "second writer": {}}
    for save_dir in ("dst/ckpt", "ckpt-mount"):
        for dry_run in (True, False):
            report["same model"][f"{save_dir}, dry_run={dry_run}"] = attempt("src/ckpt", save_dir, dry_run)
    report["loads"] = len(loads)

    def second_writers():
        """While the first run holds save_dir, others try it through the other paths."""
        for save_dir in ("dst/out", "out-mount"):
            for dry_run in (True, False):
                report["second writer"][f"{save_dir}, dry_run={dry_run}"] = attempt("src/ckpt", save_dir, dry_run)

    qc.PipelineBuilder = save_driver.builder_running(second_writers)
    report["first writer"] = attempt("src/ckpt", "src/out", False)
    return report


def mount_point():
    qc.PipelineBuilder = save_driver.Builder
    report = {"empty": attempt("src/ckpt", "point", False), "dry run": attempt("src/ckpt", "point", True),
              "full": attempt("src/ckpt", "point", False), "beside": sorted(os.listdir(root))}
    saved = snapshot(at("point"))
    pid = os.fork()
    if pid == 0:  # killed just before its new config.json moves in
        real_replace = os.replace

        def replace(src, dst, **kwargs):
            if str(dst) == at("point", "config.json"):
                os.kill(os.getpid(), signal.SIGKILL)
            return real_replace(src, dst, **kwargs)

        os.replace = replace
        attempt("src/ckpt", "point", False)
        os._exit(0)
    report["killed by"] = os.WTERMSIG(os.waitpid(pid, 0)[1])
    report["left"] = sorted(os.listdir(at("point")))

    def no_load(*args, **kwargs):
        raise RuntimeError("not loaded: the recovery comes first")

    transformers.LlamaForCausalLM.from_pretrained = no_load
    report["next run"] = attempt("src/ckpt", "point", False)
    report["put back"] = snapshot(at("point")) == saved
    report["beside after"] = sorted(os.listdir(root))
    return report


def mount_tmpfs(options):
    subprocess.run(["umount", at("fs")], capture_output=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", at("fs")], capture_output=True, text=True)
    if done.returncode != 0:
        print(json.dumps({"skip": f"cannot mount a tmpfs here: {done.stderr.strip()}"}))
        sys.exit(0)


def free_space():
    def used():
        st = os.statvfs(at("fs"))
        return (st.f_blocks - st.f_bfree) * st.f_frsize

    def runs(save_dir):
        return {"dry run": attempt("src/ckpt", save_dir, True),
                "run": attempt("src/ckpt", save_dir, False), "loads": len(loads)}

    mount_tmpfs(f"size={2**26}")
    attempt("src/ckpt", "fs/out", False)
    report = {"need": used(), "block": os.statvfs(at("fs")).f_frsize, "new": {}, "existing": {}}
    for delta in [k * report["block"] for k in (-4, -1, 0, 4)]:
        loads.clear()
        mount_tmpfs(f"size={report['need'] + delta}")
        report["new"][delta] = {**runs("fs/out"), "saved": os.path.isfile(at("fs", "out", "config.json"))}
    # An existing save_dir keeps the earlier checkpoint until the new one is complete.
    for delta in [k * report["block"] for k in (-4, 4)]:
        loads.clear()
        mount_tmpfs(f"size={2 * report['need'] + delta}")
        attempt("src/ckpt", "fs/out", False)
        earlier = snapshot(at("fs", "out"))
        loads.clear()
        report["existing"][delta] = {**runs("fs/out"), "kept": snapshot(at("fs", "out")) == earlier}
    return report


def dry_run_and_run(save_dir, **kwargs):
    loads.clear()
    return {"dry run": attempt("src/ckpt", save_dir, True, **kwargs),
            "run": attempt("src/ckpt", save_dir, False, **kwargs), "loads": len(loads),
            "saved": os.path.isfile(at(save_dir, "config.json"))}


def sharded_free_space():
    with open(at("shard.json")) as f:
        shard = json.load(f)
    mount_tmpfs(f"size={2**26}")
    attempt("src/ckpt", "fs/out", False, max_shard_size=shard)
    st = os.statvfs(at("fs"))
    report = {"need": (st.f_blocks - st.f_bfree) * st.f_frsize, "block": st.f_frsize,
              "shards": len([n for n in os.listdir(at("fs", "out")) if n.startswith("model-")]), "runs": {}}
    for delta in (-report["block"], report["block"]):
        mount_tmpfs(f"size={report['need'] + delta}")
        report["runs"][delta] = dry_run_and_run("fs/out", max_shard_size=shard)
    return report


def inodes():
    mount_tmpfs(f"size={2**26}")
    attempt("src/ckpt", "fs/out", False)
    st = os.statvfs(at("fs"))
    # The save's own inodes (the root folder's aside), and the lock file's while it runs (removed at its end).
    report = {"need": st.f_files - st.f_ffree - 1 + 1, "runs": {}}
    for delta in (-1, 0):
        mount_tmpfs(f"size={2**26},nr_inodes={1 + report['need'] + delta}")
        report["runs"][delta] = dry_run_and_run("fs/out")
    return report


def mount_image(image):
    done = subprocess.run(["mount", "-o", "loop", at(image), at("fs")], capture_output=True, text=True)
    if done.returncode != 0:
        print(json.dumps({"skip": f"cannot mount {image} on a loop device here: {done.stderr.strip()}"}))
        sys.exit(0)


def ext4_device():
    """The name of the device of the file system at "fs" in /sys/fs/ext4."""
    device = os.stat(at("fs")).st_dev
    return os.path.basename(os.path.realpath(f"/sys/dev/block/{os.major(device)}:{os.minor(device)}"))


def filler(field):
    """fill_to(n): the file fs/filler takes all but n bytes of what statvfs's `field` counts free there, as near as
    the file system lets it (n=0: until nothing more can be written); returns that count."""
    filler, block = at("fs", "filler"), os.statvfs(at("fs")).f_frsize
    open(filler, "wb").close()

    def free():
        os.sync()
        return getattr(os.statvfs(at("fs")), field) * block

    def fill_to(n):
        for _ in range(64):
            more = free() - n
            if more == 0:
                break
            with open(filler, "r+b") as f:
                if more < 0:
                    f.truncate(max(os.path.getsize(filler) + more // block * block, 0))
                    continue
                # The file system takes blocks of its own for a file's extents: ask for less until it gives them.
                while more >= block:
                    try:
                        os.posix_fallocate(f.fileno(), os.path.getsize(filler), more // block * block)
                        break
                    except OSError:
                        more //= 2
                else:
                    break
        return free()
    return fill_to


def ext4_reserve():
    mount_image("ext4.img")
    block = os.statvfs(at("fs")).f_frsize
    with open(f"/sys/fs/ext4/{ext4_device()}/reserved_clusters") as f:
        reserve = int(f.read()) * block
    fill_to = filler("f_bfree")
    fill_to(reserve + 2**16)  # too little for the checkpoint: the refusal tells its need
    refusal = attempt("src/ckpt", "fs/out", True)
    found = re.search(r"needs at least [^(]*\((\d+) bytes\)", refusal or "")
    if not found:
        return {"not refused with 64 KiB beyond the reserve": refusal}
    need = int(found.group(1))
    report = {"reserve": reserve, "need": need, "runs": {}}
    # Free blocks enough for the checkpoint, but half of it in the reserve; then the reserve, the need and a margin
    # for the folders' blocks and the journal's.
    for case, bfree in (("inside", reserve + need // 2), ("outside", reserve + need + need // 4 + 2**16)):
        report["runs"][case] = {"f_bfree": fill_to(bfree), **dry_run_and_run("fs/out")}
    return report


def room():
    with open(at("room.json")) as f:
        case = json.load(f)
    mount_image("fs.img")
    save_dir, kwargs = "fs/out", {} if case["shard"] is None else {"max_shard_size": case["shard"]}
    if case["overlay"]:
        for name in ("lower", "upper", "work"):
            os.mkdir(at("fs", name))
        options = f"lowerdir={at('fs', 'lower')},upperdir={at('fs', 'upper')},workdir={at('fs', 'work')}"
        done = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, at("ov")], capture_output=True,
                              text=True)
        if done.returncode != 0:
            print(json.dumps({"skip": f"cannot mount an overlay here: {done.stderr.strip()}"}))
            sys.exit(0)
        save_dir = "ov/out"
    block = os.statvfs(at("fs")).f_frsize
    # What root may fill moves one for one with f_bfree on ext4 (the clusters it keeps aside), else with f_bavail.
    fill_to = filler("f_bfree" if os.path.isdir(f"/sys/fs/ext4/{ext4_device()}") else "f_bavail")
    report = {"block": block, "full": {"free": fill_to(0), **dry_run_and_run(save_dir, **kwargs)}}
    found = re.search(r"\((\d+) bytes, in .* needs at least [^(]*\((\d+) bytes\)", report["full"]["dry run"] or "")
    if not found:
        return report
    have, report["need"] = int(found.group(1)), int(found.group(2))
    beyond = report["full"]["free"] - have  # what the free figure counts that the check does not

    def runs(n):
        return {"have": fill_to(beyond + n) - beyond, **dry_run_and_run(save_dir, **kwargs)}

    report["at need"] = runs(-(-report["need"] // block) * block)
    files = sum(len(names) for _, _, names in os.walk(at(save_dir)))
    shutil.rmtree(at(save_dir), ignore_errors=True)
    blocks, per_file = case["short"]
    report["short"] = runs((report["need"] - (blocks + per_file * files) * block) // block * block)
    return report


def entries():
    qc.PipelineBuilder = save_driver.Builder
    report = {}
    for save_dir in entries_case["save_dirs"]:
        for dry_run in (True, False):
            before, loaded = snapshot(root), len(loads)
            refusal = attempt("src/ckpt", save_dir, dry_run)
            report[f"{save_dir}, dry_run={dry_run}"] = {"refusal": refusal, "loads": len(loads) - loaded,
                                                        "unchanged": snapshot(root) == before}
    return report


def read_only():
    for command in (["mount", "-o", "remount,bind,ro", at("ro-bind")],
                    ["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", at("ro-tmpfs")]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            print(json.dumps({"skip": f"cannot mount read-only here: {done.stderr.strip()}"}))
            sys.exit(0)
    report = {}
    for save_dir in ("ro-bind", "ro-bind/out", "ro-tmpfs", "ro-tmpfs/out"):
        for dry_run in (True, False):
            report[f"{save_dir}, dry_run={dry_run}"] = attempt("src/ckpt", save_dir, dry_run)
    report["loads"] = len(loads)
    return report


# System call numbers of the calls that tell mounts apart, and the audit architecture that a filter checks first.
SYSCALLS = {"x86_64": (0xC000003E, {"statx": 332, "openat2": 437, "name_to_handle_at": 303}),
            "aarch64": (0xC00000B7, {"statx": 291, "openat2": 437, "name_to_handle_at": 264})}


def withhold(calls):
    """A seccomp filter makes the kernel answer `calls` with ENOSYS in this process, as a kernel without them does.
    Returns why it cannot, or None."""
    import ctypes
    import errno
    import platform
    import struct

    if not calls:
        return None
    if platform.machine() not in SYSCALLS:
        return f"no system call numbers known for {platform.machine()}"
    arch, numbers = SYSCALLS[platform.machine()]
    allow, enosys = 0x7FFF0000, 0x00050000 | errno.ENOSYS  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO
    load, jump_eq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    program = [(load, 0, 0, 4), (jump_eq, 1, 0, arch), (ret, 0, 0, allow), (load, 0, 0, 0)]
    for name in calls:
        program += [(jump_eq, 0, 1, numbers[name]), (ret, 0, 0, enosys)]
    program.append((ret, 0, 0, allow))
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program), ctypes.addressof(code))
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:  # NO_NEW_PRIVS, SECCOMP
        return f"cannot install a seccomp filter: {os.strerror(ctypes.get_errno())}"
    for name in calls:
        if libc.syscall(numbers[name], -100, b"/", 0, 0, 0) != -1 or ctypes.get_errno() != errno.ENOSYS:
            return f"the filter did not withhold {name}"
    return None


def below():
    qc.PipelineBuilder = save_driver.Builder
    records = []

    class Record(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    qc.logger.addHandler(Record())
    report = {}
    setting_of = lambda case: (case["mountinfo"], tuple(case["withheld"]), case.get("nofile", 0))  # noqa: E731
    for mountinfo, withheld, nofile in sorted({setting_of(case) for case in below_cases}):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            out = {}
            try:
                if not mountinfo:
                    done = subprocess.run(["mount", "--bind", "/dev/null", f"/proc/{os.getpid()}/mountinfo"],
                                          capture_output=True, text=True)
                    with open("/proc/self/mountinfo") as f:
                        if done.returncode != 0 or f.read():
                            out["skip"] = f"cannot hide /proc/self/mountinfo: {done.stderr.strip()}"
                why = None if "skip" in out else withhold(list(withheld))
                if why:
                    out["skip"] = why
                if nofile:
                    import resource
                    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                for case in below_cases if "skip" not in out else []:
                    if setting_of(case) != (mountinfo, withheld, nofile):
                        continue
                    for run in ("dry_run=True", "dry_run=False") + (("next run",) if case.get("during") else ()):
                        qc.PipelineBuilder = save_driver.Builder
                        if case.get("during") and run == "dry_run=False":  # after the checks before the load
                            qc.PipelineBuilder = save_driver.builder_running(lambda: mount_below(case))
                        before, loaded = snapshot(root), len(loads)
                        records.clear()
                        refusal = attempt("src/ckpt", case["save_dir"], run == "dry_run=True")
                        out[f"{case['save_dir']}, {run}"] = {
                            "refusal": refusal, "loads": len(loads) - loaded, "unchanged": snapshot(root) == before,
                            "warnings": list(records)}
                    point = case["point"]
                    if case.get("during"):  # set aside with the folder that holds it
                        (point,) = glob.glob(os.path.join(glob.escape(root), "*.quarn-staging-*", ".*",
                                                          os.path.relpath(point, at(case["save_dir"]))))
                    out[f"{case['save_dir']}, mounted"] = sorted(os.listdir(point))
            except BaseException as e:  # noqa: B036 - reported to the test
                out["error"] = repr(e)
            os.write(write, json.dumps(out).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as f:
            got = json.loads(f.read())
        os.waitpid(pid, 0)
        report[f"mountinfo={mountinfo}, withheld={','.join(withheld)}" + (f", nofile={nofile}" if nofile else "")] = got
    return report


print(json.dumps({"two paths": two_paths, "mount point": mount_point, "entries": entries, "below": below,
                  "free space": free_space, "read only": read_only, "sharded free space": sharded_free_space,
                  "inodes": inodes, "ext4 reserve": ext4_reserve, "room": room}[which]()))
