// One writer per save_dir at a time, by whatever path it is reached: an operating-system lock
// on a file beside it and on the folder itself, which dies with its process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "api/save_dir_py.h"

namespace quarn::api {
namespace savedir {
namespace {

// What stands at `path` itself where that is anything but a regular file; empty where it is
// one, or nothing is there.
std::string not_a_file_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "a symbolic link" : "a symbolic link to " + shown_path(std::string(target, static_cast<size_t>(n)));
  }
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device file";
}

FileIdentity identity(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace
}  // namespace savedir

using namespace savedir;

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
                        (held.is(p.target) ? "a lock on that folder (" + shown_path(held) + ")" : shown_path(held)) +
                        ". Wait for that run to end, or choose another folder.");
  };
  auto cannot = [&](const py::object& what, int error) {
    refuse(p.shown, "cannot be locked for this run: " + shown_path(what) + ": " + std::strerror(error) + ".");
  };
  // The lock name is never followed: in a folder others can write, a link there would have
  // this run create or lock a file wherever it points.
  auto not_a_file = [&](const std::string& what) {
    refuse(p.shown, "cannot be locked for this run: " + shown_path(lock) + ", where the run keeps its lock file, is " +
                        what + ", not a regular file, and is never opened through. Remove it, or choose another "
                        "folder.");
  };
  if (beside) {
    if (const std::string what = not_a_file_at(path); !what.empty()) not_a_file(what);
  }
  // Another process holds the lock on `where`; false where it cannot be opened.
  auto held_elsewhere = [](const std::string& where, int flags) {
    Fd fd(::open(where.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  if (dry_run) {  // looks, and creates nothing
    if (beside && fs.lexists(lock) && held_elsewhere(path, O_RDONLY)) busy(lock);
    if (fs.is_dir(p.target) && held_elsewhere(folder, O_RDONLY | O_DIRECTORY)) busy(p.target);
    recover(fs, p, true);
    return;
  }
  try {
    if (beside) {
      std::vector<py::object> missing;  // innermost first
      for (py::object d = p.parent; !fs.lexists(d); d = fs.parent(d)) missing.push_back(d);
      // Each folder is recorded as soon as it is made, with no Python code in between, where an
      // interrupt could land and leave it: paths encoded and room for the record taken first.
      std::vector<std::string> paths;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) paths.push_back(fs.bytes(*it));
      made_.reserve(made_.size() + paths.size());
      for (size_t i = 0; i < paths.size(); ++i) {
        if (::mkdir(paths[i].c_str(), 0777) != 0) {
          // As os.mkdir raises it: the OSError subclass of errno, naming the folder.
          PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, missing[missing.size() - 1 - i].ptr());
          throw py::error_already_set();
        }
        made_.push_back(std::move(paths[i]));
      }
      // A lock file left by a killed run is taken over (its lock died with it). The file is
      // removed at the end while locked, so the lock only counts once the path still names the
      // locked file. Nothing but system calls runs between the open and keeping the descriptor,
      // so no interrupt can leave it open and locked.
      for (int tries = 0; fd_ < 0; ++tries) {
        if (tries == 100) cannot(lock, EAGAIN);
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
          const int error = fd.get() < 0 ? errno : EINVAL;
          if (const std::string what = not_a_file_at(path); !what.empty()) not_a_file(what);
          cannot(lock, error);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
          const int error = errno;
          if (error == EWOULDBLOCK) busy(lock);
          cannot(lock, error);
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && identity(named) == identity(opened)) {
          lock_file_ = path;
          lock_identity_ = identity(opened);
          fd_ = fd.keep();
        }
      }
    }
    if (fs.is_dir(p.target)) {
      Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const int error = fd.get() < 0 ? errno : ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ? errno : 0;
      if (error == 0) {
        folder_fd_ = fd.keep();
      } else {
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
    if (::lstat(lock_file_.c_str(), &named) == 0 && identity(named) == lock_identity_) ::unlink(lock_file_.c_str());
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

}  // namespace quarn::api
