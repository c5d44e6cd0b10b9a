// The client of the data platform's web API: obtains an access token with the
// application's credentials and uploads one site's batch document with it,
// both as HTTPS form posts (libcurl).
//
// All clients of the process share one pool of connections (TLS sessions and
// resolved names included), so a token request and the upload that follows
// it to the same platform normally go over one TLS connection. Certificates
// are always verified. Requests have no time-out; TCP keep-alive is on.
// The application secret never appears in a log line or an error text.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"

namespace websrv {

// Where the platform is and how the application proves who it is.
struct DataPlatformSettings {
  std::string apiBase;    // "https://host[:port]", no trailing "/"
  std::string appId;      // 18 decimal digits
  std::string appSecret;  // 32 lowercase hexadecimal characters; never logged
  std::string caFile;     // PEM bundle trusted in place of the system roots; empty: system roots
};

// Looks an environment variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnv(const char* name);

// Builds the settings from the application configuration document (member
// "dataPlatform" with "apiBase", "appId", "appSecret", "caFile"; absent
// members give empty texts) and then the environment: each of
// DATA_PLATFORM_API_BASE, DATA_PLATFORM_APP_ID, DATA_PLATFORM_APP_SECRET and
// DATA_PLATFORM_CA_FILE replaces its setting when it is set, even to "".
// `appConfig` is only read; call it from one thread.
DataPlatformSettings DataPlatformSettingsFrom(const std::optional<SuperValue>& appConfig,
                                              const EnvLookup& env = ProcessEnv);

// The problems of `settings`, one text each, empty when there is none, e.g.
// "dataPlatform.appId must be 18 digits". The secret is never quoted.
std::vector<std::string> ValidateDataPlatformSettings(const DataPlatformSettings& settings);

// Initialises libcurl and the shared connection pool of the process. Call it
// once at start-up before any thread starts; later calls do nothing. The
// client also calls it on first use, which is fine for tests.
void InitWebClient();

// The form encoding of `fields`: each key and value byte by byte, ASCII
// letters, digits and "-._~" kept, " " as "+", every other byte as "%XX"
// (upper case); "key=value" joined by "&" in ascending byte order of the
// keys. The result is sized exactly before it is written.
std::string EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields);

// One answer of the platform as it arrived; status and body are not judged.
struct WebResponse {
  long status = 0;   // HTTP status code
  std::string body;  // the bytes received (all of them, or those before a break)
};

struct AccessToken {
  std::string token;  // "result" of the answer; "" when it has none
  WebResponse response;
};

struct SubmitResult {
  std::string op;       // "op" of the answer, "" when absent
  std::string message;  // "message" of the answer, "" when absent
  WebResponse response;
};

// Talks to one platform. Holds only its settings: calls from several threads
// at once are fine.
class DataPlatformClient {
 public:
  explicit DataPlatformClient(DataPlatformSettings settings);

  const DataPlatformSettings& settings() const { return settings_; }

  // POSTs appId and appSecret to apiBase + "/common_api/api_access_token/
  // get_access_token" and reads the token from the answer's "result".
  // Error: the address and libcurl's reason when no answer came, e.g.
  // "POST https://127.0.0.1:1/common_api/...: Failed to connect to ...".
  // A body that breaks off after the status line is logged as one
  // "mistake:<reason>" line in the standard log and what arrived is used.
  std::expected<AccessToken, Error> GetAccessToken() const;

  // POSTs the batch text as "data" with "dataBase" and "dataHost" to apiBase +
  // "/get_data/batch_add_data_by_outside", with the header
  // "Cookie: generator=<token>", and reads "op" and "message" of the answer.
  // A token holding CR, LF or NUL is refused before anything is sent: the
  // error is "invalid access token". Other errors and broken-off bodies as
  // for GetAccessToken. The form is encoded piece by piece while libcurl
  // sends it (with its Content-Length), so no encoded copy of the batch is
  // held in memory.
  std::expected<SubmitResult, Error> SubmitBatch(std::string_view token, std::string_view dataBase,
                                                 std::string_view dataHost,
                                                 std::string_view batchText) const;

 private:
  DataPlatformSettings settings_;
};

}  // namespace websrv
