// The signals that stop a quantize call, where the caller left Python's defaults in place: SIGTERM
// (what kill, timeout and batch schedulers send), handled as Ctrl-C, then passed on to whatever the
// caller had; and SIGINT, which must come out as KeyboardInterrupt even where code of others
// swallowed the one its handler raised.
#include <Python.h>
#include <pythread.h>

#include <signal.h>

#include <atomic>
#include <csignal>
#include <exception>

#include "api/api_py.h"

namespace quarn::api {

// What the SIGINT handler, the garbage collector's callback and a pending call share. All run in
// the main thread, with the GIL.
struct InterruptScope::Sigint {
  unsigned long main_thread = PyThread_get_thread_ident();
  bool active = true;          // the scope still stands
  long count = 0;              // Ctrl-Cs taken during the call
  bool collecting = false;     // a collection in the main thread is running its finalizers
  bool in_collection = false;  // and the handler raised inside one of them
  bool owed = false;           // a KeyboardInterrupt is to be raised after that collection
};

struct InterruptScope::Outcome {
  py::object result = py::none();  // what the call returned
  std::exception_ptr error;        // or what it raised
  py::object error_value;          // that error's exception, where it is Python's
  bool ctrl_c = false;             // a KeyboardInterrupt taken while the handlers were put back

  void fail(py::error_already_set& e) {
    error = std::current_exception();
    error_value = e.value();
  }
  // An error raised after the call's own: the later one comes out, the earlier as its context.
  void fail_again(py::error_already_set& e) {
    if (error_value && !error_value.is(e.value())) e.value().attr("__context__") = error_value;
    fail(e);
  }
  bool raised(PyObject* type) const { return error_value && PyErr_GivenExceptionMatches(error_value.ptr(), type); }
  [[noreturn]] void rethrow() const { std::rethrow_exception(error); }
};

namespace {

bool is_main_thread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Runs as a pending call, at the first instruction the main thread runs after a collection whose
// finalizer swallowed the handler's KeyboardInterrupt: past that collection's finalizers, so it
// propagates from where the collection began.
int raise_owed(void* arg) {
  using Shared = std::shared_ptr<InterruptScope::Sigint>;
  std::unique_ptr<Shared> held(static_cast<Shared*>(arg));
  InterruptScope::Sigint& s = **held;
  if (!s.active || !s.owed) return 0;
  s.owed = false;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return -1;
}

[[noreturn]] void raise_ending() {
  PyErr_SetObject(PyExc_SystemExit, py::int_(128 + SIGTERM).ptr());
  throw py::error_already_set();
}

// Raises `error`, an exception, in place of what the call gave; what it replaced stays in the
// traceback. Restore, unlike SetObject, keeps it there where the caller is handling an error of its own.
[[noreturn]] void raise_instead(py::object error, py::handle replaced) {
  if (replaced && !replaced.is_none()) error.attr("__context__") = replaced;
  PyObject* type = py::type::of(error).release().ptr();
  PyErr_Restore(type, error.release().ptr(), nullptr);
  throw py::error_already_set();
}

template <class Call>
InterruptScope::Outcome outcome_of(Call&& call) {
  InterruptScope::Outcome outcome;
  try {
    outcome.result = call();
  } catch (py::error_already_set& e) {
    outcome.fail(e);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

// By identity: list.remove would compare the entries before ours with ==, which may run code.
void remove_callback(py::handle callbacks, py::handle callback) {
  if (!callbacks || !PyList_Check(callbacks.ptr())) return;
  for (Py_ssize_t i = PyList_GET_SIZE(callbacks.ptr()); i-- > 0;) {
    if (PyList_GET_ITEM(callbacks.ptr(), i) != callback.ptr()) continue;
    if (PyList_SetSlice(callbacks.ptr(), i, i + 1, nullptr) != 0) PyErr_Clear();
    return;
  }
  // not there: a caller that emptied the list took it away already
}

// A SIGTERM that arrives while the default handler is put back, between signal.signal's look at the
// pending signals and its change of the handler, would find Python's own table at the default and be
// dropped: meanwhile the process's handler only notes it.
std::atomic<bool> term_noted{false};  // another thread may take it
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
void note_term(int) { term_noted = true; }

}  // namespace

InterruptScope::InterruptScope() {
  Outcome stopped = outcome_of([&] {
    if (is_main_thread()) install();  // handlers: main thread only
    return py::none();
  });
  if (stopped.error) finish(std::move(stopped));  // raises it, or the signal it was taken for
}

void InterruptScope::install() {
  signal_ = py::module_::import("signal");
  py::object term = signal_.attr("getsignal")(SIGTERM);
  // Left alone: a caller that ignores SIGTERM, and a handler set outside Python, which could
  // not be put back.
  if (!term.is_none() && !term.equal(signal_.attr("SIG_IGN"))) {
    std::shared_ptr<bool> received = term_received_;
    py::cpp_function handler([received](py::args) {
      if (*received) return;  // a second SIGTERM must not stop the clean-up of the first
      *received = true;
      raise_ending();
    });
    // Named first: where the call raises, even after its change (a wrapper of others around it),
    // it is put back all the same.
    previous_term_ = term;
    open_ = true;
    signal_.attr("signal")(SIGTERM, handler);
  }

  // Only Python's own KeyboardInterrupt handler is replaced, by one that acts the same: a
  // caller's handler, or SIG_IGN, is the caller's choice.
  py::object sigint = signal_.attr("getsignal")(SIGINT);
  if (!sigint.is(signal_.attr("default_int_handler"))) return;
  std::shared_ptr<Sigint> state = std::make_shared<Sigint>();
  py::cpp_function handler([state](py::args) {
    ++state->count;
    if (state->collecting) state->in_collection = true;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  });
  // An exception raised in a finalizer is printed and dropped, and a collection runs finalizers
  // wherever it happens: the one that swallowed a Ctrl-C has it raised again once it has ended.
  py::cpp_function on_collection([state](py::handle phase, py::handle) {
    if (PyThread_get_thread_ident() != state->main_thread) return;
    if (PyUnicode_CompareWithASCIIString(phase.ptr(), "start") == 0) {
      state->collecting = true;
      state->in_collection = false;
      return;
    }
    state->collecting = false;
    if (!state->in_collection) return;
    state->in_collection = false;
    state->owed = true;
    auto* arg = new std::shared_ptr<Sigint>(state);
    // Where the queue is full, the next step of the run raises it (surface).
    if (Py_AddPendingCall(raise_owed, arg) != 0) delete arg;
  });
  callbacks_ = py::module_::import("gc").attr("callbacks");
  sigint_ = state;
  collection_callback_ = on_collection;
  previous_int_ = sigint;
  open_ = true;
  callbacks_.attr("append")(on_collection);
  signal_.attr("signal")(SIGINT, handler);
}

InterruptScope::~InterruptScope() {
  if (!open_) return;
  py::error_scope keep;  // an error being raised stays as it is
  Outcome dropped;
  try {
    put_back(dropped);
  } catch (...) {
    // nothing more can be done here
  }
}

py::object InterruptScope::run(const std::function<py::object()>& call) {
  return finish(outcome_of([&] {
    surface();  // a signal the set-up took where its exception was dropped
    return call();
  }));
}

bool InterruptScope::put_back(int signum, py::handle previous, Outcome& outcome) {
  // Each signal taken in signal.signal's look at the pending ones raises before the handler
  // changes, and is the call's: again until it is put back. An error of another kind comes out
  // of the call; one that keeps coming leaves ours in place.
  for (int failures = 0; failures < 3;) {
    const bool terminated = *term_received_;
    try {
      signal_.attr("signal")(signum, previous);
      return true;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) {
        outcome.ctrl_c = true;  // whether ours or the caller's put back raised it
      } else if (terminated || !*term_received_ || !e.matches(PyExc_SystemExit)) {
        ++failures;
        outcome.fail_again(e);
      }
    }
  }
  return false;
}

void InterruptScope::put_back_term(Outcome& outcome) {
  struct sigaction python_action {};
  bool noting = !PyCallable_Check(previous_term_.ptr());
  if (noting) {
    struct sigaction noter {};
    noter.sa_handler = note_term;
    sigemptyset(&noter.sa_mask);
    term_noted = false;
    noting = sigaction(SIGTERM, &noter, &python_action) == 0;
  }
  const bool done = put_back(SIGTERM, previous_term_, outcome);
  if (!noting) return;
  if (!done) sigaction(SIGTERM, &python_action, nullptr);
  if (term_noted) *term_received_ = true;
}

void InterruptScope::put_back(Outcome& outcome) {
  open_ = false;
  if (sigint_) sigint_->active = false;
  if (previous_int_) put_back(SIGINT, previous_int_, outcome);
  if (collection_callback_) remove_callback(callbacks_, collection_callback_);
  if (previous_term_) put_back_term(outcome);
}

py::object InterruptScope::finish(Outcome outcome) {
  put_back(outcome);
  if (*term_received_) {
    py::object ending;
    if (!outcome.raised(PyExc_SystemExit)) ending = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(128 + SIGTERM);
    try {
      // With the default handler the process ends at the raise below, and no exit handler runs:
      // the module's script file goes first, as its own would have removed it.
      if (previous_term_ && previous_term_.equal(signal_.attr("SIG_DFL"))) mod_attr("remove_jit_script")();
    } catch (py::error_already_set&) {
      // left where it is: the ending matters more
    }
    // The caller's handler sees it now; with the default one the process ends here.
    std::raise(SIGTERM);
    if (ending) raise_instead(ending, outcome.error_value);
    outcome.rethrow();
  }
  if (outcome.ctrl_c || interrupted()) {
    // An interrupt or an ending comes out as it is.
    if (outcome.error_value && !outcome.raised(PyExc_Exception)) outcome.rethrow();
    raise_interrupt(outcome.error_value);
  }
  if (outcome.error) outcome.rethrow();
  return outcome.result;
}

bool InterruptScope::interrupted() const { return sigint_ && sigint_->count > 0; }

void InterruptScope::surface() const {
  if (*term_received_) raise_ending();
  if (interrupted()) raise_interrupt(py::none());
}

[[noreturn]] void InterruptScope::raise_interrupt(py::handle replaced) const {
  if (sigint_) sigint_->owed = false;  // raised here, not again after a collection
  raise_instead(py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)(), replaced);
}

}  // namespace quarn::api
