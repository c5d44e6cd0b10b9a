// The data platform client: its settings and their checks, and the two form
// posts (token request, upload) over the web client.
#include "websrv/platform/DataPlatformClient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "MyProj/wrapper/json_number.h"
#include "utils/utils_file.h"
#include "websrv/platform/form_encoding.h"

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

// The limits of a request whose whole may take `total` seconds (the token
// request's or the upload's setting, with its default `total_default`).
RequestLimits LimitsFor(const DataPlatformSettings& s, std::int64_t total, std::int64_t total_default,
                        size_t max_answer_bytes) {
  RequestLimits l;
  l.connect_seconds = LimitOrDefault(s.connectTimeoutSeconds, kDefaultConnectTimeoutSeconds);
  l.low_speed_seconds = LimitOrDefault(s.lowSpeedSeconds, kDefaultLowSpeedSeconds);
  l.total_seconds = LimitOrDefault(total, total_default);
  l.max_answer_bytes = max_answer_bytes;
  return l;
}

const char kCaFileSetting[] = "dataPlatform.caFile";
const char kAppSecretFileSetting[] = "dataPlatform.appSecretFile";

bool IsSecretText(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
    s.appSecretFile = appConfig->StringByPath("dataPlatform.appSecretFile", "");
    s.connectTimeoutSeconds =
        LimitSetting(*appConfig, "connectTimeoutSeconds", kDefaultConnectTimeoutSeconds);
    s.lowSpeedSeconds = LimitSetting(*appConfig, "lowSpeedSeconds", kDefaultLowSpeedSeconds);
    s.tokenTimeoutSeconds = LimitSetting(*appConfig, "tokenTimeoutSeconds", kDefaultTokenTimeoutSeconds);
    s.uploadTimeoutSeconds = LimitSetting(*appConfig, "uploadTimeoutSeconds", kDefaultUploadTimeoutSeconds);
  }
  s.proxy = ProxyUrlFor(s.apiBase + "/", env).value_or("");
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
  if (!s.appSecretFile.empty()) {
    auto secret = ReadSecretFile(kAppSecretFileSetting, s.appSecretFile);
    if (!secret) {
      problems.push_back(secret.error().message);
    } else if (!IsSecretText(*secret)) {
      problems.push_back(std::string(kAppSecretFileSetting) +
                         " must hold 32 lowercase hexadecimal characters: " + s.appSecretFile);
    }
  } else if (!IsSecretText(s.appSecret)) {
    problems.push_back("dataPlatform.appSecret must be 32 lowercase hexadecimal characters");
  }
  if (!s.caFile.empty()) {
    if (auto ca = ReadSettingFile(kCaFileSetting, s.caFile); !ca) problems.push_back(ca.error().message);
  }
  const struct {
    std::int64_t seconds;
    const char* name;
  } kLimits[] = {
      {s.connectTimeoutSeconds, "connectTimeoutSeconds"},
      {s.lowSpeedSeconds, "lowSpeedSeconds"},
      {s.tokenTimeoutSeconds, "tokenTimeoutSeconds"},
      {s.uploadTimeoutSeconds, "uploadTimeoutSeconds"},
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

std::string DataPlatformClient::TokenUrl() const { return settings_.apiBase + kTokenPath; }

std::expected<std::string, Error> DataPlatformClient::CaPem() const {
  if (settings_.caFile.empty()) return std::string();
  return ReadSettingFile(kCaFileSetting, settings_.caFile);
}

std::expected<AccessToken, Error> DataPlatformClient::GetAccessToken() const {
  const std::string url = settings_.apiBase + kTokenPath;
  auto ca = CaPem();
  if (!ca) return std::unexpected(Error{"POST " + url + ": " + ca.error().message, ca.error().kind});
  std::string secret = settings_.appSecret;
  if (!settings_.appSecretFile.empty()) {
    auto read = ReadSecretFile(kAppSecretFileSetting, settings_.appSecretFile);
    if (!read) return std::unexpected(Error{"POST " + url + ": " + read.error().message, read.error().kind});
    secret = std::move(*read);
  }
  const std::string body = EncodeForm({{"appId", settings_.appId}, {"appSecret", secret}});
  auto response =
      HttpsPost({*ca, settings_.proxy},
                LimitsFor(settings_, settings_.tokenTimeoutSeconds, kDefaultTokenTimeoutSeconds, kMaxTokenAnswerBytes),
                url, body, {kFormType, kNoExpect});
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

std::expected<SubmitResult, Error> DataPlatform::SubmitBatchFile(std::string_view token, std::string_view dataBase,
                                                                 std::string_view dataHost,
                                                                 const BatchFiles& batch) const {
  std::string text(batch.text.size, '\0');
  auto got = ReadFileAt(batch.text.fd, 0, text.data(), text.size());
  if (!got) return std::unexpected(Error{"cannot read the batch's spool file: " + got.error().message});
  if (*got < text.size()) return std::unexpected(Error{"the batch's spool file ended early"});
  return SubmitBatch(token, dataBase, dataHost, text);
}

std::expected<SubmitResult, Error> DataPlatformClient::SubmitBatch(std::string_view token,
                                                                   std::string_view dataBase,
                                                                   std::string_view dataHost,
                                                                   std::string_view batchText) const {
  FormStream body({{"data", batchText}, {"dataBase", dataBase}, {"dataHost", dataHost}});
  return Submit(token, body);
}

std::expected<SubmitResult, Error> DataPlatformClient::SubmitBatchFile(std::string_view token,
                                                                       std::string_view dataBase,
                                                                       std::string_view dataHost,
                                                                       const BatchFiles& batch) const {
  FormStream body({{"dataBase", dataBase}, {"dataHost", dataHost}}, "data", batch.form);
  return Submit(token, body);
}

std::expected<SubmitResult, Error> DataPlatformClient::Submit(std::string_view token, FormStream& body) const {
  // The token comes from outside: a line break or NUL in it would split or
  // cut the header and let the platform's answer write request headers, and
  // no other control character belongs in a cookie value either.
  if (std::any_of(token.begin(), token.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return std::unexpected(Error{"invalid access token"});
  }
  auto ca = CaPem();
  if (!ca) return std::unexpected(Error{"POST " + UploadUrl() + ": " + ca.error().message, ca.error().kind});
  auto response = HttpsPost(
      {*ca, settings_.proxy},
      LimitsFor(settings_, settings_.uploadTimeoutSeconds, kDefaultUploadTimeoutSeconds, kMaxUploadAnswerBytes),
      UploadUrl(), {}, {"Cookie: generator=" + std::string(token), kFormType, kNoExpect}, &body);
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
