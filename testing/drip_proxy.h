// DripProxy: a TCP proxy on loopback that passes what the server sends a
// few bytes at a time, as a slow link, a congested proxy or a server that
// writes its result slowly would. Such a peer answers every read in time and
// so passes any read time-out; only a deadline on the whole exchange ends it.
//
// It listens on a free port of 127.0.0.1 and forwards each connection made
// to it to 127.0.0.1:<target port>: the client's bytes as they come, the
// server's at the set rate (each connection has its own rate limit, with
// bursts of at most a twentieth of a second's worth). One thread of its own
// serves the listener and every connection; it holds at most a few KiB of
// the server's bytes, so the server waits in its own writes as it would
// behind a slow link. The destructor closes every connection and joins the
// thread.
//
//   auto proxy = websrv::testing::DripProxy::Start(server->port(), 200);
//   ASSERT_TRUE(proxy) << proxy.error().message;
//   ... connect to 127.0.0.1:(*proxy)->port() ...
//   (*proxy)->SetRate(0);  // from now on as fast as the server sends
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <thread>

#include "utils/error.h"

namespace websrv::testing {

class DripProxy {
 public:
  // Starts the proxy towards 127.0.0.1:`target_port`, passing the server's
  // bytes at `bytes_per_second` (0: as fast as they come). A connection that
  // cannot reach the target is closed at once. The error names the failing
  // step ("drip proxy: bind: Address already in use").
  static std::expected<std::unique_ptr<DripProxy>, Error> Start(int target_port, std::size_t bytes_per_second);

  // Stops the thread and closes the listener and every connection.
  ~DripProxy();
  DripProxy(const DripProxy&) = delete;
  DripProxy& operator=(const DripProxy&) = delete;

  // The loopback port the proxy listens on.
  int port() const { return port_; }

  // Sets the rate of the server's bytes for every connection, open or to
  // come, from the next byte on (0: as fast as they come). Any thread.
  void SetRate(std::size_t bytes_per_second);

  // The connections accepted so far, and the server's bytes passed on to
  // clients so far. Any thread.
  int connections() const { return connections_.load(); }
  std::uint64_t bytes_to_clients() const { return bytes_to_clients_.load(); }

 private:
  DripProxy() = default;
  void Run();
  void Wake();

  int target_port_ = 0;
  int port_ = 0;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd: stop or a new rate
  std::atomic<std::size_t> rate_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> bytes_to_clients_{0};
  std::thread thread_;  // last: starts once everything above stands
};

}  // namespace websrv::testing
