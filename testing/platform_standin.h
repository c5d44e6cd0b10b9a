// PlatformStandIn: a local HTTPS stand-in of the data platform for tests.
//
// It generates a fresh test CA and server certificate in a temporary
// directory, starts testing/platform_standin.py on a free loopback port and
// records every request the stand-in receives (method, path, headers, TCP
// connection number and body). The answers of the token and upload paths can
// be switched at any time; see platform_standin.py for what each setting does.
// The process is stopped and the directory removed when the object is
// destroyed, also when a test fails. The stand-in exits by itself when the
// test process dies.
//
//   auto standin = websrv::testing::PlatformStandIn::Start();
//   ASSERT_TRUE(standin) << standin.error().message;
//   client settings: (*standin)->base_url(), (*standin)->ca_file()
//   ... (*standin)->requests() ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace websrv::testing {

// One request as the stand-in received it. Texts are the raw bytes.
struct StandInRequest {
  int seq = 0;         // 1, 2, ... in arrival order
  std::string method;  // "POST"
  std::string path;    // "/get_data/batch_add_data_by_outside"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, duplicates kept
  int connection = 0;  // TCP connection number, 1, 2, ... by first request
  std::string body_path;  // file holding the raw body
  std::int64_t body_size = 0;
  std::string body;  // the raw body (empty when read without bodies)

  // The values of every header named `name` (ASCII case-insensitive), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// How the stand-in answers one of its two paths. Unset members keep the
// built-in answer: {"result":"<token>","code":0} for the token path,
// {"op":"success","message":"ok"} for the upload path, status 200.
struct StandInAnswer {
  std::optional<std::string> body = std::nullopt;  // sent verbatim
  std::optional<int> status = std::nullopt;
  // Declares a Content-Length one byte longer than the body, sends the
  // headers and the first `cut` bytes of the body, then closes.
  std::optional<int> cut = std::nullopt;
  bool close = false;  // reads the request, then closes without answering
  double delay_seconds = 0;
  // Misbehaving peers (see platform_standin.py); each reads the request first.
  bool silent = false;       // sends nothing and keeps the connection open
  double drip_seconds = 0;   // sends the body one byte every drip_seconds
  bool endless = false;      // sends a chunked body ("[[[[...") that never ends
  // Answers only once this many upload requests (this one included) have
  // been recorded, at most 5 minutes later; set before the delay. With 2 on
  // the upload path, two uploads are unanswered at the same time. Changing
  // the answer lets a held request go as soon as the new setting allows.
  std::optional<int> hold_until_uploads = std::nullopt;
  // Extra header lines of the answer, name and value (e.g. Retry-After).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class PlatformStandIn {
 public:
  struct Options {
    std::string token = "test-token";  // token of the built-in token answer
    // The server certificate is signed by a CA other than the one ca_file()
    // names, so a client that trusts ca_file() must refuse it.
    bool foreign_ca = false;
    bool expired = false;     // the server certificate has expired
    bool wrong_host = false;  // the server certificate names another host
  };

  // Generates the certificates, starts the stand-in and waits until it
  // listens. The error tells which step failed, with the stand-in's output.
  static std::expected<std::unique_ptr<PlatformStandIn>, Error> Start(Options options);
  static std::expected<std::unique_ptr<PlatformStandIn>, Error> Start() { return Start(Options{}); }

  ~PlatformStandIn();
  PlatformStandIn(const PlatformStandIn&) = delete;
  PlatformStandIn& operator=(const PlatformStandIn&) = delete;

  // "https://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  int port() const { return port_; }
  // The PEM file of the CA a client should trust.
  std::string ca_file() const { return ca_file_; }
  // The temporary directory (certificates, records, the stand-in's log).
  std::string dir() const { return dir_; }

  // Every request recorded so far, in arrival order. A request is recorded
  // completely before it is answered. With `with_bodies` false the bodies
  // are left on disk (body_path, body_size). Unreadable records are reported
  // as test failures and skipped.
  std::vector<StandInRequest> requests(bool with_bodies = true) const;
  // The number of distinct TCP connections among the recorded requests.
  int connection_count() const;
  // Waits until at least `n` requests to `path` are recorded or `timeout`
  // passes; whether they were.
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;

  // Switch the answers from the next request on. A failure to write the
  // control file is reported as a test failure.
  void SetToken(std::string token);
  void SetTokenAnswer(StandInAnswer answer);
  void SetUploadAnswer(StandInAnswer answer);
  // Back to the built-in answers and the start token.
  void ResetAnswers();

  // Stops the stand-in (SIGTERM, then SIGKILL after 5 s) and waits for it.
  // The destructor calls it; calling it twice is harmless.
  void Stop();

  // The stand-in's standard output and error so far (for failure messages).
  std::string log() const;

 private:
  explicit PlatformStandIn(std::string dir) : dir_(std::move(dir)) {}
  void WriteControl();

  std::string dir_;
  std::string ca_file_;
  std::string token_;
  std::string start_token_;
  StandInAnswer token_answer_;
  StandInAnswer upload_answer_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace websrv::testing
