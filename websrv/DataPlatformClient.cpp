// The data platform client: its settings and their checks, and the two form
// posts (token request, upload) over the web client.
#include "websrv/DataPlatformClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "MyProj/wrapper/json_number.h"
#include "websrv/form_encoding.h"

namespace websrv {
namespace {

const char kTokenPath[] = "/common_api/api_access_token/get_access_token";
const char kUploadPath[] = "/get_data/batch_add_data_by_outside";
const char kFormType[] = "Content-Type: application/x-www-form-urlencoded";
// An empty "Expect:" stops libcurl from asking for "100-continue" on large
// bodies; some servers never answer it and the upload would wait for nothing.
const char kNoExpect[] = "Expect:";
// The range of a time-limit setting, in seconds (86400: a day).
constexpr std::int64_t kMinLimitSeconds = 1;
constexpr std::int64_t kMaxLimitSeconds = 86400;

bool LimitInRange(std::int64_t seconds) {
  return seconds >= kMinLimitSeconds && seconds <= kMaxLimitSeconds;
}

// The setting, or the default when it is out of range: a bad setting is
// reported by validation, but must not make a request wait without end.
long LimitOrDefault(std::int64_t seconds, std::int64_t fallback) {
  return static_cast<long>(LimitInRange(seconds) ? seconds : fallback);
}

RequestLimits LimitsFor(const DataPlatformSettings& s, bool with_total, size_t max_answer_bytes) {
  RequestLimits l;
  l.connect_seconds = LimitOrDefault(s.connectTimeoutSeconds, kDefaultConnectTimeoutSeconds);
  l.low_speed_seconds = LimitOrDefault(s.lowSpeedSeconds, kDefaultLowSpeedSeconds);
  l.total_seconds = with_total ? LimitOrDefault(s.tokenTimeoutSeconds, kDefaultTokenTimeoutSeconds) : 0;
  l.max_answer_bytes = max_answer_bytes;
  return l;
}

// The text of member `name` of `doc`: "" when absent; the value text of a
// string, number, boolean or null (as StringByPath gives it); the compact
// JSON text of an object or array, whose cost grows with its size only
// (the indented form grows with the square of the depth).
std::string MemberText(const SuperValue& doc, std::string_view name) {
  auto v = doc.ValueByName(name);
  if (!v) return "";
  if (v->IsObject() || v->IsArray()) return v->AsJSONString(true);
  return v->ValueText();
}

// The whole number that member `name` of "dataPlatform" holds; `fallback`
// when it is absent, 0 when it is not a whole number.
std::int64_t LimitSetting(const SuperValue& config, std::string_view name, std::int64_t fallback) {
  auto section = config.ValueByName("dataPlatform");
  if (!section) return fallback;
  auto v = section->ValueByName(name);
  if (!v) return fallback;
  // Anything but a plain whole number (1e2, 1.5, "30") is kept as 0, which
  // validation reports.
  auto seconds = WholeNumberMember(*section, name, name, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max());
  return seconds && *seconds ? **seconds : 0;
}

bool AllOf(std::string_view s, size_t length, bool (*ok)(char)) {
  return s.size() == length && std::all_of(s.begin(), s.end(), ok);
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

DataPlatformSettings DataPlatformSettingsFrom(const std::optional<SuperValue>& appConfig,
                                              const EnvLookup& env) {
  DataPlatformSettings s;
  const struct {
    std::string DataPlatformSettings::*field;
    const char* path;
    const char* variable;
  } kSources[] = {
      {&DataPlatformSettings::apiBase, "dataPlatform.apiBase", "DATA_PLATFORM_API_BASE"},
      {&DataPlatformSettings::appId, "dataPlatform.appId", "DATA_PLATFORM_APP_ID"},
      {&DataPlatformSettings::appSecret, "dataPlatform.appSecret", "DATA_PLATFORM_APP_SECRET"},
      {&DataPlatformSettings::caFile, "dataPlatform.caFile", "DATA_PLATFORM_CA_FILE"},
  };
  for (const auto& src : kSources) {
    if (appConfig) s.*src.field = appConfig->StringByPath(src.path, "");
    if (env) {
      if (auto v = env(src.variable)) s.*src.field = std::move(*v);
    }
  }
  if (appConfig) {
    s.connectTimeoutSeconds =
        LimitSetting(*appConfig, "connectTimeoutSeconds", kDefaultConnectTimeoutSeconds);
    s.lowSpeedSeconds = LimitSetting(*appConfig, "lowSpeedSeconds", kDefaultLowSpeedSeconds);
    s.tokenTimeoutSeconds = LimitSetting(*appConfig, "tokenTimeoutSeconds", kDefaultTokenTimeoutSeconds);
  }
  return s;
}

std::vector<std::string> ValidateDataPlatformSettings(const DataPlatformSettings& s) {
  std::vector<std::string> problems;
  const std::string_view scheme = "https://";
  const std::string_view base = s.apiBase;
  if (base.empty()) {
    problems.push_back("dataPlatform.apiBase is not set");
  } else if (!base.starts_with(scheme) || base.size() == scheme.size()) {
    problems.push_back("dataPlatform.apiBase must be an https:// address: \"" + s.apiBase + "\"");
  } else if (base.ends_with("/")) {
    problems.push_back("dataPlatform.apiBase must not end with \"/\": \"" + s.apiBase + "\"");
  } else if (std::any_of(base.begin(), base.end(),
                         [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    problems.push_back("dataPlatform.apiBase must not hold blanks or control characters");
  }
  if (!AllOf(s.appId, 18, [](char c) { return c >= '0' && c <= '9'; })) {
    problems.push_back("dataPlatform.appId must be 18 digits");
  }
  if (!AllOf(s.appSecret, 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    problems.push_back("dataPlatform.appSecret must be 32 lowercase hexadecimal characters");
  }
  if (!s.caFile.empty()) {
    int fd = ::open(s.caFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
      problems.push_back("dataPlatform.caFile cannot be read: " + s.caFile + ": " + std::strerror(errno));
    } else {
      if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        problems.push_back("dataPlatform.caFile is not a file: " + s.caFile);
      }
      ::close(fd);
    }
  }
  const struct {
    std::int64_t seconds;
    const char* name;
  } kLimits[] = {
      {s.connectTimeoutSeconds, "connectTimeoutSeconds"},
      {s.lowSpeedSeconds, "lowSpeedSeconds"},
      {s.tokenTimeoutSeconds, "tokenTimeoutSeconds"},
  };
  for (const auto& limit : kLimits) {
    if (!LimitInRange(limit.seconds)) {
      problems.push_back(std::string("dataPlatform.") + limit.name + " must be a whole number of seconds from " +
                         std::to_string(kMinLimitSeconds) + " to " + std::to_string(kMaxLimitSeconds));
    }
  }
  return problems;
}

DataPlatformClient::DataPlatformClient(DataPlatformSettings settings) : settings_(std::move(settings)) {}

std::string DataPlatformClient::UploadUrl() const { return settings_.apiBase + kUploadPath; }

std::expected<AccessToken, Error> DataPlatformClient::GetAccessToken() const {
  const std::string body = EncodeForm({{"appId", settings_.appId}, {"appSecret", settings_.appSecret}});
  auto response = HttpsPost(settings_.caFile, LimitsFor(settings_, true, kMaxTokenAnswerBytes),
                            settings_.apiBase + kTokenPath, body, {kFormType, kNoExpect});
  if (!response) return std::unexpected(response.error());
  AccessToken out;
  {
    const SuperValue doc = NewSVObjectFromBufIfErrThenNew(response->body);
    auto result = doc.ValueByName("result");
    out.plain = !(result && (result->IsObject() || result->IsArray()));
    if (result && out.plain) out.token = result->ValueText();
  }
  out.response = std::move(*response);
  return out;
}

std::expected<SubmitResult, Error> DataPlatformClient::SubmitBatch(std::string_view token,
                                                                   std::string_view dataBase,
                                                                   std::string_view dataHost,
                                                                   std::string_view batchText) const {
  // The token comes from outside: a line break or NUL in it would split or
  // cut the header and let the platform's answer write request headers, and
  // no other control character belongs in a cookie value either.
  if (std::any_of(token.begin(), token.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return std::unexpected(Error{"invalid access token"});
  }
  FormStream body({{"data", batchText}, {"dataBase", dataBase}, {"dataHost", dataHost}});
  auto response = HttpsPost(settings_.caFile, LimitsFor(settings_, false, kMaxUploadAnswerBytes), UploadUrl(),
                            {}, {"Cookie: generator=" + std::string(token), kFormType, kNoExpect}, &body);
  if (!response) return std::unexpected(response.error());
  SubmitResult out;
  {
    const SuperValue doc = NewSVObjectFromBufIfErrThenNew(response->body);
    out.op = MemberText(doc, "op");
    out.message = MemberText(doc, "message");
  }
  out.response = std::move(*response);
  return out;
}

}  // namespace websrv
