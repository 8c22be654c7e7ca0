// What a stopped run left in or beside save_dir, sorted out by the next run before it loads:
// the marker of an unfinished move, which says what that move set aside and what it moved in,
// and the staging folders. Only what the marker accounts for is changed; anything else is
// kept, and a run that cannot tell what to do is refused with what is true of save_dir.
#include <cstdio>

#include <algorithm>
#include <cstdint>

#include "api/save_dir_py.h"
#include "core/log.h"

namespace quarn::api::savedir {
namespace {

using namespace pybind11::literals;

struct Marker {
  std::string named;       // the staging folder, as the marker names it
  Move move;               // move.staging: that folder, or None where it is gone
  std::string unreadable;  // why the file is no marker this library reads; empty where it is one
};

// A name in one folder: the moves join it to the staging folder and to save_dir.
bool single_name(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos; }

std::string staging_folders_text(const Place& p) {
  return shown_path(p.parent) + "/" + shown_path(p.staging_prefix()) + "*, or the same inside `save_dir`";
}

Marker read_marker(Fs& fs, const Place& p) {
  Marker m;
  py::object content;
  try {
    py::object f = py::module_::import("builtins").attr("open")(marker_path(fs, p), "r", "encoding"_a = "utf-8");
    content = py::module_::import("json").attr("loads")(f.attr("read")());
    f.attr("close")();
  } catch (py::error_already_set& e) {
    if (is_interrupt(e)) throw;
    m.unreadable = describe(e);
    return m;
  }
  auto entry = [&](const char* key, auto check) -> py::object {
    if (!PyDict_Check(content.ptr()) || !py::reinterpret_borrow<py::dict>(content).contains(key)) return py::none();
    py::object v = content[key];
    return check(v) ? v : py::none();
  };
  auto names_list = [](py::handle v) {
    if (!PyList_Check(v.ptr())) return false;
    for (py::handle n : v) {
      if (!py::isinstance<py::str>(n)) return false;
    }
    return true;
  };
  py::object staging = entry("staging", [](py::handle v) { return py::isinstance<py::str>(v); });
  py::object files = entry("files", names_list);
  py::object replaced = entry("replaced", names_list);
  py::object inodes = entry("inodes", [](py::handle v) {
    if (!PyDict_Check(v.ptr())) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      if (!py::isinstance<py::str>(item.first) || !PyLong_Check(item.second.ptr()) || PyBool_Check(item.second.ptr())) {
        return false;
      }
      const py::int_ inode = py::reinterpret_borrow<py::int_>(item.second);
      if (inode < py::int_(0) || inode > py::int_(UINT64_MAX)) return false;
    }
    return true;
  });
  for (auto [key, value] : {std::pair{"staging", &staging}, {"files", &files}, {"replaced", &replaced},
                            {"inodes", &inodes}}) {
    if (value->is_none()) {
      m.unreadable = std::string("its \"") + key + "\" entry is missing or not what this library writes";
      return m;
    }
  }
  // The marker holds names as os.fsdecode gives them (json escapes what is not ASCII): back to their bytes.
  m.named = fs.bytes(staging);
  for (py::handle n : files) m.move.files.push_back(fs.bytes(n));
  for (py::handle n : replaced) m.move.replaced.push_back(fs.bytes(n));
  for (auto item : py::reinterpret_borrow<py::dict>(inodes)) {
    m.move.inodes[fs.bytes(item.first)] = item.second.cast<uint64_t>();
  }
  if (!single_name(m.named) || m.named.rfind(p.staging_prefix(), 0) != 0) return m;
  for (const py::object& folder : {p.parent, p.target}) {
    py::object path = fs.join(folder, m.named);
    if (fs.is_real_dir(path)) m.move.staging = path;
  }
  return m;
}

// Why the marker is not one this library wrote for save_dir as save_dir stands; empty where
// it is. Judged before anything changes, so that a refused recovery changes nothing.
std::string foreign_reason(Fs& fs, const Place& p, const Marker& m) {
  const Move& move = m.move;
  if (m.named.find('/') != std::string::npos) {
    return "it names " + quoted_name(fs.decoded(m.named)) + " as its staging folder, outside the folder that holds "
           "`save_dir`";
  }
  if (!single_name(m.named) || m.named.rfind(p.staging_prefix(), 0) != 0) {
    return "it names " + quoted_name(fs.decoded(m.named)) + " as its staging folder, which is not a staging folder of "
           "`save_dir` (those are " + staging_folders_text(p) + ")";
  }
  for (const auto* list : {&move.files, &move.replaced}) {
    for (const std::string& name : *list) {
      if (!single_name(name)) {
        return "it names " + quoted_name(fs.decoded(name)) + " among its files, outside `save_dir`";
      }
    }
  }
  if (!contains(move.files, kConfigFile)) return "it lists no config.json among the files the run moved in";
  for (const std::string& name : move.files) {
    if (!move.inodes.count(name)) {
      return "it lists " + quoted_name(fs.decoded(name)) +
             " among the files the run moved in, with no record of that file";
    }
  }
  for (const std::string& name : move.replaced) {
    if (!contains(move.files, name) && !is_replaced_file(name, move.files)) {
      return "it lists " + quoted_name(fs.decoded(name)) + " among the earlier files the run set aside, a name that a "
             "save never sets aside";
    }
  }
  if (move.staging.is_none()) return "";
  const py::object backup = fs.join(move.staging, kBackupFolder);
  if (fs.is_real_dir(backup)) {
    for (const std::string& name : fs.names(backup)) {
      if (!contains(move.replaced, name)) {
        return "its staging folder's " + shown_path(backup) + " holds " + quoted_name(fs.decoded(name)) +
               ", which the marker does not list";
      }
    }
  }
  // Each new file is where the run left it, in the staging folder or in save_dir, with the
  // inode it had when the marker was written; renames keep it.
  for (const std::string& name : move.files) {
    const std::optional<uint64_t> staged = fs.inode(fs.join(move.staging, name));
    const std::optional<uint64_t> in_place = fs.inode(fs.join(p.target, name));
    if (staged ? *staged != move.inodes.at(name) : in_place && *in_place != move.inodes.at(name)) {
      return "it lists " + quoted_name(fs.decoded(name)) + " among the files the run moved in, and the " +
             shown_path(name) + " in " +
             (staged ? "its staging folder" : "`save_dir`") + " is not the file that run wrote";
    }
  }
  return "";
}

// The new config.json is in: every new file was moved in before it.
bool move_complete(Fs& fs, const Place& p, const Move& move) {
  const std::optional<uint64_t> config = fs.inode(fs.join(p.target, kConfigFile));
  return config && move.inodes.count(kConfigFile) && *config == move.inodes.at(kConfigFile);
}

std::string marker_lead() {
  return "holds " + std::string(kMarkerFile) + ", left by a run that stopped while moving its checkpoint in, ";
}

std::string config_state(Fs& fs, const Place& p) {
  return fs.lexists(fs.join(p.target, kConfigFile)) ? "`save_dir` has a config.json, but its other files may be of "
                                                      "either checkpoint."
                                                    : "`save_dir` has no config.json: it is not a checkpoint as it "
                                                      "stands.";
}

// The earlier files in a staging folder's .replaced, config.json first; none where it holds none.
std::vector<std::string> held_files(Fs& fs, py::handle staging) {
  const py::object backup = fs.join(staging, kBackupFolder);
  if (!fs.is_real_dir(backup)) return {};
  std::vector<std::string> names = fs.names(backup);
  std::sort(names.begin(), names.end());
  config_first(names);
  return names;
}

// The end of a message on the removal of `folder`: a full stop where it went (or, in a dry run,
// would go) whole, else what was left, or what a run would leave, and why.
std::string removal_end(Fs& fs, py::handle folder, bool dry_run, std::vector<Leftover> left) {
  if (dry_run && !folder.is_none()) {
    if (const std::optional<Leftover> below = off_mount_below(fs.bytes(folder))) left.push_back(*below);
  }
  if (left.empty()) return ".";
  return ", but " + leftover_advice(dry_run ? "it would leave" : "left", left, shown_path(folder));
}

// How to keep earlier files set aside in `backup`. Never back into save_dir: by the time this is
// followed, save_dir may hold a checkpoint of another form, and the earlier config.json over a new
// model.safetensors beside the earlier shards is neither checkpoint.
std::string keep_earlier_text(const std::string& backup) {
  return "To keep them, move " + backup + " to a folder of its own, never into `save_dir`, whose files may be of "
         "another checkpoint by then";
}

// The staging folder is gone: what of the earlier files the marker lists is lost, and what is
// left. Another staging folder of save_dir may hold them (the marker may name the wrong one): a
// file is lost only where none holds one of its name.
std::string gone_text(Fs& fs, const Place& p, const Marker& m) {
  std::vector<std::pair<py::object, std::vector<std::string>>> holding;
  for (const py::object& staging : staging_folders(fs, p)) {
    if (std::vector<std::string> held = held_files(fs, staging); !held.empty()) holding.emplace_back(staging, held);
  }
  auto held_aside = [&](const std::string& name) {
    return std::any_of(holding.begin(), holding.end(), [&](const auto& h) { return contains(h.second, name); });
  };
  py::list lost, aside, replaced_by_new, new_and_aside, kept;
  for (const std::string& name : m.move.replaced) {
    const std::optional<uint64_t> in_place = fs.inode(fs.join(p.target, name));
    const auto recorded = m.move.inodes.find(name);
    if (!in_place) {
      (held_aside(name) ? aside : lost).append(fs.decoded(name));
    } else if (recorded != m.move.inodes.end() && recorded->second == *in_place) {
      (held_aside(name) ? new_and_aside : replaced_by_new).append(fs.decoded(name));
    } else {
      kept.append(fs.decoded(name));
    }
  }
  std::string out = marker_lead() + "but the staging folder it names (" + shown_path(m.named) + ") is gone";
  if (holding.empty()) {
    out += ", and with it the earlier files that run had moved aside into it.";
  } else {
    out += std::string(". ") + (holding.size() == 1 ? "A staging folder of `save_dir` holds" :
                                                      "Staging folders of `save_dir` hold") + " earlier files: ";
    for (size_t i = 0; i < holding.size(); ++i) {
      out += (i == 0 ? "" : "; ") + shown_path(fs.join(holding[i].first, kBackupFolder)) + " holds " +
             first_names(fs.decoded(holding[i].second), 8);
    }
    out += ".";
  }
  if (m.move.replaced.empty()) {
    out += " By the marker's own list, the run set no earlier file aside.";
  } else {
    out += " Of the " + std::to_string(m.move.replaced.size()) + " earlier files the marker lists as set aside,";
    std::vector<std::string> parts;
    for (const auto& [names, state] :
         {std::pair{&lost, "not in `save_dir` and lost"},
          {&aside, "not in `save_dir`, and in a staging folder named above"},
          {&replaced_by_new, "in `save_dir` in the new version, the earlier one lost"},
          {&new_and_aside, "in `save_dir` in the new version, with one of that name in a staging folder named above"},
          {&kept, "in `save_dir` as before the run"}}) {
      if (names->empty()) continue;
      parts.push_back(" " + std::to_string(names->size()) + (names->size() == 1 ? " is " : " are ") + state + " (" +
                      first_names(*names, 8) + ")");
    }
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : i + 1 == parts.size() ? "; and" : ";") + parts[i];
    out += ".";
  }
  return out + " " + config_state(fs, p) + " Removing " + kMarkerFile +
         " lets the next run write a complete checkpoint there" +
         (holding.empty() ? "." : holding.size() == 1 ? "; it keeps that staging folder." :
                                                        "; it keeps those staging folders.");
}

std::string foreign_text(const std::string& reason) {
  return marker_lead() + "but " + reason + ": it is not one this library wrote as it stands, and nothing was "
         "changed. Check the files of `save_dir`; removing " + kMarkerFile + " lets the next run write a complete "
         "checkpoint there, and a staging folder of it that holds earlier files is kept.";
}

std::string unreadable_text(const Place& p, const std::string& why) {
  return marker_lead() + "but that file cannot be read (" + why + "). The files it replaced are kept in the "
         ".replaced folder of its staging folder (" + staging_folders_text(p) + "). " +
         keep_earlier_text("that .replaced folder") + ". Then, whether you keep them or not, removing " + kMarkerFile +
         " lets the next run write a complete checkpoint there.";
}

}  // namespace

void config_last(std::vector<std::string>& names) {
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != kConfigFile; });
}
void config_first(std::vector<std::string>& names) {
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n == kConfigFile; });
}

std::string marker_text(Fs& fs, const Move& move) {
  py::dict m;
  const py::object backup = fs.join(move.staging, kBackupFolder);
  m["note"] = "A quantize run was moving a new checkpoint into this folder and did not finish. The files it set aside "
              "are kept in " + shown_path(backup) +
              ". The next quantize run into this folder puts them back, or, where the new config.json is already "
              "in, removes them and this file.";
  m["staging"] = fs.path.attr("basename")(move.staging);
  m["files"] = fs.decoded(move.files);
  py::dict inodes;
  for (const auto& [name, inode] : move.inodes) inodes[fs.decoded(name)] = py::int_(inode);
  m["inodes"] = inodes;
  m["replaced"] = fs.decoded(move.replaced);
  return text(py::module_::import("json").attr("dumps")(m, "indent"_a = 1));
}

void write_marker(Fs& fs, const Place& p, const Move& move) {
  // Written in the staging folder and renamed into save_dir, so that save_dir holds all of it or none.
  py::object written = fs.join(move.staging, kMarkerFile);
  py::object f = py::module_::import("builtins").attr("open")(written, "w", "encoding"_a = "utf-8");
  f.attr("write")(marker_text(fs, move));
  f.attr("close")();
  fs.os.attr("replace")(written, marker_path(fs, p));
}

// New files go back into the staging folder (only those that are the run's own), then the
// earlier ones come back from .replaced with config.json last; only then the marker goes, then
// the staging folder. Each step depends only on where the files are, so a put_back that is
// itself stopped can be run again.
std::vector<Leftover> put_back(Fs& fs, const Place& p, const Move& move) {
  for (const std::string& name : move.files) {
    py::object staged = fs.join(move.staging, name);
    py::object in_place = fs.join(p.target, name);
    if (!fs.lexists(staged) && fs.inode(in_place) == move.inodes.at(name)) fs.os.attr("rename")(in_place, staged);
  }
  py::object backup = fs.join(move.staging, kBackupFolder);
  if (fs.is_real_dir(backup)) {
    std::vector<std::string> earlier = fs.names(backup);
    config_last(earlier);
    for (const std::string& name : earlier) fs.os.attr("replace")(fs.join(backup, name), fs.join(p.target, name));
  }
  if (fs.lexists(marker_path(fs, p))) fs.os.attr("remove")(marker_path(fs, p));
  return remove_tree(fs.bytes(move.staging));
}

// The staging folder with the earlier files goes while the marker still names it: a run
// stopped in between leaves the marker, and the next one ends the removal. What the removal
// left of .replaced (a mount below it) is no longer the earlier files: renamed, it is what the
// next run takes for a staging folder holding nothing that save_dir needs, and removes if it can.
std::vector<Leftover> finish_move(Fs& fs, const Place& p, py::handle staging) {
  std::vector<Leftover> left;
  if (!staging.is_none()) {
    const std::string folder = fs.bytes(staging);
    left = remove_tree(folder);
    const std::string backup = folder + "/" + kBackupFolder, removed = folder + "/.removed";
    if (!left.empty() && ::rename(backup.c_str(), removed.c_str()) == 0) {
      for (Leftover& l : left) {
        if (l.path.rfind(backup, 0) == 0 && (l.path.size() == backup.size() || l.path[backup.size()] == '/')) {
          l.path = removed + l.path.substr(backup.size());
        }
      }
    }
  }
  if (fs.lexists(marker_path(fs, p))) fs.os.attr("remove")(marker_path(fs, p));
  return left;
}

// A marker: the earlier checkpoint is put back, or, where the new config.json is in, the move
// finished. A staging folder that no marker names is removed where it holds no earlier file (its
// run stopped before changing save_dir, or while putting the earlier files back); one that holds
// some is kept and named. Where it cannot tell what to do, refuses, having changed nothing.
void recover(Fs& fs, const Place& p, bool dry_run) {
  const std::string lead = "`save_dir` (" + p.shown + "): ";
  py::object marked = py::none();
  if (fs.is_real_dir(p.target) && fs.lexists(marker_path(fs, p))) {
    const Marker m = read_marker(fs, p);
    if (!m.unreadable.empty()) refuse(p.shown, unreadable_text(p, m.unreadable));
    if (const std::string why = foreign_reason(fs, p, m); !why.empty()) refuse(p.shown, foreign_text(why));
    const bool complete = move_complete(fs, p, m.move);
    if (m.move.staging.is_none() && !complete) refuse(p.shown, gone_text(fs, p, m));
    marked = m.move.staging;
    const std::string backup = marked.is_none() ? "" : shown_path(fs.join(marked, kBackupFolder));
    std::vector<Leftover> left;
    try {
      if (!dry_run && complete) left = finish_move(fs, p, marked);
      if (!dry_run && !complete) left = put_back(fs, p, m.move);
    } catch (py::error_already_set& e) {
      if (is_interrupt(e)) throw;
      // Either step can be run again from wherever it stopped.
      std::string next = "Once that is fixed, the next run sorts it out.";
      // isdir and islink never raise, where a listing could fail as the recovery did.
      if (!marked.is_none() && fs.is_real_dir(fs.join(marked, kBackupFolder))) {
        next += std::string(" Until then the earlier files ") + (complete ? "" : "not back in `save_dir` yet ") +
                "are kept in " + backup + ". " + keep_earlier_text(backup) + ".";
      }
      pipeline::raise_from("QuarnException",
                           py::str("`save_dir` (" + p.shown + ") holds a checkpoint that a stopped run was moving "
                                   "in, and it could not be sorted out: " + describe(e) + ". " + next),
                           e);
    }
    std::string what;
    if (complete) {
      what = dry_run ? "a run would finish that move (its checkpoint is complete) and remove "
                     : "finished that move (its checkpoint was complete) and removed ";
      what += marked.is_none() ? std::string(kMarkerFile) : shown_path(marked) + " with the files it replaced";
    } else {
      what = dry_run ? "a run would put back " : "put back ";
      what += "the checkpoint that was there before it, from " + backup;
    }
    log_warning(lead + "an earlier run stopped while moving its checkpoint in; " + what +
                removal_end(fs, marked, dry_run && complete, left));
  }
  for (const py::object& staging : staging_folders(fs, p)) {
    if (!marked.is_none() && staging.equal(marked)) continue;  // dry_run: still there
    if (const std::vector<std::string> held = held_files(fs, staging); !held.empty()) {
      log_warning(lead + "kept " + shown_path(staging) + ", left by an earlier run that stopped: its " + kBackupFolder +
                  " folder holds " + first_names(fs.decoded(held), 8) + ", files that run had moved aside from "
                  "`save_dir` (the earlier checkpoint, as far as that run had set it aside), and no " + kMarkerFile +
                  " in `save_dir` names it. " + keep_earlier_text(shown_path(fs.join(staging, kBackupFolder))) +
                  "; then remove " + shown_path(staging) + ". Otherwise remove it.");
      continue;
    }
    const std::vector<Leftover> left = dry_run ? std::vector<Leftover>{} : remove_tree(fs.bytes(staging));
    log_warning(lead + (dry_run ? "a run would remove " : left.empty() ? "removed " : "could not remove all of ") +
                shown_path(staging) +
                ", left by an earlier run that stopped; it holds nothing that `save_dir` needs" +
                removal_end(fs, staging, dry_run, left));
  }
}

}  // namespace quarn::api::savedir
