// The one removal of folders the package makes or sets aside: it stays on the mount where it
// starts, so a file system mounted below never loses its files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/save_dir_py.h"

namespace quarn::api::savedir {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Empties the folder open at `fd` (reached as `shown`), entry by entry, and says what it left.
void empty_folder(int fd, const std::string& shown, dev_t device, std::vector<Leftover>& left) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    left.push_back({shown, errno_text(errno)});
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) left.push_back({path, errno_text(errno)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT) left.push_back({path, errno_text(errno)});
      continue;
    }
    if (st.st_dev != device) {
      left.push_back({path, "a mount point: another file system is mounted there"});
      continue;
    }
    const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      left.push_back({path, errno_text(errno)});
      continue;
    }
    const size_t before = left.size();
    empty_folder(child, path, device, left);
    if (left.size() == before && ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      left.push_back({path, errno_text(errno)});
    }
  }
  ::closedir(dir);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    left.push_back({path, errno_text(errno)});
    return left;
  }
  empty_folder(fd, path, st.st_dev, left);
  if (left.empty() && ::rmdir(path.c_str()) != 0 && errno != ENOENT) left.push_back({path, errno_text(errno)});
  return left;
}

}  // namespace quarn::api::savedir
