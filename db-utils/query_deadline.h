// The deadline of one database query: a thread of its own waits until the
// query's time is up and then shuts the query's socket down (shutdown(2),
// both directions). A read or write blocked on that socket, in whichever
// thread, returns at once, and the client library reports the connection as
// lost; the watching thread touches nothing but the socket, so it shares no
// state with the client library and needs no lock of it.
//
// A thread and shutdown(2) rather than the client's non-blocking calls:
// MariaDB Connector/C runs those on coroutines with stacks of its own, which
// the sanitizers cannot follow, and every blocking step of a result (the
// drain of an unfinished one too) would need a loop of its own around them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/error.h"

namespace websrv {

class QueryDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Watches the socket `fd` until `deadline` (a negative `fd`: no socket
  // yet, the deadline is only noted). The watch keeps a duplicate of the
  // descriptor, so it shuts down the socket that `fd` named when it was
  // given, even when the client library has closed `fd` meanwhile and the
  // number names another file by now. Errors: the duplicate or the thread
  // cannot be made ("cannot watch the query's deadline: Too many open
  // files").
  static std::expected<std::unique_ptr<QueryDeadline>, Error> Start(int fd, TimePoint deadline);

  // Stop().
  ~QueryDeadline();
  QueryDeadline(const QueryDeadline&) = delete;
  QueryDeadline& operator=(const QueryDeadline&) = delete;

  // Moves the watch to the socket `fd`, keeping the deadline (the statement
  // is sent again on a new connection). Does nothing once the deadline has
  // passed. Errors as for Start; the old socket is no longer watched then.
  std::expected<void, Error> Watch(int fd);

  // Ends the watch: when it returns, the socket is never touched again, its
  // duplicate is closed and the thread has ended. Calling it twice is fine;
  // any thread but the watch's own may call it.
  void Stop();

  // True when the deadline passed while the watch ran: the socket has been
  // shut down. Once a blocked read has ended because of that, this is true
  // in the reading thread too. Any thread.
  bool Passed() const;

 private:
  explicit QueryDeadline(TimePoint deadline) : deadline_(deadline) {}
  void Run();

  const TimePoint deadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;          // guarded by mu_: the duplicate, or -1
  bool stop_ = false;    // guarded by mu_
  bool passed_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace websrv
