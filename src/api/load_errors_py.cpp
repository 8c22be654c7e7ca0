// What a loader's failure was: the error it hides, and an interrupt it must not.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/api_py.h"

namespace quarn::api {
namespace {

// Raises `exc` again as the very object, with traceback `tb` (None: none).
[[noreturn]] void raise_as_itself(py::handle exc, py::handle tb) {
  // Restore steals the three references.
  PyErr_Restore(py::type::handle_of(exc).inc_ref().ptr(), exc.inc_ref().ptr(),
                tb && !tb.is_none() ? tb.inc_ref().ptr() : nullptr);
  throw py::error_already_set();
}

// What the code that called into the library is handling (None: nothing). An error raised in a
// loader gets it as the last link of its chain, but it is the caller's: a caller's except block,
// a retry loop's KeyboardInterrupt. Read in a C++ handler, where no frame of ours handles one.
py::object callers_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_GetExcInfo(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

bool contains(const std::vector<PyObject*>& seen, py::handle exc) {
  return std::find(seen.begin(), seen.end(), exc.ptr()) != seen.end();
}

// str(exc); nullopt where its __str__ raises an error: the loader's error is what the caller needs,
// and an interrupt there is still raised.
std::optional<std::string> said_text(py::handle exc) {
  try {
    return text(exc);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

}  // namespace

py::object handled_error(py::error_already_set& e) {
  const py::object callers = callers_error();
  // Both links of every error in the chain; `from` may leave an interrupt as the context alone.
  std::vector<py::object> todo{e.value()};
  std::vector<PyObject*> seen;
  while (!todo.empty()) {
    py::object exc = std::move(todo.back());
    todo.pop_back();
    if (exc.is_none() || exc.is(callers) || contains(seen, exc)) continue;
    seen.push_back(exc.ptr());
    if (!py::isinstance(exc, py::handle(PyExc_Exception))) {
      // The error caught here has its traceback apart; one in the chain was caught with its own.
      raise_as_itself(exc, exc.is(e.value()) ? e.trace() : py::object(exc.attr("__traceback__")));
    }
    todo.push_back(exc.attr("__context__"));
    todo.push_back(exc.attr("__cause__"));
  }
  // The chain as a traceback shows it (the cause, else a context not suppressed), to its end.
  py::object inner = e.value();
  std::vector<PyObject*> passed{inner.ptr()};
  for (;;) {
    py::object next = inner.attr("__cause__");
    if (next.is_none() && !py_truth(inner.attr("__suppress_context__"))) next = inner.attr("__context__");
    if (next.is_none() || next.is(callers) || contains(passed, next)) break;
    passed.push_back(next.ptr());
    inner = std::move(next);
  }
  return inner.is(e.value()) ? py::object(py::none()) : inner;
}

std::string error_text(py::handle exc) {
  const std::string name = text(py::type::handle_of(exc).attr("__name__"));
  const std::optional<std::string> said = said_text(exc);
  if (!said) return name + ": <exception str() failed>";
  return said->empty() ? name : name + ": " + *said;
}

std::string readable_text(py::handle exc) {
  const std::optional<std::string> said = said_text(exc);
  return said ? *said : error_text(exc);
}

std::string loader_text(py::error_already_set& e) {
  py::object handled = handled_error(e);
  const std::string own = readable_text(e.value());
  return handled.is_none() ? own : own + " (raised while handling " + error_text(handled) + ")";
}

}  // namespace quarn::api
