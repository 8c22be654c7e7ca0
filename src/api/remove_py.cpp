// The one removal of folders the package makes or sets aside: it stays on the mount where it
// starts, so a file system mounted below never loses its files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/save_dir_py.h"

namespace quarn::api::savedir {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A folder open at an O_PATH descriptor, opened again to be listed; -1 with errno where it cannot be.
int listable(int fd) { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

std::optional<std::vector<std::pair<std::string, uint64_t>>> listed_entries(int fd) {
  const int listed = listable(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    const int err = errno;
    if (listed >= 0) ::close(listed);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, uint64_t>> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      entries.emplace_back(e->d_name, e->d_ino);
    }
  }
  const int err = errno;  // a listing cut short would hide entries
  ::closedir(dir);
  errno = err;
  if (err != 0) return std::nullopt;
  return entries;
}

namespace {

// The entry `name` of the folder open at `dir`, opened as itself (a link not followed) and judged by
// off_mount: its descriptor where it is on that folder's mount. Else -1, with why in `why` where
// its mount is the reason, or errno where it could not be opened.
int open_on_mount(int dir, const std::string& name, const std::string& path, std::string& why,
                  bool may_rename = false) {
  why.clear();
  Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  why = off_mount(dir, fd.get(), name, path, may_rename);
  return why.empty() ? fd.keep() : -1;
}

// The same for a folder, opened to be listed (-1 with ENOTDIR for anything else): only it stays
// open while a walk goes below it, so a walk holds one descriptor for each level it is down.
int open_folder(int dir, const std::string& name, const std::string& path, std::string& why, bool may_rename) {
  const int entry = open_on_mount(dir, name, path, why, may_rename);
  if (entry < 0) return -1;
  const int fd = listable(entry);
  const int err = errno;
  ::close(entry);
  errno = err;
  return fd;
}

// Empties the folder open at `fd` (reached as `shown`), entry by entry, and says what it left.
void empty_folder(int fd, const std::string& shown, std::vector<Leftover>& left) {
  const auto entries = listed_entries(fd);
  if (!entries) {
    left.push_back({shown, errno_text(errno)});
    return;
  }
  for (const auto& [name, inode] : *entries) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) left.push_back({path, errno_text(errno)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      const int err = errno;
      std::string why;
      const Fd entry(open_on_mount(fd, name, path, why));  // a file mounted there fails with EBUSY
      left.push_back({path, why.empty() ? errno_text(err) : why});
      continue;
    }
    std::string why;
    const Fd child(open_folder(fd, name, path, why, true));
    if (child.get() < 0) {
      if (!why.empty() || errno != ENOENT) left.push_back({path, why.empty() ? errno_text(errno) : why});
      continue;
    }
    const size_t before = left.size();
    empty_folder(child.get(), path, left);
    if (left.size() == before && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      // Emptied through the folder's own descriptor, so whatever was mounted there since was not entered.
      left.push_back({path, errno == EBUSY ? kOtherMount : errno_text(errno)});
    }
  }
}

// The first entry below the folder open at `fd` (reached as `shown`) that a removal would leave for
// its mount, or whose mount cannot be told: one it cannot open or list may hold a mount.
std::optional<Leftover> mount_below(int fd, const std::string& shown) {
  const auto entries = listed_entries(fd);
  if (!entries) return Leftover{shown, errno_text(errno)};
  for (const auto& [name, inode] : *entries) {
    const std::string path = shown + "/" + name;
    std::string why;
    const Fd child(open_folder(fd, name, path, why, false));
    if (!why.empty()) return Leftover{path, why};
    if (child.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // gone meanwhile, or no folder
      return Leftover{path, errno_text(errno)};
    }
    if (std::optional<Leftover> found = mount_below(child.get(), path)) return found;
  }
  return std::nullopt;
}

// The path with its folders' links resolved (itself a name in the last of them), as
// /proc/self/mountinfo writes mount points; as given where that cannot be done.
std::string resolved(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return (out == "/" ? "" : out) + "/" + path.substr(slash + 1);
}

}  // namespace

std::vector<Leftover> remove_tree(const std::string& path) {
  std::vector<Leftover> left;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) left.push_back({path, errno_text(errno)});
    return left;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) left.push_back({path, errno_text(errno)});
    return left;
  }
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    left.push_back({path, errno_text(errno)});
    return left;
  }
  empty_folder(fd.get(), resolved(path), left);
  if (left.empty() && ::rmdir(path.c_str()) != 0 && errno != ENOENT) left.push_back({path, errno_text(errno)});
  return left;
}

std::optional<Leftover> off_mount_below(const std::string& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Nothing there, or a link: the removal takes it as itself, entering nothing.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    return Leftover{folder, errno_text(errno)};
  }
  return mount_below(fd.get(), resolved(folder));
}

std::string leftover_text(const std::vector<Leftover>& left) {
  constexpr size_t kShown = 8;
  std::string out;
  for (size_t i = 0; i < left.size() && i < kShown; ++i) {
    out += (i == 0 ? "" : "; ") + shown_path(left[i].path) + " (" + shown_path(left[i].why) + ")";
  }
  if (left.size() > kShown) out += "; and " + std::to_string(left.size() - kShown) + " more";
  return out + (left.size() == 1 ? ", with the folders that hold it" : ", with the folders that hold them");
}

std::string leftover_advice(const char* verb, const std::vector<Leftover>& left, const std::string& folder) {
  return std::string(verb) + " " + leftover_text(left) + ". Remove " + folder + " once that is sorted out.";
}

}  // namespace quarn::api::savedir
