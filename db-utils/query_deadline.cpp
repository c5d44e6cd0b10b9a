// The deadline of one query: a waiting thread that shuts the socket down.
#include "db-utils/query_deadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace websrv {

namespace {

Error WatchError(int err) { return Error{std::string("cannot watch the query's deadline: ") + std::strerror(err)}; }

// A close-on-exec duplicate of `fd` (servers and tools started later must
// not inherit it), -1 for a negative `fd`.
std::expected<int, Error> Duplicate(int fd) {
  if (fd < 0) return -1;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(WatchError(errno));
  return copy;
}

}  // namespace

std::expected<std::unique_ptr<QueryDeadline>, Error> QueryDeadline::Start(int fd, TimePoint deadline) {
  auto copy = Duplicate(fd);
  if (!copy) return std::unexpected(copy.error());
  std::unique_ptr<QueryDeadline> d(new QueryDeadline(deadline));
  d->fd_ = *copy;
  try {
    d->thread_ = std::thread([p = d.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    // The destructor closes the duplicate; there is no thread to join.
    return std::unexpected(WatchError(e.code().value()));
  }
  return d;
}

QueryDeadline::~QueryDeadline() { Stop(); }

void QueryDeadline::Run() {
  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, deadline_, [this] { return stop_; })) return;
  // Noted before the shutdown and under the lock: a reader whose read the
  // shutdown ends asks Passed() after that and so waits for the lock.
  passed_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, Error> QueryDeadline::Watch(int fd) {
  std::scoped_lock lock(mu_);
  if (passed_ || stop_) return {};
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto copy = Duplicate(fd);
  if (!copy) return std::unexpected(copy.error());
  fd_ = *copy;
  return {};
}

void QueryDeadline::Stop() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
    // The thread shuts the socket down only under this lock, so once the
    // duplicate is closed here it cannot reach a file that reuses the number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool QueryDeadline::Passed() const {
  std::scoped_lock lock(mu_);
  return passed_;
}

}  // namespace websrv
