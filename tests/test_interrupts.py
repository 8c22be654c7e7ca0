"""What a call says is its own: a loader's error named by its own chain whatever the caller was handling, and a
Ctrl-C that comes out of quantize as KeyboardInterrupt wherever it lands, the handlers of the caller left alone."""
import gc
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import transformers

import quarn_core as qc
import save_driver
import tiny_models
from test_save import leftovers, snapshot

CALLERS_OWN = "the caller's own earlier problem"


def corrupt(name, content):
    def make(tmp):
        path = tiny_models.save_model(tiny_models.llama_config(), tmp / "ckpt")
        if name == "pytorch_model.bin":
            os.remove(os.path.join(path, "model.safetensors"))
        with open(os.path.join(path, name), "wb") as f:
            f.write(content)
        return path
    return make


# checkpoint, (the refusal's class, fragments its text holds); a note on the innermost error appears once only
LOADER_ERRORS = {
    "tokenizer_config.json": (corrupt("tokenizer_config.json", b"{not json"), qc.NotFoundError, [
        "cannot be loaded (without remote code): Expecting property name enclosed in double quotes: line 1 column 2 "
        "(char 1)"]),
    "config.json": (corrupt("config.json", b"{not json"), qc.NotFoundError, [
        "is not a valid JSON file. (raised while handling JSONDecodeError: Expecting property name enclosed in "
        "double quotes: line 1 column 2 (char 1))"]),
    "model.safetensors": (corrupt("model.safetensors", b"\x80 not weights"), qc.QuarnException, [
        "\n\nError while deserializing header: header too large."]),  # the loader's error is the innermost
    # transformers reads a file that torch cannot unpickle as text; one that is none raises UnicodeDecodeError
    "pytorch_model.bin, binary": (corrupt("pytorch_model.bin", b"\x80 not weights"), qc.QuarnException, [
        "Unable to load weights from pytorch checkpoint file", "(raised while handling UnpicklingError: Weights only "
        "load failed."]),
    # and one that is text raises "Unable to locate the file" from the unpickling error, for a file that is there
    "pytorch_model.bin, text": (corrupt("pytorch_model.bin", b"not a file of weights"), qc.QuarnException, [
        "Unable to load weights from pytorch checkpoint file", "(raised while handling UnpicklingError: Weights only "
        "load failed."]),
    "no such path": (lambda tmp: str(tmp / "nothing"), qc.NotFoundError, [
        "Can't load the configuration of", "(raised while handling HFValidationError: Repo id must be in the form"]),
}


def called_while_handling(handled, run):
    if handled is None:
        return run()
    try:
        raise handled(CALLERS_OWN)
    except handled:
        return run()


@pytest.mark.filterwarnings("ignore:Detected pickle protocol")
@pytest.mark.parametrize("case", LOADER_ERRORS)
def test_loader_errors_are_the_same_whatever_the_caller_handles(tmp_path, case):
    """Plainly, inside `except ValueError:` and inside `except KeyboardInterrupt:` (a retry loop): the same refusal
    naming the innermost error of the loader's own chain; the caller's error neither named nor raised again."""
    make, cls, fragments = LOADER_ERRORS[case]
    path = make(tmp_path)
    texts = []
    for handled in (None, ValueError, KeyboardInterrupt):
        with pytest.raises(qc.QuarnException) as info:
            called_while_handling(handled, lambda: qc.quantize(path, "fp8", str(tmp_path / "out"), [], device="cpu"))
        assert type(info.value) is cls
        texts.append(str(info.value))
    assert texts[1] == texts[0] and texts[2] == texts[0], texts
    for fragment in fragments:
        assert texts[0].count(fragment) == 1, (fragment, texts[0])
    assert texts[0].count("(raised while handling") <= 1
    assert CALLERS_OWN not in texts[0] and "Unable to locate" not in texts[0]
    assert not (tmp_path / "out").exists()


def test_an_interrupt_raised_in_the_loader_comes_out_as_itself_inside_the_callers_except(monkeypatch, tmp_path):
    """Below the caller's KeyboardInterrupt, the loader's own one is still the loader's."""
    path = tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")
    own = KeyboardInterrupt("the loader's")

    def from_pretrained(*args, **kwargs):
        try:
            raise own
        except KeyboardInterrupt:
            raise ValueError("raised over it") from None

    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", from_pretrained)
    with pytest.raises(KeyboardInterrupt) as info:
        called_while_handling(KeyboardInterrupt, lambda: qc.quantize(path, "fp8", str(tmp_path / "out"), []))
    assert info.value is own


class Unreadable(OSError):
    """A loader's error whose text cannot be made."""

    def __str__(self):
        raise RuntimeError("no text")


def raised_alone():
    return Unreadable()


def raised_over_it():
    try:
        raise Unreadable()
    except Unreadable:
        try:
            raise OSError("the loader's own text")
        except OSError as over:
            return over


# the loader, the refusal's class, its text for an Unreadable alone, for an OSError raised while handling one
UNREADABLE = {
    "configuration": (transformers.AutoConfig, qc.NotFoundError, "Not Found: {}",
                      "Not Found: the loader's own text (raised while handling {})"),
    "tokenizer": (transformers.AutoTokenizer, qc.NotFoundError, "cannot be loaded (without remote code): {}", "{}"),
    "model": (transformers.LlamaForCausalLM, qc.QuarnException, "from_pretrained()`.\n\n{}.",
              "from_pretrained()`.\n\nthe loader's own text (raised while handling {})."),
}


@pytest.mark.parametrize("chained", [False, True])
@pytest.mark.parametrize("loader", UNREADABLE)
def test_a_loader_error_whose_text_cannot_be_made_is_named_by_its_class(monkeypatch, tmp_path, loader, chained):
    cls, refusal, alone, over = UNREADABLE[loader]
    path = tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")
    raised = (raised_over_it if chained else raised_alone)()

    def from_pretrained(*args, **kwargs):
        raise raised

    monkeypatch.setattr(cls, "from_pretrained", from_pretrained)
    with pytest.raises(qc.QuarnException) as info:
        qc.quantize(path, "fp8", str(tmp_path / "out"), [], device="cpu")
    assert type(info.value) is refusal and info.value.__cause__ is raised
    assert str(info.value).endswith((over if chained else alone).format("Unreadable: <exception str() failed>"))
    assert not (tmp_path / "out").exists()


def test_a_model_that_cannot_be_built_for_the_checks_with_an_unreadable_error_is_left_to_the_load(monkeypatch,
                                                                                                  tmp_path):
    path = tiny_models.save_model(tiny_models.llama_config(), tmp_path / "ckpt")

    def init(self, *args, **kwargs):
        raise Unreadable()

    monkeypatch.setattr(transformers.LlamaForCausalLM, "__init__", init)
    assert qc.quantize(path, "fp8", str(tmp_path / "out"), [], device="cpu", dry_run=True) is None


# ---------------------------------------------------------------- Ctrl-C


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handling, which a test run started with SIGINT ignored does not have."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    callbacks = list(gc.callbacks)
    yield
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler  # put back on every way out
    assert gc.callbacks == callbacks
    signal.signal(signal.SIGINT, previous)


def ctrl_c():
    """A real SIGINT to this process; its handler runs at the next instruction."""
    signal.raise_signal(signal.SIGINT)
    time.sleep(0.5)


class SendsCtrlC:
    """Garbage only a collection frees (a cycle), whose finalizer takes the Ctrl-C it sends itself: Python prints
    the KeyboardInterrupt raised there and drops it."""

    def __init__(self, seen):
        self.cycle, self.seen = self, seen

    def __del__(self):
        try:
            ctrl_c()
        except KeyboardInterrupt:
            self.seen.append("interrupted in the finalizer")
            raise


@pytest.fixture
def earlier(tmp_path):
    """A save_dir holding an earlier checkpoint, and what it holds."""
    save = tiny_models.save_model(tiny_models.llama_config(), tmp_path / "out", seed=1)
    return save, snapshot(save)


def loads_then(monkeypatch, after):
    real = transformers.LlamaForCausalLM.from_pretrained

    def from_pretrained(*args, **kwargs):
        loaded = real(*args, **kwargs)
        after()
        return loaded

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", from_pretrained)


def quantize(source, save_dir):
    qc.quantize(source, "fp8", str(save_dir), tiny_models.calib_samples(2, seq_len=8), batch_size=2, device="cpu",
                pedantic_level=0)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return tiny_models.save_model(tiny_models.llama_config(), tmp_path_factory.mktemp("src") / "ckpt")


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_ctrl_c_swallowed_by_a_finalizer_in_the_collection_after_the_load(monkeypatch, default_sigint, source,
                                                                          earlier):
    """The finalizer runs in the pipeline's first collection; the run stops right after it, before anything else."""
    seen = []
    loads_then(monkeypatch, lambda: SendsCtrlC(seen))

    def first_step():
        gc.collect()
        seen.append("went on after the collection")

    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.builder_running(first_step))
    gc.disable()  # the collection is the pipeline's, not one that an allocation starts earlier
    try:
        with pytest.raises(KeyboardInterrupt):
            quantize(source, earlier[0])
    finally:
        gc.enable()
    assert seen == ["interrupted in the finalizer"]
    assert snapshot(earlier[0]) == earlier[1]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_ctrl_c_swallowed_by_a_finalizer_during_a_real_run(monkeypatch, default_sigint, source, earlier):
    seen = []
    loads_then(monkeypatch, lambda: SendsCtrlC(seen))
    with pytest.raises(KeyboardInterrupt):
        quantize(source, earlier[0])
    assert seen == ["interrupted in the finalizer"]
    assert snapshot(earlier[0]) == earlier[1]


def turned_into_an_error(seen):
    """What code that catches the interrupt does: raise an error of its own, with no cause and no context."""
    try:
        ctrl_c()
    except KeyboardInterrupt:
        seen.append("interrupted")
    raise ValueError("could not determine the shape of object type 'torch.storage.UntypedStorage'")


def in_the_load(monkeypatch, seen):
    loads_then(monkeypatch, lambda: turned_into_an_error(seen))


def in_the_calibration(monkeypatch, seen):
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.builder_running(lambda: turned_into_an_error(seen)))


def in_the_save(monkeypatch, seen):
    """The model's files written: the save puts the earlier checkpoint back."""
    real = transformers.LlamaForCausalLM.save_pretrained

    def save_pretrained(*args, **kwargs):
        real(*args, **kwargs)
        turned_into_an_error(seen)

    monkeypatch.setattr(transformers.LlamaForCausalLM, "save_pretrained", save_pretrained)


@pytest.mark.parametrize("handled", [None, ValueError], ids=["plain", "inside except ValueError"])
@pytest.mark.parametrize("where", [in_the_load, in_the_calibration, in_the_save], ids=lambda f: f.__name__)
def test_ctrl_c_turned_into_another_error(monkeypatch, default_sigint, source, earlier, where, handled):
    seen = []
    if where is not in_the_calibration:
        monkeypatch.setattr(qc, "PipelineBuilder", save_driver.Builder)
    where(monkeypatch, seen)
    with pytest.raises(KeyboardInterrupt) as info:
        called_while_handling(handled, lambda: quantize(source, earlier[0]))
    assert seen == ["interrupted"]
    assert snapshot(earlier[0]) == earlier[1]
    assert not [name for name in os.listdir(os.path.dirname(earlier[0])) if name.startswith(".quarn-staging-")]
    # what it was turned into stays in the traceback
    assert "could not determine the shape" in str(info.value.__context__) + str(info.value.__context__.__cause__)


def callers_handler(calls):
    return lambda signum, frame: calls.append(signum)


@pytest.mark.parametrize("caller", ["a handler of its own", "SIG_IGN"])
def test_a_callers_sigint_handling_is_left_alone(monkeypatch, source, tmp_path, caller):
    """The caller's handler sees a Ctrl-C in the load, and the run goes on to save."""
    calls, during = [], []
    handler = callers_handler(calls) if caller != "SIG_IGN" else signal.SIG_IGN
    monkeypatch.setattr(qc, "PipelineBuilder",
                        save_driver.builder_running(lambda: during.append(signal.getsignal(signal.SIGINT))))
    loads_then(monkeypatch, ctrl_c)
    previous = signal.signal(signal.SIGINT, handler)
    try:
        quantize(source, tmp_path / "out")
        assert signal.getsignal(signal.SIGINT) is handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert during == [handler]
    assert calls == ([] if caller == "SIG_IGN" else [signal.SIGINT])
    assert os.path.isfile(tmp_path / "out" / "config.json")


def test_sigint_is_the_runs_during_the_call_only(monkeypatch, default_sigint, source, tmp_path):
    during = []
    monkeypatch.setattr(qc, "PipelineBuilder",
                        save_driver.builder_running(lambda: during.append(signal.getsignal(signal.SIGINT))))
    quantize(source, tmp_path / "out")
    assert len(during) == 1 and during[0] is not signal.default_int_handler and callable(during[0])


SENT = {"Ctrl-C": signal.SIGINT, "SIGTERM": signal.SIGTERM}


def send_self(signum):
    """A signal from outside; Python runs its handler before os.kill returns."""
    os.kill(os.getpid(), signum)


@pytest.mark.parametrize("sent, where", [("Ctrl-C", "in the load"), ("SIGTERM", "in the load"),
                                         ("SIGTERM", "while SIGINT's handler is put in place")])
def test_a_signal_that_code_of_others_swallows_stops_the_run_at_its_next_step(monkeypatch, default_sigint, source,
                                                                             earlier, sent, where):
    """`except KeyboardInterrupt: pass` (or SystemExit) in the loader, or around the call that puts a handler in
    place, no garbage collection involved: the run stops before its next step, and a SIGTERM still reaches the
    caller's handler."""
    seen = []

    def swallowed():
        try:
            send_self(SENT[sent])
        except (KeyboardInterrupt, SystemExit):
            seen.append("swallowed")

    if where == "in the load":
        loads_then(monkeypatch, swallowed)
    else:
        loads_then(monkeypatch, lambda: seen.append("loaded"))
        real = signal.signal

        def swallowing(signum, handler):
            if signum == signal.SIGINT:
                swallowed()
            return real(signum, handler)

        monkeypatch.setattr(signal, "signal", swallowing)
    monkeypatch.setattr(qc, "PipelineBuilder", save_driver.builder_running(lambda: seen.append("calibrated")))
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: seen.append(signum))
    try:
        with pytest.raises(KeyboardInterrupt if sent == "Ctrl-C" else SystemExit) as info:
            quantize(source, earlier[0])
    finally:
        monkeypatch.undo()
        signal.signal(signal.SIGTERM, previous)
    assert seen == ["swallowed"] + ([signal.SIGTERM] if sent == "SIGTERM" else [])
    assert sent == "Ctrl-C" or info.value.code == 128 + signal.SIGTERM
    assert snapshot(earlier[0]) == earlier[1]


# ---------------------------------------------------------------- a signal while the handlers are put in place or back


def in_a_child(run):
    """Runs `run(report)` in a child forked from this process: the JSON objects it reported, and how it ended."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read)
            signal.alarm(60)  # a child that hangs ends
            run(lambda **report: os.write(write, (json.dumps(report) + "\n").encode()))
        except BaseException as e:
            os.write(write, (json.dumps({"child raised": repr(e)}) + "\n").encode())
            code = 3
        os._exit(code)
    os.close(write)
    with os.fdopen(read) as lines:
        reports = [json.loads(line) for line in lines]
    return reports, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


# The calls of signal.signal that a dry run makes, by how the caller left SIGINT.
SIGNAL_CALLS = {"default": ["SIGTERM put in place", "SIGINT put in place", "SIGINT put back", "SIGTERM put back"],
                "ignored": ["SIGTERM put in place", "SIGTERM put back"]}


def sending_at(nth, sent):
    """A signal.signal that sends `sent` to this process at its `nth` call, before that call changes anything."""
    real, calls = signal.signal, []

    def sending(signum, handler):
        calls.append(signum)
        if len(calls) == nth:
            send_self(SENT[sent])
        return real(signum, handler)

    return sending


SIGNAL_ROWS = [(sent, sigterm, sigint, call)
               for sent, sigterm in [("Ctrl-C", "default"), ("SIGTERM", "default"), ("SIGTERM", "the caller's")]
               for sigint, calls in SIGNAL_CALLS.items() for call in calls]


@pytest.mark.parametrize("sent, sigterm, sigint, call", SIGNAL_ROWS,
                         ids=[f"{sent} at {call}, SIGINT {sigint}, SIGTERM {sigterm}" for sent, sigterm, sigint, call
                              in SIGNAL_ROWS])
def test_a_signal_while_the_handlers_are_put_in_place_or_back(source, tmp_path, sent, sigterm, sigint, call):
    """Python takes a signal in signal.signal, before it changes anything: sent from there, at each such call of a
    dry run, in a child, since SIGTERM with its default handler ends the process."""
    def run(report):
        seen = []
        signal.signal(signal.SIGINT, signal.default_int_handler if sigint == "default" else signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_DFL if sigterm == "default" else lambda signum, _: seen.append(signum))
        before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM), list(gc.callbacks)
        real = signal.signal
        signal.signal = sending_at(SIGNAL_CALLS[sigint].index(call) + 1, sent)
        try:
            qc.quantize(source, "fp8", str(tmp_path / "out"), [], device="cpu", dry_run=True)
            outcome = "returned"
        except (KeyboardInterrupt, SystemExit) as e:
            outcome = repr(e)
        signal.signal = real
        after = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM), list(gc.callbacks)
        report(outcome=outcome, seen=list(seen), as_before=after == before)
        send_self(signal.SIGTERM)  # a later one
        report(later=seen)

    reports, ended = in_a_child(run)
    if sent == "SIGTERM" and sigterm == "default":
        assert (reports, ended) == ([], -signal.SIGTERM)  # as a SIGTERM during the call ends it
        return
    if sent == "Ctrl-C":
        outcome, seen = ("KeyboardInterrupt()" if sigint == "default" else "returned"), []
    else:  # the caller's handler takes one sent before the call's is in place, and is passed on the call's
        outcome, seen = ("returned" if call == "SIGTERM put in place" else "SystemExit(143)"), [signal.SIGTERM]
    first = dict(outcome=outcome, seen=seen, as_before=True)
    if sigterm == "default":
        assert (reports, ended) == ([first], -signal.SIGTERM)
    else:
        assert (reports, ended) == ([first, dict(later=seen + [signal.SIGTERM])], 0)


@pytest.mark.parametrize("sent, call", [("Ctrl-C", "SIGINT put back"), ("SIGTERM", "SIGTERM put back")])
def test_a_signal_at_the_very_end_of_a_call_leaves_the_new_checkpoint_and_still_comes_out(
        monkeypatch, default_sigint, source, earlier, tmp_path_factory, sent, call):
    """Sent while the handlers are put back, the new checkpoint in: it stays, as a run left alone writes it."""
    reference = tmp_path_factory.mktemp("reference") / "out"
    quantize(source, reference)
    seen = []
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: seen.append(signum))
    monkeypatch.setattr(signal, "signal", sending_at(SIGNAL_CALLS["default"].index(call) + 1, sent))
    try:
        with pytest.raises(KeyboardInterrupt if sent == "Ctrl-C" else SystemExit):
            quantize(source, earlier[0])
    finally:
        monkeypatch.undo()
        signal.signal(signal.SIGTERM, previous)
    assert seen == ([signal.SIGTERM] if sent == "SIGTERM" else [])
    assert snapshot(earlier[0]) == snapshot(reference)
    assert leftovers(pathlib.Path(earlier[0])) == []


# ---------------------------------------------------------------- SIGTERM


def test_sigterm_leaves_no_script_file(source, tmp_path):
    """With the default handler the process ends at the SIGTERM the run passes on, and no exit handler runs: the
    module's script file is removed before."""
    script = textwrap.dedent(f"""
        import os, signal, sys, time
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import transformers
        import quarn_core as qc
        import save_driver
        print(qc.jit_script_path, flush=True)
        def from_pretrained(*args, **kwargs):
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(30)
        transformers.LlamaForCausalLM.from_pretrained = from_pretrained
        qc.PipelineBuilder = save_driver.Builder
        qc.quantize({source!r}, "fp8", {str(tmp_path / "out")!r}, [], device="cpu")
    """)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == -signal.SIGTERM, done.stderr[-2000:]
    path = done.stdout.split("\n")[0]
    assert path.startswith(str(tmp_path)) and not os.path.exists(path)
    assert not (tmp_path / "out").exists()
