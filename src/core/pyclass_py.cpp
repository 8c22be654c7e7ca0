/*
 * Implements the bridge that lets C++ code define Python functions and classes and pass errors
 * across the language border. Calls made under the flexible convention go through one binder,
 * which fills a vector of values that the C++ body then reads by index. ClassBuilder gathers
 * members in a namespace dict and finally calls a metaclass with it, as a class statement would.
 * Finished classes are bound on the module, and that is where the error helpers look up exception
 * classes by name, so set_module has to run before any of this.
 */
#include "core/pyclass.h"

#include <torch/csrc/Exceptions.h>

#include <algorithm>

namespace quarn {
namespace {
PyObject* g_module = nullptr;  // borrowed: the module outlives every caller

// The values a call gives or defaults, in declaration order; null for a required one it lacks.
Bound bind_given(const ParamList& params, const py::args& args, const py::kwargs& kwargs) {
  Bound bound;
  bound.reserve(params.size());
  const size_t npos = args.size();
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // Position wins over keyword: with parameters (a, b), the call f(1, a=2, b=3) binds a to 1 and
    // b to 3. Positional values beyond the last parameter are never read.
    if (i < npos) {
      bound.emplace_back(args[i]);
    } else if (kwargs.contains(p.name)) {
      bound.emplace_back(kwargs[p.name]);
    } else {
      // The default is the same Python object on every call, so a body that mutates it changes
      // what later calls get.
      bound.emplace_back(p.default_value.value_or(py::object()));
    }
  }
  return bound;
}

// Only a null handle counts as lacking; None passed by the caller is a real object and gets
// through.
bool lacks_any(const Bound& bound) {
  return std::any_of(bound.begin(), bound.end(), [](const py::object& v) { return !v; });
}

py::cpp_function flex_impl(const char* name, ParamList params, FlexBody body, FlexCheck check = nullptr) {
  return py::cpp_function(
      [params = std::move(params), body = std::move(body), check = std::move(check)](py::args args,
                                                                                   py::kwargs kwargs) {
        Bound bound = bind_given(params, args, kwargs);
        // The check runs before the test for missing values, so it can fill a null slot itself or
        // raise a more specific error.
        if (check) check(params, args, kwargs, bound);
        if (lacks_any(bound)) throw py::type_error("Missing required positional argument");
        return body(bound);
      },
      py::name(name));
}

py::object not_implemented_stub() {
  auto stub = py::cpp_function([](py::args, py::kwargs) -> py::object {
    throw py::type_error("abstract member called");  // unreachable: abstract classes are not instantiated
  });
  // abstractmethod marks its argument by setting an attribute on it. A built-in function refuses
  // new attributes, while a functools.partial accepts them.
  py::object partial = py::module_::import("functools").attr("partial")(stub);
  return py::module_::import("abc").attr("abstractmethod")(partial);
}
}  // namespace

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }
void set_module(py::module_ m) { g_module = m.ptr(); }
py::object mod_attr(const char* name) { return module().attr(name); }

void raise_py(const char* class_name, py::handle detail) {
  py::object cls = mod_attr(class_name);
  py::object exc = cls(detail);
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

void raise_py(const char* class_name, const std::string& detail) { raise_py(class_name, py::str(detail)); }

void check(bool condition) {
  if (!condition && assertions_enabled()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

// Rethrowing lets the catch clauses sort the exception by type. After a true result the Python
// error is pending, and the caller must raise or fetch it before running more Python code.
bool set_python_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const LibraryError& e) {
    py::object cls = mod_attr(exception_class_name(e.kind));
    py::object exc = cls(py::str(e.what()));
    PyErr_SetObject(cls.ptr(), exc.ptr());
  } catch (const AssertionFailure&) {
    PyErr_SetNone(PyExc_AssertionError);
  } catch (const c10::Error&) {
    // torch's own Python error type (OutOfMemoryError, ValueError, ...), no C++ backtrace
    torch::translate_exception_to_python(std::current_exception());
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (...) {
    return false;
  }
  return true;
}

py::object with_scope(py::handle cm, const std::function<py::object()>& body) {
  // Looked up before __enter__ is called, so an object without __exit__ fails before anything has
  // been entered.
  py::object exit = cm.attr("__exit__");
  cm.attr("__enter__")();
  py::object result;
  try {
    result = body();
  } catch (...) {
    if (!set_python_error(std::current_exception())) {
      // An exception with no Python form cannot be described to the manager, so it sees the same
      // three Nones as on success, and its answer cannot suppress the exception.
      exit(py::none(), py::none(), py::none());
      throw;
    }
    py::error_already_set err;  // fetches the error just set
    auto or_none = [](const py::object& o) -> py::object { return o ? o : py::none(); };
    // A truthy answer from __exit__ swallows the error, and the caller then receives None in place
    // of the body's result.
    if (py::bool_(exit(or_none(err.type()), or_none(err.value()), or_none(err.trace())))) return py::none();
    throw err;
  }
  // Kept outside the try block so that an error raised by this call is not handed to __exit__ a
  // second time.
  exit(py::none(), py::none(), py::none());
  return result;
}

Bound bind_params(const ParamList& params, const py::args& args, const py::kwargs& kwargs) {
  Bound bound = bind_given(params, args, kwargs);
  if (lacks_any(bound)) throw py::type_error("Missing required positional argument");
  return bound;
}

py::cpp_function flex_function(const char* name, ParamList params, FlexBody body, FlexCheck check) {
  return flex_impl(name, std::move(params), std::move(body), std::move(check));
}

std::vector<IgnoredKeyword> ignored_keywords(const ParamList& params, const py::args& args, const py::kwargs& kwargs) {
  std::vector<IgnoredKeyword> out;
  for (auto [key, value] : kwargs) {
    const std::string name = text(key);
    auto p = std::find_if(params.begin(), params.end(), [&](const Param& q) { return name == q.name; });
    // With parameters (a, b), the call f(1, a=2, b=3, c=4) reports a with position 0 and c without
    // one; b is left out because its keyword was used.
    if (p == params.end()) {
      out.push_back({name, py::reinterpret_borrow<py::object>(value)});
    } else if (const size_t i = static_cast<size_t>(p - params.begin()); i < args.size()) {
      out.push_back({name, py::reinterpret_borrow<py::object>(value), i});
    }
  }
  return out;
}

py::object super_of(py::handle cls, py::handle self) {
  return py::module_::import("builtins").attr("super")(cls, self);
}

// A built-in function does not bind self when read from an instance, but this wrapper does. It
// comes back as a new reference, hence the steal.
py::object as_method(py::cpp_function f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// At least one base is required, since build_detached starts from the first one's metaclass.
ClassBuilder::ClassBuilder(const char* name, std::initializer_list<py::object> bases)
    : name_(name), bases_(bases.size()) {
  size_t i = 0;
  for (const py::object& b : bases) bases_[i++] = b;
  ns_["__module__"] = "quarn_core";
  ns_["__qualname__"] = name;
}

py::module_ ClassBuilder::builtins() { return py::module_::import("builtins"); }

ClassBuilder& ClassBuilder::def_flex(const char* name, ParamList params, FlexBody body) {
  ns_[name] = as_method(flex_impl(name, std::move(params), std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::def_init_flex(ParamList params, FlexBody body) {
  ns_["__init__"] = as_method(flex_impl("_init_impl", std::move(params), std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::def_classmethod_flex(const char* name, ParamList params, FlexBody body) {
  // classmethod does its own binding of cls, so as_method is not needed here.
  ns_[name] = builtins().attr("classmethod")(flex_impl(name, std::move(params), std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::def_static_flex(const char* name, ParamList params, FlexBody body) {
  ns_[name] = builtins().attr("staticmethod")(flex_impl(name, std::move(params), std::move(body)));
  return *this;
}

ClassBuilder& ClassBuilder::abstract_method(const char* name) {
  ns_[name] = not_implemented_stub();
  return *this;
}

ClassBuilder& ClassBuilder::abstract_property(const char* name) {
  // A property counts as abstract when its getter does, so wrapping the stub is enough.
  ns_[name] = builtins().attr("property")(not_implemented_stub());
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::build_detached() {
  // The most derived metaclass among the bases, as a class statement would pick.
  py::object meta = py::type::of(bases_[0]);
  for (py::handle base : bases_) {
    py::object m = py::type::of(base);
    // Moves only to a more derived metaclass: type followed by ABCMeta gives ABCMeta. For
    // unrelated ones the earlier choice stays, and Python raises its metaclass conflict TypeError
    // when the class is created.
    if (PyObject_IsSubclass(m.ptr(), meta.ptr()) == 1) meta = m;
  }
  return meta(name_, bases_, ns_);
}

py::object ClassBuilder::build() {
  py::object cls = build_detached();
  module().attr(name_.c_str()) = cls;
  return cls;
}

py::object make_str_enum(const char* name, const std::vector<std::pair<const char*, const char*>>& members) {
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
  // Members that repeat a value become aliases of the first one. The module is named explicitly
  // because enum would otherwise infer it from the calling frame.
  py::object cls = py::module_::import("enum").attr("StrEnum")(
      name, items, py::arg("module") = "quarn_core", py::arg("qualname") = name);
  module().attr(name) = cls;
  return cls;
}

py::object make_record(const char* name, const std::vector<Field>& fields) {
  py::module_ dc = py::module_::import("dataclasses");
  py::list specs;
  for (const Field& f : fields) {
    if (f.default_value) {
      // The dataclass rules still apply: an unhashable default such as a list is refused, and a
      // field without a default may not follow one that has it.
      specs.append(py::make_tuple(f.name, f.type, dc.attr("field")(py::arg("default") = *f.default_value)));
    } else {
      specs.append(py::make_tuple(f.name, f.type));
    }
  }
  py::object cls = dc.attr("make_dataclass")(name, specs);
  // Pickle finds a class by its module and qualified name, so both must match the attribute bound
  // below.
  cls.attr("__module__") = "quarn_core";
  cls.attr("__qualname__") = name;
  module().attr(name) = cls;
  return cls;
}

}  // namespace quarn
