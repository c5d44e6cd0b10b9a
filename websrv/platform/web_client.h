// The web client of the process: HTTPS POSTs over libcurl, straight or
// through a forward proxy, and the choice of that proxy from the environment.
//
// All requests of the process share one pool of connections (TLS sessions and
// resolved names included), so requests in a row to the same server normally
// go over one TLS connection. Certificates are always verified. Every wait is
// bounded (RequestLimits) and every answer body is capped, so a server that
// stalls or talks without end cannot hold the caller or its memory. TCP
// keep-alive is on. The proxy is the caller's choice (RequestRoute, usually
// ProxyUrlFor of web_proxy.h): libcurl's own reading of the environment is
// switched off, so what websrv-check shows (ProxyFor) is the way requests go.
// The client writes no log: what went wrong comes back as an error or as
// WebResponse::readError, and the caller logs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace websrv {

class FormStream;

// Initialises libcurl and the shared connection pool of the process. Call it
// once at start-up before any thread starts; later calls do nothing.
// HttpsPost also calls it on first use, which is fine for tests.
void InitWebClient();

// One answer of the server as it arrived; status and body are not judged.
struct WebResponse {
  long status = 0;   // HTTP status code
  std::string body;  // the bytes received (all of them, or those before a break)
  // With status 429 or 503 and one readable Retry-After header: the wait it
  // asks for (RetryAfterSeconds of retry_after.h), counted from the answer's Date header
  // when it has a readable one (so that a wrong clock here does not matter),
  // else from the moment the answer arrived. None otherwise.
  std::optional<std::int64_t> retryAfterSeconds;
  // Set when the status line arrived but the body did not arrive whole:
  // "POST <url>: <reason>", e.g. libcurl's "Operation too slow. ..." for a
  // body that stalled, or "POST <url>: the answer is larger than 16777216
  // bytes; it was not read" for a body over the cap, in which case `body` is
  // empty and nothing of the answer is read. The caller decides whether to
  // log it.
  std::optional<std::string> readError;
};

// Whom a request trusts and which way it goes.
struct RequestRoute {
  // PEM text of the CAs trusted in place of the system's roots (CA file and
  // CA directory both); empty: the system's roots.
  std::string_view ca_pem;
  // The proxy URL (as https_proxy holds it); empty: straight to the server.
  std::string_view proxy;
};

// What one request may take: its time limits (seconds; 0: none) and the
// largest answer body it reads.
struct RequestLimits {
  long connect_seconds = 0;    // TCP and TLS handshake (CURLOPT_CONNECTTIMEOUT)
  long low_speed_seconds = 0;  // fewer than 1 byte per second either way for this long
  long total_seconds = 0;      // the whole request (CURLOPT_TIMEOUT)
  std::size_t max_answer_bytes = 0;
};

// POSTs `body` to `url` (https only, HTTP/1.1) with the header lines
// `headers` ("Name: value") within `limits`, along `route`. `stream`, when
// given, supplies the body in place of `body`, read while it is sent, with
// its Content-Length; it must live until the call returns.
// Error: "POST <url>: " and libcurl's reason when no status line came, e.g.
// "POST https://127.0.0.1:1/x: Failed to connect to ..."; through a proxy
// that cannot be reached (not resolved, refused, no answer to connecting)
// "POST <url>: cannot reach the proxy http://user:***@127.0.0.1:3128:
// Failed to connect to ...", and after it was reached the reason with
// " (through the proxy http://...)" at its end; the proxy always as
// MaskProxyUrl (web_proxy.h) shows it, and libcurl's own text with the
// proxy's credentials masked wherever it quotes them (MaskProxyCredentialsIn:
// "cannot reach the proxy http://user:***@127.0.0.1:99999: Unsupported
// proxy syntax in 'http://user:***@127.0.0.1:99999'"); no URL in an error
// shows a password (MaskUrlCredentialsIn). When the status line came but the body did not
// arrive whole, the response carries readError and the bytes that arrived
// (none when over the cap).
// Safe to call from several threads at once.
std::expected<WebResponse, Error> HttpsPost(const RequestRoute& route, const RequestLimits& limits,
                                            const std::string& url, std::string_view body,
                                            const std::vector<std::string>& headers, FormStream* stream = nullptr);

}  // namespace websrv
