// What quantize says about its arguments before anything is read: the keywords its calling
// convention ignores (callers may pass options of other versions, so they are named, not refused),
// the required ones it lacks, and paths that no file system can hold.
#include <cctype>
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

// A keyword that reads as `dry_run` misspelt: with case and the separators `_`, `-` and spaces
// dropped, it is "dryrun" itself or one slip from it (a letter changed, missing or doubled, or two
// neighbours swapped), where the letter changed is not the first of either word: `try_run` and
// `dry_gun` are other words, and `drun` or `run` lack a word.
bool reads_as_dry_run(const std::string& keyword) {
  static const std::string kWord = "dryrun";
  std::string k;
  for (const char c : keyword) {
    if (c != '_' && c != '-' && c != ' ') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // One letter more or less: dropping one letter of the longer leaves the shorter.
  auto one_dropped = [](const std::string& longer, const std::string& shorter) {
    for (size_t i = 0; i < longer.size(); ++i) {
      if (longer.substr(0, i) + longer.substr(i + 1) == shorter) return true;
    }
    return false;
  };
  if (k.size() == kWord.size() + 1) return one_dropped(k, kWord);
  if (k.size() + 1 == kWord.size()) return one_dropped(kWord, k);
  if (k.size() != kWord.size()) return false;
  std::vector<size_t> differ;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] != kWord[i]) differ.push_back(i);
  }
  if (differ.empty()) return true;
  if (differ.size() == 1) return differ[0] != 0 && differ[0] != 3;  // "d"ry, "r"un
  return differ.size() == 2 && differ[1] == differ[0] + 1 && k[differ[0]] == kWord[differ[1]] &&
         k[differ[1]] == kWord[differ[0]];
}

bool same_value(py::handle a, py::handle b) {
  try {
    return a.equal(b);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;  // no single truth (a tensor of several elements): not known to be the same
  }
}

size_t param_index(const ParamList& params, const char* name) {
  size_t i = 0;
  while (std::string(params[i].name) != name) ++i;
  return i;
}

// os.fspath of a path argument; None for a value that is no path (what reads it says so).
py::object fs_path(py::handle value) {
  try {
    return py::module_::import("os").attr("fspath")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
}

void refuse_nul_byte(const char* name, py::handle value) {
  py::object path = fs_path(value);
  if (path.is_none()) return;
  py::object nul = py::isinstance<py::bytes>(path) ? py::object(py::bytes("\0", 1))
                                                   : py::object(py::str(std::string(1, '\0')));
  if (!py_truth(path.attr("__contains__")(nul))) return;
  raise_py("QuarnException", "`" + std::string(name) + "` " + repr_text(value) +
                                 " holds a NUL byte, which no file path can hold. Pass the path without it.");
}

// "`a`, `b` and `c`".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "`" : i + 1 == names.size() ? " and `" : ", `") + names[i] + "`";
  }
  return out;
}

// The required parameters the call lacks, each with the keywords given that are like it, where any are.
void refuse_missing(const ParamList& params, const Bound& bound, const std::vector<IgnoredKeyword>& ignored) {
  std::string said;
  std::vector<std::string> plain;
  for (size_t i = 0; i < params.size(); ++i) {
    if (bound[i]) continue;
    const std::string name = params[i].name;
    std::vector<std::string> like;
    for (const IgnoredKeyword& k : ignored) {
      if (!k.position && close_parameter(k.name, params) == name) like.push_back(k.name);
    }
    if (like.empty()) {
      plain.push_back(name);
      continue;
    }
    said += (said.empty() ? "" : " ") + ("`quantize` is missing `" + name + "`; it was given " + listed(like) +
                                         ", which it has no parameter for: did you mean `" + name + "`?");
  }
  if (!plain.empty()) said += (said.empty() ? "" : " ") + ("`quantize` is missing " + listed(plain) + ".");
  // The convention's text first, as callers match it.
  if (!said.empty()) throw py::type_error("Missing required positional argument: " + said);
}

}  // namespace

void check_quantize_call(const ParamList& params, const py::args& args, const py::kwargs& kwargs, Bound& bound) {
  const std::vector<IgnoredKeyword> ignored = ignored_keywords(params, args, kwargs);
  refuse_missing(params, bound, ignored);
  const bool dry_run = py_truth(bound[param_index(params, kDryRun)]);
  std::vector<std::string> warnings;
  for (const IgnoredKeyword& k : ignored) {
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
    const bool like_dry_run = reads_as_dry_run(k.name);
    const std::optional<std::string> close =
        like_dry_run ? std::optional<std::string>(kDryRun) : close_parameter(k.name, params);
    const std::string unknown = "`quantize` has no parameter " + keyword;
    // Ignored, it would make a run meant to be dry write; beside dry_run=True, or false, it changes nothing.
    if (like_dry_run && !dry_run && py_truth(k.value)) {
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
  for (const char* name : {"model_name_or_path", "save_dir"}) refuse_nul_byte(name, bound[param_index(params, name)]);
  // A bytes model path is read as the path it names, once, so that every use of it (the loaders,
  // pathlib) takes it as it takes text.
  py::object& model = bound[param_index(params, "model_name_or_path")];
  if (py::isinstance<py::bytes>(fs_path(model))) model = py::module_::import("os").attr("fsdecode")(model);
}

}  // namespace quarn::api
