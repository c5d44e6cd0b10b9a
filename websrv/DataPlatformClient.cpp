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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/stdlog.h"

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

size_t AppendBody(char* data, size_t size, size_t count, void* userdata) {
  // No exception may cross libcurl; a short count makes it stop the transfer.
  try {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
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

// POSTs `body` to `url` with `headers`. An error when no answer came; a body
// that breaks off after the status line is logged as "mistake:..." and what
// arrived is returned.
std::expected<WebResponse, Error> Post(const DataPlatformSettings& settings, const std::string& url,
                                       std::string_view body, const curl_slist* headers) {
  InitWebClient();
  const std::string where = "POST " + url + ": ";
  BorrowedHandle handle;
  CURL* h = handle.get();
  if (h == nullptr || headers == nullptr) {
    return std::unexpected(Error{where + "out of memory"});
  }
  curl_easy_reset(h);
  WebResponse response;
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
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle keeps pointers into this frame; drop them before it goes back.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (code == CURLE_OK) return response;

  std::string message = where + (reason[0] != '\0' ? reason : curl_easy_strerror(code));
  if (response.status == 0) return std::unexpected(Error{std::move(message)});
  stdlog::Output("mistake:" + message);
  return response;
}

constexpr std::array<bool, 256> MakeKeepTable() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) {
    keep[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
  }
  return keep;
}
constexpr std::array<bool, 256> kKeep = MakeKeepTable();
constexpr char kHex[] = "0123456789ABCDEF";

size_t EncodedSize(std::string_view s) {
  size_t n = s.size();
  for (unsigned char c : s) n += (kKeep[c] || c == ' ') ? 0 : 2;
  return n;
}

char* EncodeInto(char* out, std::string_view s) {
  for (unsigned char c : s) {
    if (kKeep[c]) {
      *out++ = static_cast<char>(c);
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
    }
  }
  return out;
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
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t size = fields.empty() ? 0 : fields.size() - 1;  // the "&"s
  for (const auto& [key, value] : fields) size += EncodedSize(key) + 1 + EncodedSize(value);
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, size_t n) {
    char* q = p;
    for (const auto& [key, value] : fields) {
      if (q != p) *q++ = '&';
      q = EncodeInto(q, key);
      *q++ = '=';
      q = EncodeInto(q, value);
    }
    (void)n;  // q - p == n: the size was counted with the same table
    return static_cast<size_t>(q - p);
  });
  return out;
}

DataPlatformClient::DataPlatformClient(DataPlatformSettings settings) : settings_(std::move(settings)) {}

std::expected<AccessToken, Error> DataPlatformClient::GetAccessToken() const {
  const std::string body = EncodeForm({{"appId", settings_.appId}, {"appSecret", settings_.appSecret}});
  SlistPtr headers = MakeHeaders({kFormType, kNoExpect});
  auto response = Post(settings_, settings_.apiBase + kTokenPath, body, headers.get());
  if (!response) return std::unexpected(response.error());
  AccessToken out;
  out.token = NewSVObjectFromBufIfErrThenNew(response->body).StringByPath("result", "");
  out.response = std::move(*response);
  return out;
}

std::expected<SubmitResult, Error> DataPlatformClient::SubmitBatch(std::string_view token,
                                                                   std::string_view dataBase,
                                                                   std::string_view dataHost,
                                                                   std::string_view batchText) const {
  // The token comes from outside: a line break or NUL in it would split or
  // cut the header and let the platform's answer write request headers.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::unexpected(Error{"invalid access token"});
  }
  SlistPtr headers = MakeHeaders({"Cookie: generator=" + std::string(token), kFormType, kNoExpect});
  const std::string body = EncodeForm({{"data", batchText}, {"dataBase", dataBase}, {"dataHost", dataHost}});
  auto response = Post(settings_, settings_.apiBase + kUploadPath, body, headers.get());
  if (!response) return std::unexpected(response.error());
  SubmitResult out;
  SuperValue doc = NewSVObjectFromBufIfErrThenNew(response->body);
  out.op = doc.StringByPath("op", "");
  out.message = doc.StringByPath("message", "");
  out.response = std::move(*response);
  return out;
}

}  // namespace websrv
