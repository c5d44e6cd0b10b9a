// One websrv per working directory: an exclusive lock (flock) on a lock
// file there, held for the life of the process. Two services in one
// directory would upload everything twice and race on the delivery state.
#pragma once

#include <expected>
#include <string>

#include "utils/error.h"

namespace websrv {

inline constexpr const char* kLockFile = "websrv.lock";

class InstanceLock {
 public:
  // Takes the lock on `path` (created when missing) and writes this
  // process's id into the file. Error when another process holds it:
  // "<path> is held by process <pid>: another websrv runs in this directory"
  // (kRefused), or when the file cannot be opened (kIO).
  static std::expected<InstanceLock, Error> Acquire(const std::string& path);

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
