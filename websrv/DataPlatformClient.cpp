// The data platform client: settings, form encoding, and the two HTTPS form
// posts over libcurl with the process-wide connection pool.
#include "websrv/DataPlatformClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace websrv {
namespace {

const char kTokenPath[] = "/common_api/api_access_token/get_access_token";
const char kUploadPath[] = "/get_data/batch_add_data_by_outside";
const char kFormType[] = "Content-Type: application/x-www-form-urlencoded";
// An empty "Expect:" stops libcurl from asking for "100-continue" on large
// bodies; some servers never answer it and the upload would wait for nothing.
const char kNoExpect[] = "Expect:";
const char kUserAgent[] = "websrv/1.0";
// Idle easy handles kept for reuse; more only when more uploads overlap.
constexpr size_t kMaxIdleHandles = 8;
// Bytes of a streamed body handed over per read: fewer, larger TLS writes.
constexpr long kUploadBuffer = 1 << 20;
// The range of a time-limit setting, in seconds (86400: a day).
constexpr std::int64_t kMinLimitSeconds = 1;
constexpr std::int64_t kMaxLimitSeconds = 86400;

struct CurlCleanup {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct CurlShareCleanup {
  void operator()(CURLSH* p) const { curl_share_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// The web client of the process. libcurl does not support one connection
// cache shared by concurrently running threads, so connection reuse comes
// from a pool of easy handles: each call borrows one, and a handle keeps its
// live connections across calls (curl_easy_reset leaves them). The share
// handle adds what libcurl may share between threads under our locks: TLS
// sessions and resolved names, so a handle that must connect anew resumes
// the TLS session of another.
class WebClientPool {
 public:
  WebClientPool() : share_(curl_share_init()) {
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &WebClientPool::Lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &WebClientPool::Unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  static WebClientPool& Get() {
    static WebClientPool pool;
    return pool;
  }

  CURLSH* share() const { return share_.get(); }

  // An idle handle, or a new one (null only when libcurl is out of memory).
  CurlPtr Take() {
    {
      std::scoped_lock lock(mu_);
      if (!idle_.empty()) {
        CurlPtr h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return CurlPtr(curl_easy_init());
  }

  void Give(CurlPtr h) {
    if (!h) return;
    std::scoped_lock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<WebClientPool*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<WebClientPool*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // one per curl_lock_data
  CurlSharePtr share_;                                 // declared before idle_: outlives the handles
  std::mutex mu_;
  std::vector<CurlPtr> idle_;  // guarded by mu_
};

// Gives the borrowed handle back to the pool on every way out.
class BorrowedHandle {
 public:
  BorrowedHandle() : h_(WebClientPool::Get().Take()) {}
  ~BorrowedHandle() { WebClientPool::Get().Give(std::move(h_)); }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  CurlPtr h_;
};

// Where the answer body goes: at most `cap` bytes of it.
struct AnswerSink {
  std::string body;
  size_t cap = 0;
  bool over_cap = false;  // more than `cap` bytes came; the transfer was stopped
};

size_t AppendBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<AnswerSink*>(userdata);
  const size_t n = size * count;
  // A short count makes libcurl stop the transfer at once, so an endless
  // body costs no more than the cap.
  if (n > sink->cap - sink->body.size()) {
    sink->over_cap = true;
    return 0;
  }
  // No exception may cross libcurl.
  try {
    std::string& body = sink->body;
    if (n > body.capacity() - body.size()) {
      // Doubling, but never past the cap: the string's own growth could
      // take nearly twice the cap for a body just under it.
      body.reserve(std::min(sink->cap, std::max(2 * body.capacity(), body.size() + n)));
    }
    body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// What one request may take: its time limits (seconds; 0: none) and the
// largest answer body it reads.
struct Limits {
  long connect_seconds = 0;
  long low_speed_seconds = 0;
  long total_seconds = 0;
  size_t max_answer_bytes = 0;
};

bool LimitInRange(std::int64_t seconds) {
  return seconds >= kMinLimitSeconds && seconds <= kMaxLimitSeconds;
}

// The setting, or the default when it is out of range: a bad setting is
// reported by validation, but must not make a request wait without end.
long LimitOrDefault(std::int64_t seconds, std::int64_t fallback) {
  return static_cast<long>(LimitInRange(seconds) ? seconds : fallback);
}

Limits LimitsFor(const DataPlatformSettings& s, bool with_total, size_t max_answer_bytes) {
  Limits l;
  l.connect_seconds = LimitOrDefault(s.connectTimeoutSeconds, kDefaultConnectTimeoutSeconds);
  l.low_speed_seconds = LimitOrDefault(s.lowSpeedSeconds, kDefaultLowSpeedSeconds);
  l.total_seconds = with_total ? LimitOrDefault(s.tokenTimeoutSeconds, kDefaultTokenTimeoutSeconds) : 0;
  l.max_answer_bytes = max_answer_bytes;
  return l;
}

SlistPtr MakeHeaders(std::initializer_list<std::string> lines) {
  SlistPtr list;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return nullptr;
    list.release();
    list.reset(next);
  }
  return list;
}

// The form encoding of each byte, as up to three bytes and their count
// (packed little end first into one word, the count in the top byte), so
// that the encoder writes four bytes for every input byte without a branch
// and moves on by the count.
constexpr std::array<std::uint32_t, 256> MakeCodeTable() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<std::uint32_t, 256> code{};
  for (std::uint32_t c = 0; c < 256; ++c) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      code[c] = c | (1u << 24);
    } else if (c == ' ') {
      code[c] = '+' | (1u << 24);
    } else {
      code[c] = '%' | (static_cast<std::uint32_t>(static_cast<unsigned char>(kHex[c >> 4])) << 8) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(kHex[c & 0xF])) << 16) | (3u << 24);
    }
  }
  return code;
}
constexpr std::array<std::uint32_t, 256> kCode = MakeCodeTable();

size_t EncodedSize(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += kCode[c] >> 24;
  return n;
}

// Encodes s into out, which has room for EncodedSize(s) + 3 bytes (the last
// code is written whole).
char* EncodeInto(char* out, std::string_view s) {
  for (unsigned char c : s) {
    const std::uint32_t code = kCode[c];
    const std::uint32_t bytes = code & 0xFFFFFFu;
    std::memcpy(out, &bytes, 4);
    out += code >> 24;
  }
  return out;
}

// Fields sorted by key (stable), as the form writes them.
void SortFields(std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The form encoding of fields, produced piece by piece while libcurl sends
// it, so that a large batch is never held a second time in encoded form.
class FormStream {
 public:
  explicit FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields) {
    SortFields(fields);
    for (const auto& [key, value] : fields) {
      if (!parts_.empty()) parts_.push_back({"&", false});
      parts_.push_back({key, true});
      parts_.push_back({"=", false});
      parts_.push_back({value, true});
    }
    for (const auto& p : parts_) size_ += p.encode ? EncodedSize(p.text) : p.text.size();
  }

  size_t size() const { return size_; }

  void Rewind() {
    part_ = pos_ = 0;
    pending_len_ = pending_pos_ = 0;
  }

  // Fills up to `room` bytes of `out`; 0 at the end.
  size_t Read(char* out, size_t room) {
    char* p = out;
    char* const end = out + room;
    while (p < end && pending_pos_ < pending_len_) *p++ = pending_[pending_pos_++];
    while (p < end && part_ < parts_.size()) {
      const Part& part = parts_[part_];
      if (!part.encode) {
        size_t n = std::min<size_t>(end - p, part.text.size() - pos_);
        std::memcpy(p, part.text.data() + pos_, n);
        p += n;
        pos_ += n;
      } else {
        // Whole codes while four bytes fit; the rest one byte at a time.
        size_t n = std::min<size_t>((end - p) / 4, part.text.size() - pos_);
        p = EncodeInto(p, part.text.substr(pos_, n));
        pos_ += n;
        if (pos_ < part.text.size() && end - p < 4) {
          char code[4];
          char* q = EncodeInto(code, part.text.substr(pos_, 1));
          ++pos_;
          size_t len = static_cast<size_t>(q - code), fit = std::min<size_t>(len, end - p);
          std::memcpy(p, code, fit);
          p += fit;
          std::memcpy(pending_, code + fit, len - fit);
          pending_len_ = len - fit;
          pending_pos_ = 0;
        }
      }
      if (pos_ == part.text.size()) {
        ++part_;
        pos_ = 0;
      }
    }
    return static_cast<size_t>(p - out);
  }

  static size_t ReadCallback(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<FormStream*>(self)->Read(buffer, size * count);
  }
  // libcurl rewinds the body when it sends the request again on a new
  // connection (a reused one that the server had closed).
  static int SeekCallback(void* self, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<FormStream*>(self)->Rewind();
    return CURL_SEEKFUNC_OK;
  }

 private:
  struct Part {
    std::string_view text;
    bool encode;
  };
  std::vector<Part> parts_;
  size_t size_ = 0;
  size_t part_ = 0;  // the part being sent
  size_t pos_ = 0;   // bytes of it consumed
  char pending_[4] = {};
  size_t pending_len_ = 0, pending_pos_ = 0;  // a code cut by the end of a buffer
};

// POSTs `body` to `url` with `headers` within `limits`. An error when no
// status line came; when the body then did not arrive whole, the response
// carries readError and the bytes that arrived (none when over the cap).
// `stream`, when given, supplies the body in place of `body`.
std::expected<WebResponse, Error> Post(const DataPlatformSettings& settings, const Limits& limits,
                                       const std::string& url, std::string_view body,
                                       const curl_slist* headers, FormStream* stream = nullptr) {
  InitWebClient();
  const std::string where = "POST " + url + ": ";
  BorrowedHandle handle;
  CURL* h = handle.get();
  if (h == nullptr || headers == nullptr) {
    return std::unexpected(Error{where + "out of memory"});
  }
  curl_easy_reset(h);
  WebResponse response;
  AnswerSink sink;
  sink.cap = limits.max_answer_bytes;
  char reason[CURL_ERROR_SIZE] = {};
  // A null body pointer would make libcurl read the body from a callback.
  const char* data = body.empty() ? "" : body.data();

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(h, CURLOPT_SHARE, WebClientPool::Get().share());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_seconds);
  // A declared Content-Length over the cap stops the transfer before the
  // body; AppendBody stops one that only grows past it.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_answer_bytes));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (stream != nullptr) {
    // Sent with its Content-Length, as the in-memory body would be.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &FormStream::ReadCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, stream);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &FormStream::SeekCallback);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, stream);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle keeps pointers into this frame; drop them before it goes back.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (code == CURLE_OK) {
    response.body = std::move(sink.body);
    return response;
  }

  const bool over_cap = sink.over_cap || code == CURLE_FILESIZE_EXCEEDED;
  std::string message =
      where + (over_cap ? "the answer is larger than " + std::to_string(limits.max_answer_bytes) +
                              " bytes; it was not read"
                        : std::string(reason[0] != '\0' ? reason : curl_easy_strerror(code)));
  if (response.status == 0 && !over_cap) return std::unexpected(Error{std::move(message)});
  if (!over_cap) response.body = std::move(sink.body);
  response.readError = std::move(message);
  return response;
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
  if (v->IsString() || v->IsObject() || v->IsArray()) return 0;
  const std::string text = v->ValueText();
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return seconds;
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

void InitWebClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    WebClientPool::Get();
  });
}

std::string EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  SortFields(fields);
  size_t size = fields.empty() ? 0 : fields.size() - 1;  // the "&"s
  for (const auto& [key, value] : fields) size += EncodedSize(key) + 1 + EncodedSize(value);
  std::string out;
  // Three bytes of slack: the encoder writes every code as four bytes.
  out.resize_and_overwrite(size + 3, [&](char* p, size_t) {
    char* q = p;
    for (const auto& [key, value] : fields) {
      if (q != p) *q++ = '&';
      q = EncodeInto(q, key);
      *q++ = '=';
      q = EncodeInto(q, value);
    }
    return static_cast<size_t>(q - p);  // == size: counted with the same table
  });
  return out;
}

DataPlatformClient::DataPlatformClient(DataPlatformSettings settings) : settings_(std::move(settings)) {}

std::string DataPlatformClient::UploadUrl() const { return settings_.apiBase + kUploadPath; }

std::expected<AccessToken, Error> DataPlatformClient::GetAccessToken() const {
  const std::string body = EncodeForm({{"appId", settings_.appId}, {"appSecret", settings_.appSecret}});
  SlistPtr headers = MakeHeaders({kFormType, kNoExpect});
  auto response = Post(settings_, LimitsFor(settings_, true, kMaxTokenAnswerBytes),
                       settings_.apiBase + kTokenPath, body, headers.get());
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
  SlistPtr headers = MakeHeaders({"Cookie: generator=" + std::string(token), kFormType, kNoExpect});
  FormStream body({{"data", batchText}, {"dataBase", dataBase}, {"dataHost", dataHost}});
  auto response = Post(settings_, LimitsFor(settings_, false, kMaxUploadAnswerBytes),
                       UploadUrl(), {}, headers.get(), &body);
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
