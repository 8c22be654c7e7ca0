// What quantize can know about a checkpoint before reading its weights, beyond the
// configuration and the options: its tokenizer, loaded up front rather than at the save,
// whether the "awq" layout can hold its layers, and where a hub model lies in the cache.
#include <string>
#include <vector>

#include "api/api_py.h"
#include "core/log.h"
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
    if (!e.matches(PyExc_Exception)) throw;
    const std::string shown = "`model_name_or_path` (" + text(model_name_or_path) + ")";
    // Every fast tokenizer reads tokenizer.json. Without it transformers converts the slow
    // tokenizer's files, which needs libraries of their own, and its error then names those
    // libraries rather than the missing file.
    if (checkpoint_has_file(model_name_or_path, "tokenizer.json", cache_dir)) {
      raise_from("NotFoundError",
                 py::str("the tokenizer of " + shown + " cannot be loaded (without remote code): " + text(e.value())),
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
    log_debug("The layer widths are checked after the load: the model could not be built from its configuration (" +
              text(e.value()) + ").");
    return py::none();
  }
}

// Refuses the quantized layers of `model` whose weight widths ([out, in]) the "awq"
// layout cannot hold. False, judging nothing, when a layer is not found in `model`.
bool check_layer_widths(py::handle model, py::handle quant_hook) {
  constexpr size_t kShown = 3;
  std::vector<std::string> misfits;
  size_t count = 0;
  for (py::handle group : quant_hook.attr("quant_target_groups")) {
    for (py::handle name : group.attr("target_layer_names")) {
      py::object shape;
      try {
        shape = model.attr("get_submodule")(name).attr("weight").attr("shape");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
      }
      if (py::len(shape) != 2) return false;
      const int64_t out = shape[py::int_(0)].cast<int64_t>();
      const int64_t in = shape[py::int_(1)].cast<int64_t>();
      if (in % kUint4GroupSize == 0 && out % Uint4PackedWord::kValues == 0) continue;
      if (++count <= kShown) {
        misfits.push_back(text(name) + " (input width " + std::to_string(in) + ", output width " +
                          std::to_string(out) + ")");
      }
    }
  }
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
  py::object layer_type = mod_attr("get_quant_layer_type")(options.method, options.dynamic, options.pedantic_level);
  if (layer_type.attr("quant_scheme").equal(mod_attr("QuantScheme").attr("PER_GROUP"))) {
    py::object hook = factory.attr("create_quant_hook")(layer_type);
    py::object skeleton = build_skeleton(loader, config, options.trust_remote_code);
    if (skeleton.is_none() || !check_layer_widths(skeleton, hook)) checks.width_hook = hook;
  }
  checks.tokenizer = load_tokenizer(model_name_or_path, options.cache_dir);
  return checks;
}

void PreloadChecks::check_loaded(py::handle model) const {
  if (!width_hook.is_none()) check_layer_widths(model, width_hook);
}

}  // namespace quarn::api
