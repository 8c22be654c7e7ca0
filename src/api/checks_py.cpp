// Checks of quantize's run options before the weights load, and of the load's outcome.
#include <cctype>
#include <string>

#include "api/api_py.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

// The shard size save_pretrained takes: a number of bytes, or text such as "10GB". The text
// is read by the very splitter save_pretrained calls, given nothing to split.
void check_max_shard_size(py::handle value) {
  const bool is_number = (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr());
  const std::string refusal = "`max_shard_size` " + repr_text(value) +
                              " is not a shard size: pass a number of bytes, or text with a unit TB, GB, MB or KB "
                              "such as \"10GB\" or \"500MB\"";
  // The splitter takes any size: at or below zero it puts each tensor in a shard of its own, and
  // NaN compares as no limit at all.
  const std::string not_positive = refusal + " (a shard size is above zero).";
  if (is_number) {
    if (!(py::reinterpret_borrow<py::object>(value) > py::int_(0))) raise_py("QuarnException", not_positive);
    return;
  }
  if (!py::isinstance<py::str>(value)) raise_py("QuarnException", refusal + ".");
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
  for (size_t i = 0; i < names.size() && i < shown; ++i) out += (i ? ", " : "") + repr_text(names[i]);
  return names.size() > shown ? out + ", ..." : out;
}

void check_run_options(py::handle max_shard_size, py::handle device, py::handle dry_run) {
  check_max_shard_size(max_shard_size);
  check_device(device, py_truth(dry_run));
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
