// What the save, the one-writer lock and the recovery of one save_dir share: where its
// files go, the names kept beside it, the marker of a move in progress, and the steps that
// undo or finish such a move from wherever it stopped.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api_py.h"

namespace quarn::api::savedir {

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
// A tokenizer's chat templates: the default one, and a folder of the others.
constexpr const char* kChatTemplateFile = "chat_template.jinja";
constexpr const char* kChatTemplateFolder = "additional_chat_templates";

inline bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An exception's text, or its class's name where the text is empty (KeyboardInterrupt).
std::string describe(py::error_already_set& e);
// KeyboardInterrupt, SystemExit (SIGTERM during quantize): never turned into a failure.
inline bool is_interrupt(py::error_already_set& e) { return !e.matches(PyExc_Exception); }

// os and os.path, looked up on every call (tests replace their functions).
struct Fs {
  py::module_ os = py::module_::import("os");
  py::module_ path = py::module_::import("os.path");

  bool exists(py::handle p) { return py_truth(path.attr("exists")(p)); }
  bool lexists(py::handle p) { return py_truth(path.attr("lexists")(p)); }
  bool is_dir(py::handle p) { return py_truth(path.attr("isdir")(p)); }
  bool is_link(py::handle p) { return py_truth(path.attr("islink")(p)); }
  bool is_real_dir(py::handle p) { return is_dir(p) && !is_link(p); }
  bool is_file(py::handle p) { return py_truth(path.attr("isfile")(p)); }
  // Files can be made in p.
  bool writable(py::handle p) {
    return py_truth(os.attr("access")(p, os.attr("W_OK").attr("__or__")(os.attr("X_OK"))));
  }
  py::object join(py::handle a, py::handle b) { return path.attr("join")(a, b); }
  py::object join(py::handle a, const std::string& b) { return join(a, decoded(b)); }
  py::object parent(py::handle p) { return path.attr("dirname")(p); }
  // Names as the file system's bytes, whatever they hold: decoded() gives back the str os takes.
  std::vector<std::string> names(py::handle folder) {
    std::vector<std::string> out;
    for (py::handle n : os.attr("listdir")(folder)) out.push_back(bytes(n));
    return out;
  }
  std::string bytes(py::handle p) { return os.attr("fsencode")(p).cast<std::string>(); }
  py::object decoded(const std::string& bytes) { return os.attr("fsdecode")(py::bytes(bytes)); }
  py::list decoded(const std::vector<std::string>& names) {
    py::list out;
    for (const std::string& n : names) out.append(decoded(n));
    return out;
  }
  // The inode of the entry at p itself (a link is not followed); nullopt where nothing is there.
  std::optional<uint64_t> inode(py::handle p);
};

// ---------------------------------------------------------------- file identity and mounts

// A descriptor closed when it goes out of scope, whatever leaves the scope, unless kept.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int keep() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A field of /proc/self/mountinfo (a mount point, an option's value), with its octal escapes (\040 a space)
// decoded.
std::string unescape_mount_point(const std::string& field);

// Device and inode of what `path_or_fd` names (links followed, as os.path.samefile does); nullopt
// where nothing is there.
std::optional<FileIdentity> identity_of(py::handle path_or_fd);
// p and q name one file or folder, whatever paths reach them.
bool same_file(Fs& fs, py::handle p, py::handle q);
// Whether the entry open at `fd` (opened without following a link), named `name` in the folder
// open at `dir` and reached at `path` (links resolved), is on the mount of that folder: empty where
// it is, else why it is not taken to be (kOtherMount, or that its mount cannot be told). Told by
// statx's mount id where the kernel gives it; else by openat2, which does not cross a mount, or by
// name_to_handle_at's mount id; where none of these is had, by the device numbers and
// /proc/self/mountinfo; where that cannot be read either, by the inode the listing of `dir` gives
// for `name` (a mount point lists the folder it covers) and, where `may_rename` (a removal's own
// test: it moves the folder and back), by a rename, which no mount point takes. The one test of
// every removal, and of the checks made for them.
std::string off_mount(int dir, int fd, const std::string& name, const std::string& path, bool may_rename = false);
constexpr const char* kOtherMount = "a mount point: another mount is there, which is never entered";
// The same for the entry `entry` of its parent folder `parent` (links in `parent` followed).
std::string off_parent_mount(Fs& fs, py::handle entry, py::handle parent);
// `entry` (a link not followed) is on the mount of its parent folder `parent`, so that a rename
// between them works; one that is not is a mount point of its own, which no rename moves.
inline bool on_parent_mount(Fs& fs, py::handle entry, py::handle parent) {
  return off_parent_mount(fs, entry, parent).empty();
}

// ---------------------------------------------------------------- removal

// The names in the folder open at `fd` (an O_PATH descriptor will do), each with the inode its
// listing gives; nullopt, with errno, where it cannot be listed.
std::optional<std::vector<std::pair<std::string, uint64_t>>> listed_entries(int fd);

// An entry that a removal did not take away, and why.
struct Leftover {
  std::string path;  // the file system's bytes
  std::string why;
};
// The first entry below `folder` that a removal of it would leave because of its mount (off_mount),
// found by a walk that never follows a link and enters only what the removal would; none where
// there is none.
std::optional<Leftover> off_mount_below(const std::string& folder);
// What a removal left, for a message: each path (shown_path) and why, "with the folders that hold it".
std::string leftover_text(const std::vector<Leftover>& left);
// "<verb> <leftover_text>. Remove <folder> once that is sorted out." (`folder` as shown_path gives it)
std::string leftover_advice(const char* verb, const std::vector<Leftover>& left, const std::string& folder);

// Removes `path` (a link as itself, a folder with everything below it) by system calls alone, so
// no Python code, and so no interrupt, runs half way through it. It never follows a link and never
// enters a folder that is on another mount than `path` itself, or whose mount it cannot tell:
// such a folder is left with everything below it. A missing `path` is nothing to remove. Returns
// what it left.
std::vector<Leftover> remove_tree(const std::string& path);

// ---------------------------------------------------------------- places

[[noreturn]] void refuse(const std::string& save_dir, const std::string& problem);
// The caller's save_dir as a path, ~ expanded; anything that is not a path is refused.
py::object save_dir_path(py::handle save_dir);
// The same for a message (shown_path).
inline std::string save_dir_text(py::handle save_dir) { return shown_path(save_dir_path(save_dir)); }

// Where the files of one save_dir go: the folder (links resolved), its parent, and the start
// of the names of its staging folders and lock file (the file system's bytes).
struct Place {
  std::string shown;  // save_dir_text
  py::object target;
  py::object parent;
  std::string stem;
  std::string staging_prefix() const { return stem + kStagingInfix; }
};
Place locate(Fs& fs, py::handle save_dir);
// The nearest folder of p (or p itself) that exists.
py::object nearest_existing(Fs& fs, py::object p);
inline py::object marker_path(Fs& fs, const Place& p) { return fs.join(p.target, kMarkerFile); }
// Where the staging folder goes: beside save_dir, or inside an existing save_dir that a rename
// from beside it could not reach or whose parent cannot be written.
py::object staging_parent(Fs& fs, const Place& p);
// Staging folders of this save_dir that a stopped run left, beside it or inside it.
std::vector<py::object> staging_folders(Fs& fs, const Place& p);

// ---------------------------------------------------------------- a move into an existing save_dir

// An entry of an earlier checkpoint that a save of `new_names` does not rewrite but which loaders
// would read in place of the new one's: the weights of the other form (single file or shards),
// and chat templates the new tokenizer does not have.
bool is_replaced_file(const std::string& name, const std::vector<std::string>& new_names);

// Whether a move of the new entries `new_names` sets aside the earlier entry `name` of save_dir, at
// `here`: one a new entry replaces (a folder only where the new entry is a folder, `new_folder`),
// or one of the earlier checkpoint that is_replaced_file names, where it is a file.
bool sets_aside(Fs& fs, py::handle here, const std::string& name, const std::vector<std::string>& new_names,
                bool new_folder);

// config.json last into save_dir, first out of it: loaders take a folder with one for a checkpoint.
void config_last(std::vector<std::string>& names);
void config_first(std::vector<std::string>& names);

// What one move does, all known before its first step; the marker holds it.
struct Move {
  py::object staging = py::none();
  std::vector<std::string> files;     // the new entries, config.json last
  std::map<std::string, uint64_t> inodes;  // of each new entry, which renames keep
  std::vector<std::string> replaced;  // the earlier entries it sets aside, config.json first
};

// Undoes a move from any point where it stopped; the staging folder goes last. Returns what of it
// the removal left.
std::vector<Leftover> put_back(Fs& fs, const Place& p, const Move& move);
// Ends a move whose new config.json is in: the staging folder with the earlier files, then the
// marker, which goes even where the removal left something (returned): the move is complete, and
// the marker would claim earlier files that are gone.
std::vector<Leftover> finish_move(Fs& fs, const Place& p, py::handle staging);
// The marker's text for `move` (json, ASCII only).
std::string marker_text(Fs& fs, const Move& move);
// The marker goes into save_dir before the first step of `move`, whole or not at all.
void write_marker(Fs& fs, const Place& p, const Move& move);

// Before a run writes save_dir, what a stopped run left for it is sorted out (dry_run: only said).
void recover(Fs& fs, const Place& p, bool dry_run);

}  // namespace quarn::api::savedir
