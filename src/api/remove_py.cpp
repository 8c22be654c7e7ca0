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

// The names in the folder open at `fd`, which stays open; nullopt, with errno, where it cannot be listed.
std::optional<std::vector<std::string>> entry_names(int fd) {
  const int listed = ::dup(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    const int err = errno;
    if (listed >= 0) ::close(listed);
    errno = err;
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// The entry `name` of the folder open at `dir`, opened as itself (a link not followed) and judged by
// off_mount: its descriptor where it is on that folder's mount. Else -1, with why in `why` where
// its mount is the reason, or errno where it could not be opened.
int open_on_mount(int dir, const std::string& name, const std::string& path, std::string& why) {
  why.clear();
  Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  why = off_mount(dir, fd.get(), name, path);
  return why.empty() ? fd.keep() : -1;
}

// A folder open at an O_PATH descriptor, opened again to be listed; -1 with errno where it cannot be.
int listable(int fd) { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Empties the folder open at `fd` (reached as `shown`), entry by entry, and says what it left.
void empty_folder(int fd, const std::string& shown, std::vector<Leftover>& left) {
  const std::optional<std::vector<std::string>> names = entry_names(fd);
  if (!names) {
    left.push_back({shown, errno_text(errno)});
    return;
  }
  for (const std::string& name : *names) {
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
    const Fd entry(open_on_mount(fd, name, path, why));
    const Fd child(entry.get() < 0 ? -1 : listable(entry.get()));
    if (child.get() < 0) {
      if (!why.empty() || errno != ENOENT) left.push_back({path, why.empty() ? errno_text(errno) : why});
      continue;
    }
    const size_t before = left.size();
    empty_folder(child.get(), path, left);
    if (left.size() == before && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      left.push_back({path, errno_text(errno)});
    }
  }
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
  std::vector<std::pair<int, std::string>> open_folders;
  if (const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); top >= 0) {
    open_folders.emplace_back(top, resolved(folder));
  }
  std::optional<Leftover> found;
  while (!open_folders.empty()) {
    const Fd fd(open_folders.back().first);
    const std::string shown = open_folders.back().second;
    open_folders.pop_back();
    if (found) continue;
    // A folder that cannot be listed is one the removal cannot empty either: nothing below it is touched.
    for (const std::string& name : entry_names(fd.get()).value_or(std::vector<std::string>{})) {
      const std::string path = shown + "/" + name;
      std::string why;
      const Fd entry(open_on_mount(fd.get(), name, path, why));
      if (!why.empty()) {
        found = Leftover{path, why};
        break;
      }
      struct stat st {};
      if (::fstat(entry.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (const int sub = listable(entry.get()); sub >= 0) open_folders.emplace_back(sub, path);
      }
    }
  }
  return found;
}

std::string leftover_text(const std::vector<Leftover>& left) {
  constexpr size_t kShown = 8;
  std::string out;
  for (size_t i = 0; i < left.size() && i < kShown; ++i) {
    out += (i == 0 ? "" : "; ") + shown_path(left[i].path) + " (" + left[i].why + ")";
  }
  if (left.size() > kShown) out += "; and " + std::to_string(left.size() - kShown) + " more";
  return out + (left.size() == 1 ? ", with the folders that hold it" : ", with the folders that hold them");
}

std::string leftover_advice(const char* verb, const std::vector<Leftover>& left, const std::string& folder) {
  return std::string(verb) + " " + leftover_text(left) + ". Remove " + folder + " once that is sorted out.";
}

}  // namespace quarn::api::savedir
