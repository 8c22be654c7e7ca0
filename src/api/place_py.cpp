// Where the files of one save_dir go, and what tells one folder from another: its device and
// inode whatever path reaches it, and its mount for whether a rename from beside it works.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/save_dir_py.h"

namespace quarn::api::savedir {
namespace {

// Errors by which a kernel says it lacks a call or a flag, or a filter in front of it withholds one.
bool withheld(int err) { return err == ENOSYS || err == EINVAL || err == E2BIG || err == EPERM || err == EOPNOTSUPP; }

// statx's mount id of the entry open at `fd`; nullopt, with the error (none where the kernel
// answers without it), where it gives none.
std::optional<uint64_t> statx_mount_id(int fd, int& err) {
  err = ENOSYS;
#ifdef STATX_MNT_ID
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &st) != 0) {
    err = errno;
  } else if (st.stx_mask & STATX_MNT_ID) {
    return st.stx_mnt_id;
  }
#endif
  return std::nullopt;
}

// name_to_handle_at's mount id of the entry open at `fd`; nullopt, with the error, where it gives none.
std::optional<uint64_t> handle_mount_id(int fd, int& err) {
  struct {
    struct file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle{};
  handle.head.handle_bytes = MAX_HANDLE_SZ;
  int id = 0;
  // The mount id comes back with EOVERFLOW too: only the handle did not fit.
  if (::name_to_handle_at(fd, "", &handle.head, &id, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) {
    return static_cast<uint64_t>(id);
  }
  err = errno;
  return std::nullopt;
}

std::string untold_mount(int err) {
  return "its mount cannot be told (" + std::string(std::strerror(err)) + "), so it is not entered";
}

}  // namespace

// A mount point as /proc/self/mountinfo writes it, with its octal escapes (\040 a space) decoded.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const bool escape = field[i] == '\\' && i + 3 < field.size() &&
                        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (escape) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

namespace {

// The mount points /proc/self/mountinfo lists; nullopt where it cannot be read.
std::optional<std::vector<std::string>> listed_mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::vector<std::string> out;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;  // the first five fields of a line
    if (fields >> id >> parent >> device >> root >> point) out.push_back(unescape_mount_point(point));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Renames `from` in the folder open at `dir` to `to`, which must not exist; 0, or -1 with errno.
int rename_new(int dir, const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!withheld(errno)) return -1;
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dir, from.c_str(), dir, to.c_str());
}

// Linux renames no mount point (EBUSY): the folder `name` of the folder open at `dir` (`entry` its
// status as the caller opened it) goes to a name of its own beside it and straight back. Only a
// removal asks for it, so a run killed in between leaves that name inside what it removes. Where
// the folder cannot come back, it is not entered, and the text says where it is.
std::string renames(int dir, const struct stat& entry, const std::string& name, const std::string& path) {
  std::string aside;
  for (int tries = 0;; ++tries) {
    aside = ".quarn-mount-test-" + std::to_string(::getpid()) + "-" + std::to_string(tries);
    if (rename_new(dir, name, aside) == 0) break;
    if (errno == EBUSY) return kOtherMount;
    if (errno != EEXIST || tries == 8) return untold_mount(errno);
  }
  struct stat st {};
  const bool same = ::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == entry.st_dev &&
                    st.st_ino == entry.st_ino;
  if (rename_new(dir, aside, name) != 0) {
    return "its mount cannot be told: it was renamed to " + path.substr(0, path.rfind('/') + 1) + aside +
           " to tell it, and could not be renamed back (" + std::strerror(errno) + "), so it is not entered";
  }
  return same ? "" : untold_mount(ESTALE);  // what was renamed is not what the caller opened
}

// The inode that the listing of the folder open at `dir` gives for `name`: for a mount point, that
// of the folder the mount covers. nullopt, with errno, where the listing cannot be read or lacks it.
std::optional<uint64_t> listed_inode(int dir, const std::string& name) {
  const auto entries = listed_entries(dir);
  if (!entries) return std::nullopt;
  for (const auto& [listed, inode] : *entries) {
    if (listed == name) return inode;
  }
  errno = ENOENT;
  return std::nullopt;
}

// save_dir's own name, or, where a staging folder named after it would be longer than the
// file system allows a name to be, its start and a hash of the whole name (stable across
// runs, so that a later run finds what a killed one left).
std::string name_stem(Fs& fs, py::object parent, py::handle name) {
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
  if (raw.size() + suffix <= name_max || name_max < suffix + kHashChars + 1) return raw;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : raw) hash = (hash ^ c) * 1099511628211ull;
  char hex[kHashChars + 1];
  std::snprintf(hex, sizeof hex, "~%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  size_t keep = name_max - suffix - std::strlen(hex);
  while (keep > 0 && (static_cast<unsigned char>(raw[keep]) & 0xC0) == 0x80) --keep;  // whole UTF-8 characters
  return raw.substr(0, keep) + hex;
}

}  // namespace

// An exception's text, or its class's name where the text is empty (KeyboardInterrupt).
std::string describe(py::error_already_set& e) {
  std::string t = shown_path(py::str(e.value()));  // its text may name a path that is not UTF-8
  return t.empty() ? text(e.type().attr("__name__")) : t;
}

std::optional<uint64_t> Fs::inode(py::handle p) {
  try {
    return os.attr("lstat")(p).attr("st_ino").cast<uint64_t>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return std::nullopt;
  }
}

std::optional<FileIdentity> identity_of(py::handle path_or_fd) {
  try {
    py::object st = py::module_::import("os").attr("stat")(path_or_fd);
    return FileIdentity{st.attr("st_dev").cast<uint64_t>(), st.attr("st_ino").cast<uint64_t>()};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

// The same path once links, "." and ".." are resolved (the quick test), or the same device and
// inode: a folder can be seen at several paths that no link joins (a bind mount).
bool same_file(Fs& fs, py::handle p, py::handle q) {
  if (fs.path.attr("realpath")(p).equal(fs.path.attr("realpath")(q))) return true;
  const std::optional<FileIdentity> identity = identity_of(p);
  return identity && identity == identity_of(q);
}

// Two mounts of one disk (a bind mount, a container volume inside another) show one device
// number, and a rename between them fails all the same: the mount decides. The entry is opened
// before it is judged, so what is judged is what the caller goes on to use. The device numbers
// and /proc/self/mountinfo come after the system calls: the first misses a bind mount, and the
// second may be unreadable (a chroot, a masked /proc). Where none of them tells, the folder's
// listing and a rename do, which need nothing but the file system; they come last, as a file
// system may list another inode than it stats for a folder that is no mount point (overlayfs).
std::string off_mount(int dir, int fd, const std::string& name, const std::string& path, bool may_rename) {
  struct stat entry {}, folder {};
  if (::fstat(fd, &entry) != 0 || ::fstat(dir, &folder) != 0) return untold_mount(errno);
  if (S_ISLNK(entry.st_mode)) return "";  // nothing is mounted on a link: a mount follows it
  int err = 0;
  if (const std::optional<uint64_t> there = statx_mount_id(dir, err)) {
    const std::optional<uint64_t> here = statx_mount_id(fd, err);
    if (!here) return untold_mount(err);
    return *here == *there ? "" : kOtherMount;
  }
  // openat2 opens `name` from `dir` only where no mount is crossed on the way.
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV;
  const long again = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  if (again >= 0) {
    struct stat st {};
    const bool same = ::fstat(static_cast<int>(again), &st) == 0 && st.st_dev == entry.st_dev &&
                      st.st_ino == entry.st_ino;
    ::close(static_cast<int>(again));
    return same ? "" : untold_mount(ESTALE);  // another entry took its name meanwhile
  }
  if (errno == EXDEV) return kOtherMount;
  if (!withheld(errno)) return untold_mount(errno);
  const std::optional<uint64_t> there = handle_mount_id(dir, err);
  const std::optional<uint64_t> here = there ? handle_mount_id(fd, err) : std::nullopt;
  if (here) return *here == *there ? "" : kOtherMount;
  if (!withheld(err)) return untold_mount(err);
  if (entry.st_dev != folder.st_dev) return kOtherMount;
  if (const auto points = listed_mount_points()) return contains(*points, path) ? kOtherMount : "";
  const std::optional<uint64_t> listed = listed_inode(dir, name);
  if (!listed) return untold_mount(errno);
  if (*listed != entry.st_ino) return kOtherMount;
  // A folder bound onto itself lists its own inode: only the rename tells it.
  return may_rename && S_ISDIR(entry.st_mode) ? renames(dir, entry, name, path) : "";
}

std::string off_parent_mount(Fs& fs, py::handle entry, py::handle parent) {
  const std::string path = fs.bytes(entry);
  const std::string name = path.substr(path.rfind('/') + 1);
  const Fd dir(::open(fs.bytes(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return untold_mount(errno);
  const Fd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return untold_mount(errno);
  return off_mount(dir.get(), fd.get(), name, path);
}

py::object save_dir_path(py::handle save_dir) {
  try {
    py::module_ os = py::module_::import("os");
    return os.attr("path").attr("expanduser")(os.attr("fsdecode")(save_dir));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    raise_from("QuarnException",
               py::str("`save_dir` must be the path of a folder (str or os.PathLike), got " +
                       text(py::repr(save_dir)) + "."),
               e);
  }
}

py::object nearest_existing(Fs& fs, py::object p) {
  while (!fs.lexists(p)) {
    py::object up = fs.parent(p);
    if (up.equal(p)) break;
    p = up;
  }
  return p;
}

[[noreturn]] void refuse(const std::string& save_dir, const std::string& problem) {
  raise_py("QuarnException", "`save_dir` (" + save_dir + ") " + problem);
}

Place locate(Fs& fs, py::handle save_dir) {
  Place p;
  const py::object given = save_dir_path(save_dir);
  p.shown = shown_path(given);
  p.target = fs.path.attr("realpath")(given);
  p.parent = fs.parent(p.target);
  p.stem = name_stem(fs, p.parent, fs.path.attr("basename")(p.target));
  return p;
}

// Beside save_dir, so that the moves are renames within one mount; inside an existing save_dir
// that is a mount point of its own (another file system, or a bind mount of the same one).
py::object staging_parent(Fs& fs, const Place& p) {
  if (fs.is_dir(p.target) && (!fs.writable(p.parent) || !on_parent_mount(fs, p.target, p.parent))) return p.target;
  return p.parent;
}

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

}  // namespace quarn::api::savedir
