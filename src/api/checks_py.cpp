// Checks of quantize's run options before the weights load, and of the load's outcome.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/api_py.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

// Any integer that is no truth value (numpy's, a one-element integer tensor) as a Python int;
// None for anything else.
py::object integer_value(py::handle value) {
  if (PyBool_Check(value.ptr())) return py::none();
  py::object torch = py::module_::import("torch");
  if (py::isinstance(value, torch.attr("Tensor")) && value.attr("dtype").is(torch.attr("bool"))) return py::none();
  try {
    return py::module_::import("operator").attr("index")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
}

// The digits of text that is only digits (around it, blanks as the splitter strips them), or "".
std::string only_digits(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  const size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  const std::string digits = s.substr(begin, s.find_last_not_of(blanks) + 1 - begin);
  return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ? digits
                                                                                                          : "";
}

// The shard size save_pretrained takes: a number of bytes, or text such as "10GB". The text
// is read by the very splitter save_pretrained calls, given nothing to split. Returns the
// value to pass on to it: integers of other types as a Python int, which it compares and prints.
py::object check_max_shard_size(py::handle value) {
  const std::string refusal = "`max_shard_size` " + repr_text(value) +
                              " is not a shard size: pass a number of bytes, or text with a unit TB, GB, MB or KB "
                              "such as \"10GB\" or \"500MB\"";
  // The splitter takes any size: at or below zero it puts each tensor in a shard of its own, and
  // NaN compares as no limit at all.
  const std::string not_positive = refusal + " (a shard size is above zero).";
  py::object number = PyFloat_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : integer_value(value);
  if (!number.is_none()) {
    if (!(number > py::int_(0))) raise_py("QuarnException", not_positive);
    return number;
  }
  if (!py::isinstance<py::str>(value)) raise_py("QuarnException", refusal + ".");
  // The splitter would read the last two digits as an unknown unit.
  if (const std::string digits = only_digits(text(value)); !digits.empty()) {
    raise_py("QuarnException", refusal + " (text needs a unit; for a number of bytes pass an integer, such as " +
                                   "`max_shard_size=" + digits + "`).");
  }
  try {
    py::module_::import("transformers.modeling_utils")
        .attr("split_torch_state_dict_into_shards")(py::dict(), "max_shard_size"_a = value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_from("QuarnException", py::str(refusal + " (" + py::str(e.value()).cast<std::string>() + ")."), e);
  }
  // The splitter's own reading of the text, where it is at hand.
  py::object parse = py::getattr(py::module_::import("huggingface_hub.serialization._base"), "parse_size_to_int",
                                 py::none());
  if (!parse.is_none() && parse(value).cast<int64_t>() <= 0) raise_py("QuarnException", not_positive);
  return py::reinterpret_borrow<py::object>(value);
}

// Why calibration cannot run on `device`, or nothing when it can.
std::string device_problem(py::handle device) {
  py::module_ torch = py::module_::import("torch");
  py::object dev = torch.attr("device")(device);  // a malformed name is refused by the caller
  const std::string type = py::str(dev.attr("type"));
  if (type == "cpu") return "";
  std::string upper = type;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string given = "`device` is " + repr_text(py::str(dev)) + ", but ";
  py::object accelerator = torch.attr("accelerator").attr("current_accelerator")("check_available"_a = true);
  if (accelerator.is_none()) {
    return given + "torch finds no usable " + upper + " device here (none is installed, or this torch build lacks " +
           upper + " support): pass `device=\"cpu\"` to calibrate on the CPU.";
  }
  const std::string present = py::str(accelerator.attr("type"));
  if (present != type) {
    return given + "the accelerator torch finds here is " + repr_text(py::str(present)) + ": pass `device=\"" +
           present + "\"`, or `device=\"cpu\"`.";
  }
  py::object index = dev.attr("index");
  const int64_t count = torch.attr("accelerator").attr("device_count")().cast<int64_t>();
  if (!index.is_none() && index.cast<int64_t>() >= count) {
    return given + "torch finds " + std::to_string(count) + " " + upper + " device" + (count == 1 ? "" : "s") +
           " here (indices 0 to " + std::to_string(count - 1) + ").";
  }
  return "";
}

void check_device(py::handle device, bool dry_run) {
  std::string problem;
  try {
    problem = device_problem(device);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_TypeError)) throw;
    raise_from("QuarnException",
               py::str("`device` " + repr_text(device) + " is not a device torch can use (" +
                       py::str(e.value()).cast<std::string>() + "): pass \"cpu\", \"cuda\", \"cuda:1\" or the like."),
               e);
  }
  if (problem.empty()) return;
  // A dry run checks a configuration, often on a machine without the accelerator it is meant for.
  if (dry_run) {
    mod_attr("logger").attr("warning")("%s", py::str(problem + " (`dry_run`: not refused)"));
    return;
  }
  raise_py("QuarnException", problem);
}

}  // namespace

std::string first_names(const py::list& names, size_t shown) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < shown; ++i) out += (i ? ", " : "") + quoted_name(names[i]);
  return names.size() > shown ? out + ", ..." : out;
}

namespace {

// Bytes of one UTF-8 character at `at` as Python's strict decoder takes them (no overlong forms,
// no surrogates, nothing above U+10FFFF); 0 where none starts there.
size_t utf8_char(const std::string& s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, low = 0xA0;
  else if (c >= 0xE1 && c <= 0xEF) n = 3, high = c == 0xED ? 0x9F : 0xBF;
  else if (c == 0xF0) n = 4, low = 0x90;
  else if (c >= 0xF1 && c <= 0xF4) n = 4, high = c == 0xF4 ? 0x8F : 0xBF;
  if (n == 0 || at + n > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

bool is_utf8(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = utf8_char(bytes, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string shown_path(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    if (const size_t n = utf8_char(bytes, at)) {
      out.append(bytes, at, n);
      at += n;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(bytes[at++]));
      out += escape;
    }
  }
  return out;
}

std::string shown_path(py::handle path) {
  py::object p = py::reinterpret_borrow<py::object>(path);
  if (!py::isinstance<py::str>(p) && (py::isinstance<py::bytes>(p) || py::hasattr(p, "__fspath__"))) {
    try {
      p = py::module_::import("os").attr("fspath")(p);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    if (py::isinstance<py::bytes>(p)) return shown_path(p.cast<std::string>());
  }
  if (!py::isinstance<py::str>(p)) p = py::str(p);
  // os.fsdecode's \udcNN back to the byte it stands for; any other lone surrogate as \uNNNN.
  PyObject* encoded = PyUnicode_AsEncodedString(p.ptr(), "utf-8", "surrogateescape");
  if (!encoded) {
    PyErr_Clear();
    encoded = PyUnicode_AsEncodedString(p.ptr(), "utf-8", "backslashreplace");
  }
  if (!encoded) throw py::error_already_set();
  return shown_path(py::reinterpret_steal<py::bytes>(encoded).cast<std::string>());
}

std::string quoted_name(py::handle name) {
  const std::string r = repr_text(name);
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    // Every backslash in a repr starts an escape: \\ is passed whole, so the second is never taken for one.
    if (r[i] != '\\' || i + 1 == r.size()) {
      out += r[i];
    } else if (r.compare(i + 1, 3, "udc") == 0 && i + 5 < r.size() && std::strchr("89abcdef", r[i + 4]) &&
               std::isxdigit(static_cast<unsigned char>(r[i + 5]))) {
      out += std::string("\\x") + r[i + 4] + r[i + 5];
      i += 5;
    } else {
      out += r.substr(i, 2);
      ++i;
    }
  }
  return out;
}

py::object check_run_options(py::handle max_shard_size, py::handle device, py::handle dry_run) {
  py::object shard_size = check_max_shard_size(max_shard_size);
  check_device(device, py_truth(dry_run));
  return shard_size;
}

py::object checked_load(py::object loaded, py::handle model_name_or_path) {
  // A loader that ignored output_loading_info gives the model alone, and one with no information
  // (model, None): there is nothing to check.
  if (!PyTuple_Check(loaded.ptr()) || py::len(loaded) != 2) return loaded;
  py::object model = loaded[py::int_(0)];
  if (loaded[py::int_(1)].is_none()) return model;
  if (!PyDict_Check(loaded[py::int_(1)].ptr())) return loaded;
  py::dict info = loaded[py::int_(1)];
  py::list missing(info.contains("missing_keys") ? info["missing_keys"] : py::list());
  py::list unexpected(info.contains("unexpected_keys") ? info["unexpected_keys"] : py::list());
  const std::string checkpoint = repr_text(py::str(model_name_or_path));
  if (!missing.empty()) {
    const size_t weights = py::len(model.attr("state_dict")());
    std::string detail = "The checkpoint " + checkpoint + " does not fill the model: " +
                         std::to_string(missing.size()) + " of its " + std::to_string(weights) +
                         " weights are not in the checkpoint (" + first_names(missing) +
                         ") and would be quantized at random values.";
    if (missing.size() >= weights && !unexpected.empty()) {
      detail += " None of the checkpoint's weights were taken: its names (" + first_names(unexpected) +
                ") match none of the model's.";
    }
    raise_py("QuarnException", detail + " Check that the checkpoint's weight names and its config.json (such as "
                                        "`num_hidden_layers`) belong to the same model.");
  }
  if (!unexpected.empty()) {
    mod_attr("logger").attr("warning")("The checkpoint %s holds %d weights the model does not take: %s.",
                                       py::str(model_name_or_path), py::int_(unexpected.size()),
                                       py::str(first_names(unexpected)));
  }
  return model;
}

}  // namespace quarn::api
