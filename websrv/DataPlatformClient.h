// The client of the data platform's web API: obtains an access token with the
// application's credentials and uploads one site's batch document with it,
// both as HTTPS form posts over the web client of the process (web_client.h).
//
// All clients of the process share the web client's pool of connections, so
// a token request and the upload that follows it to the same platform
// normally go over one TLS connection. Certificates are always verified.
// Every wait is bounded (see DataPlatformSettings) and every answer body is
// capped (kMaxTokenAnswerBytes, kMaxUploadAnswerBytes), so a platform that
// stalls or talks without end cannot hold a site run or its memory.
// The client writes no log: what went wrong comes back as an error or as
// WebResponse::readError, and the caller logs it. The application secret
// never appears in an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"
#include "websrv/web_client.h"  // WebResponse, InitWebClient

namespace websrv {

// The default time limits of DataPlatformSettings, in seconds.
inline constexpr std::int64_t kDefaultConnectTimeoutSeconds = 30;
inline constexpr std::int64_t kDefaultLowSpeedSeconds = 60;
inline constexpr std::int64_t kDefaultTokenTimeoutSeconds = 120;

// Where the platform is, how the application proves who it is, and how long
// the client waits.
struct DataPlatformSettings {
  std::string apiBase;    // "https://host[:port]", no trailing "/"
  std::string appId;      // 18 decimal digits
  std::string appSecret;  // 32 lowercase hexadecimal characters; never logged
  std::string caFile;     // PEM bundle trusted in place of the system roots; empty: system roots

  // Time limits in seconds, as the configuration gives them; validation
  // wants whole numbers from 1 to 86400. A request uses the default in place
  // of a value outside that range, so no setting gives an unbounded wait.
  // Connecting (TCP and TLS handshake) may take this long (CURLOPT_CONNECTTIMEOUT).
  std::int64_t connectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
  // A request is abandoned when fewer than 1 byte per second moved, either
  // way, for this long (CURLOPT_LOW_SPEED_LIMIT/_TIME).
  std::int64_t lowSpeedSeconds = kDefaultLowSpeedSeconds;
  // The token request as a whole may take this long (CURLOPT_TIMEOUT). The
  // upload has no total limit: a batch can be hundreds of megabytes.
  std::int64_t tokenTimeoutSeconds = kDefaultTokenTimeoutSeconds;
};

// The largest answer body read, in bytes: the token answer, the upload answer.
inline constexpr std::size_t kMaxTokenAnswerBytes = 1 << 20;
inline constexpr std::size_t kMaxUploadAnswerBytes = 16 << 20;

// Looks an environment variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnv(const char* name);

// Builds the settings from the application configuration document (member
// "dataPlatform" with "apiBase", "appId", "appSecret", "caFile"; absent
// members give empty texts) and then the environment: each of
// DATA_PLATFORM_API_BASE, DATA_PLATFORM_APP_ID, DATA_PLATFORM_APP_SECRET and
// DATA_PLATFORM_CA_FILE replaces its setting when it is set, even to "".
// The time limits come from the members "connectTimeoutSeconds",
// "lowSpeedSeconds" and "tokenTimeoutSeconds" of "dataPlatform" (JSON
// integers; absent: the default). A value that is not a whole number (a
// string, 1.5, true, null, ...) is kept as 0, which validation reports.
// `appConfig` is only read; call it from one thread.
DataPlatformSettings DataPlatformSettingsFrom(const std::optional<SuperValue>& appConfig,
                                              const EnvLookup& env = ProcessEnv);

// The problems of `settings`, one text each, empty when there is none, e.g.
// "dataPlatform.appId must be 18 digits" or "dataPlatform.lowSpeedSeconds
// must be a whole number of seconds from 1 to 86400". The secret is never
// quoted.
std::vector<std::string> ValidateDataPlatformSettings(const DataPlatformSettings& settings);

// Values of the answers are read as follows: a string, number, boolean or
// null gives its value text (a string decoded); an object or array gives its
// compact JSON text.
struct AccessToken {
  std::string token;  // "result" of the answer; "" when it has none or is not plain
  // False when "result" is an object or array: no usable token (`token` is "").
  bool plain = true;
  WebResponse response;
};

struct SubmitResult {
  std::string op;       // "op" of the answer, "" when absent
  std::string message;  // "message" of the answer, "" when absent
  WebResponse response;
};

// What a site run asks of the data platform. DataPlatformClient is the real
// one; the delivery simulation puts a faulty stand-in in its place.
class DataPlatform {
 public:
  virtual ~DataPlatform() = default;
  virtual std::string UploadUrl() const = 0;
  virtual std::expected<AccessToken, Error> GetAccessToken() const = 0;
  virtual std::expected<SubmitResult, Error> SubmitBatch(std::string_view token, std::string_view dataBase,
                                                         std::string_view dataHost,
                                                         std::string_view batchText) const = 0;
};

// Talks to one platform. Holds only its settings: calls from several threads
// at once are fine.
class DataPlatformClient final : public DataPlatform {
 public:
  explicit DataPlatformClient(DataPlatformSettings settings);

  const DataPlatformSettings& settings() const { return settings_; }

  // The address of the upload: apiBase + "/get_data/batch_add_data_by_outside".
  std::string UploadUrl() const override;

  // POSTs appId and appSecret to apiBase + "/common_api/api_access_token/
  // get_access_token" and reads the token from the answer's "result".
  // Error: the address and libcurl's reason when no status line came, e.g.
  // "POST https://127.0.0.1:1/common_api/...: Failed to connect to ..." or
  // "POST ...: Operation timed out after 120000 milliseconds with 0 bytes
  // received". A body that breaks off, stalls or passes
  // kMaxTokenAnswerBytes after the status line is not an error: the
  // response carries readError, and the bytes that arrived are read as the
  // answer (none when it was over the cap).
  std::expected<AccessToken, Error> GetAccessToken() const override;

  // POSTs the batch text as "data" with "dataBase" and "dataHost" to apiBase +
  // "/get_data/batch_add_data_by_outside", with the header
  // "Cookie: generator=<token>", and reads "op" and "message" of the answer.
  // A token holding a control character (a byte below 0x20, or 0x7F) is
  // refused before anything is sent: the error is "invalid access token".
  // Other errors and bodies that do not arrive whole as for GetAccessToken,
  // with the cap kMaxUploadAnswerBytes; the upload has no total time limit,
  // only the low-speed rule. The form is encoded piece by piece while libcurl
  // sends it (with its Content-Length), so no encoded copy of the batch is
  // held in memory.
  std::expected<SubmitResult, Error> SubmitBatch(std::string_view token, std::string_view dataBase,
                                                 std::string_view dataHost,
                                                 std::string_view batchText) const override;

 private:
  DataPlatformSettings settings_;
};

}  // namespace websrv
