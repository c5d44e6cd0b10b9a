// One websrv per working directory: an exclusive lock (flock) on a lock
// file there, held for the life of the process. Two services in one
// directory would upload everything twice and race on the delivery state.
#pragma once

#include <expected>
#include <string>

#include "utils/error.h"
#include "utils/file_env.h"

namespace websrv {

inline constexpr const char* kLockFile = "websrv.lock";

class InstanceLock {
 public:
  // Takes the lock on `path` (opened through `env`: created when missing,
  // mode 0644 less the umask) and writes this process's id into the file. Nothing planted at
  // `path` is written through: a symbolic link is not followed, and a file
  // with a second name (a hard link), a FIFO, device or socket is refused.
  // Errors:
  //   "<path> is held by process <pid>: another websrv runs in this directory"   kRefused
  //   "<path> is a symbolic link, which websrv does not follow: remove it
  //    (websrv makes its lock file itself)"                                       kIO
  //   "<path> is not a regular file: remove it (...)"                             kIO
  //   "<path> has more than one name (a hard link), which websrv does not
  //    write through: remove it (...)"                                            kIO
  //   "open <path>: <system text>", "lock <path>: <system text>"                  kIO
  static std::expected<InstanceLock, Error> Acquire(const std::string& path, FileEnv& env = RealFileEnv());

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  // Releases the lock (closing the file).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace websrv
