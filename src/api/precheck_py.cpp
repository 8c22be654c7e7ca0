// What quantize can know about a checkpoint before reading its weights, beyond the
// configuration and the options: its tokenizer, loaded up front rather than at the save,
// whether the "awq" layout can hold its layers, whether save_dir has room for it, and where
// a hub model lies in the cache.
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/save_dir_py.h"
#include "core/log.h"
#include "core/model_config.h"
#include "quant/packing.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

bool is_path(py::handle p) { return py::isinstance<py::str>(p) || py::hasattr(p, "__fspath__"); }

// The cached copy of a hub model's file `name` in cache_dir (transformers' cache when
// none), or None; never downloads.
py::object cached_hub_file(py::handle repo_id, const char* name, py::handle cache_dir) {
  if (!py::isinstance<py::str>(repo_id)) return py::none();
  try {
    py::object cache = cache_dir.is_none()
                           ? py::module_::import("transformers.utils.hub").attr("TRANSFORMERS_CACHE")
                           : py::reinterpret_borrow<py::object>(cache_dir);
    py::object found =
        py::module_::import("huggingface_hub").attr("try_to_load_from_cache")(repo_id, name, "cache_dir"_a = cache);
    return py::isinstance<py::str>(found) ? found : py::none();  // not the "known to be missing" marker
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

bool checkpoint_has_file(py::handle model_name_or_path, const char* name, py::handle cache_dir) {
  if (is_local_folder(model_name_or_path)) {
    py::module_ path = py::module_::import("os.path");
    return py_truth(path.attr("isfile")(path.attr("join")(model_name_or_path, name)));
  }
  return !cached_hub_file(model_name_or_path, name, cache_dir).is_none();
}

py::object load_tokenizer(py::handle model_name_or_path, py::handle cache_dir) {
  try {
    // The checkpoint's own tokenizer code never runs, whatever the caller trusts.
    return py::module_::import("transformers")
        .attr("AutoTokenizer")
        .attr("from_pretrained")(model_name_or_path, "cache_dir"_a = cache_dir, "trust_remote_code"_a = false);
  } catch (py::error_already_set& e) {
    py::object handled = handled_error(e);
    const std::string shown = "`model_name_or_path` (" + text(model_name_or_path) + ")";
    // Every fast tokenizer reads tokenizer.json. Without it transformers converts the slow
    // tokenizer's files, which needs libraries of their own, and its error then names those
    // libraries rather than the missing file.
    if (checkpoint_has_file(model_name_or_path, "tokenizer.json", cache_dir)) {
      // Where transformers raised its error while handling another (without protobuf, an ImportError
      // over whatever the tokenizer's construction raised), the other is the reason.
      raise_from("NotFoundError",
                 py::str("the tokenizer of " + shown + " cannot be loaded (without remote code): " +
                         (handled.is_none() ? text(e.value()) : error_text(handled))),
                 e);
    }
    const bool no_config = !checkpoint_has_file(model_name_or_path, "tokenizer_config.json", cache_dir);
    raise_from("NotFoundError",
               py::str(shown + " has no usable tokenizer files: " +
                       (no_config ? "tokenizer.json and tokenizer_config.json are" : "tokenizer.json is") +
                       " missing. The quantized checkpoint is saved with the model's tokenizer: save it into the "
                       "checkpoint first (tokenizer.save_pretrained)."),
               e);
  }
}

// The model's modules without memory or weights: its class built from the configuration
// on the meta device. None when that cannot be done.
py::object build_skeleton(py::handle loader, py::handle config, py::handle trust_remote_code) {
  try {
    // A copy: building a model may settle fields of the configuration that the load reads.
    py::object own_config = py::module_::import("copy").attr("deepcopy")(config);
    py::object meta = py::module_::import("torch").attr("device")("meta");
    return with_scope(meta, [&]() -> py::object {
      // The auto class resolves remote code as the load does, and only when trusted.
      if (py::hasattr(loader, "from_config")) {
        return loader.attr("from_config")(own_config, "trust_remote_code"_a = trust_remote_code);
      }
      return loader(own_config);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log_debug("The layer widths and the room for the checkpoint are checked after the load: the model could not be "
              "built from its configuration (" + text(e.value()) + ").");
    return py::none();
  }
}

// Calls visit(name, weight, out, in) for each layer that `quant_hook` quantizes, with its
// weight [out, in] in `model`. False, at the first layer that `model` lacks or whose weight
// is not 2-D.
template <class Visit>
bool for_each_target_weight(py::handle model, py::handle quant_hook, Visit visit) {
  for (py::handle group : quant_hook.attr("quant_target_groups")) {
    for (py::handle name : group.attr("target_layer_names")) {
      py::object weight;
      try {
        weight = model.attr("get_submodule")(name).attr("weight");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
      }
      py::object shape = weight.attr("shape");
      if (py::len(shape) != 2) return false;
      visit(name, weight, shape[py::int_(0)].cast<int64_t>(), shape[py::int_(1)].cast<int64_t>());
    }
  }
  return true;
}

// Refuses the quantized layers of `model` whose weight widths ([out, in]) the "awq"
// layout cannot hold. False, judging nothing, when a layer is not found in `model`.
bool check_layer_widths(py::handle model, py::handle quant_hook) {
  constexpr size_t kShown = 3;
  std::vector<std::string> misfits;
  size_t count = 0;
  const bool found = for_each_target_weight(model, quant_hook, [&](py::handle name, py::handle, int64_t out,
                                                                   int64_t in) {
    if (in % kUint4GroupSize == 0 && out % Uint4PackedWord::kValues == 0) return;
    if (++count <= kShown) {
      misfits.push_back(text(name) + " (input width " + std::to_string(in) + ", output width " +
                        std::to_string(out) + ")");
    }
  });
  if (!found) return false;
  if (count == 0) return true;
  const bool more = count > misfits.size();
  std::string listed;
  for (size_t i = 0; i < misfits.size(); ++i) {
    if (i > 0) listed += i + 1 == misfits.size() && !more ? " and " : ", ";
    listed += misfits[i];
  }
  if (more) listed += " and " + std::to_string(count - misfits.size()) + " more layers";
  raise_py("NotSupportedError",
           "`method` \"awq\" cannot quantize " + listed + ": its layout needs every quantized layer's input width " +
               "to be a multiple of " + std::to_string(kUint4GroupSize) +
               " (one scale per group of input columns) and its output width a multiple of " +
               std::to_string(Uint4PackedWord::kValues) + " (output columns packed per 32-bit word).");
}

// Bytes of the tensors that a quantized checkpoint of `model` saves, from its shapes alone (a
// model on the meta device too): the layers `quant_hook` names in the layout of `layer_type`,
// every other parameter in its element type, floating-point ones in `dtype` where given (the
// load's type, which a skeleton need not have). Parameters that share a tensor count once, as
// the save writes them; buffers are left out, so that the sum can only fall short. nullopt
// where a layer is not in `model`.
std::optional<int64_t> checkpoint_tensor_bytes(py::handle model, py::handle quant_hook, py::handle layer_type,
                                               std::optional<at::ScalarType> dtype) {
  auto element_bytes = [&](py::handle t) -> int64_t {
    const at::ScalarType own = t.attr("dtype").cast<at::ScalarType>();
    return static_cast<int64_t>(c10::elementSize(dtype && at::isFloatingType(own) ? *dtype : own));
  };
  int64_t total = 0;
  std::unordered_set<std::string> quantized;  // their weights; a bias stays as it is
  const bool found = for_each_target_weight(model, quant_hook, [&](py::handle name, py::handle weight, int64_t out,
                                                                   int64_t in) {
    total += saved_layer_bytes(layer_type, out, in, element_bytes(weight));
    quantized.insert(text(name) + ".weight");
  });
  if (!found) return std::nullopt;
  for (py::handle item : model.attr("named_parameters")()) {
    py::tuple named = py::reinterpret_borrow<py::tuple>(item);
    if (quantized.count(text(named[0]))) continue;
    total += named[1].attr("numel")().cast<int64_t>() * element_bytes(named[1]);
  }
  return total;
}

// A lower bound of what the tokenizer's save writes: tokenizer.json of a fast tokenizer, whose
// compact text is no longer than the indented file (and its characters no more than its bytes).
int64_t tokenizer_bytes(py::handle tokenizer) {
  try {
    if (!py_truth(py::getattr(tokenizer, "is_fast", py::bool_(false)))) return 0;
    return static_cast<int64_t>(py::len(tokenizer.attr("backend_tokenizer").attr("to_str")()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return 0;
  }
}

// "1.2 GB", in the decimal units of a shard size.
std::string human_size(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return out;
}

// Refuses a save_dir whose staging folder goes on a file system with less free space than
// `needed` bytes: the save would fail there only after the calibration. Where the free space
// cannot be read, nothing is refused.
void check_free_space(py::handle save_dir, int64_t needed) {
  py::module_ os = py::module_::import("os");
  py::object folder = staging_file_system(save_dir);
  py::object free;
  try {
    py::object st = os.attr("statvfs")(folder);
    // What the running user may fill: the blocks a file system keeps for root count for root alone.
    free = st.attr(::geteuid() == 0 ? "f_bfree" : "f_bavail") * st.attr("f_frsize");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    log_debug("The room for the checkpoint is not checked: the free space of " + text(folder) +
              " cannot be read (" + text(e.value()) + ").");
    return;
  }
  if (free >= py::int_(needed)) return;
  const int64_t have = free.cast<int64_t>();
  savedir::refuse(savedir::save_dir_text(save_dir),
                  "is on a file system with " + human_size(have) + " free (" + std::to_string(have) + " bytes, in " +
                      text(folder) + "), and the quantized checkpoint needs at least " + human_size(needed) + " (" +
                      std::to_string(needed) +
                      " bytes): free some space there, or choose a folder on another file system.");
}

}  // namespace

bool is_local_folder(py::handle p) {
  return is_path(p) && py_truth(py::module_::import("os.path").attr("isdir")(p));
}

py::object expand_user_path(py::handle path) {
  if (!is_path(path)) return py::reinterpret_borrow<py::object>(path);
  py::module_ os = py::module_::import("os");
  return os.attr("path").attr("expanduser")(os.attr("fspath")(path));
}

py::object cached_snapshot_folder(py::handle model_name_or_path, py::handle cache_dir) {
  if (is_local_folder(model_name_or_path)) return py::none();
  py::object config_file = cached_hub_file(model_name_or_path, "config.json", cache_dir);
  if (config_file.is_none()) return py::none();
  // The folder, not the file: a snapshot's files are links into the cache's blobs.
  return py::module_::import("os.path").attr("dirname")(config_file);
}

void check_not_quantized(py::handle model_name_or_path, py::handle config) {
  py::object quantization = py::getattr(config, "quantization_config", py::none());
  if (quantization.is_none()) return;
  // transformers keeps the entry as config.json has it (a dict); some code sets a config object.
  py::object method = PyDict_Check(quantization.ptr())
                          ? py::reinterpret_borrow<py::dict>(quantization).attr("get")("quant_method")
                          : py::getattr(quantization, "quant_method", py::none());
  if (py::hasattr(method, "value")) method = method.attr("value");  // transformers' QuantizationMethod
  const std::string named = method.is_none() ? "no `quant_method`" : "`quant_method` " + repr_text(py::str(method));
  raise_py("NotSupportedError",
           "`model_name_or_path` (" + text(model_name_or_path) + ") is already quantized: its config.json has a "
           "`quantization_config` (" + named + "). quarn-core quantizes unquantized checkpoints: pass the model's "
           "original checkpoint, in float32, float16 or bfloat16.");
}

PreloadChecks check_before_loading(py::handle model_name_or_path, py::handle config, py::handle factory,
                                   py::handle loader, const QuantOptions& options) {
  PreloadChecks checks;
  checks.save_dir = py::reinterpret_borrow<py::object>(options.save_dir);
  checks.layer_type = mod_attr("get_quant_layer_type")(options.method, options.dynamic, options.pedantic_level);
  checks.quant_hook = factory.attr("create_quant_hook")(checks.layer_type);
  py::object skeleton = build_skeleton(loader, config, options.trust_remote_code);
  if (checks.layer_type.attr("quant_scheme").equal(mod_attr("QuantScheme").attr("PER_GROUP")) &&
      (skeleton.is_none() || !check_layer_widths(skeleton, checks.quant_hook))) {
    checks.width_hook = checks.quant_hook;
  }
  if (!skeleton.is_none()) {
    checks.tensor_bytes = checkpoint_tensor_bytes(skeleton, checks.quant_hook, checks.layer_type,
                                                  floating_dtype(config_dtype(config)));
  }
  checks.tokenizer = load_tokenizer(model_name_or_path, options.cache_dir);
  return checks;
}

void PreloadChecks::check_room() const {
  if (tensor_bytes) check_free_space(save_dir, *tensor_bytes + tokenizer_bytes(tokenizer));
}

void PreloadChecks::check_loaded(py::handle model) const {
  if (!width_hook.is_none()) check_layer_widths(model, width_hook);
  if (tensor_bytes) return;  // checked before the load
  if (std::optional<int64_t> bytes = checkpoint_tensor_bytes(model, quant_hook, layer_type, std::nullopt)) {
    check_free_space(save_dir, *bytes + tokenizer_bytes(tokenizer));
  }
}

}  // namespace quarn::api
