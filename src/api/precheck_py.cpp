// What quantize can know about a checkpoint before reading its weights, beyond the
// configuration and the options: its tokenizer, loaded up front rather than at the save,
// whether the "awq" layout can hold its layers, whether save_dir has room for it, and where
// a hub model lies in the cache.
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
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
    const std::string shown = "`model_name_or_path` (" + shown_path(model_name_or_path) + ")";
    // Every fast tokenizer reads tokenizer.json. Without it transformers converts the slow
    // tokenizer's files, which needs libraries of their own, and its error then names those
    // libraries rather than the missing file.
    if (checkpoint_has_file(model_name_or_path, "tokenizer.json", cache_dir)) {
      // Where transformers raised its error while handling another (without protobuf, an ImportError
      // over whatever the tokenizer's construction raised), the other is the reason.
      raise_from("NotFoundError",
                 py::str("the tokenizer of " + shown + " cannot be loaded (without remote code): " +
                         (handled.is_none() ? readable_text(e.value()) : error_text(handled))),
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
              "built from its configuration (" + readable_text(e.value()) + ").");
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

// The element type's name in a safetensors header; its shortest where this list lacks it.
std::string safetensors_dtype(at::ScalarType t) {
  switch (t) {
    case at::kBool: return "BOOL";
    case at::kByte: return "U8";
    case at::kChar: return "I8";
    case at::kShort: return "I16";
    case at::kInt: return "I32";
    case at::kLong: return "I64";
    case at::kHalf: return "F16";
    case at::kBFloat16: return "BF16";
    case at::kFloat: return "F32";
    case at::kDouble: return "F64";
    case at::kFloat8_e4m3fn: return "F8_E4M3";
    case at::kFloat8_e5m2: return "F8_E5M2";
    default: return "xx";
  }
}

int64_t digits(int64_t n) { return static_cast<int64_t>(std::to_string(n).size()); }

// One tensor the save writes, named with `name_bytes` bytes.
SavedTensors::Tensor saved_tensor(int64_t name_bytes, at::ScalarType dtype, const std::vector<int64_t>& shape) {
  // ,"NAME":{"dtype":"DT","shape":[D,D],"data_offsets":[B,E]}, its offsets counted apart
  constexpr int64_t kEntryText = 45;
  SavedTensors::Tensor t;
  t.name_bytes = name_bytes;
  t.entry_bytes = kEntryText + name_bytes + static_cast<int64_t>(safetensors_dtype(dtype).size());
  t.numel = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    t.entry_bytes += digits(shape[i]) + (i > 0 ? 1 : 0);
    t.numel *= shape[i];
  }
  t.data_bytes = t.numel * static_cast<int64_t>(c10::elementSize(dtype));
  return t;
}

// Of the names that share one parameter, the one the save keeps: it drops those that the model
// declares tied (transformers' own list of them), in name order, as long as one is left. Where
// that list is not at hand, the shortest.
std::string kept_name(std::vector<std::string> names, py::handle tied_patterns) {
  if (tied_patterns.is_none()) {
    return *std::min_element(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  }
  std::sort(names.begin(), names.end());
  py::module_ re = py::module_::import("re");
  std::vector<std::string> left;
  size_t dropped = 0;
  for (const std::string& name : names) {
    bool tied = false;
    for (py::handle pattern : tied_patterns) tied = tied || !re.attr("search")(pattern, name).is_none();
    if (tied && dropped + 1 < names.size()) {
      ++dropped;
    } else {
      left.push_back(name);
    }
  }
  return left.front();
}

// The tensors that a quantized checkpoint of `model` saves, from its shapes alone (a model on the
// meta device too), in the order of the quantized model's state dict, which the save splits into
// shards: the layers `quant_hook` names in the layout of `layer_type` (their biases at their place
// in it), every other parameter in its element type, floating-point ones in `dtype` where given
// (the load's type, which a skeleton need not have). Parameters that share a tensor count once, as
// the save writes them, under the name it keeps; buffers are left out, and so are the names of a
// model whose save renames its weights, so that every count can only fall short. nullopt where a
// layer is not in `model`.
std::optional<SavedTensors> saved_tensors(py::handle model, py::handle quant_hook, py::handle layer_type,
                                          std::optional<at::ScalarType> dtype) {
  auto element_type = [&](py::handle t) {
    const at::ScalarType own = t.attr("dtype").cast<at::ScalarType>();
    return dtype && at::isFloatingType(own) ? *dtype : own;
  };
  const bool renamed = py_truth(py::getattr(model, "_checkpoint_conversion_mapping", py::none()));
  auto name_bytes = [&](const std::string& name) { return renamed ? 0 : static_cast<int64_t>(name.size()); };
  // Each quantized layer's tensors, by the name of the weight they replace; its bias goes with them.
  std::unordered_map<std::string, std::vector<SavedTensor>> layers;
  std::unordered_set<std::string> biases;
  const bool found = for_each_target_weight(model, quant_hook, [&](py::handle name, py::handle weight, int64_t rows,
                                                                   int64_t cols) {
    py::object bias = py::getattr(model.attr("get_submodule")(name), "bias", py::none());
    std::optional<at::ScalarType> bias_type;
    if (!bias.is_none()) {
      bias_type = element_type(bias);
      biases.insert(text(name) + ".bias");
    }
    layers[text(name) + ".weight"] = saved_layer_tensors(layer_type, rows, cols, element_type(weight), bias_type);
  });
  if (!found) return std::nullopt;
  std::vector<std::pair<std::string, py::object>> named;
  std::unordered_map<PyObject*, std::vector<std::string>> names_of;
  for (py::handle item : model.attr("named_parameters")("remove_duplicate"_a = false)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    named.emplace_back(text(pair[0]), py::reinterpret_borrow<py::object>(pair[1]));
    names_of[pair[1].ptr()].push_back(named.back().first);
  }
  py::object tied_patterns = py::none();
  try {
    py::object found_keys = py::getattr(py::module_::import("transformers.modeling_utils"), "_get_tied_weight_keys",
                                        py::none());
    if (!found_keys.is_none()) tied_patterns = found_keys(model);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  SavedTensors out;
  for (const auto& [name, param] : named) {
    const std::vector<std::string>& sharing = names_of.at(param.ptr());
    if (sharing.size() > 1 && kept_name(sharing, tied_patterns) != name) continue;
    if (biases.count(name)) continue;  // with its layer
    if (auto layer = layers.find(name); layer != layers.end()) {
      const std::string prefix = name.substr(0, name.size() - std::strlen("weight"));
      for (const SavedTensor& t : layer->second) {
        out.tensors.push_back(saved_tensor(name_bytes(prefix + t.name), t.dtype, t.shape));
      }
      continue;
    }
    out.tensors.push_back(
        saved_tensor(name_bytes(name), element_type(param), param.attr("shape").cast<std::vector<int64_t>>()));
  }
  out.generation_config = py_truth(model.attr("can_generate")());
  return out;
}

// Bytes of one safetensors file holding `tensors`: the header's length, the header (padded to 8
// bytes), the data. The offsets run over the file's tensors; in order of size they have their
// fewest digits.
int64_t safetensors_bytes(const std::vector<const SavedTensors::Tensor*>& tensors) {
  // {"__metadata__":{"format":"pt"}, then the entries and }; the header's length before it.
  constexpr int64_t kHeaderText = 32, kLengthBytes = 8;
  int64_t header = kHeaderText, data = 0;
  std::vector<int64_t> sizes;
  for (const SavedTensors::Tensor* t : tensors) {
    header += t->entry_bytes;
    data += t->data_bytes;
    sizes.push_back(t->data_bytes);
  }
  std::sort(sizes.begin(), sizes.end());
  int64_t offset = 0;
  for (int64_t size : sizes) {
    header += digits(offset) + digits(offset + size);
    offset += size;
  }
  return kLengthBytes + (header + 7) / 8 * 8 + data;
}

// The shard size as a whole number of bytes that splits as the splitter's own comparisons do
// (tensor sizes are whole); no limit as the largest number here.
int64_t shard_bytes(py::handle shard_limit) {
  constexpr int64_t kUnlimited = int64_t{1} << 62;
  if (!(py::reinterpret_borrow<py::object>(shard_limit) < py::int_(kUnlimited))) return kUnlimited;
  return py::module_::import("math").attr("floor")(shard_limit).cast<int64_t>();
}

// The tensors of each file the save writes, split as huggingface_hub splits a state dict for
// transformers' save: in order, a new shard where the next tensor would take the current one over
// `limit`, a tensor larger than that in a shard of its own.
std::vector<std::vector<const SavedTensors::Tensor*>> split_into_shards(const SavedTensors& t, int64_t limit) {
  std::vector<std::vector<const SavedTensors::Tensor*>> shards;
  std::vector<const SavedTensors::Tensor*> current;
  int64_t current_bytes = 0;
  for (const SavedTensors::Tensor& tensor : t.tensors) {
    if (tensor.data_bytes > limit) {
      shards.push_back({&tensor});
      continue;
    }
    if (current_bytes + tensor.data_bytes > limit) {
      shards.push_back(std::move(current));
      current.clear();
      current_bytes = 0;
    }
    current.push_back(&tensor);
    current_bytes += tensor.data_bytes;
  }
  if (!current.empty()) shards.push_back(std::move(current));
  return shards;
}

// Bytes of each file that the model's save writes, at their fewest: the weights in one
// safetensors file, or (above `shard_limit`) each shard and their index; the configuration,
// which holds `config_updates` as they are given here (both are written with indent=2, sort_keys);
// the generation configuration.
std::vector<int64_t> model_file_bytes(const SavedTensors& t, py::handle shard_limit, py::handle config_updates) {
  std::vector<int64_t> out;
  const auto shards = split_into_shards(t, shard_bytes(shard_limit));
  if (shards.size() <= 1) {
    out.push_back(safetensors_bytes(shards.empty() ? std::vector<const SavedTensors::Tensor*>{} : shards[0]));
  } else {
    int64_t parameters = 0, data = 0, lines = 0;
    for (const auto& shard : shards) out.push_back(safetensors_bytes(shard));
    // The index (indent=2, a newline at its end): its metadata, then one line for each tensor,
    //     "NAME": "model-00001-of-00016.safetensors",
    // the last without its comma.
    constexpr int64_t kIndexText = 92, kIndexLine = 44;
    for (const SavedTensors::Tensor& tensor : t.tensors) {
      parameters += tensor.numel;
      data += tensor.data_bytes;
      lines += kIndexLine + tensor.name_bytes;
    }
    out.push_back(kIndexText + digits(parameters) + digits(data) + lines - 1);
  }
  py::module_ json = py::module_::import("json");
  out.push_back(py::len(json.attr("dumps")(config_updates, "indent"_a = 2, "sort_keys"_a = true)));
  if (t.generation_config) out.push_back(3);  // {} and a newline
  return out;
}

// A folder made by mkdtemp(3) in `parent` and removed by savedir::remove_tree, both by system calls
// alone: no Python code, so no interrupt, comes between its making and this record of it, or half
// way through its removal.
class TemporaryFolder {
 public:
  TemporaryFolder(const std::string& parent, py::handle shown_parent) : path_(parent + "/quarn-tokenizer-XXXXXX") {
    if (::mkdtemp(path_.data()) == nullptr) {
      path_.clear();
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown_parent.ptr());
      throw py::error_already_set();
    }
  }
  ~TemporaryFolder() { remove(); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }
  std::vector<savedir::Leftover> remove() noexcept {
    std::vector<savedir::Leftover> left;
    if (!path_.empty()) left = savedir::remove_tree(path_);
    path_.clear();
    return left;
  }

 private:
  std::string path_;
};

// An OSError of the temporary folder itself (one naming no file, or a file in `folder`), not of the tokenizer.
bool error_of_folder(py::error_already_set& e, const std::string& folder) {
  if (!e.matches(PyExc_OSError)) return false;
  py::object name = py::getattr(e.value(), "filename", py::none());
  if (name.is_none()) return true;
  try {
    const std::string path = py::module_::import("os").attr("fsencode")(name).cast<std::string>();
    return path == folder || path.rfind(folder + "/", 0) == 0;
  } catch (py::error_already_set& again) {
    if (!again.matches(PyExc_Exception)) throw;
    return false;
  }
}

// Bytes of each file that the tokenizer's save writes, and its folders: it is saved into a
// temporary folder and measured there. A tokenizer that cannot be saved is refused: the save would
// fail after the calibration. Where the temporary folder fails, a lower bound: tokenizer.json of a
// fast tokenizer, whose compact text is no longer than the indented file (and its characters no
// more than its bytes).
PreloadChecks::TokenizerFiles measure_tokenizer(py::handle tokenizer) {
  py::module_ os = py::module_::import("os");
  PreloadChecks::TokenizerFiles out;
  try {
    py::object parent = py::module_::import("tempfile").attr("gettempdir")();
    TemporaryFolder folder(os.attr("fsencode")(parent).cast<std::string>(), parent);
    py::object path = os.attr("fsdecode")(py::bytes(folder.path()));
    try {
      tokenizer.attr("save_pretrained")(path);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || error_of_folder(e, folder.path())) throw;
      folder.remove();
      raise_from("QuarnException",
                 py::str("The tokenizer of `model_name_or_path` (" +
                         shown_path(py::getattr(tokenizer, "name_or_path", py::str("?"))) + ") cannot be saved (" +
                         error_text(e.value()) + "), and the save writes it into the checkpoint after the "
                         "calibration. Fix the tokenizer's files in the model's folder."),
                 e);
    }
    for (py::handle entry : os.attr("walk")(path)) {
      out.folders += static_cast<int64_t>(py::len(entry[py::int_(1)]));
      for (py::handle name : entry[py::int_(2)]) {
        out.bytes.push_back(os.attr("path").attr("getsize")(os.attr("path").attr("join")(entry[py::int_(0)], name))
                                .cast<int64_t>());
      }
    }
    for (const savedir::Leftover& left : folder.remove()) {
      log_warning("Could not remove " + shown_path(left.path) + ", a temporary copy of the tokenizer: " +
                  shown_path(left.why) + ".");
    }
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    log_debug("The tokenizer's files are not measured: it could not be saved to a temporary folder (" +
              text(e.value()) + ").");
  }
  out = {};
  try {
    if (py_truth(py::getattr(tokenizer, "is_fast", py::bool_(false)))) {
      out.bytes.push_back(static_cast<int64_t>(py::len(tokenizer.attr("backend_tokenizer").attr("to_str")())));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return out;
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

// "major:minor" of the device that holds `folder`, as /sys/dev/block and /proc/self/mountinfo write it; raises
// OSError where it cannot be told.
std::string device_numbers(py::handle folder) {
  py::module_ os = py::module_::import("os");
  py::object device = os.attr("stat")(folder).attr("st_dev");
  return text(os.attr("major")(device)) + ":" + text(os.attr("minor")(device));
}

// The folder whose file system takes the writes into `folder` (statvfs gave `st` for it): the folder itself, or on
// an overlay the folder of its upper layer, as /proc/self/mountinfo names it, where that shows the overlay's own
// figures (an overlay tells its upper layer's); the folder itself where that is not found.
py::object writing_folder(py::handle folder, py::handle st) {
  constexpr long kOverlay = 0x794C7630;
  py::module_ os = py::module_::import("os");
  struct statfs own {};
  if (::statfs(os.attr("fsencode")(folder).cast<std::string>().c_str(), &own) != 0 ||
      static_cast<long>(own.f_type) != kOverlay) {
    return py::reinterpret_borrow<py::object>(folder);
  }
  try {
    const std::string numbers = device_numbers(folder);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (in && std::getline(in, line)) {
      // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS
      std::istringstream fields(line);
      std::string id, parent, numbers_here, field;
      if (!(fields >> id >> parent >> numbers_here) || numbers_here != numbers) continue;
      while (fields >> field && field != "-") {
      }
      std::string type, source, options;
      if (!(fields >> type >> source >> options) || type != "overlay") continue;
      std::istringstream listed(options);
      for (std::string option; std::getline(listed, option, ',');) {
        if (option.rfind("upperdir=", 0) != 0) continue;
        py::object upper = os.attr("fsdecode")(py::bytes(savedir::unescape_mount_point(option.substr(9))));
        py::object seen = os.attr("statvfs")(upper);
        bool same = true;
        for (const char* figure : {"f_frsize", "f_blocks", "f_files"}) {
          same = same && seen.attr(figure).equal(st.attr(figure));
        }
        if (same) return upper;
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
  }
  return py::reinterpret_borrow<py::object>(folder);
}

// What the superblock of the ext4 file system holding `folder` tells: the name of its
// device in /sys/fs/ext4, its blocks to a cluster, whether it keeps small files and folders in their inodes;
// nullopt where it cannot be read (not ext4, no /sys, a device not under /dev or that this process may not read).
struct Ext4 {
  std::string device;
  int64_t blocks_per_cluster = 1;
  bool inline_data = false;
};
std::optional<Ext4> ext4_superblock(py::handle folder) {
  constexpr uint32_t kIncompatInlineData = 0x8000, kRoCompatBigalloc = 0x200;
  try {
    py::module_ os = py::module_::import("os");
    const std::string numbers = device_numbers(folder);
    Ext4 out;
    out.device = text(
        os.attr("path").attr("basename")(os.attr("path").attr("realpath")(py::str("/sys/dev/block/" + numbers))));
    py::object f = py::module_::import("builtins").attr("open")(py::str("/dev/" + out.device), "rb");
    const std::string sb = with_scope(f, [&] {
      f.attr("seek")(1024);
      return f.attr("read")(1024);
    }).cast<std::string>();
    if (sb.size() < 1024) return std::nullopt;
    auto le = [&](size_t at, size_t bytes) {
      uint64_t v = 0;
      for (size_t i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(sb[at + i]);
      return v;
    };
    // The file system of `folder` itself, not whatever /dev holds under that name: ext4's f_fsid is the two halves
    // of its UUID one over the other.
    py::object fsid = py::getattr(os.attr("statvfs")(folder), "f_fsid", py::none());
    if (le(0x38, 2) != 0xEF53 || fsid.is_none() || fsid.cast<uint64_t>() != (le(0x68, 8) ^ le(0x70, 8))) {
      return std::nullopt;
    }
    if (le(0x64, 4) & kRoCompatBigalloc) {
      const uint64_t block_log = le(0x18, 4), cluster_log = le(0x1C, 4);
      if (cluster_log < block_log || cluster_log - block_log > 30) return std::nullopt;
      out.blocks_per_cluster = int64_t{1} << (cluster_log - block_log);
    }
    out.inline_data = (le(0x60, 4) & kIncompatInlineData) != 0;
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

// Bytes that ext4 keeps on `device` from every writer, root included (reserved_clusters in its sysfs folder), in
// clusters of `cluster` bytes; nullopt where that cannot be read.
std::optional<int64_t> ext4_reserve(const std::string& device, int64_t cluster) {
  try {
    py::object f =
        py::module_::import("builtins").attr("open")(py::str("/sys/fs/ext4/" + device + "/reserved_clusters"));
    py::object figure = with_scope(f, [&] { return f.attr("read")(); });
    return py::int_(figure).cast<int64_t>() * cluster;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

// What the save creates on the file system of its staging folder besides its files and folders: entries (the
// staging folder; .replaced and the marker in an existing save_dir; and, where they are not there yet (a dry run),
// the lock file beside save_dir and the folders made for it), and how many of those are folders.
struct Beside {
  int64_t entries = 1, folders = 1;
};
Beside entries_beside_the_files(py::handle save_dir) {
  savedir::Fs fs;
  const savedir::Place p = savedir::locate(fs, save_dir);
  Beside out;
  if (fs.is_dir(p.target)) {
    out.entries += 2;
    ++out.folders;
  }
  const py::object lock = fs.join(p.parent, p.stem + savedir::kLockSuffix);
  const bool beside = fs.bytes(savedir::staging_parent(fs, p)) == fs.bytes(p.parent);
  if (beside && !fs.lexists(lock) && (!fs.lexists(p.parent) || fs.writable(p.parent))) {
    ++out.entries;
    for (py::object d = p.parent; !fs.lexists(d); d = fs.parent(d)) {
      ++out.entries;
      ++out.folders;
    }
  }
  return out;
}

// How the file system of the staging folder gives room: files take whole units of `unit` bytes, each folder
// `folder` bytes, and while the save writes it takes `margin` bytes, and `per_file` more for each file, beyond what
// the files keep.
struct Layout {
  int64_t unit = 1, folder = 0, margin = 0, per_file = 0;
};

// Refuses a save_dir whose staging folder goes on a file system with less free space than files of `file_bytes`
// and `folders` folders take there, or fewer free inodes than the `entries` the save creates: the save would fail
// there only after the calibration. What cannot be read is not refused.
void check_free_space(py::handle save_dir, const std::vector<int64_t>& file_bytes, int64_t folders, int64_t entries) {
  py::module_ os = py::module_::import("os");
  py::object folder = staging_file_system(save_dir);
  py::object st;
  try {
    st = os.attr("statvfs")(folder);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    log_debug("The room for the checkpoint is not checked: the free space of " + shown_path(folder) +
              " cannot be read (" + text(e.value()) + ").");
    return;
  }
  const int64_t frsize = std::max<int64_t>(st.attr("f_frsize").cast<int64_t>(), 1);
  const py::object writing = writing_folder(folder, st);
  constexpr long kTmpfs = 0x01021994, kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  struct statfs fs_st {};
  const long type = ::statfs(os.attr("fsencode")(writing).cast<std::string>().c_str(), &fs_st) == 0
                        ? static_cast<long>(fs_st.f_type)
                        : 0;
  const std::optional<Ext4> ext4 = ext4_superblock(writing);
  // What xfs and btrfs take while the save writes, beyond the blocks the files keep, measured on loop-mounted images
  // with a save of 6 files and one of 21: xfs reserves blocks for each file it makes and extends, 45 to 52 more than
  // the files keep on images of 320 MB to 1 TB, for both saves alike (128 counted); btrfs keeps small files in its
  // metadata and gives larger ones whole blocks, up to 14 more for the 21 files (a block for each file counted).
  Layout layout;
  if (type == kTmpfs || type == kXfs || type == kExt) layout.unit = frsize;
  if (type == kExt) {
    // A folder takes a block (a cluster with bigalloc) of its own, unless inline_data may keep it in its inode. Where
    // the superblock cannot be read, ext4 is as mkfs.ext4 makes it by default.
    if (ext4) layout.unit = frsize * ext4->blocks_per_cluster;
    if (!ext4 || !ext4->inline_data) layout.folder = layout.unit;
  }
  if (type == kXfs) layout.margin = 128 * frsize;
  if (type == kBtrfs) layout.per_file = frsize;
  // What this process may fill: f_bavail, less than root may where ext4 tells the clusters it keeps from everyone
  // (f_bfree counts them).
  int64_t have = st.attr("f_bavail").cast<int64_t>() * frsize;
  std::optional<int64_t> kept;
  if (::geteuid() == 0 && ext4) {
    kept = ext4_reserve(ext4->device, frsize * ext4->blocks_per_cluster);
    if (kept) have = std::max(have, st.attr("f_bfree").cast<int64_t>() * frsize - *kept);
  }
  int64_t needed = layout.margin + folders * layout.folder;
  for (int64_t bytes : file_bytes) needed += (bytes + layout.unit - 1) / layout.unit * layout.unit + layout.per_file;
  if (have < needed) {
    const std::string beside = kept && *kept > 0 ? "; ext4 keeps " + std::to_string(*kept) +
                                                       " bytes more there that no one can write"
                                                 : "";
    savedir::refuse(savedir::save_dir_text(save_dir),
                    "is on a file system with " + human_size(have) + " free (" + std::to_string(have) + " bytes, in " +
                        shown_path(folder) + beside + "), and the quantized checkpoint needs at least " +
                        human_size(needed) + " (" + std::to_string(needed) +
                        " bytes): free some space there, or choose a folder on another file system.");
  }
  // A file system that counts no inodes reports none at all.
  if (st.attr("f_files").cast<int64_t>() == 0) return;
  const int64_t inodes = st.attr("f_favail").cast<int64_t>();
  if (inodes < entries) {
    savedir::refuse(savedir::save_dir_text(save_dir),
                    "is on a file system with " + std::to_string(inodes) + " free inodes (in " + shown_path(folder) +
                        "), and the save creates " + std::to_string(entries) +
                        " files and folders there: free some inodes there, or choose a folder on another file "
                        "system.");
  }
}

// The shard size in bytes, as the save's splitter reads it.
py::object shard_limit(py::handle max_shard_size) {
  if (!py::isinstance<py::str>(max_shard_size)) return py::reinterpret_borrow<py::object>(max_shard_size);
  return py::module_::import("huggingface_hub.serialization._base").attr("parse_size_to_int")(max_shard_size);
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
           "`model_name_or_path` (" + shown_path(model_name_or_path) + ") is already quantized: its config.json has a "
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
    checks.tensors =
        saved_tensors(skeleton, checks.quant_hook, checks.layer_type, floating_dtype(config_dtype(config)));
  }
  checks.config_updates = mod_attr("build_config_updates")(options.method, options.dynamic, options.pedantic_level);
  checks.tokenizer = load_tokenizer(model_name_or_path, options.cache_dir);
  return checks;
}

void PreloadChecks::check_room(py::handle max_shard_size) const {
  tokenizer_files_ = measure_tokenizer(tokenizer);
  if (tensors) check_room_for(*tensors, max_shard_size);
}

void PreloadChecks::check_loaded(py::handle model, py::handle max_shard_size) const {
  if (!width_hook.is_none()) check_layer_widths(model, width_hook);
  if (tensors) return;  // checked before the load
  if (const std::optional<SavedTensors> found = saved_tensors(model, quant_hook, layer_type, std::nullopt)) {
    check_room_for(*found, max_shard_size);
  }
}

// Every file the save writes: the model's, the tokenizer's and the marker of a move into an
// existing save_dir. The earlier files there stay until the new ones are complete.
void PreloadChecks::check_room_for(const SavedTensors& t, py::handle max_shard_size) const {
  if (!tokenizer_files_) tokenizer_files_ = measure_tokenizer(tokenizer);
  std::vector<int64_t> files = model_file_bytes(t, shard_limit(max_shard_size), config_updates);
  const std::vector<int64_t>& from_tokenizer = tokenizer_files_->bytes;
  const Beside beside = entries_beside_the_files(save_dir);
  const int64_t entries =
      static_cast<int64_t>(files.size() + from_tokenizer.size()) + tokenizer_files_->folders + beside.entries;
  files.insert(files.end(), from_tokenizer.begin(), from_tokenizer.end());
  if (const int64_t marker = marker_bytes(save_dir)) files.push_back(marker);
  check_free_space(save_dir, files, tokenizer_files_->folders + beside.folders, entries);
}

}  // namespace quarn::api
