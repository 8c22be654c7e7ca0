// The output folder: checks made before any weight is read, and the staged save that never
// leaves save_dir looking like a whole checkpoint when it is not one, whether the run fails,
// is interrupted or is killed.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <regex>

#include "api/save_dir_py.h"
#include "core/log.h"

namespace quarn::api {
namespace savedir {

// Weight files of an earlier checkpoint that a save of `new_names` replaces. As
// transformers' own save: shards "model*-NNNNN-of-NNNNN" that are not rewritten; and
// the single file or the index that a checkpoint of the other form leaves behind,
// which loaders would otherwise read in place of the new weights. The same holds of
// chat templates: a tokenizer reads those of its folder before those of its configuration.
bool is_replaced_file(const std::string& name, const std::vector<std::string>& new_names) {
  for (const std::string& n : new_names) {
    if (n == name) return false;  // rewritten, not removed
  }
  if (name == kChatTemplateFile || name == kChatTemplateFolder) return true;
  if (name == "model.safetensors" || name == "model.safetensors.index.json") return true;
  if (name.rfind("model", 0) != 0) return false;
  std::string stem = name;
  for (const char* suffix : {".bin", ".safetensors"}) {
    for (size_t at; (at = stem.find(suffix)) != std::string::npos;) stem.erase(at, std::string(suffix).size());
  }
  static const std::regex kShard(R"((.*?)-\d{5}-of-\d{5})");
  return std::regex_match(stem, kShard);
}

// A folder where the new checkpoint has a file is left alone: moving onto it fails, and the
// earlier files are put back.
bool sets_aside(Fs& fs, py::handle here, const std::string& name, const std::vector<std::string>& new_names,
                bool new_folder) {
  if (contains(new_names, name)) return !fs.is_real_dir(here) || new_folder;
  return is_replaced_file(name, new_names) && (fs.is_file(here) || name == kChatTemplateFolder);
}

}  // namespace savedir

namespace {

using namespace pybind11::literals;
using namespace savedir;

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
    } else if (!fs.is_link(p)) {
      fs.os.attr("chmod")(p, py::int_(0666 & ~mask));
    }
  }
}

// Files the model save writes, known before the load; its shards are matched by kShardName.
constexpr std::array<const char*, 4> kModelFiles = {kConfigFile, "generation_config.json", "model.safetensors",
                                                    "model.safetensors.index.json"};
constexpr const char* kLongestShard = "model-00001-of-00001.safetensors";
bool is_shard_name(const std::string& name) {
  static const std::regex kShardName(R"(model-\d{5}-of-\d{5}\.safetensors)");
  return std::regex_match(name, kShardName);
}

// Refuses a save_dir whose names, or the paths the save writes for `names` in it and in its
// staging folder, are longer than the file system takes: such a save would fail at its end.
void check_paths_fit(Fs& fs, const Place& p, const std::vector<std::string>& names) {
  const py::object base = nearest_existing(fs, p.target);
  auto limit = [&](const char* which, size_t fallback) {
    try {
      return fs.os.attr("pathconf")(base, which).cast<size_t>();
    } catch (py::error_already_set& e) {
      if (is_interrupt(e)) throw;
      return fallback;
    }
  };
  const size_t name_max = limit("PC_NAME_MAX", 255);
  const size_t path_max = limit("PC_PATH_MAX", 4096);
  const std::string target = fs.bytes(p.target);
  for (size_t at = 0; at < target.size();) {
    size_t end = target.find('/', at);
    if (end == std::string::npos) end = target.size();
    if (end - at > name_max) {
      size_t shown = 24;  // its start, in whole UTF-8 characters
      while (shown > 0 && (static_cast<unsigned char>(target[at + shown]) & 0xC0) == 0x80) --shown;
      refuse(p.shown, "has a name of " + std::to_string(end - at) + " bytes (" + shown_path(target.substr(at, shown)) +
                          "...), longer than this file system allows a name to be (" + std::to_string(name_max) +
                          " bytes). Choose a shorter name.");
    }
    at = end + 1;
  }
  const std::string& stem = p.stem;
  const size_t derived = stem.size() + std::max(std::strlen(kStagingInfix) + kRandomChars, std::strlen(kLockSuffix));
  if (derived > name_max) {
    refuse(p.shown, "needs names of " + std::to_string(derived) + " bytes for the staging folder and lock file named "
                    "after it, longer than this file system allows a name to be (" + std::to_string(name_max) +
                    " bytes). Choose a shorter name.");
  }
  const std::string staged = fs.bytes(staging_parent(fs, p)) + "/" + stem + kStagingInfix +
                             std::string(kRandomChars, 'x') + "/" + kBackupFolder + "/";
  size_t longest = 0;
  for (const std::string& name : names) {
    longest = std::max(longest, std::max(target.size() + 1, staged.size()) + name.size());
  }
  // PC_PATH_MAX counts the terminating null byte.
  if (longest >= path_max) {
    refuse(p.shown, "is too long a path: the save writes paths of up to " + std::to_string(longest) +
                        " bytes in it and in its staging folder (`save_dir` itself is " +
                        std::to_string(target.size()) + " bytes), and this system takes paths of at most " +
                        std::to_string(path_max - 1) +
                        " bytes (its limit " + std::to_string(path_max) +
                        " counts the terminating null byte). Choose a shorter path.");
  }
}

// The files the tokenizer's save_pretrained writes, as paths in save_dir, as transformers writes
// them: its configuration and special tokens always; tokenizer.json for a fast tokenizer; the
// vocabulary files and added tokens where the slow form is saved too; the chat template where
// there is one, and the folder of the others where it has several.
std::vector<std::string> tokenizer_files(Fs& fs, py::handle tokenizer) {
  std::vector<std::string> out = {"tokenizer_config.json", "special_tokens_map.json"};
  try {
    auto attr = [&](const char* name) { return py::getattr(tokenizer, name, py::none()); };
    const bool fast = py_truth(attr("is_fast"));
    if (fast) out.push_back("tokenizer.json");
    if (!fast || (!attr("slow_tokenizer_class").is_none() && py_truth(attr("can_save_slow_tokenizer")))) {
      out.push_back("added_tokens.json");
      py::object vocab = attr("vocab_files_names");
      if (PyDict_Check(vocab.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(vocab)) {
          if (py::isinstance<py::str>(item.second)) out.push_back(fs.bytes(item.second));
        }
      }
    }
    py::object templates = attr("chat_template");
    if (PyDict_Check(templates.ptr())) {
      for (auto item : py::reinterpret_borrow<py::dict>(templates)) {
        const std::string name = fs.bytes(item.first);
        out.push_back(name == "default" ? kChatTemplateFile : std::string(kChatTemplateFolder) + "/" + name + ".jinja");
      }
    } else if (!templates.is_none()) {
      out.push_back(kChatTemplateFile);
    }
  } catch (py::error_already_set& e) {
    if (is_interrupt(e)) throw;
  }
  return out;
}

// A new staging folder in `folder`, owner-only until its files are complete. Named here
// rather than by tempfile so that an interrupt cannot come between its creation and the
// moment this run knows of it.
py::object make_staging(Fs& fs, const Place& p, py::handle folder) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (;;) {
    std::string name = p.staging_prefix();
    for (size_t i = 0; i < kRandomChars; ++i) name += kChars[random() % (sizeof kChars - 1)];
    py::object path = fs.join(folder, name);
    try {
      fs.os.attr("mkdir")(path, py::int_(0700));
      return path;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError)) throw;
    }
  }
}

// Runs a clean-up step (one that can be run again from wherever it stopped) to its end. An
// interrupt during it, a second Ctrl-C say, is kept in `held` for the caller to raise once the
// clean-up is done; another failure is logged, and false returned.
bool to_the_end(const std::function<void()>& step, std::optional<py::error_already_set>& held,
                const std::function<std::string(const std::string&)>& warning) {
  for (int tries = 0;; ++tries) {
    try {
      step();
      return true;
    } catch (py::error_already_set& e) {
      if (is_interrupt(e) && tries < 3) {
        if (!held) held.emplace(e);
        continue;
      }
      if (is_interrupt(e)) throw;
      log_warning(warning(describe(e)));
      return false;
    }
  }
}

void warn_left(py::handle folder, const std::vector<Leftover>& left) {
  log_warning("Could not remove all of " + shown_path(folder) + ": " +
              leftover_advice("left", left, shown_path(folder)));
}

// What moving the staged checkpoint into save_dir does, decided before anything moves: the new
// entries (files, and folders such as a tokenizer's additional_chat_templates/, each moved
// whole); and the earlier entries that go aside (sets_aside).
Move plan_move(Fs& fs, const Place& p, py::handle staging) {
  Move move;
  move.staging = py::reinterpret_borrow<py::object>(staging);
  // In name order (the marker and messages read the same on every run), config.json last in, first aside.
  move.files = fs.names(staging);
  std::sort(move.files.begin(), move.files.end());
  config_last(move.files);
  for (const std::string& name : move.files) {
    move.inodes[name] = fs.os.attr("lstat")(fs.join(staging, name)).attr("st_ino").cast<uint64_t>();
  }
  std::vector<std::string> earlier = fs.names(p.target);
  std::sort(earlier.begin(), earlier.end());
  config_first(earlier);
  for (const std::string& name : earlier) {
    if (sets_aside(fs, fs.join(p.target, name), name, move.files, fs.is_real_dir(fs.join(staging, name)))) {
      move.replaced.push_back(name);
    }
  }
  return move;
}

// The one place that changes an existing save_dir. The rule: at every instant save_dir holds
// the earlier checkpoint, the new one complete, or no config.json and the marker naming the
// staging folder that keeps the earlier files (nothing loads it as a checkpoint). So:
//  1. the marker goes in, listing what the move sets aside and what it moves in;
//  2. the earlier entries go aside into <staging>/.replaced, config.json first;
//  3. the new entries go in, config.json last: from here on save_dir is the new checkpoint;
//  4. finish_move: the staging folder with the earlier files goes, then the marker.
// A failure or an interrupt before step 3 ends puts the earlier files back (put_back; the
// staging folder is kept if even that fails). A process killed before step 4 ends leaves the
// marker, and the next run into save_dir puts back or finishes (recover).
void move_into_existing(Fs& fs, const Place& p, py::handle staging, std::optional<py::error_already_set>& held,
                        bool& keep_staging) {
  const Move move = plan_move(fs, p, staging);
  py::object backup = fs.join(staging, kBackupFolder);
  try {
    fs.os.attr("mkdir")(backup);
    write_marker(fs, p, move);
    for (const std::string& name : move.replaced) fs.os.attr("rename")(fs.join(p.target, name), fs.join(backup, name));
    for (const std::string& name : move.files) fs.os.attr("replace")(fs.join(staging, name), fs.join(p.target, name));
  } catch (py::error_already_set&) {
    std::vector<Leftover> left;
    to_the_end([&] { left = put_back(fs, p, move); }, held, [&](const std::string& why) {
      return "Could not put back the earlier files of " + shown_path(p.target) + ": " + why + ". They are kept in " +
             shown_path(backup) + ", and the next run into that folder puts them back.";
    });
    if (!left.empty()) warn_left(staging, left);
    keep_staging = true;  // removed by put_back, or kept for the next run
    throw;
  }
}

[[noreturn]] void report_save_failure(const std::string& shown, py::error_already_set& e) {
  raise_from("QuarnException",
             py::str("Could not save the quantized checkpoint to `save_dir` (" + shown + "): " + describe(e) +
                     ". `save_dir` was left as it was before the run."),
             e);
}

}  // namespace

void check_save_dir(py::handle model_name_or_path, py::handle save_dir, py::handle cache_dir) {
  Fs fs;
  const std::string shown = save_dir_text(save_dir);
  if (shown.empty()) refuse(shown, "is empty. Pass the folder to write the quantized checkpoint to.");
  const Place place = locate(fs, save_dir);
  std::vector<std::string> model_files(kModelFiles.begin(), kModelFiles.end());
  model_files.insert(model_files.end(), {kLongestShard, kMarkerFile});
  check_paths_fit(fs, place, model_files);
  const py::object& resolved = place.target;
  // No permission change lets anyone write there; the file system itself must change.
  auto read_only = [&](py::handle folder) {
    try {
      py::object flags = fs.os.attr("statvfs")(folder).attr("f_flag");
      return py_truth(flags.attr("__and__")(fs.os.attr("ST_RDONLY")));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return false;
    }
  };
  constexpr const char* kOtherFileSystem =
      "Choose a folder on a file system you can write to, or remount this one read-write.";
  if (is_local_folder(model_name_or_path) && same_file(fs, model_name_or_path, resolved)) {
    refuse(shown, "is the folder of the model being quantized (" + shown_path(model_name_or_path) +
                      "): its weights and config.json would be replaced. Choose another folder for the "
                      "quantized checkpoint.");
  }
  py::object snapshot = cached_snapshot_folder(model_name_or_path, cache_dir);
  if (!snapshot.is_none() && same_file(fs, snapshot, resolved)) {
    refuse(shown, "is the model-hub cache's copy of the model being quantized (" + shown_path(model_name_or_path) +
                      ", in " + shown_path(snapshot) +
                      "): its files would be replaced in the cache. Choose another folder for the quantized "
                      "checkpoint.");
  }
  if (fs.exists(resolved)) {
    if (!fs.is_dir(resolved)) {
      refuse(shown, "exists and is not a folder. Pass a folder (it is created if missing), or move that file away.");
    }
    if (!fs.writable(resolved)) {
      if (read_only(resolved)) refuse(shown, std::string("is a folder on a read-only file system. ") + kOtherFileSystem);
      refuse(shown, "is a folder you cannot write to. Choose a folder you can write to, or change its permissions.");
    }
    return;
  }
  py::object ancestor = nearest_existing(fs, resolved);
  if (!fs.is_dir(ancestor)) {
    refuse(shown, "cannot be created: " + shown_path(ancestor) + " is not a folder. Choose a path inside a folder.");
  }
  if (!fs.writable(ancestor)) {
    if (read_only(ancestor)) {
      refuse(shown,
             "cannot be created: " + shown_path(ancestor) + " is on a read-only file system. " + kOtherFileSystem);
    }
    refuse(shown, "cannot be created: you cannot write to " + shown_path(ancestor) +
                      ". Choose a folder you can write to, or change its permissions.");
  }
}

void check_save_files(py::handle save_dir, py::handle tokenizer) {
  Fs fs;
  const Place p = locate(fs, save_dir);
  const std::vector<std::string> from_tokenizer = tokenizer_files(fs, tokenizer);
  for (const std::string& path : from_tokenizer) {
    const size_t slash = path.find('/');
    // A template's name comes from the checkpoint: one with a slash would be written elsewhere.
    if (slash != std::string::npos && path.find('/', slash + 1) != std::string::npos) {
      const std::string name = path.substr(slash + 1, path.size() - slash - 1 - std::strlen(".jinja"));
      refuse(p.shown, "would receive the tokenizer's chat template " + quoted_name(fs.decoded(name)) + ", whose name "
                      "holds a '/': its file would be written outside " + kChatTemplateFolder + "/. Rename that "
                      "template in the model's tokenizer_config.json.");
    }
  }
  check_paths_fit(fs, p, from_tokenizer);
  // tokenizers writes tokenizer.json through a path it takes as UTF-8 text only: after the calibration, the save
  // would fail there.
  if (contains(from_tokenizer, "tokenizer.json") && !is_utf8(fs.bytes(p.target))) {
    refuse(p.shown, "is the path " + shown_path(p.target) + ", which is not UTF-8, and the tokenizers library, which "
                    "writes the tokenizer's tokenizer.json, takes UTF-8 paths only: the save would fail after the "
                    "calibration. Choose a folder whose path is UTF-8.");
  }
  if (!fs.is_dir(p.target) || !py_truth(fs.os.attr("access")(p.target, fs.os.attr("R_OK")))) return;
  // The entries the save writes at the top of save_dir (the shards aside): its files, and the
  // folders it moves in whole.
  std::vector<std::string> new_names(kModelFiles.begin(), kModelFiles.end()), new_folders;
  for (const std::string& path : from_tokenizer) {
    const size_t slash = path.find('/');
    const std::string top = path.substr(0, slash);
    if (slash != std::string::npos && !contains(new_folders, top)) new_folders.push_back(top);
    if (!contains(new_names, top)) new_names.push_back(top);
  }
  for (const std::string& name : fs.names(p.target)) {
    const py::object path = fs.join(p.target, name);
    const bool written = is_shard_name(name) || contains(new_names, name);
    // Where the save writes a file, only a file may stand; where it writes a folder, whatever is
    // there is moved aside whole.
    if (written && !contains(new_folders, name) && !fs.is_file(path)) {
      const bool link = fs.is_link(path);
      const std::string what = link ? (!fs.exists(path) ? "a link to nothing"
                                       : fs.is_dir(path) ? "a link to a folder"
                                                         : "a link to something that is not a regular file")
                                    : fs.is_dir(path) ? "a folder" : "not a regular file";
      refuse(p.shown, "holds " + shown_path(name) + ", " + what +
                      ", where the save writes a file of that name. Move it away, or choose another folder.");
    }
    // The move renames these, and no rename moves a mount point: the save would fail at its end.
    const bool moved =
        written || name == kMarkerFile || sets_aside(fs, path, name, new_names, contains(new_folders, name));
    if (!moved) continue;
    if (!on_parent_mount(fs, path, p.target)) {
      refuse(p.shown, "holds " + shown_path(name) +
                      ", a mount point, which the save would replace or set aside: a mount point cannot be moved. "
                      "Unmount it, or choose another folder.");
    }
    // A folder moved aside whole is removed with its staging folder afterwards, by a removal that
    // enters no other mount: the run would end with that mount left behind, after the calibration.
    if (fs.is_real_dir(path)) {
      if (const std::optional<Leftover> below = off_mount_below(fs.bytes(path))) {
        const std::string at = shown_path(below->path);
        refuse(p.shown, "holds " + shown_path(name) + ", a folder with " +
                        (below->why == kOtherMount ? "a mount point below it (" + at + ")"
                                                   : "an entry below it whose mount cannot be told (" + at + ": " +
                                                         shown_path(below->why) + ")") +
                        ", which the save would set aside and then remove. The removal never enters another mount, "
                        "so it would leave that folder behind with the mounted files. Unmount it, or choose another "
                        "folder.");
      }
    }
  }
}

py::object staging_file_system(py::handle save_dir) {
  Fs fs;
  return nearest_existing(fs, staging_parent(fs, locate(fs, save_dir)));
}

int64_t marker_bytes(py::handle save_dir) {
  Fs fs;
  const Place p = locate(fs, save_dir);
  if (!fs.is_dir(p.target)) return 0;
  Move move;
  move.staging = fs.join(staging_parent(fs, p), p.staging_prefix() + std::string(kRandomChars, 'x'));
  return static_cast<int64_t>(marker_text(fs, move).size());
}

void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size) {
  Fs fs;
  const Place p = locate(fs, save_dir);
  const bool existed = fs.is_dir(p.target);
  py::object staging = py::none();
  bool keep_staging = false;
  std::optional<py::error_already_set> held;  // an interrupt during a clean-up, raised after it
  try {
    staging = make_staging(fs, p, staging_parent(fs, p));

    model.attr("save_pretrained")("save_directory"_a = staging, "max_shard_size"_a = max_shard_size);
    tokenizer.attr("save_pretrained")("save_directory"_a = staging);
    apply_umask(fs, staging);

    if (existed) {
      move_into_existing(fs, p, staging, held, keep_staging);
    } else {
      fs.os.attr("rename")(staging, p.target);  // whole or not at all
      staging = py::none();
    }
  } catch (py::error_already_set& e) {
    if (!keep_staging && !staging.is_none()) {
      std::vector<Leftover> left;
      to_the_end([&] { left = remove_tree(fs.bytes(staging)); }, held,
                 [&](const std::string& why) { return "Could not remove " + shown_path(staging) + ": " + why + "."; });
      if (!left.empty()) warn_left(staging, left);
    }
    if (is_interrupt(e)) throw;  // interrupts pass through, after the clean-up
    if (held) throw *held;
    report_save_failure(p.shown, e);
  }
  if (!staging.is_none()) {  // the files that the new checkpoint replaced
    std::vector<Leftover> left;
    to_the_end([&] { left = finish_move(fs, p, staging); }, held, [&](const std::string& why) {
      return "Could not remove " + shown_path(marker_path(fs, p)) + " after saving: " + why +
             ". The next run into that folder removes it.";
    });
    if (!left.empty()) {
      log_warning("Saved the quantized checkpoint to `save_dir` (" + p.shown + "), but could not remove all of the "
                  "earlier files it replaced, set aside in " + shown_path(staging) + ": left " + leftover_text(left) +
                  ". They are not part of the new checkpoint: remove " +
                  shown_path(staging) + " once that is sorted out.");
    }
  }
  if (held) throw *held;
}

}  // namespace quarn::api
