// The web client: libcurl's easy handles and their pool, the capped reading
// of an answer, and the HTTPS POST itself, straight or through a proxy.
#include "websrv/platform/web_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "websrv/platform/form_encoding.h"
#include "websrv/platform/retry_after.h"
#include "websrv/platform/web_proxy.h"

namespace websrv {
namespace {

const char kUserAgent[] = "websrv/1.0";
// Idle easy handles kept for reuse; more only when more uploads overlap.
constexpr size_t kMaxIdleHandles = 8;
// Bytes of a streamed body handed over per read: fewer, larger TLS writes.
constexpr long kUploadBuffer = 1 << 20;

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
// handle adds resolved names, under our locks. TLS sessions are not shared:
// a resumed session is one OpenSSL object used by two threads at once, kept
// alive by OpenSSL's own reference counts, which ThreadSanitizer cannot
// follow (two concurrent uploads showed as a race in one run of six). Each
// handle still resumes its own sessions, so only a handle's first connection
// pays for a full handshake, a few milliseconds twice a day.
class WebClientPool {
 public:
  WebClientPool() : share_(curl_share_init()) {
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &WebClientPool::Lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &WebClientPool::Unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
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

SlistPtr MakeHeaders(const std::vector<std::string>& lines) {
  SlistPtr list;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return nullptr;
    list.release();
    list.reset(next);
  }
  return list;
}

size_t ReadForm(char* buffer, size_t size, size_t count, void* stream) {
  auto* form = static_cast<FormStream*>(stream);
  const size_t n = form->Read(buffer, size * count);
  // A body that cannot be read to its end must not go out cut short.
  return form->failed().empty() ? n : CURL_READFUNC_ABORT;
}

// libcurl rewinds the body when it sends the request again on a new
// connection (a reused one that the server had closed).
int RewindForm(void* stream, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<FormStream*>(stream)->Rewind();
  return CURL_SEEKFUNC_OK;
}

// The wait that the answer's one Retry-After header asks for, counted from
// its Date header when that is readable (the server's clock on both), else
// from now.
std::optional<std::int64_t> RetryAfter(CURL* h) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header->amount != 1) {
    return std::nullopt;
  }
  const std::string value = header->value;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::chrono::sys_seconds from = now;
  if (curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header->amount == 1) {
    if (auto date = ReadHttpDate(header->value, now)) from = *date;
  }
  return RetryAfterSeconds(value, from);
}

}  // namespace

void InitWebClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    WebClientPool::Get();
  });
}

std::expected<WebResponse, Error> HttpsPost(const RequestRoute& route, const RequestLimits& limits,
                                            const std::string& url, std::string_view body,
                                            const std::vector<std::string>& header_lines, FormStream* stream) {
  InitWebClient();
  const std::string where = "POST " + url + ": ";
  BorrowedHandle handle;
  CURL* h = handle.get();
  const SlistPtr headers = MakeHeaders(header_lines);
  if (h == nullptr || (headers == nullptr && !header_lines.empty())) {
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
  if (!route.ca_pem.empty()) {
    // The caller read the file (a FIFO there would hold libcurl's open()
    // for good). In place of the system's roots means the CA directory
    // (/etc/ssl/certs) as well, which libcurl would otherwise still trust.
    curl_blob ca{const_cast<char*>(route.ca_pem.data()), route.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The proxy is the caller's: an empty one turns libcurl's reading of
  // https_proxy and the like off, and no_proxy has been applied already.
  const std::string proxy(route.proxy);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (stream != nullptr) {
    // Sent with its Content-Length, as the in-memory body would be.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadForm);
    curl_easy_setopt(h, CURLOPT_READDATA, stream);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &RewindForm);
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
  if (response.status == 429 || response.status == 503) response.retryAfterSeconds = RetryAfter(h);
  // Set once a TCP connection stands (to the proxy, when there is one).
  char* connected_to = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &connected_to);
  const bool connected = connected_to != nullptr && connected_to[0] != '\0';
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
      over_cap ? "the answer is larger than " + std::to_string(limits.max_answer_bytes) + " bytes; it was not read"
           : code == CURLE_ABORTED_BY_CALLBACK && stream != nullptr && !stream->failed().empty()
               ? stream->failed()
               : std::string(reason[0] != '\0' ? reason : curl_easy_strerror(code));
  if (!proxy.empty()) {
    // libcurl quotes a proxy it cannot use as it was given, password and
    // all ("Unsupported proxy syntax in 'http://user:secret@...'").
    message = MaskProxyCredentialsIn(message, proxy);
    // libcurl names the proxy's host and port as if they were the server's.
    const bool unreached = code == CURLE_COULDNT_RESOLVE_PROXY ||
                           ((code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT) && !connected);
    message = unreached ? "cannot reach the proxy " + MaskProxyUrl(proxy) + ": " + message
                        : message + " (through the proxy " + MaskProxyUrl(proxy) + ")";
  }
  // No URL of the text shows its credentials, the request's own included.
  message = MaskUrlCredentialsIn(where + message);
  if (response.status == 0 && !over_cap) return std::unexpected(Error{std::move(message)});
  if (!over_cap) response.body = std::move(sink.body);
  response.readError = std::move(message);
  return response;
}

}  // namespace websrv
