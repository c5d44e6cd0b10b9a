// The spool file of a batch.
#include "websrv/run/spool.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/utils_file.h"

namespace websrv {

// The thread that writes full buffers, in the order they came, while the
// next ones fill. At most kInFlight buffers wait, so memory stays bounded
// when the disk is slower than the writer of the text.
struct Spool::Writer {
  static constexpr std::size_t kInFlight = 2;
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Piece> queue;                   // guarded by mu
  std::vector<std::unique_ptr<char[]>> idle;  // guarded by mu: written buffers to fill again
  bool busy = false;                          // guarded by mu: a piece is being written
  bool stop = false;                          // guarded by mu
  std::optional<Error> error;                 // guarded by mu: the first failed write
  std::thread thread;
};

std::expected<std::unique_ptr<Spool>, Error> Spool::Create(const std::string& dir, FileEnv& env) {
  const std::string where = dir.empty() ? std::string(".") : dir;
  auto file = env.NewUnnamedFile(where);
  if (!file) {
    return std::unexpected(
        Error{"cannot make a spool file in \"" + where + "\": " + std::strerror(file.error()), ErrorKind::kIO});
  }
  return std::unique_ptr<Spool>(new Spool(std::move(*file), where));
}

Spool::Spool(std::unique_ptr<WritableFile> file, std::string dir)
    : file_(std::move(file)), dir_(std::move(dir)), buffer_(std::make_unique_for_overwrite<char[]>(kBuffer)) {}

Spool::~Spool() {
  if (writer_) {
    {
      std::scoped_lock lock(writer_->mu);
      writer_->stop = true;
    }
    writer_->cv.notify_all();
    if (writer_->thread.joinable()) writer_->thread.join();
  }
}

Error Spool::IoError(std::string_view what, int err) const {
  return Error{"cannot " + std::string(what) + " the spool file in \"" + dir_ + "\": " + std::strerror(err),
               ErrorKind::kIO};
}

bool Spool::Write(const char* p, std::size_t n) {
  while (n > 0) {
    const auto w = file_->Write(p, n);
    if (!w || *w == 0) {
      const Error e = IoError("write", w ? ENOSPC : w.error());
      if (writer_) {
        std::scoped_lock lock(writer_->mu);
        if (!writer_->error) writer_->error = e;
      } else if (!error_) {
        error_ = e;
      }
      return false;
    }
    p += *w;
    n -= *w;
  }
  return true;
}

void Spool::HandOver() {
  if (!writer_ && !error_) {
    writer_ = std::make_unique<Writer>();
    try {
      writer_->thread = std::thread([this] {
        Writer& w = *writer_;
        std::unique_lock lock(w.mu);
        while (true) {
          w.cv.wait(lock, [&] { return !w.queue.empty() || w.stop; });
          if (w.queue.empty()) return;
          Writer::Piece piece = std::move(w.queue.front());
          w.queue.pop_front();
          w.busy = true;
          const bool failed = w.error.has_value();
          lock.unlock();
          // After a failed write nothing more is written: the text is lost
          // anyway, and a full disk should not be filled further.
          if (!failed) (void)Write(piece.data.get(), piece.size);
          lock.lock();
          w.busy = false;
          w.idle.push_back(std::move(piece.data));
          w.cv.notify_all();
        }
      });
    } catch (const std::system_error&) {
      writer_.reset();  // no thread to be had: write on the caller's thread
    }
  }
  handed_ += used_;
  if (!writer_) {
    if (!error_) (void)Write(buffer_.get(), used_);
    used_ = 0;
    return;
  }
  std::unique_lock lock(writer_->mu);
  writer_->cv.wait(lock, [&] { return writer_->queue.size() < Writer::kInFlight; });
  writer_->queue.push_back({std::move(buffer_), used_});
  writer_->cv.notify_all();
  if (!writer_->idle.empty()) {
    buffer_ = std::move(writer_->idle.back());
    writer_->idle.pop_back();
  } else {
    lock.unlock();
    buffer_ = std::make_unique_for_overwrite<char[]>(kBuffer);
  }
  used_ = 0;
}

std::expected<void, Error> Spool::Flush() {
  if (used_ > 0 && writer_) {
    HandOver();
  } else if (used_ > 0) {
    // A text that never filled a buffer is written here: no thread is
    // started for it.
    handed_ += used_;
    if (!error_) (void)Write(buffer_.get(), used_);
    used_ = 0;
  }
  if (writer_) {
    std::unique_lock lock(writer_->mu);
    writer_->cv.wait(lock, [&] { return writer_->queue.empty() && !writer_->busy; });
    if (writer_->error) return std::unexpected(*writer_->error);
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<std::size_t, Error> Spool::ReadAt(std::size_t offset, char* out, std::size_t n) const {
  auto got = ReadFileAt(file_->fd(), static_cast<off_t>(offset), out, n);
  if (!got) {
    return std::unexpected(Error{"cannot read the spool file in \"" + dir_ + "\": " + got.error().message, ErrorKind::kIO});
  }
  return got;
}

std::expected<std::string, Error> Spool::ReadAll() const {
  std::string text(size(), '\0');
  auto got = ReadAt(0, text.data(), text.size());
  if (!got) return std::unexpected(got.error());
  text.resize(*got);
  return text;
}

}  // namespace websrv
