// The output folder: checks made before any weight is read, and the staged save that
// changes save_dir only once model, configuration and tokenizer are all written.
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <utility>
#include <vector>

#include "api/api_py.h"
#include "core/log.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

// A staging folder left by a killed run is recognisable by this part of its name.
constexpr const char* kStagingInfix = ".quarn-staging-";
// Loaders take a folder with a config.json for a finished checkpoint: it goes in last.
constexpr const char* kConfigFile = "config.json";
constexpr const char* kBackupFolder = ".replaced";

std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// os, os.path and shutil, looked up on every call.
struct Fs {
  py::module_ os = py::module_::import("os");
  py::module_ path = py::module_::import("os.path");
  py::module_ shutil = py::module_::import("shutil");

  bool exists(py::handle p) { return py_truth(path.attr("exists")(p)); }
  bool lexists(py::handle p) { return py_truth(path.attr("lexists")(p)); }
  bool is_dir(py::handle p) { return py_truth(path.attr("isdir")(p)); }
  bool is_real_dir(py::handle p) { return is_dir(p) && !py_truth(path.attr("islink")(p)); }
  // Files can be made in p.
  bool writable(py::handle p) {
    return py_truth(os.attr("access")(p, os.attr("W_OK").attr("__or__")(os.attr("X_OK"))));
  }
  py::object join(py::handle a, py::handle b) { return path.attr("join")(a, b); }
  py::object parent(py::handle p) { return path.attr("dirname")(p); }
};

[[noreturn]] void refuse(const std::string& save_dir, const std::string& problem) {
  raise_py("QuarnException", "`save_dir` (" + save_dir + ") " + problem);
}

// The caller's save_dir as text; anything that is not a path is refused.
std::string save_dir_text(py::handle save_dir) {
  try {
    py::module_ os = py::module_::import("os");
    return text(os.attr("path").attr("expanduser")(os.attr("fsdecode")(save_dir)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    raise_from("QuarnException",
               py::str("`save_dir` must be the path of a folder (str or os.PathLike), got " +
                       text(py::repr(save_dir)) + "."),
               e);
  }
}

// The nearest folder of p (or p itself) that exists.
py::object nearest_existing(Fs& fs, py::object p) {
  while (!fs.lexists(p)) {
    py::object up = fs.parent(p);
    if (up.equal(p)) break;
    p = up;
  }
  return p;
}

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Files and folders get what the umask gives any new file: the writers create some
// of them owner-only (a temporary file renamed into place), which a serving process
// under another user cannot open.
void apply_umask(Fs& fs, py::handle folder) {
  const mode_t mask = current_umask();
  fs.os.attr("chmod")(folder, py::int_(0777 & ~mask));
  for (py::handle name : fs.os.attr("listdir")(folder)) {
    py::object p = fs.join(folder, name);
    if (fs.is_real_dir(p)) {
      apply_umask(fs, p);
    } else if (!py_truth(fs.path.attr("islink")(p))) {
      fs.os.attr("chmod")(p, py::int_(0666 & ~mask));
    }
  }
}

// Weight files of an earlier checkpoint that a save of `new_names` replaces. As
// transformers' own save: shards "model*-NNNNN-of-NNNNN" that are not rewritten; and
// the single file or the index that a checkpoint of the other form leaves behind,
// which loaders would otherwise read in place of the new weights.
bool is_replaced_weight_file(const std::string& name, const std::vector<std::string>& new_names) {
  for (const std::string& n : new_names) {
    if (n == name) return false;  // rewritten, not removed
  }
  if (name == "model.safetensors" || name == "model.safetensors.index.json") return true;
  if (name.rfind("model", 0) != 0) return false;
  std::string stem = name;
  for (const char* suffix : {".bin", ".safetensors"}) {
    for (size_t at; (at = stem.find(suffix)) != std::string::npos;) stem.erase(at, std::string(suffix).size());
  }
  static const std::regex kShard(R"((.*?)-\d{5}-of-\d{5})");
  return std::regex_match(stem, kShard);
}

// Moves the staged files into an existing save_dir, config.json last. Files it
// replaces or removes are kept in the staging folder until every move has succeeded,
// and put back if one fails (keep_staging is set if even that fails).
void move_into_existing(Fs& fs, py::handle staging, py::handle target, bool& keep_staging) {
  std::vector<std::string> names;
  for (py::handle n : fs.os.attr("listdir")(staging)) names.push_back(text(n));
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != kConfigFile; });
  py::object backup = fs.join(staging, py::str(kBackupFolder));
  fs.os.attr("mkdir")(backup);

  std::vector<std::string> kept_aside;  // in backup, to put back on failure
  std::vector<std::string> moved_in;    // new files now in target
  try {
    for (py::handle n : fs.os.attr("listdir")(target)) {
      const std::string name = text(n);
      py::object p = fs.join(target, n);
      if (is_replaced_weight_file(name, names) && py_truth(fs.path.attr("isfile")(p))) {
        fs.os.attr("rename")(p, fs.join(backup, n));
        kept_aside.push_back(name);
      }
    }
    for (const std::string& name : names) {
      py::str n(name);
      py::object dst = fs.join(target, n);
      // A folder in the way is left alone: the move below then fails on it.
      if (fs.lexists(dst) && !fs.is_real_dir(dst)) {
        try {
          // A second link keeps the old file in place until the new one replaces it.
          fs.os.attr("link")(dst, fs.join(backup, n), "follow_symlinks"_a = false);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_OSError)) throw;
          fs.os.attr("rename")(dst, fs.join(backup, n));
        }
        kept_aside.push_back(name);
      }
      fs.os.attr("replace")(fs.join(staging, n), dst);
      moved_in.push_back(name);
    }
  } catch (py::error_already_set&) {
    try {
      for (auto it = moved_in.rbegin(); it != moved_in.rend(); ++it) {
        if (std::find(kept_aside.begin(), kept_aside.end(), *it) == kept_aside.end()) {
          fs.os.attr("remove")(fs.join(target, py::str(*it)));
        }
      }
      for (const std::string& name : kept_aside) {
        fs.os.attr("replace")(fs.join(backup, py::str(name)), fs.join(target, py::str(name)));
      }
    } catch (py::error_already_set& e) {
      // The earlier files are still in the backup: it must outlive the clean-up.
      keep_staging = true;
      log_warning("Could not put back the earlier files of " + text(target) + ": " + text(e.value()) +
                  ". They are kept in " + text(backup) + ".");
    }
    throw;
  }
}

// Removes what a failed or finished save leaves: the staging folder, then the
// folders made for save_dir's parent, deepest first. Never fails.
void clean_up(Fs& fs, py::handle staging, const std::vector<py::object>& made) {
  try {
    if (!staging.is_none() && fs.lexists(staging)) fs.shutil.attr("rmtree")(staging);
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs.os.attr("rmdir")(*it);
  } catch (py::error_already_set& e) {
    log_warning("Could not remove " + text(staging) + " after saving: " + text(e.value()));
  }
}

}  // namespace

void check_save_dir(py::handle model_name_or_path, py::handle save_dir, py::handle cache_dir) {
  Fs fs;
  const std::string shown = save_dir_text(save_dir);
  if (shown.empty()) refuse(shown, "is empty. Pass the folder to write the quantized checkpoint to.");
  py::object resolved = fs.path.attr("realpath")(shown);
  if (py::isinstance<py::str>(model_name_or_path) || py::hasattr(model_name_or_path, "__fspath__")) {
    if (fs.is_dir(model_name_or_path) && fs.path.attr("realpath")(model_name_or_path).equal(resolved)) {
      refuse(shown, "is the folder of the model being quantized (" + text(model_name_or_path) +
                        "): its weights and config.json would be replaced. Choose another folder for the "
                        "quantized checkpoint.");
    }
  }
  py::object snapshot = cached_snapshot_folder(model_name_or_path, cache_dir);
  if (!snapshot.is_none() && fs.path.attr("realpath")(snapshot).equal(resolved)) {
    refuse(shown, "is the model-hub cache's copy of the model being quantized (" + text(model_name_or_path) + ", in " +
                      text(snapshot) + "): its files would be replaced in the cache. Choose another folder for the "
                      "quantized checkpoint.");
  }
  if (fs.exists(resolved)) {
    if (!fs.is_dir(resolved)) {
      refuse(shown, "exists and is not a folder. Pass a folder (it is created if missing), or move that file away.");
    }
    if (!fs.writable(resolved)) {
      refuse(shown, "is a folder you cannot write to. Choose a folder you can write to, or change its permissions.");
    }
    return;
  }
  py::object ancestor = nearest_existing(fs, resolved);
  if (!fs.is_dir(ancestor)) {
    refuse(shown, "cannot be created: " + text(ancestor) + " is not a folder. Choose a path inside a folder.");
  }
  if (!fs.writable(ancestor)) {
    refuse(shown, "cannot be created: you cannot write to " + text(ancestor) +
                      ". Choose a folder you can write to, or change its permissions.");
  }
}

void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size) {
  Fs fs;
  const std::string shown = save_dir_text(save_dir);
  py::object target = fs.path.attr("realpath")(shown);
  py::object parent = fs.parent(target);
  const bool existed = fs.is_dir(target);
  std::vector<py::object> made;  // folders made for the parent, outermost first
  py::object staging = py::none();
  bool keep_staging = false;
  try {
    std::vector<py::object> missing;
    for (py::object p = parent; !fs.lexists(p); p = fs.parent(p)) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      fs.os.attr("mkdir")(*it);
      made.push_back(*it);
    }
    // Beside save_dir, so that the moves are renames on one file system; inside an
    // existing save_dir when its parent is not writable or is another file system (a
    // mount point).
    py::object staging_parent = parent;
    if (existed && (!fs.writable(parent) || !fs.os.attr("stat")(parent).attr("st_dev").equal(
                                                 fs.os.attr("stat")(target).attr("st_dev")))) {
      staging_parent = target;
    }
    py::str prefix(text(fs.path.attr("basename")(target)) + kStagingInfix);
    staging = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = prefix, "dir"_a = staging_parent);

    model.attr("save_pretrained")("save_directory"_a = staging, "max_shard_size"_a = max_shard_size);
    tokenizer.attr("save_pretrained")("save_directory"_a = staging);
    apply_umask(fs, staging);

    if (existed) {
      move_into_existing(fs, staging, target, keep_staging);
    } else {
      fs.os.attr("rename")(staging, target);
      made.clear();
    }
  } catch (py::error_already_set& e) {
    if (!keep_staging) clean_up(fs, staging, made);
    if (!e.matches(PyExc_Exception)) throw;  // interrupts pass through, after the clean-up
    raise_from("QuarnException",
               py::str("Could not save the quantized checkpoint to `save_dir` (" + shown + "): " + text(e.value()) +
                       ". `save_dir` was left as it was before the run."),
               e);
  }
  clean_up(fs, staging, {});  // the files that the new checkpoint replaced
}

}  // namespace quarn::api
