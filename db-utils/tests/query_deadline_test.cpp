// The deadline of a query on pairs of connected sockets: what it shuts down,
// and what it must leave alone (a watch that was stopped, a descriptor number
// that names another socket by the time the deadline comes).
#include "db-utils/query_deadline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace websrv {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Two connected stream sockets, closed with the object.
struct SocketPair {
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd.data())) << std::strerror(errno); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  std::array<int, 2> fd{-1, -1};
};

// Whether a byte sent from `from` arrives at `to`: the pair still works.
bool Carries(int from, int to) {
  const char out = 'x';
  if (::send(from, &out, 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{to, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char in = 0;
  return ::recv(to, &in, 1, 0) == 1 && in == out;
}

// Waits until the deadline has passed; false after 20 s.
bool AwaitPassed(const QueryDeadline& d) {
  const auto give_up = Steady::now() + std::chrono::seconds(20);
  while (!d.Passed() && Steady::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
  return d.Passed();
}

TEST(QueryDeadlineTest, EndsAReadBlockedInAnotherThreadAtTheDeadline) {
  SocketPair pair;
  const auto start = Steady::now();
  auto d = QueryDeadline::Start(pair.fd[0], start + milliseconds(300));
  ASSERT_TRUE(d) << d.error().message;
  ssize_t got = -2;
  bool passed_seen_by_reader = false;
  std::thread reader([&] {
    char buf[16];
    got = ::recv(pair.fd[0], buf, sizeof buf, 0);  // the peer never sends
    passed_seen_by_reader = (*d)->Passed();
  });
  reader.join();
  const auto took = Steady::now() - start;
  EXPECT_EQ(0, got);  // the end of the stream, as a closed peer gives
  EXPECT_TRUE(passed_seen_by_reader);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(20));
  // Both directions are shut: the peer reads the end too.
  char c;
  EXPECT_EQ(0, ::recv(pair.fd[1], &c, 1, 0));
}

TEST(QueryDeadlineTest, LeavesAloneWhatItNoLongerWatches) {
  const struct {
    const char* name;
    bool stop_first;     // Stop() before the deadline
    bool reuse_number;   // the watched descriptor closed, its number given to another socket
    bool move_watch;     // Watch() moves the deadline to another socket
  } kCases[] = {
      {"stopped before the deadline", true, false, false},
      {"its number reused by another socket", false, true, false},
      {"the watch moved to another socket", false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair watched, other;
    auto d = QueryDeadline::Start(watched.fd[0], Steady::now() + milliseconds(c.stop_first ? 60000 : 200));
    ASSERT_TRUE(d) << d.error().message;
    if (c.reuse_number) {
      // As the client library closes its socket on a broken read and the
      // next socket of the process gets the lowest free number.
      ASSERT_EQ(watched.fd[0], ::dup2(other.fd[0], watched.fd[0])) << std::strerror(errno);
      ::close(other.fd[0]);
      other.fd[0] = watched.fd[0];
      watched.fd[0] = -1;
    }
    if (c.move_watch) {
      ASSERT_TRUE((*d)->Watch(other.fd[0]));
    }
    if (c.stop_first) {
      (*d)->Stop();
      EXPECT_FALSE((*d)->Passed());
      EXPECT_TRUE(Carries(watched.fd[0], watched.fd[1]));
      EXPECT_TRUE(Carries(watched.fd[1], watched.fd[0]));
      continue;
    }
    ASSERT_TRUE(AwaitPassed(**d));
    // Looked at before Stop, which closes the watch's own descriptor: the
    // socket watched last is shut down (its peer reads the end), the other
    // one still carries bytes both ways.
    const int shut_peer = c.reuse_number ? watched.fd[1] : other.fd[1];
    const int alive = c.reuse_number ? other.fd[0] : watched.fd[0];
    const int alive_peer = c.reuse_number ? other.fd[1] : watched.fd[1];
    char ch;
    EXPECT_EQ(0, ::recv(shut_peer, &ch, 1, 0));
    EXPECT_TRUE(Carries(alive, alive_peer));
    EXPECT_TRUE(Carries(alive_peer, alive));
    (*d)->Stop();
  }
}

}  // namespace
}  // namespace websrv
