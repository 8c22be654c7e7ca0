// The output folder: checks made before any weight is read, the lock that admits one
// writer per folder, and the staged save that never leaves save_dir looking like a whole
// checkpoint when it is not one, whether the run fails, is interrupted or is killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <utility>
#include <vector>

#include "api/api_py.h"
#include "core/log.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

// Folders and files named after save_dir, beside it: a staging folder left by a killed run
// is recognisable by the first, the one-writer lock is the second.
constexpr const char* kStagingInfix = ".quarn-staging-";
constexpr size_t kRandomChars = 8;  // after the infix
constexpr const char* kLockSuffix = ".quarn-lock";
// In save_dir while files move: names the staging folder that keeps the earlier files.
constexpr const char* kMarkerFile = "quarn-save-incomplete.json";
// Loaders take a folder with a config.json for a finished checkpoint: it goes in last.
constexpr const char* kConfigFile = "config.json";
constexpr const char* kBackupFolder = ".replaced";

// An exception's text, or its class's name where the text is empty (KeyboardInterrupt).
std::string describe(py::error_already_set& e) {
  std::string t = text(e.value());
  return t.empty() ? text(e.type().attr("__name__")) : t;
}

// KeyboardInterrupt, SystemExit (SIGTERM during quantize): never turned into a failure.
bool is_interrupt(py::error_already_set& e) { return !e.matches(PyExc_Exception); }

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
  py::object join(py::handle a, const std::string& b) { return join(a, py::str(b)); }
  py::object parent(py::handle p) { return path.attr("dirname")(p); }
  std::vector<std::string> names(py::handle folder) {
    std::vector<std::string> out;
    for (py::handle n : os.attr("listdir")(folder)) out.push_back(text(n));
    return out;
  }
  std::string bytes(py::handle p) { return os.attr("fsencode")(p).cast<std::string>(); }
};

// Device and inode of what `path_or_fd` names (links followed, as os.path.samefile does); nullopt
// where nothing is there.
std::optional<FileIdentity> identity_of(py::handle path_or_fd) {
  try {
    py::object st = py::module_::import("os").attr("stat")(path_or_fd);
    return FileIdentity{st.attr("st_dev").cast<uint64_t>(), st.attr("st_ino").cast<uint64_t>()};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

// p and q name one file or folder: the same path once links, "." and ".." are resolved (the quick
// test), or the same device and inode, whatever paths reach them.
bool same_file(Fs& fs, py::handle p, py::handle q) {
  if (fs.path.attr("realpath")(p).equal(fs.path.attr("realpath")(q))) return true;
  const std::optional<FileIdentity> identity = identity_of(p);
  return identity && identity == identity_of(q);
}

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

// save_dir's own name, or, where a staging folder named after it would be longer than the
// file system allows a name to be, its start and a hash of the whole name (stable across
// runs, so that a later run finds what a killed one left).
py::str name_stem(Fs& fs, py::object parent, py::handle name) {
  const std::string raw = fs.bytes(name);
  size_t name_max = 255;
  try {
    name_max = fs.os.attr("pathconf")(nearest_existing(fs, parent), "PC_NAME_MAX").cast<size_t>();
  } catch (py::error_already_set& e) {
    if (is_interrupt(e)) throw;
  }
  const size_t suffix = std::max(std::strlen(kStagingInfix) + kRandomChars, std::strlen(kLockSuffix));
  constexpr size_t kHashChars = 9;  // "~" and eight hex digits
  // No room for a hash on this file system: check_save_dir refuses such a save_dir.
  if (raw.size() + suffix <= name_max || name_max < suffix + kHashChars + 1) return py::str(name);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : raw) hash = (hash ^ c) * 1099511628211ull;
  char hex[kHashChars + 1];
  std::snprintf(hex, sizeof hex, "~%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  size_t keep = name_max - suffix - std::strlen(hex);
  while (keep > 0 && (static_cast<unsigned char>(raw[keep]) & 0xC0) == 0x80) --keep;  // whole UTF-8 characters
  return fs.os.attr("fsdecode")(py::bytes(raw.substr(0, keep) + hex));
}

// Where the files of one save_dir go: the folder (links resolved), its parent, and the start
// of the names of its staging folders and lock file.
struct Place {
  std::string shown;
  py::object target;
  py::object parent;
  std::string stem;
  std::string staging_prefix() const { return stem + kStagingInfix; }
};

Place locate(Fs& fs, py::handle save_dir) {
  Place p;
  p.shown = save_dir_text(save_dir);
  p.target = fs.path.attr("realpath")(p.shown);
  p.parent = fs.parent(p.target);
  p.stem = text(name_stem(fs, p.parent, fs.path.attr("basename")(p.target)));
  return p;
}

py::object marker_path(Fs& fs, const Place& p) { return fs.join(p.target, kMarkerFile); }

// Where the staging folder goes: beside save_dir, so that the moves are renames on one file
// system; inside an existing save_dir when its parent is not writable or is another file system
// (a mount point).
py::object staging_parent(Fs& fs, const Place& p) {
  if (fs.is_dir(p.target) && (!fs.writable(p.parent) || !fs.os.attr("stat")(p.parent).attr("st_dev").equal(
                                                            fs.os.attr("stat")(p.target).attr("st_dev")))) {
    return p.target;
  }
  return p.parent;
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
      refuse(p.shown, "has a name of " + std::to_string(end - at) + " bytes (" + target.substr(at, shown) +
                          "...), longer than this file system allows a name to be (" + std::to_string(name_max) +
                          " bytes). Choose a shorter name.");
    }
    at = end + 1;
  }
  const std::string stem = fs.bytes(py::str(p.stem));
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

// The names of the files the tokenizer's save_pretrained writes, as transformers writes them: its
// configuration and special tokens always; tokenizer.json for a fast tokenizer; the vocabulary
// files and added tokens where the slow form is saved too; the chat template where there is one.
std::vector<std::string> tokenizer_files(py::handle tokenizer) {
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
          if (py::isinstance<py::str>(item.second)) out.push_back(text(item.second));
        }
      }
    }
    if (!attr("chat_template").is_none()) out.push_back("chat_template.jinja");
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

// Staging folders of this save_dir that a stopped run left: beside it, or inside it where
// its parent could not be written.
std::vector<py::object> staging_folders(Fs& fs, const Place& p) {
  std::vector<py::object> out;
  const std::string prefix = p.staging_prefix();
  for (const py::object& folder : {p.parent, p.target}) {
    if (!fs.is_real_dir(folder)) continue;
    for (const std::string& name : fs.names(folder)) {
      if (name.size() != prefix.size() + kRandomChars || name.rfind(prefix, 0) != 0) continue;
      py::object path = fs.join(folder, name);
      if (fs.is_real_dir(path)) out.push_back(path);
    }
  }
  return out;
}

// The marker: the staging folder's name and the files it moves in. Written into the staging
// folder and renamed into save_dir, so that save_dir holds all of it or none.
void write_marker(Fs& fs, const Place& p, py::handle staging, const std::vector<std::string>& files) {
  py::dict m;
  m["note"] = "A quantize run was moving a new checkpoint into this folder and did not finish: while this file is "
              "here the folder is not a complete checkpoint. The files it replaced are kept in " +
              text(fs.join(staging, kBackupFolder)) +
              ". The next quantize run into this folder puts them back, or finishes the move if the new "
              "config.json is already in.";
  m["staging"] = fs.path.attr("basename")(staging);
  py::list names;
  for (const std::string& f : files) names.append(f);
  m["files"] = names;
  py::object written = fs.join(staging, kMarkerFile);
  py::object f = py::module_::import("builtins").attr("open")(written, "w", "encoding"_a = "utf-8");
  f.attr("write")(py::module_::import("json").attr("dumps")(m, "indent"_a = 1));
  f.attr("close")();
  fs.os.attr("replace")(written, marker_path(fs, p));
}

struct Marker {
  std::string named;   // the staging folder, as the marker names it
  bool foreign = false;  // names something other than a staging folder of this save_dir
  py::object staging = py::none();  // the folder, or None where it is gone or foreign
  std::vector<std::string> files;
};

// What the marker in save_dir says; nullopt where it cannot be read.
std::optional<Marker> read_marker(Fs& fs, const Place& p) {
  Marker m;
  try {
    py::object f = py::module_::import("builtins").attr("open")(marker_path(fs, p), "r", "encoding"_a = "utf-8");
    py::object content = py::module_::import("json").attr("loads")(f.attr("read")());
    f.attr("close")();
    m.named = content["staging"].cast<std::string>();
    for (py::handle n : content["files"]) m.files.push_back(n.cast<std::string>());
  } catch (py::error_already_set& e) {
    if (is_interrupt(e)) throw;
    return std::nullopt;
  } catch (py::cast_error&) {
    return std::nullopt;
  }
  // Only names in one folder: the moves join them to the staging folder and to save_dir.
  auto single = [](const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
  };
  m.foreign = !single(m.named) || m.named.rfind(p.staging_prefix(), 0) != 0 ||
              !std::all_of(m.files.begin(), m.files.end(), single);
  if (m.foreign) return m;
  for (const py::object& folder : {p.parent, p.target}) {
    py::object path = fs.join(folder, m.named);
    if (fs.is_real_dir(path)) m.staging = path;
  }
  return m;
}

// Why a marker cannot be sorted out, and what is true of save_dir then.
std::string unusable_marker(Fs& fs, const Place& p, const std::optional<Marker>& m) {
  const std::string lead = "holds " + std::string(kMarkerFile) +
                           ", left by a run that stopped while moving its checkpoint in, ";
  const std::string staging_folders = text(p.parent) + "/" + p.staging_prefix() + "*, or the same inside `save_dir`";
  if (!m) {
    return lead + "but that file cannot be read. The files it replaced are kept in the .replaced folder of its "
                  "staging folder (" + staging_folders + "). Put them back by hand, then remove " + kMarkerFile + ".";
  }
  if (m->foreign) {
    const bool outside = m->named.find('/') != std::string::npos;
    return lead + "but it names " + repr_text(py::str(m->named)) + " as its staging folder, " +
           (outside ? "outside the folder that holds `save_dir`" : "which is not a staging folder of `save_dir`") +
           " (those are " + staging_folders + "), or files outside `save_dir`: it is not one this library wrote as "
           "it stands, and nothing was changed. Check the files of `save_dir`; removing " + kMarkerFile +
           " lets the next run write a complete checkpoint there.";
  }
  py::list there, missing;
  for (const std::string& name : m->files) (fs.lexists(fs.join(p.target, name)) ? there : missing).append(name);
  std::string out = lead + "but the staging folder it names (" + m->named +
                    ") is gone, and with it the earlier files that run had moved aside into it.";
  if (!missing.empty()) {
    out += " Of the files the marker lists, " + first_names(missing, 8) + (missing.size() == 1 ? " is" : " are") +
           " not in `save_dir`: the earlier checkpoint's versions were moved aside and are lost.";
  }
  if (!there.empty()) {
    out += " " + std::string(missing.empty() ? "The files the marker lists (" : "The others (") +
           first_names(there, 8) + ") are in `save_dir`, each in its earlier or its new version.";
  }
  out += " Weight files of the earlier checkpoint that the new one does not use may be lost too. ";
  out += fs.lexists(fs.join(p.target, kConfigFile)) ? "`save_dir` has a config.json, but its other files may be of "
                                                      "either checkpoint."
                                                    : "`save_dir` has no config.json: it is not a checkpoint as it "
                                                      "stands.";
  return out + " Removing " + kMarkerFile + " lets the next run write a complete checkpoint there.";
}

// Undoes the moves of move_into_existing from any point where they stopped: new files go back
// into the staging folder, then the earlier ones come back from .replaced with config.json
// last; only then the marker goes, then the staging folder. Each step depends only on where
// the files are, so a put_back that is itself stopped can be run again.
void put_back(Fs& fs, const Place& p, py::handle staging, const std::vector<std::string>& files) {
  for (const std::string& name : files) {
    py::object staged = fs.join(staging, name);
    py::object in_place = fs.join(p.target, name);
    if (!fs.lexists(staged) && fs.lexists(in_place)) fs.os.attr("rename")(in_place, staged);
  }
  py::object backup = fs.join(staging, kBackupFolder);
  if (fs.is_real_dir(backup)) {
    std::vector<std::string> earlier = fs.names(backup);
    std::stable_partition(earlier.begin(), earlier.end(), [](const std::string& n) { return n != kConfigFile; });
    for (const std::string& name : earlier) fs.os.attr("replace")(fs.join(backup, name), fs.join(p.target, name));
  }
  if (fs.lexists(marker_path(fs, p))) fs.os.attr("remove")(marker_path(fs, p));
  fs.shutil.attr("rmtree")(staging);
}

// The last step of a move whose new config.json is in: the marker goes, then the staging folder
// with the earlier files (kept while the marker names it).
void finish_move(Fs& fs, const Place& p, py::handle staging) {
  if (fs.lexists(marker_path(fs, p))) fs.os.attr("remove")(marker_path(fs, p));
  if (fs.lexists(staging)) fs.shutil.attr("rmtree")(staging);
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

// The one place that changes an existing save_dir. The rule: at every instant save_dir holds
// the earlier checkpoint, the new one complete, or no config.json and the marker naming the
// staging folder that keeps the earlier files (nothing loads it as a checkpoint). So:
//  1. the marker goes in;
//  2. the earlier config.json goes aside, into <staging>/.replaced;
//  3. each earlier file that a new file replaces, and each weight file of the earlier checkpoint
//     that the new one does not use, goes aside; each new file goes in;
//  4. the new config.json goes in, last: from here on save_dir is the new checkpoint;
//  5. finish_move: the marker goes, then the staging folder with the earlier files.
// A failure or an interrupt before step 4 puts the earlier files back (put_back; the staging
// folder is kept if even that fails). A process killed before step 5 leaves the marker, and the
// next run into save_dir runs put_back or finish_move (recover). A folder in the way of a new
// file is left alone: moving onto it fails, and the earlier files are put back.
void move_into_existing(Fs& fs, const Place& p, py::handle staging, std::optional<py::error_already_set>& held,
                        bool& keep_staging) {
  std::vector<std::string> files = fs.names(staging);
  std::stable_partition(files.begin(), files.end(), [](const std::string& n) { return n != kConfigFile; });
  py::object backup = fs.join(staging, kBackupFolder);
  auto aside = [&](const std::string& name) {
    py::object in_place = fs.join(p.target, name);
    if (fs.lexists(in_place) && !fs.is_real_dir(in_place)) fs.os.attr("rename")(in_place, fs.join(backup, name));
  };
  try {
    fs.os.attr("mkdir")(backup);
    write_marker(fs, p, staging, files);
    aside(kConfigFile);
    for (const std::string& name : fs.names(p.target)) {
      if (is_replaced_weight_file(name, files) && py_truth(fs.path.attr("isfile")(fs.join(p.target, name)))) {
        aside(name);
      }
    }
    for (const std::string& name : files) {
      aside(name);
      fs.os.attr("replace")(fs.join(staging, name), fs.join(p.target, name));
    }
  } catch (py::error_already_set&) {
    keep_staging = !to_the_end([&] { put_back(fs, p, staging, files); }, held, [&](const std::string& why) {
      return "Could not put back the earlier files of " + text(p.target) + ": " + why + ". They are kept in " +
             text(backup) + ", and the next run into that folder puts them back.";
    });
    throw;
  }
}

// Before a run writes save_dir, what a stopped run left for it. A marker: the earlier checkpoint
// is put back, or, where the new config.json is in, the move finished. A staging folder that no
// marker names (its run stopped before changing save_dir, or after its move) is removed. Where
// it cannot tell what to do, refuses. With dry_run, says what a run would do and changes nothing.
void recover(Fs& fs, const Place& p, bool dry_run) {
  const std::string lead = "`save_dir` (" + p.shown + "): ";
  py::object marked = py::none();
  if (fs.is_real_dir(p.target) && fs.lexists(marker_path(fs, p))) {
    std::optional<Marker> m = read_marker(fs, p);
    if (!m || m->staging.is_none()) refuse(p.shown, unusable_marker(fs, p, m));
    marked = m->staging;
    const py::object backup = fs.join(marked, kBackupFolder);
    const bool complete = fs.lexists(fs.join(p.target, kConfigFile)) && !fs.lexists(fs.join(marked, kConfigFile));
    try {
      if (!dry_run && complete) finish_move(fs, p, marked);
      if (!dry_run && !complete) put_back(fs, p, marked, m->files);
    } catch (py::error_already_set& e) {
      if (is_interrupt(e)) throw;
      raise_from("QuarnException",
                 py::str("`save_dir` (" + p.shown + ") holds a checkpoint that a stopped run was moving in, and it "
                         "could not be sorted out: " + describe(e) + ". The files it replaced are kept in " +
                         text(backup) + "; put them back by hand, then remove " + kMarkerFile + "."),
                 e);
    }
    std::string what;
    if (complete) {
      what = dry_run ? "a run would finish that move (its checkpoint is complete) and remove "
                     : "finished that move (its checkpoint was complete) and removed ";
      what += text(marked) + " with the files it replaced.";
    } else {
      what = dry_run ? "a run would put back " : "put back ";
      what += "the checkpoint that was there before it, from " + text(backup) + ".";
    }
    log_warning(lead + "an earlier run stopped while moving its checkpoint in; " + what);
  }
  for (const py::object& staging : staging_folders(fs, p)) {
    if (!marked.is_none() && staging.equal(marked)) continue;  // dry_run: still there
    if (!dry_run) fs.shutil.attr("rmtree")(staging);
    log_warning(lead + (dry_run ? "a run would remove " : "removed ") + text(staging) +
                ", left by an earlier run that stopped; it holds nothing that `save_dir` needs.");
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
  if (is_local_folder(model_name_or_path) && same_file(fs, model_name_or_path, resolved)) {
    refuse(shown, "is the folder of the model being quantized (" + text(model_name_or_path) +
                      "): its weights and config.json would be replaced. Choose another folder for the "
                      "quantized checkpoint.");
  }
  py::object snapshot = cached_snapshot_folder(model_name_or_path, cache_dir);
  if (!snapshot.is_none() && same_file(fs, snapshot, resolved)) {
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

void check_save_files(py::handle save_dir, py::handle tokenizer) {
  Fs fs;
  const Place p = locate(fs, save_dir);
  const std::vector<std::string> from_tokenizer = tokenizer_files(tokenizer);
  check_paths_fit(fs, p, from_tokenizer);
  if (!fs.is_dir(p.target) || !py_truth(fs.os.attr("access")(p.target, fs.os.attr("R_OK")))) return;
  auto written = [&](const std::string& name) {
    return is_shard_name(name) || std::find(kModelFiles.begin(), kModelFiles.end(), name) != kModelFiles.end() ||
           std::find(from_tokenizer.begin(), from_tokenizer.end(), name) != from_tokenizer.end();
  };
  for (const std::string& name : fs.names(p.target)) {
    const py::object path = fs.join(p.target, name);
    if (!written(name) || py_truth(fs.path.attr("isfile")(path))) continue;
    const bool link = py_truth(fs.path.attr("islink")(path));
    const std::string what = link ? (!fs.exists(path) ? "a link to nothing"
                                     : fs.is_dir(path) ? "a link to a folder"
                                                       : "a link to something that is not a regular file")
                                  : fs.is_dir(path) ? "a folder" : "not a regular file";
    refuse(p.shown, "holds " + name + ", " + what + ", where the save writes a file of that name. Move it away, "
                    "or choose another folder.");
  }
}

SaveDirLock::SaveDirLock(py::handle save_dir, bool dry_run) {
  Fs fs;
  const Place p = locate(fs, save_dir);
  // A lock file beside save_dir, which covers a save_dir still to be made; and save_dir's own
  // folder where it exists, which every path to it reaches (another path names another lock
  // file). Where the parent cannot be written (save_dir then exists, as check_save_dir made
  // sure), the folder alone.
  const bool beside = !fs.lexists(p.parent) || fs.writable(p.parent);
  const py::object lock = fs.join(p.parent, p.stem + kLockSuffix);
  const std::string path = fs.bytes(lock);
  const std::string folder = fs.bytes(p.target);
  auto busy = [&](const py::object& held) {
    refuse(p.shown, "is being written by another quantize run, which holds " +
                        (held.is(p.target) ? "a lock on that folder (" + text(held) + ")" : text(held)) +
                        ". Wait for that run to end, or choose another folder.");
  };
  auto cannot = [&](const py::object& what, int error) {
    refuse(p.shown, "cannot be locked for this run: " + text(what) + ": " + std::strerror(error) + ".");
  };
  // Another process holds the lock on `where`; false where it cannot be opened.
  auto held_elsewhere = [](const std::string& where, int flags) {
    const int fd = ::open(where.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  };
  if (dry_run) {  // looks, and creates nothing
    if (beside && fs.lexists(lock) && held_elsewhere(path, O_RDONLY)) busy(lock);
    if (fs.is_dir(p.target) && held_elsewhere(folder, O_RDONLY | O_DIRECTORY)) busy(p.target);
    recover(fs, p, true);
    return;
  }
  try {
    if (beside) {
      std::vector<py::object> missing;
      for (py::object d = p.parent; !fs.lexists(d); d = fs.parent(d)) missing.push_back(d);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs.os.attr("mkdir")(*it);
        made_.push_back(fs.bytes(*it));
      }
      // A lock file left by a killed run is taken over (its lock died with it). The file is
      // removed at the end while locked, so the lock only counts once the path still names the
      // locked file.
      for (int tries = 0; fd_ < 0; ++tries) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || tries == 100) {
          const int error = fd < 0 ? errno : EAGAIN;
          if (fd >= 0) ::close(fd);
          cannot(lock, error);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          const int error = errno;
          ::close(fd);
          if (error == EWOULDBLOCK) busy(lock);
          cannot(lock, error);
        }
        const std::optional<FileIdentity> opened = identity_of(py::int_(fd));
        if (opened && opened == identity_of(lock)) {
          fd_ = fd;
          lock_file_ = path;
          lock_identity_ = *opened;
        } else {
          ::close(fd);
        }
      }
    }
    if (fs.is_dir(p.target)) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int error = fd < 0 ? errno : ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
      if (error == 0) {
        folder_fd_ = fd;
      } else {
        if (fd >= 0) ::close(fd);
        if (error == EWOULDBLOCK) busy(p.target);
        // Beside it, the lock file still keeps out runs that reach save_dir by the same parent.
        if (!beside) cannot(p.target, error);
      }
    }
    recover(fs, p, false);
  } catch (...) {
    release();
    throw;
  }
}

SaveDirLock::~SaveDirLock() { release(); }

void SaveDirLock::release() noexcept {
  if (fd_ >= 0) {
    struct stat named {};
    if (::stat(lock_file_.c_str(), &named) == 0 &&
        FileIdentity{static_cast<uint64_t>(named.st_dev), static_cast<uint64_t>(named.st_ino)} == lock_identity_) {
      ::unlink(lock_file_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (folder_fd_ >= 0) {
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
  // Folders made for the lock file that the run left empty: it did not save.
  for (auto it = made_.rbegin(); it != made_.rend() && ::rmdir(it->c_str()) == 0; ++it) {
  }
  made_.clear();
}

py::object staging_file_system(py::handle save_dir) {
  Fs fs;
  return nearest_existing(fs, staging_parent(fs, locate(fs, save_dir)));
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
      to_the_end([&] { if (fs.lexists(staging)) fs.shutil.attr("rmtree")(staging); }, held,
                 [&](const std::string& why) { return "Could not remove " + text(staging) + ": " + why + "."; });
    }
    if (is_interrupt(e)) throw;  // interrupts pass through, after the clean-up
    if (held) throw *held;
    report_save_failure(p.shown, e);
  }
  if (!staging.is_none()) {  // the files that the new checkpoint replaced
    to_the_end([&] { finish_move(fs, p, staging); }, held, [&](const std::string& why) {
      return "Could not remove " + text(staging) + " after saving: " + why +
             ". The next run into that folder removes it.";
    });
  }
  if (held) throw *held;
}

}  // namespace quarn::api
