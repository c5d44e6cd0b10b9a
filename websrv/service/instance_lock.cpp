// The lock that keeps one websrv per working directory.
#include "websrv/service/instance_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace websrv {
namespace {

constexpr const char* kRemoveIt = ": remove it (websrv makes its lock file itself)";

}  // namespace

std::expected<InstanceLock, Error> InstanceLock::Acquire(const std::string& path, FileEnv& env) {
  // Without following a link: one planted at the name cannot lead the pid
  // onto another file. Without waiting: a FIFO planted there cannot hang
  // the start.
  const auto opened = env.OpenLockFile(path);
  if (!opened) {
    const int err = opened.error();
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(
          Error{path + " is a symbolic link, which websrv does not follow" + kRemoveIt, ErrorKind::kIO});
    }
    return std::unexpected(Error{"open " + path + ": " + std::strerror(err), ErrorKind::kIO});
  }
  const int fd = *opened;
  // Nor may a second name of another file (a hard link) or a FIFO, device
  // or socket take the pid.
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  const int stat_err = errno;
  if (!known || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    if (!known) return std::unexpected(Error{"open " + path + ": " + std::strerror(stat_err), ErrorKind::kIO});
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(Error{path + " is not a regular file" + kRemoveIt, ErrorKind::kIO});
    }
    return std::unexpected(Error{
        path + " has more than one name (a hard link), which websrv does not write through" + kRemoveIt,
        ErrorKind::kIO});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(Error{"lock " + path + ": " + std::strerror(err), ErrorKind::kIO});
    }
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    const bool digits = std::all_of(holder.begin(), holder.end(), [](char c) { return c >= '0' && c <= '9'; });
    return std::unexpected(Error{path + " is held by process " + (digits ? holder : std::string("?")) +
                                     ": another websrv runs in this directory",
                                 ErrorKind::kRefused});
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace websrv
