// A spool file: a large text written once, front to back, then read as often
// as it is needed (standard output, the upload's body, the log), without
// ever being held whole in memory. The file has no name: it is made with
// O_TMPFILE (or made and unlinked at once where the file system cannot), so
// it takes no room once closed, also when the process is killed. It is made
// and written through the run's FileEnv (utils/file_env.h) and read back by
// its descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/file_env.h"

namespace websrv {

class Spool {
 public:
  // A new, empty spool file in `dir` (empty: the working directory), made
  // by `env`, which must outlive the spool. Error: "cannot make a spool file
  // in \"<dir>\": <reason>".
  static std::expected<std::unique_ptr<Spool>, Error> Create(const std::string& dir, FileEnv& env = RealFileEnv());
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds `s` at the end. Bytes gather in a buffer; a full buffer goes to the
  // file on a thread of the spool's own while the next one fills, so the
  // writer of a large text never waits for the disk. A write that fails (a
  // full disk) is kept as the spool's error, and later appends are dropped.
  void Append(std::string_view s) {
    while (s.size() > kBuffer - used_) {
      const std::size_t fit = kBuffer - used_;
      std::memcpy(buffer_.get() + used_, s.data(), fit);
      used_ = kBuffer;
      s.remove_prefix(fit);
      HandOver();
    }
    std::memcpy(buffer_.get() + used_, s.data(), s.size());
    used_ += s.size();
  }
  // Writes what is left and waits until the file has every byte appended.
  // The first error of any write so far, if one failed.
  std::expected<void, Error> Flush();

  // Bytes appended so far.
  std::size_t size() const { return handed_ + used_; }
  int fd() const { return file_->fd(); }

  // The bytes from `offset` (after Flush): up to `n` of them into `out`;
  // fewer only at the end of the file.
  std::expected<std::size_t, Error> ReadAt(std::size_t offset, char* out, std::size_t n) const;
  // The whole text (after Flush), for small spools and tests.
  std::expected<std::string, Error> ReadAll() const;

  static constexpr std::size_t kBuffer = std::size_t{1} << 20;

 private:
  struct Writer;
  Spool(std::unique_ptr<WritableFile> file, std::string dir);
  // Passes the full buffer on to be written and takes an empty one.
  void HandOver();
  // Writes `n` bytes at the end of the file; false (and error set) on failure.
  bool Write(const char* p, std::size_t n);
  Error IoError(std::string_view what, int err) const;

  std::unique_ptr<WritableFile> file_;
  std::string dir_;
  std::unique_ptr<char[]> buffer_;  // being filled
  std::size_t used_ = 0;            // bytes in buffer_
  std::size_t handed_ = 0;          // bytes passed on to be written
  std::unique_ptr<Writer> writer_;  // started with the first full buffer
  std::optional<Error> error_;      // of a write made on the caller's thread
};

}  // namespace websrv
