"""Runs quantize in child processes forked from this one, which imports torch and quarn_core once.

Requests come one JSON object a line on stdin: {"id", "source", "method", "save_dir", "max_shard_size", "pause"
(file operations, counted from 1, before which the child stops), "pause_next" (also stop before the operation that
follows a first stop left by an exception), "trace" (report every operation), "sigterm_handler" (install one first)}.
Events go out one JSON object a line on stdout: "paused" (with the child's pid), "op", "log", "returned", "raised",
and "exit" (the wait status, from this process). A paused child waits for a signal: SIGUSR1 lets it go on.
Children still running when stdin closes are killed. The calibration changes nothing: these runs are about what the
save does with the files."""
import json
import logging
import os
import select
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import torch  # noqa: E402
import transformers  # noqa: E402

import quarn_core as qc  # noqa: E402
import tiny_models  # noqa: E402

# The calls through which the save touches the file system.
# The removals of folders are system calls of the module's own, which no pause can come between.
OPERATIONS = [(os, name) for name in ("replace", "rename", "link", "remove", "unlink", "rmdir", "mkdir")] + [
    (transformers.modeling_utils, "safe_save_file"),
    (transformers.PretrainedConfig, "to_json_file"),
    (transformers.GenerationConfig, "to_json_file"),
    (transformers.PreTrainedTokenizerBase, "save_pretrained"),
]


def emit(**event):
    os.write(1, (json.dumps(event) + "\n").encode())


class Pipeline:
    """Changes nothing: runs about what gets written need no numerics."""

    def validate(self):
        pass

    def run(self, ctx):
        pass


class Builder:
    def __init__(self, *args):
        pass

    def build(self):
        return Pipeline()


def builder_running(step):
    """A builder whose pipeline changes nothing but calls `step()`: after the checks made before the load."""
    class Running(Pipeline):
        def run(self, ctx):
            step()

    class RunningBuilder(Builder):
        def build(self):
            return Running()

    return RunningBuilder


def child(req):
    torch.set_num_threads(1)
    # A child stands for a user's process, whatever this driver inherited: a test run started as a background job of
    # a non-interactive shell has SIGINT ignored, and a child stopped by "Ctrl-C" would then wait forever.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    case = req["id"]
    qc.PipelineBuilder = Builder
    resume = [False]
    signal.signal(signal.SIGUSR1, lambda *_: resume.__setitem__(0, True))
    if req.get("sigterm_handler"):
        def on_sigterm(*_):
            emit(id=case, event="caller handler")
            os._exit(7)

        signal.signal(signal.SIGTERM, on_sigterm)
    pause = set(req.get("pause", []))
    first_pauses = set(pause)
    count = [0]

    def wrap(owner, name):
        real = getattr(owner, name)

        def call(*args, **kwargs):
            count[0] += 1
            n = count[0]
            arg = " ".join(str(a) for a in args if isinstance(a, (str, os.PathLike)))
            if req.get("trace"):
                emit(id=case, event="op", n=n, op=name, arg=arg)
            if n in pause:
                emit(id=case, event="paused", pid=os.getpid(), n=n, op=name, arg=arg)
                try:
                    resume[0] = False
                    while not resume[0]:
                        time.sleep(0.01)
                except BaseException:
                    if req.get("pause_next") and n in first_pauses:
                        pause.add(n + 1)
                    raise
            return real(*args, **kwargs)

        setattr(owner, name, call)

    for owner, name in OPERATIONS:
        wrap(owner, name)

    class Forward(logging.Handler):
        def emit(self, record):
            emit(id=case, event="log", level=record.levelname, message=record.getMessage())

    qc.logger.addHandler(Forward())
    try:
        qc.quantize(req["source"], req["method"], req["save_dir"], tiny_models.calib_samples(2, seq_len=8),
                    batch_size=2, device="cpu", pedantic_level=0, max_shard_size=req.get("max_shard_size", "10GB"))
        emit(id=case, event="returned")
        code = 0
    except BaseException as e:  # noqa: B036 - what the caller of quantize would see
        emit(id=case, event="raised", type=type(e).__name__, text=str(e))
        code = 1
    os._exit(code)


def main():
    torch.set_num_threads(1)
    children = {}
    buffer = b""
    emit(event="ready")
    open_input = True
    while open_input or children:
        if open_input and select.select([0], [], [], 0.005)[0]:
            data = os.read(0, 1 << 16)
            open_input = bool(data)
            if not open_input:  # the test run is done with them, or gone: a paused child would wait forever
                for pid in children:
                    os.kill(pid, signal.SIGKILL)
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                req = json.loads(line)
                pid = os.fork()
                if pid == 0:
                    try:
                        child(req)
                    finally:
                        os._exit(2)
                children[pid] = req["id"]
        elif not open_input:
            time.sleep(0.005)
        while children:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                break
            emit(id=children.pop(pid), event="exit",
                 signal=os.WTERMSIG(status) if os.WIFSIGNALED(status) else None,
                 code=os.WEXITSTATUS(status) if os.WIFEXITED(status) else None)


if __name__ == "__main__":
    main()
