// A file descriptor or an open directory that closes itself.
#pragma once

#include <dirent.h>
#include <unistd.h>

namespace websrv {

// Owns a file descriptor (-1: none).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// For std::unique_ptr<DIR, DirCloser>.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace websrv
