// The system's files: one system call per operation.
#include "utils/file_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace websrv {
namespace {

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  const std::string& name() const override { return name_; }
  int fd() const override { return fd_; }

  std::expected<std::size_t, int> Write(const char* p, std::size_t n) override {
    for (;;) {
      const ssize_t w = ::write(fd_, p, n);
      if (w >= 0) return static_cast<std::size_t>(w);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  std::expected<void, int> Chmod(mode_t mode) override {
    if (::fchmod(fd_, mode) != 0) return std::unexpected(errno);
    return {};
  }
  std::expected<void, int> Sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(errno);
    return {};
  }
  std::expected<void, int> Close() override {
    const int fd = fd_;
    fd_ = -1;
    // Linux frees the descriptor also when close fails: never again.
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
  }

 private:
  int fd_;
  const std::string name_;
};

class PosixFileEnv final : public FileEnv {
 public:
  std::expected<std::unique_ptr<WritableFile>, int> NewTempFile(const std::string& path) override {
    std::string name = path + ".tmp-XXXXXX";
    // mkostemp picks a random name and creates it with O_CREAT | O_EXCL.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return std::make_unique<PosixFile>(fd, std::move(name));
  }

  std::expected<std::unique_ptr<WritableFile>, int> NewUnnamedFile(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without O_TMPFILE: a file of a name nobody can guess,
      // made exclusively and unlinked at once.
      const std::string path = dir + "/.websrv-spool-XXXXXX";
      std::vector<char> name(path.begin(), path.end());
      name.push_back('\0');
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.data());
    }
    if (fd < 0) return std::unexpected(errno);
    return std::make_unique<PosixFile>(fd, dir);
  }

  std::expected<void, int> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
  }

  std::expected<void, int> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
  }

  std::expected<void, int> SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) return std::unexpected(err);
    return {};
  }

  std::expected<int, int> OpenLockFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
};

}  // namespace

FileEnv& RealFileEnv() {
  static PosixFileEnv env;
  return env;
}

}  // namespace websrv
