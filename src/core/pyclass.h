// Glue between C++ and the Python object model: the module handle, the public
// calling convention, raising library exceptions, and the class builder that makes
// Python classes deriving from Python types (nn.Module, Exception, CpuOffload, ...).
#pragma once
#include <torch/csrc/utils/pybind.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace quarn {
namespace py = pybind11;

// The quarn_core module (borrowed; it lives until the interpreter ends).
py::module_ module();
void set_module(py::module_ m);
// A module attribute, looked up on each call so callers see what start-up bound.
py::object mod_attr(const char* name);

// str(o) and repr(o) as C++ text, for messages.
inline std::string text(py::handle o) { return py::str(o).cast<std::string>(); }
inline std::string repr_text(py::handle o) { return py::repr(o).cast<std::string>(); }

// Raises quarn_core.<class_name>(detail).
[[noreturn]] void raise_py(const char* class_name, py::handle detail);
[[noreturn]] void raise_py(const char* class_name, const std::string& detail);
// Raises AssertionError with no text (unless assertions are disabled, then returns).
void check(bool condition);

// quarn_core class name of a library error kind.
const char* exception_class_name(ErrorKind kind);

// Sets the Python error for a C++ exception as the module's translator would: library
// errors become their quarn_core class, c10 errors torch's own Python error type.
// Returns false (error unset) for exceptions it does not know.
bool set_python_error(std::exception_ptr p);

// Runs body inside the context manager cm, as a `with` statement does: __exit__ sees the
// exception (a C++ one converted first, a missing traceback as None) and may suppress it.
py::object with_scope(py::handle cm, const std::function<py::object()>& body);

// Public calling convention: parameters by position or keyword, extra arguments
// ignored, a missing required one raises TypeError("Missing required positional argument").
struct Param {
  const char* name;
  std::optional<py::object> default_value = std::nullopt;
};
using ParamList = std::vector<Param>;
using Bound = std::vector<py::object>;
using FlexBody = std::function<py::object(Bound&)>;

// Looks at one call before its body runs: the parameters, what the caller passed, the values bound.
// A required parameter the call lacks is bound to a null object: the check may refuse that in its own
// words, else the convention does once it returns. It may put a value in the form the body reads.
using FlexCheck = std::function<void(const ParamList&, const py::args&, const py::kwargs&, Bound&)>;

Bound bind_params(const ParamList& params, const py::args& args, const py::kwargs& kwargs);
// A callable with the convention above; `body` gets the values in declaration order, after
// `check` (where given) has seen the call.
py::cpp_function flex_function(const char* name, ParamList params, FlexBody body, FlexCheck check = nullptr);

// A keyword the convention ignores in one call: one that names no parameter, or one of a
// parameter given by position too (`position` is then that parameter's index).
struct IgnoredKeyword {
  std::string name;
  py::object value;
  std::optional<size_t> position = std::nullopt;
};
// The call's ignored keywords, in the order given.
std::vector<IgnoredKeyword> ignored_keywords(const ParamList& params, const py::args& args, const py::kwargs& kwargs);

// super(cls, self) for a class defined here (zero-argument super is not available).
py::object super_of(py::handle cls, py::handle self);

// Wraps a callable so that, as a class attribute, it binds `self` like a Python function.
py::object as_method(py::cpp_function f);

// Builds a Python class: name, bases, then members, then build(). The metaclass is
// the most derived one of the bases, so abstract bases and nn.Module mix.
class ClassBuilder {
 public:
  ClassBuilder(const char* name, std::initializer_list<py::object> bases);

  // Instance method; f takes self (py::object) first.
  template <typename F>
  ClassBuilder& def(const char* name, F&& f) {
    ns_[name] = as_method(py::cpp_function(std::forward<F>(f), py::name(name)));
    return *this;
  }
  // Instance method with the public calling convention; params start with "self".
  ClassBuilder& def_flex(const char* name, ParamList params, FlexBody body);
  // __init__; f takes self first. (Named apart from __init__ so pybind11 does not
  // treat it as one of its own constructors.)
  template <typename F>
  ClassBuilder& def_init(F&& f) {
    ns_["__init__"] = as_method(py::cpp_function(std::forward<F>(f), py::name("_init_impl")));
    return *this;
  }
  ClassBuilder& def_init_flex(ParamList params, FlexBody body);
  // Read-only property; getter takes self.
  template <typename F>
  ClassBuilder& def_property(const char* name, F&& getter) {
    ns_[name] = builtins().attr("property")(py::cpp_function(std::forward<F>(getter), py::name(name)));
    return *this;
  }
  // Class method; f takes cls first.
  template <typename F>
  ClassBuilder& def_classmethod(const char* name, F&& f) {
    ns_[name] = builtins().attr("classmethod")(py::cpp_function(std::forward<F>(f), py::name(name)));
    return *this;
  }
  ClassBuilder& def_classmethod_flex(const char* name, ParamList params, FlexBody body);
  template <typename F>
  ClassBuilder& def_static(const char* name, F&& f) {
    ns_[name] = builtins().attr("staticmethod")(py::cpp_function(std::forward<F>(f), py::name(name)));
    return *this;
  }
  ClassBuilder& def_static_flex(const char* name, ParamList params, FlexBody body);
  // Abstract members: the class cannot be instantiated until a subclass defines them.
  ClassBuilder& abstract_method(const char* name);
  ClassBuilder& abstract_property(const char* name);
  ClassBuilder& attr(const char* name, py::object value);

  // Creates the class and binds it as a module attribute under its name.
  py::object build();
  // Creates the class without binding it.
  py::object build_detached();

 private:
  static py::module_ builtins();
  std::string name_;
  py::tuple bases_;
  py::dict ns_;
};

// enum.StrEnum(name, [(member, value), ...]) bound on the module: members are texts
// equal to their values.
py::object make_str_enum(const char* name, const std::vector<std::pair<const char*, const char*>>& members);

// A value record (dataclass): fields in order, each with an optional default.
struct Field {
  const char* name;
  py::object type;
  std::optional<py::object> default_value = std::nullopt;
};
py::object make_record(const char* name, const std::vector<Field>& fields);

}  // namespace quarn
