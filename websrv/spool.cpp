// The spool file of a batch.
#include "websrv/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace websrv {

std::expected<std::unique_ptr<Spool>, Error> Spool::Create(const std::string& dir) {
  const std::string where = dir.empty() ? std::string(".") : dir;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without O_TMPFILE: a file of a name nobody can guess,
    // made exclusively and unlinked at once.
    std::string path = where + "/.websrv-spool-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.data());
  }
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        Error{"cannot make a spool file in \"" + where + "\": " + std::strerror(err), ErrorKind::kIO});
  }
  return std::unique_ptr<Spool>(new Spool(fd, where));
}

Spool::Spool(int fd, std::string dir)
    : fd_(fd), dir_(std::move(dir)), buffer_(std::make_unique_for_overwrite<char[]>(kBuffer)) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

Error Spool::IoError(std::string_view what, int err) const {
  return Error{"cannot " + std::string(what) + " the spool file in \"" + dir_ + "\": " + std::strerror(err),
               ErrorKind::kIO};
}

void Spool::Write(const char* p, std::size_t n) {
  while (n > 0 && !error_) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = IoError("write", errno);
      return;
    }
    if (w == 0) {
      error_ = IoError("write", ENOSPC);
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::size_t>(w);
  }
}

void Spool::AppendLarge(std::string_view s) {
  if (error_) return;
  // Fill the buffer, write it, and write what is still larger than the
  // buffer straight from `s`.
  const std::size_t fit = kBuffer - used_;
  std::memcpy(buffer_.get() + used_, s.data(), fit);
  used_ = kBuffer;
  s.remove_prefix(fit);
  (void)Flush();
  if (s.size() >= kBuffer) {
    Write(s.data(), s.size());
    return;
  }
  std::memcpy(buffer_.get(), s.data(), s.size());
  used_ = s.size();
}

std::expected<void, Error> Spool::Flush() {
  if (!error_ && used_ > 0) Write(buffer_.get(), used_);
  used_ = 0;
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<std::size_t, Error> Spool::ReadAt(std::size_t offset, char* out, std::size_t n) const {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError("read", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::expected<std::string, Error> Spool::ReadAll() const {
  std::string text(written_, '\0');
  auto got = ReadAt(0, text.data(), text.size());
  if (!got) return std::unexpected(got.error());
  text.resize(*got);
  return text;
}

}  // namespace websrv
