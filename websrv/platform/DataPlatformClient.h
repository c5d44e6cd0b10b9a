// The client of the data platform's web API: obtains an access token with the
// application's credentials and uploads one site's batch document with it,
// both as HTTPS form posts over the web client of the process (web_client.h).
//
// All clients of the process share the web client's pool of connections, so
// a token request and the upload that follows it to the same platform
// normally go over one TLS connection. Certificates are always verified.
// Every wait is bounded (see DataPlatformSettings) and every answer body is
// capped (kMaxTokenAnswerBytes, kMaxUploadAnswerBytes), so a platform that
// stalls or talks without end cannot hold a site run or its memory. Requests
// go through the proxy that the environment names (https_proxy, no_proxy;
// see web_proxy.h).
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
#include "websrv/platform/form_encoding.h"  // FormFile
#include "websrv/platform/web_client.h"  // WebResponse, InitWebClient
#include "websrv/platform/web_proxy.h"   // EnvLookup, ProcessEnv

namespace websrv {

// The default time limits of DataPlatformSettings, in seconds.
inline constexpr std::int64_t kDefaultConnectTimeoutSeconds = 30;
inline constexpr std::int64_t kDefaultLowSpeedSeconds = 60;
inline constexpr std::int64_t kDefaultTokenTimeoutSeconds = 120;
// Half an hour: a batch of some hundred MB still goes through a link of a
// few hundred kB/s.
inline constexpr std::int64_t kDefaultUploadTimeoutSeconds = 1800;

// Where the platform is, how the application proves who it is, and how long
// the client waits.
struct DataPlatformSettings {
  std::string apiBase;    // "https://host[:port]", no trailing "/"
  std::string appId;      // 18 decimal digits
  std::string appSecret;  // 32 lowercase hexadecimal characters; never logged
  std::string caFile;     // PEM bundle trusted in place of the system roots; empty: system roots
  // A file that holds the application secret alone (a systemd credential);
  // when set, its content is the secret and appSecret is not used. Read at
  // every token request.
  std::string appSecretFile{};
  // The proxy URL the requests go through (ProxyUrlFor of apiBase); empty:
  // straight to the platform.
  std::string proxy{};

  // Time limits in seconds, as the configuration gives them; validation
  // wants whole numbers from 1 to 86400. A request uses the default in place
  // of a value outside that range, so no setting gives an unbounded wait.
  // Connecting (TCP and TLS handshake) may take this long (CURLOPT_CONNECTTIMEOUT).
  std::int64_t connectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
  // A request is abandoned when fewer than 1 byte per second moved, either
  // way, for this long (CURLOPT_LOW_SPEED_LIMIT/_TIME).
  std::int64_t lowSpeedSeconds = kDefaultLowSpeedSeconds;
  // The token request as a whole may take this long (CURLOPT_TIMEOUT).
  std::int64_t tokenTimeoutSeconds = kDefaultTokenTimeoutSeconds;
  // The upload as a whole, its answer included, may take this long: an
  // answer that trickles in just above the low-speed rule ends here.
  std::int64_t uploadTimeoutSeconds = kDefaultUploadTimeoutSeconds;
};

// The largest answer body read, in bytes: the token answer, the upload answer.
inline constexpr std::size_t kMaxTokenAnswerBytes = 1 << 20;
inline constexpr std::size_t kMaxUploadAnswerBytes = 16 << 20;

// Builds the settings from the application configuration document (member
// "dataPlatform" with "apiBase", "appId", "appSecret", "caFile",
// "appSecretFile"; absent members give empty texts) and then the
// environment: each of DATA_PLATFORM_API_BASE, DATA_PLATFORM_APP_ID,
// DATA_PLATFORM_APP_SECRET and DATA_PLATFORM_CA_FILE replaces its setting
// when it is set, even to "" (an "appSecretFile" still wins over the secret
// of either). The proxy is ProxyUrlFor(apiBase, env).
// The time limits come from the members "connectTimeoutSeconds",
// "lowSpeedSeconds", "tokenTimeoutSeconds" and "uploadTimeoutSeconds" of
// "dataPlatform" (JSON integers; absent: the default). A value that is not
// a whole number (a string, 1.5, true, null, ...) is kept as 0, which
// validation reports. No file is read here.
// `appConfig` is only read; call it from one thread.
DataPlatformSettings DataPlatformSettingsFrom(const std::optional<SuperValue>& appConfig,
                                              const EnvLookup& env = ProcessEnv);

// The problems of `settings`, one text each, empty when there is none, e.g.
// "dataPlatform.appId must be 18 digits", "dataPlatform.lowSpeedSeconds
// must be a whole number of seconds from 1 to 86400" or, for the files it
// reads (ReadSettingFile, ReadSecretFile), "dataPlatform.caFile is not a
// regular file: /x" and "dataPlatform.appSecretFile is empty: /x". The
// secret is never quoted.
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
// A batch spooled to files: its text, and the text's form encoding (the
// upload's "data" field, encoded=true).
struct BatchFiles {
  FormFile text;
  FormFile form;
};

class DataPlatform {
 public:
  virtual ~DataPlatform() = default;
  virtual std::string UploadUrl() const = 0;
  // The address of the token request; "" when there is none to name.
  virtual std::string TokenUrl() const { return std::string(); }
  virtual std::expected<AccessToken, Error> GetAccessToken() const = 0;
  virtual std::expected<SubmitResult, Error> SubmitBatch(std::string_view token, std::string_view dataBase,
                                                         std::string_view dataHost,
                                                         std::string_view batchText) const = 0;
  // As SubmitBatch, with the batch in files (a run's spools): its text, and
  // the text's form encoding. By default the text is read whole and handed
  // to SubmitBatch.
  virtual std::expected<SubmitResult, Error> SubmitBatchFile(std::string_view token, std::string_view dataBase,
                                                             std::string_view dataHost, const BatchFiles& batch) const;
};

// Talks to one platform. Holds only its settings: calls from several threads
// at once are fine.
class DataPlatformClient final : public DataPlatform {
 public:
  explicit DataPlatformClient(DataPlatformSettings settings);

  const DataPlatformSettings& settings() const { return settings_; }

  // The address of the upload: apiBase + "/get_data/batch_add_data_by_outside".
  std::string UploadUrl() const override;
  // apiBase + "/common_api/api_access_token/get_access_token".
  std::string TokenUrl() const override;

  // POSTs appId and appSecret to apiBase + "/common_api/api_access_token/
  // get_access_token" and reads the token from the answer's "result".
  // Error: the address and libcurl's reason when no status line came, e.g.
  // "POST https://127.0.0.1:1/common_api/...: Failed to connect to ..." or
  // "POST ...: Operation timed out after 120000 milliseconds with 0 bytes
  // received" (through a proxy as HttpsPost says), or the address and why
  // the caFile or appSecretFile cannot be used, before anything is sent
  // ("POST ...: dataPlatform.caFile is not a regular file: /x"; both files
  // are read for every request). A body that breaks off, stalls or passes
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
  // with the cap kMaxUploadAnswerBytes and the time limit
  // uploadTimeoutSeconds. The form is encoded piece by piece while libcurl
  // sends it (with its Content-Length), so no encoded copy of the batch is
  // held in memory.
  std::expected<SubmitResult, Error> SubmitBatch(std::string_view token, std::string_view dataBase,
                                                 std::string_view dataHost,
                                                 std::string_view batchText) const override;
  // As SubmitBatch; the batch's form encoding is read from its file while it
  // is sent, so that no copy of the batch is held in memory at all.
  std::expected<SubmitResult, Error> SubmitBatchFile(std::string_view token, std::string_view dataBase,
                                                     std::string_view dataHost, const BatchFiles& batch) const override;

 private:
  std::expected<SubmitResult, Error> Submit(std::string_view token, FormStream& body) const;

  // The text of caFile, read now; "" when none is set.
  std::expected<std::string, Error> CaPem() const;

  DataPlatformSettings settings_;
};

}  // namespace websrv
