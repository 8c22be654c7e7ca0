// What quantize says about its arguments before anything is read: the keywords its calling
// convention ignores (callers may pass options of other versions, so they are named, not refused),
// and paths that no file system can hold.
#include <string>
#include <vector>

#include "api/api_py.h"
#include "core/log.h"

namespace quarn::api {
namespace {

constexpr const char* kDryRun = "dry_run";

// repr of a value, cut short for a message: a calibration set's runs long.
std::string shown(py::handle value) {
  constexpr size_t kLongest = 80;
  py::str r = py::repr(value);
  if (py::len(r) <= kLongest) return text(r);
  return text(r[py::slice(0, kLongest - 3, 1)]) + "...";
}

// The parameter a keyword is most like (case aside), where one is like it at all.
std::optional<std::string> close_parameter(const std::string& keyword, const ParamList& params) {
  py::list names;
  for (const Param& p : params) names.append(p.name);
  py::list close = py::module_::import("difflib")
                       .attr("get_close_matches")(py::str(keyword).attr("lower")(), names, py::arg("n") = 1);
  if (close.empty()) return std::nullopt;
  return text(close[0]);
}

bool same_value(py::handle a, py::handle b) {
  try {
    return a.equal(b);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;  // no single truth (a tensor of several elements): not known to be the same
  }
}

const py::object& bound_value(const ParamList& params, const Bound& bound, const char* name) {
  size_t i = 0;
  while (std::string(params[i].name) != name) ++i;
  return bound[i];
}

void refuse_nul_byte(const char* name, py::handle value) {
  py::object path;
  try {
    path = py::module_::import("os").attr("fspath")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return;  // not a path: what reads it says so
  }
  py::object nul = py::isinstance<py::bytes>(path) ? py::object(py::bytes("\0", 1))
                                                   : py::object(py::str(std::string(1, '\0')));
  if (!py_truth(path.attr("__contains__")(nul))) return;
  raise_py("QuarnException", "`" + std::string(name) + "` " + repr_text(value) +
                                 " holds a NUL byte, which no file path can hold. Pass the path without it.");
}

}  // namespace

void check_quantize_call(const ParamList& params, const py::args& args, const py::kwargs& kwargs,
                         const Bound& bound) {
  std::vector<std::string> warnings;
  for (const IgnoredKeyword& k : ignored_keywords(params, args, kwargs)) {
    const std::string keyword = "`" + k.name + "`";
    if (k.position) {
      py::handle given = args[*k.position];
      if (same_value(given, k.value)) continue;
      const std::string both = "`quantize` got " + keyword + " both by position (" + shown(given) +
                               ") and by keyword (" + shown(k.value) + ")";
      // The positional value would write to save_dir where the keyword asks for a dry run.
      if (k.name == kDryRun && !py_truth(given) && py_truth(k.value)) {
        throw py::type_error(both + ": refused, since the positional value, which the call would take, writes to "
                                    "`save_dir` where the keyword asks for a dry run.");
      }
      warnings.push_back(both + ": the positional value is used, the keyword ignored.");
      continue;
    }
    const std::optional<std::string> close = close_parameter(k.name, params);
    const std::string unknown = "`quantize` has no parameter " + keyword;
    if (close == kDryRun) {
      throw py::type_error(unknown + ": did you mean `dry_run`? Refused, since ignoring it would run for real and "
                                     "write to `save_dir`.");
    }
    warnings.push_back(unknown + ", so that keyword is ignored" +
                       (close ? ": did you mean `" + *close + "`?" : "."));
  }
  if (args.size() > params.size()) {
    std::string extra;
    for (size_t i = params.size(); i < args.size(); ++i) extra += (extra.empty() ? "" : ", ") + shown(args[i]);
    warnings.push_back("`quantize` takes " + std::to_string(params.size()) +
                       " arguments by position, so the extra ones are ignored: " + extra + ".");
  }
  for (const std::string& w : warnings) log_warning(w);
  for (const char* name : {"model_name_or_path", "save_dir"}) refuse_nul_byte(name, bound_value(params, bound, name));
}

}  // namespace quarn::api
