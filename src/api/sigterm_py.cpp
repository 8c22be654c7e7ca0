// SIGTERM (what kill, timeout and batch schedulers send) during quantize: handled as Ctrl-C,
// then passed on to whatever the caller had.
#include <csignal>

#include "api/api_py.h"

namespace quarn::api {

SigtermScope::SigtermScope() {
  py::module_ threading = py::module_::import("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;  // handlers: main thread only
  py::module_ signal = py::module_::import("signal");
  py::object current = signal.attr("getsignal")(SIGTERM);
  // Left alone: a caller that ignores SIGTERM, and a handler set outside Python, which could
  // not be put back.
  if (current.is_none() || current.equal(signal.attr("SIG_IGN"))) return;
  std::shared_ptr<bool> received = received_;
  py::cpp_function handler([received](py::args) {
    if (*received) return;  // a second SIGTERM must not stop the clean-up of the first
    *received = true;
    PyErr_SetObject(PyExc_SystemExit, py::int_(128 + SIGTERM).ptr());
    throw py::error_already_set();
  });
  signal.attr("signal")(SIGTERM, handler);
  previous_ = current;
}

SigtermScope::~SigtermScope() {
  if (!previous_) return;
  py::error_scope keep;  // an error being raised stays as it is
  try {
    py::module_::import("signal").attr("signal")(SIGTERM, previous_);
  } catch (py::error_already_set&) {
    return;  // ours stays: it raises SystemExit again, which is still an ending
  }
  // The caller's handler sees it now; with the default one the process ends here.
  if (*received_) std::raise(SIGTERM);
}

}  // namespace quarn::api
