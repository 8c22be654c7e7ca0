// The signals that stop a quantize call, where the caller left Python's defaults in place: SIGTERM
// (what kill, timeout and batch schedulers send), handled as Ctrl-C, then passed on to whatever the
// caller had; and SIGINT, which must come out as KeyboardInterrupt even where code of others
// swallowed the one its handler raised.
#include <Python.h>
#include <pythread.h>

#include <csignal>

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

}  // namespace

InterruptScope::InterruptScope() {
  if (!is_main_thread()) return;  // handlers: main thread only
  py::module_ signal = py::module_::import("signal");
  py::object term = signal.attr("getsignal")(SIGTERM);
  // Left alone: a caller that ignores SIGTERM, and a handler set outside Python, which could
  // not be put back.
  if (!term.is_none() && !term.equal(signal.attr("SIG_IGN"))) {
    std::shared_ptr<bool> received = term_received_;
    py::cpp_function handler([received](py::args) {
      if (*received) return;  // a second SIGTERM must not stop the clean-up of the first
      *received = true;
      PyErr_SetObject(PyExc_SystemExit, py::int_(128 + SIGTERM).ptr());
      throw py::error_already_set();
    });
    signal.attr("signal")(SIGTERM, handler);
    previous_term_ = term;
  }

  // Only Python's own KeyboardInterrupt handler is replaced, by one that acts the same: a
  // caller's handler, or SIG_IGN, is the caller's choice.
  py::object sigint = signal.attr("getsignal")(SIGINT);
  if (!sigint.is(signal.attr("default_int_handler"))) return;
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
  py::module_::import("gc").attr("callbacks").attr("append")(on_collection);
  signal.attr("signal")(SIGINT, handler);
  sigint_ = state;
  previous_int_ = sigint;
  collection_callback_ = on_collection;
}

InterruptScope::~InterruptScope() {
  py::error_scope keep;  // an error being raised stays as it is
  if (sigint_) {
    sigint_->active = false;
    try {
      py::module_::import("signal").attr("signal")(SIGINT, previous_int_);
    } catch (py::error_already_set&) {
      // ours stays: it raises KeyboardInterrupt, as the default one does
    }
    try {
      py::module_::import("gc").attr("callbacks").attr("remove")(collection_callback_);
    } catch (py::error_already_set&) {
      // a caller that emptied the list took it away already
    }
  }
  if (!previous_term_) return;
  try {
    py::module_::import("signal").attr("signal")(SIGTERM, previous_term_);
  } catch (py::error_already_set&) {
    return;  // ours stays: it raises SystemExit again, which is still an ending
  }
  if (!*term_received_) return;
  try {
    // With the default handler the process ends at the raise below, and no exit handler runs:
    // the module's script file goes first, as its own would have removed it.
    if (previous_term_.equal(py::module_::import("signal").attr("SIG_DFL"))) mod_attr("remove_jit_script")();
  } catch (py::error_already_set&) {
    // left where it is: the ending matters more
  }
  // The caller's handler sees it now; with the default one the process ends here.
  std::raise(SIGTERM);
}

bool InterruptScope::interrupted() const { return sigint_ && sigint_->count > 0; }

void InterruptScope::surface() const {
  if (interrupted()) raise_interrupt(py::none());
}

[[noreturn]] void InterruptScope::raise_interrupt(py::handle replaced) const {
  sigint_->owed = false;  // raised here, not again after a collection
  py::object interrupt = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
  // What it was turned into stays in the traceback; Restore, unlike SetObject, keeps it there
  // where the caller is handling an error of its own.
  if (!replaced.is_none()) interrupt.attr("__context__") = replaced;
  PyErr_Restore(py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt).release().ptr(), interrupt.release().ptr(),
                nullptr);
  throw py::error_already_set();
}

py::object InterruptScope::guard(const std::function<py::object()>& run) const {
  py::object result;
  try {
    result = run();
  } catch (py::error_already_set& e) {
    // An interrupt or an ending (SIGTERM's SystemExit) comes out as it is.
    if (!interrupted() || !e.matches(PyExc_Exception)) throw;
    raise_interrupt(e.value());
  } catch (const std::exception&) {
    if (!interrupted()) throw;
    raise_interrupt(py::none());
  }
  surface();
  return result;
}

}  // namespace quarn::api
