// The dripping proxy: one poll loop over the listener and every connection.
#include "testing/drip_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace websrv::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The server's bytes held at most per connection; the rest waits in the
// server's socket, so the server feels the slow link.
constexpr std::size_t kHeld = 4096;
// The client's bytes held at most per connection.
constexpr std::size_t kHeldUp = 64 * 1024;

Error StepError(const char* step) { return Error{std::string("drip proxy: ") + step + ": " + std::strerror(errno)}; }

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// One client's connection and the proxy's own to the server.
struct Link {
  Fd client, server;
  std::string up;    // from the client, not yet written to the server
  std::string down;  // from the server, not yet written to the client
  bool client_done = false;  // the client closed: pass on what it sent, then close
  bool server_done = false;  // the server closed: pass on what it sent, then close
  bool closed = false;
  double budget = 0;    // bytes the rate allows now
  bool ready = false;   // the budget allows a send of a burst (or all that is held)
  Clock::time_point refilled = Clock::now();
};

// Writes what `from` holds to `fd`, at most `limit` bytes; false when the
// peer is gone.
bool WriteSome(int fd, std::string& from, std::size_t limit, std::size_t& written) {
  written = 0;
  if (from.empty() || limit == 0) return true;
  ssize_t n = ::send(fd, from.data(), std::min(limit, from.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  from.erase(0, static_cast<std::size_t>(n));
  written = static_cast<std::size_t>(n);
  return true;
}

// Reads what `fd` has into `to`, up to `room` bytes; false at its end or on
// an error.
bool ReadSome(int fd, std::string& to, std::size_t room) {
  if (room == 0) return true;
  char buf[16 * 1024];
  ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  to.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::expected<std::unique_ptr<DripProxy>, Error> DripProxy::Start(int target_port, std::size_t bytes_per_second) {
  std::unique_ptr<DripProxy> p(new DripProxy());
  p->target_port_ = target_port;
  p->rate_ = bytes_per_second;
  p->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->listener_ < 0) return std::unexpected(StepError("socket"));
  sockaddr_in addr = Loopback(0);
  if (::bind(p->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(StepError("bind"));
  if (::listen(p->listener_, 16) != 0) return std::unexpected(StepError("listen"));
  socklen_t len = sizeof addr;
  if (::getsockname(p->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(StepError("getsockname"));
  p->port_ = ntohs(addr.sin_port);
  p->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_ < 0) return std::unexpected(StepError("eventfd"));
  try {
    p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{std::string("drip proxy: thread: ") + e.what()});
  }
  return p;
}

DripProxy::~DripProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

void DripProxy::SetRate(std::size_t bytes_per_second) {
  rate_ = bytes_per_second;
  Wake();
}

void DripProxy::Wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void DripProxy::Run() {
  std::vector<Link> links;
  std::vector<pollfd> fds;
  while (!stop_) {
    const std::size_t rate = rate_;
    // A burst is a twentieth of a second's worth, at least a byte.
    const double burst = std::max(1.0, static_cast<double>(rate) / 20);
    const auto now = Clock::now();
    int timeout_ms = -1;
    for (Link& l : links) {
      l.ready = rate == 0;
      if (rate == 0) continue;
      const double seconds = std::chrono::duration<double>(now - l.refilled).count();
      l.budget = std::min(burst, l.budget + seconds * static_cast<double>(rate));
      l.refilled = now;
      // Wait for a whole burst (or all that is held) rather than wake per byte.
      const double want = std::min(burst, static_cast<double>(l.down.size()));
      l.ready = l.budget >= want;
      if (!l.down.empty() && !l.ready) {
        const int ms = static_cast<int>(std::ceil((want - l.budget) * 1000 / static_cast<double>(rate)));
        timeout_ms = timeout_ms < 0 ? std::max(ms, 1) : std::min(timeout_ms, std::max(ms, 1));
      }
    }

    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    // A side that is asked nothing is left out (a negative descriptor):
    // a closed peer would otherwise report its hang-up on every round.
    auto watch = [&fds](int fd, int events) { fds.push_back({events ? fd : -1, static_cast<short>(events), 0}); };
    for (const Link& l : links) {
      const bool may_send = !l.down.empty() && l.ready;
      watch(l.client.get(), (!l.client_done && l.up.size() < kHeldUp ? POLLIN : 0) | (may_send ? POLLOUT : 0));
      watch(l.server.get(), (!l.server_done && l.down.size() < kHeld ? POLLIN : 0) | (!l.up.empty() ? POLLOUT : 0));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
    if (stop_) break;

    for (std::size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      const short cev = fds[2 + 2 * i].revents, sev = fds[3 + 2 * i].revents;
      // Either side's end ends the link once what that side sent is passed
      // on; an error or a failed write ends it at once.
      if ((cev & (POLLIN | POLLHUP | POLLERR)) && !l.client_done) {
        if (!ReadSome(l.client.get(), l.up, kHeldUp - l.up.size())) l.client_done = true;
      }
      if (!l.closed && (sev & (POLLIN | POLLHUP | POLLERR)) && !l.server_done) {
        if (!ReadSome(l.server.get(), l.down, kHeld - l.down.size())) l.server_done = true;
      }
      std::size_t written = 0;
      if (!l.closed && (sev & POLLOUT) && !WriteSome(l.server.get(), l.up, l.up.size(), written)) l.closed = true;
      if (!l.closed && (cev & POLLOUT)) {
        const std::size_t limit = rate == 0 ? l.down.size() : static_cast<std::size_t>(l.budget);
        if (!WriteSome(l.client.get(), l.down, limit, written)) l.closed = true;
        if (rate != 0) l.budget -= static_cast<double>(written);
        bytes_to_clients_ += written;
      }
      if ((l.server_done && l.down.empty()) || (l.client_done && l.up.empty())) l.closed = true;
    }
    std::erase_if(links, [](const Link& l) { return l.closed; });

    if (fds[1].revents & POLLIN) {
      Fd client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() >= 0) {
        ++connections_;
        // A blocking connect: on loopback it is done at once or refused.
        Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in target = Loopback(target_port_);
        if (server.get() >= 0 && ::connect(server.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
          Link l;
          l.client = std::move(client);
          l.server = std::move(server);
          l.budget = rate == 0 ? 0 : burst;
          links.push_back(std::move(l));
        }
      }
    }
  }
}

}  // namespace websrv::testing
