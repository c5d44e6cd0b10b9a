// Tests of the data platform client against a local HTTPS stand-in of the
// platform: what it sends, how it reads answers, and its time and size limits.
#include "websrv/platform/DataPlatformClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "utils/stdlog.h"
#include "websrv/platform/form_encoding.h"
#include "websrv/platform/retry_after.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using websrv::testing::PlatformStandIn;
using websrv::testing::StandInAnswer;
using websrv::testing::StandInRequest;
using websrv::testing::UnusedPort;

const char kAppId[] = "123456789012345678";
const char kSecret[] = "0123456789abcdef0123456789abcdef";
const char kTokenPath[] = "/common_api/api_access_token/get_access_token";
const char kUploadPath[] = "/get_data/batch_add_data_by_outside";
const char kFormType[] = "application/x-www-form-urlencoded";
const char kExampleBatch[] = R"([{"sjbh":"JY03-e","time":42,"f1":"0.0012","f2":"0"}])";
const char kExampleBody[] =
    "data=%5B%7B%22sjbh%22%3A%22JY03-e%22%2C%22time%22%3A42%2C%22f1%22%3A%220.0012%22%2C%22f2%22%"
    "3A%220%22%7D%5D&dataBase=ARDproject&dataHost=ARDprojectHost";

using testing::CapturedStdLog;

DataPlatformSettings SettingsFor(const PlatformStandIn& standin) {
  return {standin.base_url(), kAppId, kSecret, standin.ca_file()};
}

// Checks the headers every request of the client must carry.
void ExpectFormPost(const StandInRequest& r, const std::string& path) {
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ(path, r.path);
  EXPECT_EQ(std::vector<std::string>{kFormType}, r.HeaderValues("Content-Type"));
  EXPECT_THAT(r.HeaderValues("Expect"), IsEmpty());
  EXPECT_EQ(std::vector<std::string>{std::to_string(r.body_size)}, r.HeaderValues("Content-Length"));
}

DataPlatformSettings WithLimits(DataPlatformSettings s, std::int64_t connect, std::int64_t low_speed,
                                std::int64_t token, std::int64_t upload = kDefaultUploadTimeoutSeconds) {
  s.connectTimeoutSeconds = connect;
  s.lowSpeedSeconds = low_speed;
  s.tokenTimeoutSeconds = token;
  s.uploadTimeoutSeconds = upload;
  return s;
}

enum class Endpoint { kToken, kUpload };

// What one call of the client gave, and how long it took.
struct Outcome {
  std::optional<std::string> error;  // the call's error
  WebResponse response;
  std::string token;
  bool plain = true;
  std::string op, message;
  double seconds = 0;
};

Outcome Call(const DataPlatformClient& client, Endpoint endpoint) {
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  if (endpoint == Endpoint::kToken) {
    auto got = client.GetAccessToken();
    if (got) {
      out.token = got->token;
      out.plain = got->plain;
      out.response = std::move(got->response);
    } else {
      out.error = got.error().message;
    }
  } else {
    auto got = client.SubmitBatch("tok", "db", "host", kExampleBatch);
    if (got) {
      out.op = got->op;
      out.message = got->message;
      out.response = std::move(got->response);
    } else {
      out.error = got.error().message;
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

std::string UrlOf(const PlatformStandIn& standin, Endpoint endpoint) {
  return standin.base_url() + (endpoint == Endpoint::kToken ? kTokenPath : kUploadPath);
}

// Checks that `text` is "POST <url>: <reason>", the reason matching the
// regular expression `reason`, and that it holds no secret.
void ExpectPostText(const std::string& text, const std::string& url, const std::string& reason) {
  const std::string prefix = "POST " + url + ": ";
  EXPECT_THAT(text, StartsWith(prefix));
  if (text.starts_with(prefix)) {
    EXPECT_THAT(text.substr(prefix.size()), MatchesRegex(reason));
  }
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
}

// How much the peak resident memory may grow in a call that reads a large
// or endless answer. AddressSanitizer keeps freed blocks in a quarantine, so
// there the figure counts much of what was allocated and freed as well;
// ThreadSanitizer adds about four bytes of shadow to each byte touched.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxGrowthKiB = 192 << 10;
#elif defined(__SANITIZE_THREAD__)
constexpr long kMaxGrowthKiB = 5 * (64 << 10);
#else
constexpr long kMaxGrowthKiB = 64 << 10;
#endif

// The peak resident memory of the process (VmHWM), in KiB.
long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Starts the peak over from the present resident memory. Where the kernel
// does not allow it, growth is measured from the peak so far, which only
// hides growth below that peak.
void ResetPeakResident() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// Runs `fn` on a new thread with a stack of `bytes` and waits for it.
void RunWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)));
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// An answer of exactly `size` bytes holding "result" and "op" (padded).
std::string AnswerOfSize(size_t size) {
  const std::string head = R"({"result":"t","op":"success","pad":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string NestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  out += "{}";
  return out + std::string(depth, '}');
}

class DataPlatformClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PlatformStandIn::Start();
    ASSERT_TRUE(started) << started.error().message;
    standin_ = std::move(*started);
    client_.emplace(SettingsFor(*standin_));
  }

  std::unique_ptr<PlatformStandIn> standin_;
  std::optional<DataPlatformClient> client_;
};

TEST_F(DataPlatformClientTest, TokenRequestSendsCredentialsWithoutCookie) {
  auto got = client_->GetAccessToken();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ("test-token", got->token);
  EXPECT_EQ(200, got->response.status);
  EXPECT_EQ(R"({"result":"test-token","code":0})", got->response.body);
  EXPECT_TRUE(got->plain);
  EXPECT_EQ(std::nullopt, got->response.readError);

  auto requests = standin_->requests();
  ASSERT_EQ(1u, requests.size());
  ExpectFormPost(requests[0], kTokenPath);
  EXPECT_EQ(std::string("appId=") + kAppId + "&appSecret=" + kSecret, requests[0].body);
  EXPECT_THAT(requests[0].HeaderValues("Cookie"), IsEmpty());
}

TEST_F(DataPlatformClientTest, UploadSendsExactBodyAndHeaders) {
  const struct {
    const char* name;
    std::string batch, dataBase, dataHost, want;
  } kCases[] = {
      {"example", kExampleBatch, "ARDproject", "ARDprojectHost", kExampleBody},
      {"empty batch", "{}", "ARDproject", "ARDprojectHost",
       "data=%7B%7D&dataBase=ARDproject&dataHost=ARDprojectHost"},
      {"negative value", R"([{"f1":"-0.0012"}])", "db", "host",
       "data=%5B%7B%22f1%22%3A%22-0.0012%22%7D%5D&dataBase=db&dataHost=host"},
      {"blanks", "{}", "ARD project", " host ", "data=%7B%7D&dataBase=ARD+project&dataHost=+host+"},
      {"non-ASCII bytes", "\"\xe6\xb5\x8b\"", "\xe5\xba\x93", "h\xff",
       "data=%22%E6%B5%8B%22&dataBase=%E5%BA%93&dataHost=h%FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = standin_->requests(false).size();
    auto got = client_->SubmitBatch("tok", c.dataBase, c.dataHost, c.batch);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ("success", got->op);
    EXPECT_EQ("ok", got->message);
    EXPECT_EQ(std::nullopt, got->response.readError);
    auto requests = standin_->requests();
    ASSERT_EQ(before + 1, requests.size());
    const StandInRequest& r = requests.back();
    ExpectFormPost(r, kUploadPath);
    EXPECT_EQ(std::vector<std::string>{"generator=tok"}, r.HeaderValues("Cookie"));
    EXPECT_EQ(c.want, r.body);
  }
}

// libcurl asks for "100-continue" only from 1 MiB of body on, so only a large
// upload shows whether that is switched off, and whether the body arrives whole.
TEST_F(DataPlatformClientTest, LargeUploadGoesInOneRequestWithoutExpect) {
  std::string batch(3 << 20, 'x');
  for (size_t i = 0; i < batch.size(); i += 4096) batch[i] = ' ';
  auto got = client_->SubmitBatch("tok", "db", "host", batch);
  ASSERT_TRUE(got) << got.error().message;
  auto requests = standin_->requests();
  ASSERT_EQ(1u, requests.size());
  ExpectFormPost(requests[0], kUploadPath);
  std::string encoded = batch;
  std::replace(encoded.begin(), encoded.end(), ' ', '+');
  EXPECT_TRUE(requests[0].body == "data=" + encoded + "&dataBase=db&dataHost=host");
}

// The upload body is encoded while it is sent: escapes ("%22", three bytes)
// fall on every position relative to the ends of libcurl's buffers, and the
// body must still be the form encoding byte for byte, with its length given.
TEST_F(DataPlatformClientTest, LargeUploadWithEscapesArrivesExactly) {
  std::string batch;
  for (int i = 0; batch.size() < (5u << 20) + 7; ++i) {
    batch += R"({"sjbh":"JY03-e","time":)" + std::to_string(1718409600000LL + i) + R"(,"f1":"-40.)" +
             std::string(static_cast<size_t>(i % 7), '6') + "\xe6\xb5\x8b \"},";
  }
  auto got = client_->SubmitBatch("tok", "ARD project", "h/1", batch);
  ASSERT_TRUE(got) << got.error().message;
  auto requests = standin_->requests();
  ASSERT_EQ(1u, requests.size());
  ExpectFormPost(requests[0], kUploadPath);
  const std::string want = EncodeForm({{"dataHost", "h/1"}, {"data", batch}, {"dataBase", "ARD project"}});
  EXPECT_EQ(want.size(), requests[0].body.size());
  EXPECT_TRUE(requests[0].body == want) << "the body differs from the form encoding";
  EXPECT_EQ(std::vector<std::string>{std::to_string(want.size())}, requests[0].HeaderValues("Content-Length"));
  EXPECT_THAT(requests[0].HeaderValues("Transfer-Encoding"), IsEmpty());
}

TEST_F(DataPlatformClientTest, TokenComesFromResultWhateverTheAnswer) {
  const struct {
    const char* name;
    StandInAnswer answer;
    std::string want_token;
    long want_status;
    bool want_plain = true;
  } kCases[] = {
      {"string", {.body = R"({"result":"abc"})"}, "abc", 200},
      {"number", {.body = R"({"result":123})"}, "123", 200},
      {"no result", {.body = R"({"code":1})"}, "", 200},
      {"HTML error page", {.body = "<html><body>500 Internal Server Error</body></html>", .status = 500}, "", 500},
      {"object: no usable token", {.body = R"({"result":{"token":"abc"}})"}, "", 200, false},
      {"array: no usable token", {.body = R"({"result":["abc"]})"}, "", 200, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->SetTokenAnswer(c.answer);
    auto token = client_->GetAccessToken();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(c.want_token, token->token);
    EXPECT_EQ(c.want_plain, token->plain);
    EXPECT_EQ(c.want_status, token->response.status);
    EXPECT_EQ(*c.answer.body, token->response.body);

    // The upload goes out even with an empty token.
    auto sent = client_->SubmitBatch(token->token, "db", "host", "{}");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(std::vector<std::string>{"generator=" + c.want_token},
              standin_->requests().back().HeaderValues("Cookie"));
  }
}

TEST_F(DataPlatformClientTest, UploadAnswerGivesOpAndMessageOrEmptyTexts) {
  const struct {
    const char* name;
    StandInAnswer answer;
    std::string want_op, want_message;
  } kCases[] = {
      {"both", {.body = R"({"op":"fail","message":"数据格式错误"})"}, "fail", "数据格式错误"},
      {"neither", {.body = R"({"code":0})"}, "", ""},
      {"object and array as compact text",
       {.body = R"({"op": {"code": 7, "list": [1, "二"]}, "message": [ ]})"}, R"({"code":7,"list":[1,"二"]})", "[]"},
      {"boolean and null as their words", {.body = R"({"op":true,"message":null})"}, "true", "null"},
      {"number and escaped string", {.body = R"({"op":-12,"message":"a\"b\u4e2d"})"}, "-12", "a\"b中"},
      {"not JSON, status 502", {.body = "<html>Bad Gateway</html>", .status = 502}, "", ""},
      {"empty body", {.body = ""}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->SetUploadAnswer(c.answer);
    auto got = client_->SubmitBatch("tok", "db", "host", "{}");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(c.want_op, got->op);
    EXPECT_EQ(c.want_message, got->message);
    EXPECT_EQ(c.answer.status.value_or(200), got->response.status);
  }
}

// A body that breaks off is no error: the response says why and what arrived
// is used. The client itself writes nothing to the log.
TEST_F(DataPlatformClientTest, BodyCutOffAfterHeadersGivesReadErrorAndWhatArrivedIsUsed) {
  const std::string answer = R"({"op":"success","message":"ok"})";
  const struct {
    const char* name;
    int cut;
    std::string want_op;
  } kCases[] = {
      {"whole JSON arrived, one byte missing", static_cast<int>(answer.size()), "success"},
      {"half arrived", static_cast<int>(answer.size() / 2), ""},
      {"nothing after the headers", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturedStdLog log;
    standin_->SetUploadAnswer({.body = answer, .cut = c.cut});
    auto got = client_->SubmitBatch("tok", "db", "host", "{}");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(200, got->response.status);
    EXPECT_EQ(answer.substr(0, c.cut), got->response.body);
    EXPECT_EQ(c.want_op, got->op);
    ASSERT_TRUE(got->response.readError);
    ExpectPostText(*got->response.readError, UrlOf(*standin_, Endpoint::kUpload), ".+");
    EXPECT_EQ("", log.Text());
  }

  CapturedStdLog log;
  standin_->SetTokenAnswer({.body = R"({"result":"abc"})", .cut = 16});
  auto token = client_->GetAccessToken();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ("abc", token->token);
  ASSERT_TRUE(token->response.readError);
  ExpectPostText(*token->response.readError, UrlOf(*standin_, Endpoint::kToken), ".+");
  EXPECT_EQ("", log.Text());
}

TEST_F(DataPlatformClientTest, ClosedWithoutAnswerIsTransportError) {
  standin_->SetTokenAnswer({.close = true});
  standin_->SetUploadAnswer({.close = true});
  CapturedStdLog log;
  auto token = client_->GetAccessToken();
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().message, HasSubstr("POST " + standin_->base_url() + kTokenPath + ": "));
  EXPECT_THAT(token.error().message, Not(HasSubstr(kSecret)));
  auto sent = client_->SubmitBatch("tok", "db", "host", "{}");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message, HasSubstr("POST " + standin_->base_url() + kUploadPath + ": "));
  EXPECT_EQ("", log.Text());
}

// The batch read from its spool files goes out as the same body as the
// batch in memory; a spool that ends before its stated size stops the upload
// with the reason, and the platform never records a body cut short.
TEST_F(DataPlatformClientTest, BatchFromItsSpoolFilesIsTheSameBodyAndAShortSpoolIsNotSent) {
  const std::string batch = R"([{"sjbh":"JY03-e","time":42,"f1":"a b&c","f2":"0"}])";
  std::string form;
  AppendFormEncoded(form, batch);
  std::FILE* text_file = std::tmpfile();
  std::FILE* form_file = std::tmpfile();
  ASSERT_TRUE(text_file && form_file);
  ASSERT_EQ(batch.size(), std::fwrite(batch.data(), 1, batch.size(), text_file));
  ASSERT_EQ(form.size(), std::fwrite(form.data(), 1, form.size(), form_file));
  std::fflush(text_file);
  std::fflush(form_file);
  const FormFile text{fileno(text_file), batch.size(), form.size()};

  ASSERT_TRUE(client_->SubmitBatch("tok", "db", "host", batch));
  auto from_files = client_->SubmitBatchFile("tok", "db", "host",
                                             BatchFiles{text, FormFile{fileno(form_file), form.size(), form.size(), true}});
  ASSERT_TRUE(from_files) << from_files.error().message;
  ASSERT_EQ(2u, standin_->requests().size());
  EXPECT_EQ(standin_->requests()[0].body, standin_->requests()[1].body);

  auto cut = client_->SubmitBatchFile(
      "tok", "db", "host", BatchFiles{text, FormFile{fileno(form_file), form.size() + 100, form.size() + 100, true}});
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message, HasSubstr("the batch's spool file ended early"));
  EXPECT_EQ(2u, standin_->requests().size()) << "a body cut short was recorded as whole";
  std::fclose(text_file);
  std::fclose(form_file);
}

TEST_F(DataPlatformClientTest, TokenWithControlCharacterIsRefusedBeforeSending) {
  const std::string kRefused[] = {"abc\r\nX-Injected: 1", "abc\n", "\rabc", std::string("ab\0c", 4),
                                  "ab\x01c", "abc\x7f", "a\vb", "a\tb", "\x1f"};
  for (const auto& token : kRefused) {
    SCOPED_TRACE(::testing::PrintToString(token));
    auto got = client_->SubmitBatch(token, "db", "host", "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ("invalid access token", got.error().message);
  }
  EXPECT_THAT(standin_->requests(false), IsEmpty());

  // Bytes next to the refused ones still go out as they are.
  const std::string kSent[] = {"a b", "~!\"#", "\x80\xff", "\xe4\xb8\xad"};
  for (const auto& token : kSent) {
    SCOPED_TRACE(::testing::PrintToString(token));
    auto got = client_->SubmitBatch(token, "db", "host", "{}");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::vector<std::string>{"generator=" + token}, standin_->requests().back().HeaderValues("Cookie"));
  }
}

TEST_F(DataPlatformClientTest, RequestsInARowShareOneTlsConnection) {
  ASSERT_TRUE(client_->GetAccessToken());
  ASSERT_TRUE(client_->SubmitBatch("tok", "db", "host", "{}"));
  ASSERT_TRUE(client_->SubmitBatch("tok", "db", "host", "{}"));
  // Another client of the same platform draws from the same pool.
  DataPlatformClient other(SettingsFor(*standin_));
  ASSERT_TRUE(other.SubmitBatch("tok", "db", "host", "{}"));
  EXPECT_EQ(4u, standin_->requests(false).size());
  EXPECT_EQ(1, standin_->connection_count());
}

TEST_F(DataPlatformClientTest, ConcurrentUploadsEachArriveWhole) {
  // The stand-in answers the first upload only once the second has arrived,
  // so both are in flight together, each on a connection of its own.
  standin_->SetUploadAnswer({.hold_until_uploads = 2});
  std::optional<std::expected<SubmitResult, Error>> results[2];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        results[i] = client_->SubmitBatch("tok" + std::to_string(i), "db", "host" + std::to_string(i),
                                          R"([{"n":)" + std::to_string(i) + "}]");
      });
    }
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i] && *results[i]) << (results[i] ? results[i]->error().message : "");
    EXPECT_EQ("success", (*results[i])->op);
  }
  std::map<std::string, std::string> body_by_cookie;
  for (const auto& r : standin_->requests()) {
    ASSERT_EQ(1u, r.HeaderValues("Cookie").size());
    body_by_cookie[r.HeaderValues("Cookie")[0]] = r.body;
  }
  EXPECT_EQ((std::map<std::string, std::string>{
                {"generator=tok0", "data=%5B%7B%22n%22%3A0%7D%5D&dataBase=db&dataHost=host0"},
                {"generator=tok1", "data=%5B%7B%22n%22%3A1%7D%5D&dataBase=db&dataHost=host1"}}),
            body_by_cookie);
  EXPECT_EQ(2, standin_->connection_count());

  // Afterwards both connections are idle in the pool: no third one is opened.
  standin_->ResetAnswers();
  ASSERT_TRUE(client_->SubmitBatch("tok", "db", "host", "{}"));
  ASSERT_TRUE(client_->SubmitBatch("tok", "db", "host", "{}"));
  EXPECT_EQ(2, standin_->connection_count());
}

// Peers that stall: each wait ends by the limit meant for it. A call fails
// when no status line came; once it came, the response carries readError.
TEST_F(DataPlatformClientTest, StallingPeersAreAbandonedByTheirLimits) {
  const std::string kTooSlow = "Operation too slow\\. Less than 1 bytes/sec transferred the last 2 seconds";
  // The total limit of 3 s as the time-out text gives it: at least 3 s, and
  // less than the low-speed limit of 10 s however late the time-out is
  // noticed on a busy machine.
  const std::string kAfterTotal = "Operation timed out after [3-9][0-9]{3} milliseconds with ";
  // An answer that keeps coming at 2 bytes a second, twice what the
  // low-speed rule asks: only the limit on the whole request ends it (35 s
  // after it began if nothing does, so that a fault fails the test soon).
  const std::string kLongAnswer = R"({"op":"success","message":")" + std::string(40, 'x') + R"("})";
  const struct {
    const char* name;
    Endpoint endpoint;
    StandInAnswer answer;
    std::int64_t connect, low_speed, token, upload;  // the limits, in seconds
    bool status_arrived;
    std::string reason;  // a regular expression; empty: the answer arrives whole
    double min_seconds;
  } kCases[] = {
      {"token: silent after the request, ended by the total limit", Endpoint::kToken, {.silent = true}, 2, 10,
       3, 30, false, kAfterTotal + "0 bytes received", 2.5},
      {"token: one byte a second, ended by the total limit", Endpoint::kToken, {.drip_seconds = 1}, 2, 10, 3,
       30, true, kAfterTotal + "[0-9]+ out of [0-9]+ bytes received", 2.5},
      {"upload: silent after the request, ended by the low-speed rule", Endpoint::kUpload, {.silent = true},
       2, 2, 30, 30, false, kTooSlow, 1.5},
      {"upload: a byte every 3 s, ended by the low-speed rule", Endpoint::kUpload, {.drip_seconds = 3}, 2, 2,
       30, 30, true, kTooSlow, 1.5},
      {"upload: 2 bytes a second, ended by the upload limit", Endpoint::kUpload,
       {.body = kLongAnswer, .drip_seconds = 0.5}, 2, 2, 30, 3, true,
       kAfterTotal + "[0-9]+ out of [0-9]+ bytes received", 2.5},
      {"token: 2 bytes a second, ended by the token limit", Endpoint::kToken,
       {.body = kLongAnswer, .drip_seconds = 0.5}, 2, 2, 3, 30, true,
       kAfterTotal + "[0-9]+ out of [0-9]+ bytes received", 2.5},
      {"upload: slow but steady, within the upload limit and longer than the token's", Endpoint::kUpload,
       {.body = R"({"op":"success"})", .drip_seconds = 0.25}, 2, 2, 3, 30, true, "", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    if (c.endpoint == Endpoint::kToken) {
      standin_->SetTokenAnswer(c.answer);
    } else {
      standin_->SetUploadAnswer(c.answer);
    }
    const DataPlatformClient client(WithLimits(SettingsFor(*standin_), c.connect, c.low_speed, c.token, c.upload));
    const Outcome got = Call(client, c.endpoint);
    const std::string url = UrlOf(*standin_, c.endpoint);
    EXPECT_GE(got.seconds, c.min_seconds);
    EXPECT_LT(got.seconds, 60);
    if (c.reason.empty()) {
      EXPECT_EQ(std::nullopt, got.error);
      EXPECT_EQ(std::nullopt, got.response.readError);
      EXPECT_EQ("success", got.op);
    } else if (!c.status_arrived) {
      ASSERT_TRUE(got.error);
      ExpectPostText(*got.error, url, c.reason);
    } else {
      ASSERT_EQ(std::nullopt, got.error);
      EXPECT_EQ(200, got.response.status);
      ASSERT_TRUE(got.response.readError);
      ExpectPostText(*got.response.readError, url, c.reason);
      EXPECT_EQ("", got.token);
      EXPECT_EQ("", got.op);
    }
  }
}

// An answer over the cap, declared or only arriving, is not read, and memory
// stays bounded by the cap; an answer of exactly the cap is read.
TEST_F(DataPlatformClientTest, AnswersOverTheCapAreNotRead) {
  const struct {
    const char* name;
    Endpoint endpoint;
    StandInAnswer answer;
    size_t cap;  // 0: the answer is read
  } kCases[] = {
      {"token: endless chunked body", Endpoint::kToken, {.endless = true}, kMaxTokenAnswerBytes},
      {"upload: endless chunked body", Endpoint::kUpload, {.endless = true}, kMaxUploadAnswerBytes},
      {"token: declared one byte over the cap", Endpoint::kToken, {.body = AnswerOfSize(kMaxTokenAnswerBytes + 1)},
       kMaxTokenAnswerBytes},
      {"upload: declared one byte over the cap", Endpoint::kUpload,
       {.body = AnswerOfSize(kMaxUploadAnswerBytes + 1)}, kMaxUploadAnswerBytes},
      {"token: exactly the cap", Endpoint::kToken, {.body = AnswerOfSize(kMaxTokenAnswerBytes)}, 0},
      {"upload: exactly the cap", Endpoint::kUpload, {.body = AnswerOfSize(kMaxUploadAnswerBytes)}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    if (c.endpoint == Endpoint::kToken) {
      standin_->SetTokenAnswer(c.answer);
    } else {
      standin_->SetUploadAnswer(c.answer);
    }
    ResetPeakResident();
    const long peak_before = PeakResidentKiB();
    const Outcome got = Call(*client_, c.endpoint);
    const long growth = PeakResidentKiB() - peak_before;
    ASSERT_EQ(std::nullopt, got.error);
    EXPECT_EQ(200, got.response.status);
    EXPECT_LT(got.seconds, 60);
    if (c.cap == 0) {
      EXPECT_EQ(std::nullopt, got.response.readError);
      EXPECT_EQ(c.endpoint == Endpoint::kToken ? "t" : "", got.token);
      EXPECT_EQ(c.endpoint == Endpoint::kUpload ? "success" : "", got.op);
      continue;
    }
    EXPECT_LT(growth, kMaxGrowthKiB) << "KiB";
    ASSERT_TRUE(got.response.readError);
    EXPECT_EQ("POST " + UrlOf(*standin_, c.endpoint) + ": the answer is larger than " + std::to_string(c.cap) +
                  " bytes; it was not read",
              *got.response.readError);
    EXPECT_EQ("", got.response.body);
    EXPECT_EQ("", got.token);
    EXPECT_EQ("", got.op);
    EXPECT_EQ("", got.message);
  }
}

// Nested values are taken as compact text (or, for a token, refused) at a
// cost that grows with their size; the indented form would take gigabytes.
// The calls run on a thread with an 8 MiB stack: reading, writing and
// freeing must not recurse per level.
TEST_F(DataPlatformClientTest, DeeplyNestedValuesCostLittle) {
  const std::string arrays = NestedArrays(20000), objects = NestedObjects(20000);
  const std::string deeper = NestedArrays(200000);
  const struct {
    const char* name;
    Endpoint endpoint;
    std::string body;
    std::string want_op, want_message;
  } kCases[] = {
      {"result: 20,000 levels of arrays", Endpoint::kToken, R"({"result":)" + arrays + "}", "", ""},
      {"result: 20,000 levels of objects", Endpoint::kToken, R"({"result":)" + objects + "}", "", ""},
      {"op and message: 20,000 levels", Endpoint::kUpload, R"({"op":)" + arrays + R"(,"message":)" + objects + "}",
       arrays, objects},
      {"op: 200,000 levels", Endpoint::kUpload, R"({"op":)" + deeper + R"(,"message":"m"})", deeper, "m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    if (c.endpoint == Endpoint::kToken) {
      standin_->SetTokenAnswer({.body = c.body});
    } else {
      standin_->SetUploadAnswer({.body = c.body});
    }
    ResetPeakResident();
    const long peak_before = PeakResidentKiB();
    Outcome got;
    RunWithStack(8 << 20, [&] { got = Call(*client_, c.endpoint); });
    EXPECT_LT(PeakResidentKiB() - peak_before, kMaxGrowthKiB) << "KiB";
    EXPECT_LT(got.seconds, 30);
    ASSERT_EQ(std::nullopt, got.error);
    EXPECT_EQ(std::nullopt, got.response.readError);
    if (c.endpoint == Endpoint::kToken) {
      EXPECT_FALSE(got.plain);
      EXPECT_EQ("", got.token);
    } else {
      EXPECT_TRUE(got.op == c.want_op) << "op of " << got.op.size() << " bytes";
      EXPECT_TRUE(got.message == c.want_message) << "message of " << got.message.size() << " bytes";
    }
  }
}

// An error status is no failure of the call: the response carries the status
// and the platform's answer as given.
TEST_F(DataPlatformClientTest, ErrorStatusesPassThePlatformsAnswerOn) {
  for (int status : {401, 413, 500, 504}) {
    SCOPED_TRACE(status);
    const std::string token_body = R"({"code":)" + std::to_string(status) + R"(,"message":"拒绝"})";
    const std::string message = "HTTP " + std::to_string(status) + " 数据未接收";
    standin_->SetTokenAnswer({.body = token_body, .status = status});
    standin_->SetUploadAnswer({.body = R"({"op":"fail","message":")" + message + R"("})", .status = status});

    const Outcome token = Call(*client_, Endpoint::kToken);
    ASSERT_EQ(std::nullopt, token.error);
    EXPECT_EQ(status, token.response.status);
    EXPECT_EQ(token_body, token.response.body);
    EXPECT_EQ("", token.token);
    EXPECT_EQ(std::nullopt, token.response.readError);
    EXPECT_LT(token.seconds, 30);

    const Outcome sent = Call(*client_, Endpoint::kUpload);
    ASSERT_EQ(std::nullopt, sent.error);
    EXPECT_EQ(status, sent.response.status);
    EXPECT_EQ("fail", sent.op);
    EXPECT_EQ(message, sent.message);
    EXPECT_EQ(std::nullopt, sent.response.readError);
    EXPECT_LT(sent.seconds, 30);
  }
}

TEST(DataPlatformTransportTest, NoAnswerGivesErrorNamingTheAddress) {
  const std::string base = "https://127.0.0.1:" + std::to_string(UnusedPort());
  const struct {
    const char* name;
    std::string apiBase;
  } kCases[] = {
      {"nothing listening", base},
      {"plain http", "http://127.0.0.1:" + std::to_string(UnusedPort())},
      {"malformed address", "https://bad host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturedStdLog log;
    DataPlatformClient client({c.apiBase, kAppId, kSecret, ""});
    auto token = client.GetAccessToken();
    ASSERT_FALSE(token);
    EXPECT_THAT(token.error().message, HasSubstr("POST " + c.apiBase + kTokenPath + ": "));
    EXPECT_GT(token.error().message.size(), ("POST " + c.apiBase + kTokenPath + ": ").size());
    EXPECT_THAT(token.error().message, Not(HasSubstr(kSecret)));
    auto sent = client.SubmitBatch("tok", "db", "host", "{}");
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message, HasSubstr("POST " + c.apiBase + kUploadPath + ": "));
    EXPECT_EQ("", log.Text());
  }
}

// A loopback listener that never accepts: the kernel completes the TCP
// handshake, and then nobody answers the TLS handshake (an overloaded
// server, a stuck proxy).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DataPlatformTransportTest, ConnectingIsBoundedByTheConnectTimeout) {
  SilentListener listener;
  const std::string base = "https://127.0.0.1:" + std::to_string(listener.port());
  const DataPlatformClient client(WithLimits({base, kAppId, kSecret, ""}, 2, 10, 10));
  for (Endpoint endpoint : {Endpoint::kToken, Endpoint::kUpload}) {
    SCOPED_TRACE(endpoint == Endpoint::kToken ? "token" : "upload");
    const Outcome got = Call(client, endpoint);
    ASSERT_TRUE(got.error);
    ExpectPostText(*got.error, base + (endpoint == Endpoint::kToken ? kTokenPath : kUploadPath),
                   "(Connection timed out after [0-9]+ milliseconds|SSL connection timeout)");
    EXPECT_GE(got.seconds, 1.5);
    EXPECT_LT(got.seconds, 30);
  }
}

TEST(DataPlatformTlsTest, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  const struct {
    const char* name;
    PlatformStandIn::Options options;
  } kCases[] = {
      {"signed by another CA", {.foreign_ca = true}},
      {"expired", {.expired = true}},
      {"names another host", {.wrong_host = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto standin = PlatformStandIn::Start(c.options);
    ASSERT_TRUE(standin) << standin.error().message;
    DataPlatformClient client(SettingsFor(**standin));
    auto token = client.GetAccessToken();
    ASSERT_FALSE(token);
    EXPECT_THAT(token.error().message, HasSubstr("POST " + (*standin)->base_url() + kTokenPath + ": "));
    EXPECT_THAT(token.error().message, Not(HasSubstr(kSecret)));
    EXPECT_FALSE(client.SubmitBatch("tok", "db", "host", "{}"));
    EXPECT_THAT((*standin)->requests(false), IsEmpty());
  }
}

TEST(DataPlatformSettingsTest, DocumentThenEnvironment) {
  const std::string doc_text = R"({"other":1,"dataPlatform":{"apiBase":"https://doc.example",)"
                               R"("appId":123456789012345678,"appSecret":"docsecret","caFile":"/doc/ca.pem"}})";
  const struct {
    const char* name;
    bool with_doc;
    std::map<std::string, std::string> env;
    DataPlatformSettings want;
  } kCases[] = {
      {"document only", true, {}, {"https://doc.example", "123456789012345678", "docsecret", "/doc/ca.pem"}},
      {"environment wins per setting",
       true,
       {{"DATA_PLATFORM_API_BASE", "https://env.example"}, {"DATA_PLATFORM_APP_SECRET", "envsecret"}},
       {"https://env.example", "123456789012345678", "envsecret", "/doc/ca.pem"}},
      {"environment set to empty clears", true, {{"DATA_PLATFORM_CA_FILE", ""}},
       {"https://doc.example", "123456789012345678", "docsecret", ""}},
      {"no document",
       false,
       {{"DATA_PLATFORM_API_BASE", "https://e"}, {"DATA_PLATFORM_APP_ID", "1"},
        {"DATA_PLATFORM_APP_SECRET", "s"}, {"DATA_PLATFORM_CA_FILE", "/c"}},
       {"https://e", "1", "s", "/c"}},
      {"neither", false, {}, {"", "", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<SuperValue> doc;
    if (c.with_doc) doc = NewSVObjectFromBufIfErrThenNew(doc_text);
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    DataPlatformSettings got = DataPlatformSettingsFrom(doc, env);
    EXPECT_EQ(c.want.apiBase, got.apiBase);
    EXPECT_EQ(c.want.appId, got.appId);
    EXPECT_EQ(c.want.appSecret, got.appSecret);
    EXPECT_EQ(c.want.caFile, got.caFile);
  }
}

TEST(DataPlatformSettingsTest, TimeLimitsAreWholeNumbersFromTheDocument) {
  struct Limits {
    std::int64_t connect, low_speed, token, upload;
    bool operator==(const Limits&) const = default;
  };
  const Limits kDefaults{30, 60, 120, 1800};
  const struct {
    const char* name;
    std::optional<std::string> members;  // inside "dataPlatform"; none: no document
    Limits want;
  } kCases[] = {
      {"no document", std::nullopt, kDefaults},
      {"absent", R"("apiBase":"https://p")", kDefaults},
      {"integers",
       R"("connectTimeoutSeconds":5,"lowSpeedSeconds":7,"tokenTimeoutSeconds":86400,"uploadTimeoutSeconds":3600)",
       {5, 7, 86400, 3600}},
      {"one set, the others default", R"("lowSpeedSeconds":9)", {30, 9, 120, 1800}},
      {"out of range kept for validation",
       R"("connectTimeoutSeconds":0,"lowSpeedSeconds":-3,"tokenTimeoutSeconds":86401,"uploadTimeoutSeconds":0)",
       {0, -3, 86401, 0}},
      {"a point is not a plain whole number", R"("connectTimeoutSeconds":30.0)", {0, 60, 120, 1800}},
      {"an exponent is not a plain whole number", R"("connectTimeoutSeconds":1e2)", {0, 60, 120, 1800}},
      {"not whole numbers",
       R"("connectTimeoutSeconds":"30","lowSpeedSeconds":1.5,"tokenTimeoutSeconds":true,"uploadTimeoutSeconds":"1")",
       {0, 0, 0, 0}},
      {"null, object, array",
       R"("connectTimeoutSeconds":null,"lowSpeedSeconds":{},"tokenTimeoutSeconds":[5],"uploadTimeoutSeconds":null)",
       {0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<SuperValue> doc;
    if (c.members) doc = NewSVObjectFromBufIfErrThenNew(R"({"dataPlatform":{)" + *c.members + "}}");
    // The environment has no say in the limits.
    auto env = [](const char*) -> std::optional<std::string> { return "5"; };
    const DataPlatformSettings got = DataPlatformSettingsFrom(doc, env);
    EXPECT_EQ(c.want, (Limits{got.connectTimeoutSeconds, got.lowSpeedSeconds, got.tokenTimeoutSeconds,
                              got.uploadTimeoutSeconds}));
  }
}

TEST(DataPlatformSettingsTest, ValidationNamesEachProblemAndNeverTheSecret) {
  const DataPlatformSettings good{"https://127.0.0.1:8443", kAppId, kSecret, ""};
  const std::string kBadSecret = "0123456789ABCDEF0123456789ABCDEF";
  const struct {
    const char* name;
    DataPlatformSettings settings;
    std::vector<std::string> want;
  } kCases[] = {
      {"good", good, {}},
      {"good with a CA file", {good.apiBase, kAppId, kSecret, "/etc/passwd"}, {}},
      {"empty", {}, {"dataPlatform.apiBase is not set", "dataPlatform.appId must be 18 digits",
                     "dataPlatform.appSecret must be 32 lowercase hexadecimal characters"}},
      {"plain http", {"http://platform", kAppId, kSecret, ""},
       {"dataPlatform.apiBase must be an https:// address: \"http://platform\""}},
      {"trailing slash", {"https://platform/", kAppId, kSecret, ""},
       {"dataPlatform.apiBase must not end with \"/\": \"https://platform/\""}},
      {"appId 17 digits", {good.apiBase, "12345678901234567", kSecret, ""}, {"dataPlatform.appId must be 18 digits"}},
      {"appId with a letter", {good.apiBase, "12345678901234567a", kSecret, ""},
       {"dataPlatform.appId must be 18 digits"}},
      {"secret upper case", {good.apiBase, kAppId, kBadSecret, ""},
       {"dataPlatform.appSecret must be 32 lowercase hexadecimal characters"}},
      {"secret too long", {good.apiBase, kAppId, std::string(kSecret) + "0", ""},
       {"dataPlatform.appSecret must be 32 lowercase hexadecimal characters"}},
      {"CA file missing", {good.apiBase, kAppId, kSecret, "/no/such/ca.pem"},
       {"dataPlatform.caFile cannot be read: /no/such/ca.pem: No such file or directory"}},
      {"CA file a directory", {good.apiBase, kAppId, kSecret, "/tmp"},
       {"dataPlatform.caFile is not a regular file: /tmp"}},
      {"limits at both ends", WithLimits(good, 1, 86400, 1, 86400), {}},
      {"limits out of range",
       WithLimits(good, 0, 86401, -1, 0),
       {"dataPlatform.connectTimeoutSeconds must be a whole number of seconds from 1 to 86400",
        "dataPlatform.lowSpeedSeconds must be a whole number of seconds from 1 to 86400",
        "dataPlatform.tokenTimeoutSeconds must be a whole number of seconds from 1 to 86400",
        "dataPlatform.uploadTimeoutSeconds must be a whole number of seconds from 1 to 86400"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateDataPlatformSettings(c.settings);
    EXPECT_EQ(c.want, got);
    for (const auto& problem : got) {
      if (!c.settings.appSecret.empty()) {
        EXPECT_THAT(problem, Not(HasSubstr(c.settings.appSecret)));
      }
    }
  }
}

// A platform that is busy says when to come back: the wait is read for 429
// and 503 only, from one readable Retry-After header.
TEST_F(DataPlatformClientTest, RetryAfterOfA429Or503IsRead) {
  // An HTTP date ten minutes after now; the stand-in's Date header is its
  // own now, so the wait comes out near 600 s whatever the time of day.
  const std::time_t in_ten_minutes = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 600;
  std::tm utc{};
  ::gmtime_r(&in_ten_minutes, &utc);
  char date[64];
  // The C locale's names are the ones HTTP dates use.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  const struct {
    const char* name;
    Endpoint endpoint;
    StandInAnswer answer;
    std::optional<std::int64_t> min, max;  // none: no wait read
  } kCases[] = {
      {"503, seconds", Endpoint::kUpload, {.status = 503, .headers = {{"Retry-After", "120"}}}, 120, 120},
      {"429, seconds, token", Endpoint::kToken, {.status = 429, .headers = {{"Retry-After", "7"}}}, 7, 7},
      {"429, a date", Endpoint::kUpload, {.status = 429, .headers = {{"Retry-After", date}}}, 590, 600},
      {"503, over a day", Endpoint::kUpload, {.status = 503, .headers = {{"Retry-After", "9999999999"}}},
       kMaxRetryAfterSeconds, kMaxRetryAfterSeconds},
      {"503, garbage", Endpoint::kUpload, {.status = 503, .headers = {{"Retry-After", "soon"}}}, {}, {}},
      {"503, negative", Endpoint::kUpload, {.status = 503, .headers = {{"Retry-After", "-1"}}}, {}, {}},
      {"503, two headers", Endpoint::kUpload,
       {.status = 503, .headers = {{"Retry-After", "5"}, {"Retry-After", "6"}}}, {}, {}},
      {"503 without", Endpoint::kUpload, {.status = 503}, {}, {}},
      {"500 is not asked to wait", Endpoint::kUpload, {.status = 500, .headers = {{"Retry-After", "120"}}}, {}, {}},
      {"200 is not asked to wait", Endpoint::kUpload, {.headers = {{"Retry-After", "120"}}}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    if (c.endpoint == Endpoint::kToken) {
      standin_->SetTokenAnswer(c.answer);
    } else {
      standin_->SetUploadAnswer(c.answer);
    }
    const Outcome got = Call(*client_, c.endpoint);
    ASSERT_EQ(std::nullopt, got.error);
    EXPECT_EQ(c.answer.status.value_or(200), got.response.status);
    if (!c.min) {
      EXPECT_EQ(std::nullopt, got.response.retryAfterSeconds);
      continue;
    }
    ASSERT_TRUE(got.response.retryAfterSeconds);
    EXPECT_GE(*got.response.retryAfterSeconds, *c.min);
    EXPECT_LE(*got.response.retryAfterSeconds, *c.max);
  }
}

// Runs `fn` and fails when it has not returned after 30 s: it waits in
// open() of the FIFO `fifo` then, and a writer is opened to let it go, so
// that the test ends and reports.
template <class Fn>
void ExpectNoWaitOnFifo(const std::string& fifo, Fn fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    done.get();
    return;
  }
  ADD_FAILURE() << "still waiting after 30 s, in open() of " << fifo;
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.get();
}

// The CA file is read for every request: one that is no regular file (a
// FIFO would hold open() for good) fails the request before anything is
// sent, with the same text that validation gives at start-up.
TEST_F(DataPlatformClientTest, CaFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/ca.pem";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600)) << std::strerror(errno);
  const struct {
    std::string path;
    std::string want;
  } kCases[] = {
      {fifo, "dataPlatform.caFile is not a regular file: " + fifo},
      {dir.path(), "dataPlatform.caFile is not a regular file: " + dir.path()},
      {"/dev/null", "dataPlatform.caFile is not a regular file: /dev/null"},
      {dir.path() + "/missing.pem",
       "dataPlatform.caFile cannot be read: " + dir.path() + "/missing.pem: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    DataPlatformSettings settings = SettingsFor(*standin_);
    settings.caFile = c.path;
    ExpectNoWaitOnFifo(fifo, [&] {
      EXPECT_EQ(std::vector<std::string>{c.want}, ValidateDataPlatformSettings(settings));
    });
    const DataPlatformClient client(settings);
    for (Endpoint endpoint : {Endpoint::kToken, Endpoint::kUpload}) {
      Outcome got;
      ExpectNoWaitOnFifo(fifo, [&] { got = Call(client, endpoint); });
      ASSERT_TRUE(got.error);
      EXPECT_EQ("POST " + UrlOf(*standin_, endpoint) + ": " + c.want, *got.error);
    }
  }
  EXPECT_THAT(standin_->requests(false), IsEmpty());
}

// The application secret may live in a file of its own (a systemd
// credential): it wins over the secret of the file and the environment, one
// line end is dropped, and a file that cannot give a secret is named, never
// its content.
TEST_F(DataPlatformClientTest, AppSecretFromAFile) {
  testing::TempDir dir;
  const std::string kFileSecret = "fedcba9876543210fedcba9876543210";
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << bytes;
    return dir.path() + "/" + name;
  };
  const std::string good = write("secret", kFileSecret + "\n");
  const std::string empty = write("empty", "\n");
  const std::string bad = write("bad", "NOT-HEX-SECRET\n");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600)) << std::strerror(errno);

  // Where the secret comes from.
  const std::string doc_text = R"({"dataPlatform":{"appSecret":"docsecret","appSecretFile":")" + good + R"("}})";
  const std::optional<SuperValue> doc = NewSVObjectFromBufIfErrThenNew(doc_text);
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DATA_PLATFORM_APP_SECRET") return "envsecret";
    return std::nullopt;
  };
  const DataPlatformSettings from_doc = DataPlatformSettingsFrom(doc, env);
  EXPECT_EQ(good, from_doc.appSecretFile);
  EXPECT_EQ("envsecret", from_doc.appSecret);  // kept, but not used

  DataPlatformSettings settings = SettingsFor(*standin_);
  settings.appSecret = "envsecret";
  settings.appSecretFile = good;
  EXPECT_THAT(ValidateDataPlatformSettings(settings), IsEmpty());
  auto token = DataPlatformClient(settings).GetAccessToken();
  ASSERT_TRUE(token) << token.error().message;
  ASSERT_EQ(1u, standin_->requests().size());
  EXPECT_EQ(std::string("appId=") + kAppId + "&appSecret=" + kFileSecret, standin_->requests()[0].body);

  const struct {
    std::string path;
    std::string want;
  } kCases[] = {
      {empty, "dataPlatform.appSecretFile is empty: " + empty},
      {bad, "dataPlatform.appSecretFile must hold 32 lowercase hexadecimal characters: " + bad},
      {fifo, "dataPlatform.appSecretFile is not a regular file: " + fifo},
      {dir.path() + "/missing",
       "dataPlatform.appSecretFile cannot be read: " + dir.path() + "/missing: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    settings.appSecretFile = c.path;
    ExpectNoWaitOnFifo(fifo, [&] {
      EXPECT_EQ(std::vector<std::string>{c.want}, ValidateDataPlatformSettings(settings));
    });
    if (c.path == bad) continue;  // readable: the platform judges it
    std::optional<std::expected<AccessToken, Error>> got;
    ExpectNoWaitOnFifo(fifo, [&] { got = DataPlatformClient(settings).GetAccessToken(); });
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ("POST " + UrlOf(*standin_, Endpoint::kToken) + ": " + c.want, got->error().message);
    EXPECT_THAT(got->error().message, Not(HasSubstr("SECRET")));
  }
  EXPECT_EQ(1u, standin_->requests(false).size());
}

// A forward proxy on loopback that speaks HTTP CONNECT: it relays each
// tunnel to the asked port of 127.0.0.1, refuses it with 403, or keeps
// silent. It records the request heads it received.
class ConnectProxy {
 public:
  enum class Mode { kRelay, kRefuse, kSilent };

  explicit ConnectProxy(Mode mode) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::scoped_lock lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> heads() const {
    std::scoped_lock lock(mu_);
    return heads_;
  }

 private:
  // Waits until `fd` can be read, the proxy stops or 10 minutes pass.
  bool Readable(int fd) {
    for (int i = 0; i < 6000 && !stop_; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void Accept() {
    while (Readable(listen_fd_)) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::scoped_lock lock(mu_);
      threads_.emplace_back([this, client] {
        Serve(client);
        ::close(client);
      });
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buf) {
      if (!Readable(client)) return;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::scoped_lock lock(mu_);
      heads_.push_back(head);
    }
    if (mode_ == Mode::kSilent) {
      while (Readable(client) && ::recv(client, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    if (mode_ == Mode::kRefuse) {
      SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"
    const size_t colon = head.find(':'), blank = head.find(' ', colon);
    const int target_port = std::atoi(head.substr(colon + 1, blank - colon - 1).c_str());
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      if (server >= 0) ::close(server);
      return;
    }
    // The bytes after the head, if any, belong to the tunnel.
    bool open = SendAll(server, std::string_view(head).substr(head.find("\r\n\r\n") + 4));
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    ::close(server);
  }

  const Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;     // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Through a proxy the requests go as CONNECT tunnels, with the proxy's
// credentials; a failure names the proxy, masked, and says whether it could
// be reached at all.
TEST_F(DataPlatformClientTest, RequestsGoThroughTheProxyAndItsFailuresSaySo) {
  const std::string kCredentials = "websrv:PWSECRET";
  for (auto mode : {ConnectProxy::Mode::kRelay, ConnectProxy::Mode::kRefuse, ConnectProxy::Mode::kSilent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ConnectProxy proxy(mode);
    const std::string shown = "http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:" + std::to_string(proxy.port());  // a pattern
    DataPlatformSettings settings = WithLimits(SettingsFor(*standin_), 3, 10, 30, 30);
    settings.proxy = "http://" + kCredentials + "@127.0.0.1:" + std::to_string(proxy.port());
    const DataPlatformClient client(settings);
    for (Endpoint endpoint : {Endpoint::kToken, Endpoint::kUpload}) {
      const Outcome got = Call(client, endpoint);
      if (mode == ConnectProxy::Mode::kRelay) {
        EXPECT_EQ(std::nullopt, got.error);
        EXPECT_EQ(200, got.response.status);
        continue;
      }
      ASSERT_TRUE(got.error);
      ExpectPostText(*got.error, UrlOf(*standin_, endpoint), ".+ \\(through the proxy " + shown + "\\)");
      EXPECT_THAT(*got.error, Not(HasSubstr("SECRET")));
    }
    const auto heads = proxy.heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_THAT(heads[0], StartsWith("CONNECT 127.0.0.1:" + std::to_string(standin_->port()) + " HTTP/1.1\r\n"));
    // "websrv:PWSECRET" in Base64.
    EXPECT_THAT(heads[0], HasSubstr("\r\nProxy-Authorization: Basic d2Vic3J2OlBXU0VDUkVU\r\n"));
  }
  // Both requests arrived through the relaying proxy, and only those.
  EXPECT_EQ(2u, standin_->requests(false).size());
}

TEST(DataPlatformProxyTest, AProxyThatCannotBeReachedIsNamed) {
  const int port = UnusedPort();
  const std::string base = "https://127.0.0.1:" + std::to_string(UnusedPort());
  DataPlatformSettings settings{base, kAppId, kSecret, ""};
  settings.proxy = "websrv:PWSECRET@127.0.0.1:" + std::to_string(port);
  const DataPlatformClient client(settings);
  for (Endpoint endpoint : {Endpoint::kToken, Endpoint::kUpload}) {
    SCOPED_TRACE(endpoint == Endpoint::kToken ? "token" : "upload");
    const Outcome got = Call(client, endpoint);
    ASSERT_TRUE(got.error);
    ExpectPostText(*got.error, base + (endpoint == Endpoint::kToken ? kTokenPath : kUploadPath),
                   "cannot reach the proxy http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:" + std::to_string(port) +
                       ": Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) + ".*");
    EXPECT_THAT(*got.error, Not(HasSubstr("SECRET")));
  }
}

// A proxy spelt so that libcurl refuses it is quoted in libcurl's text as it
// was given; the error still says what is wrong, and never the password,
// however libcurl words it and wherever it cuts it.
TEST(DataPlatformProxyTest, AMalformedProxyIsNamedWithoutItsPassword) {
  const std::string base = "https://127.0.0.1:" + std::to_string(UnusedPort());
  const std::string kLong = "PWSECRET" + std::string(300, 'x');  // longer than libcurl's texts
  const struct {
    const char* name;
    std::string proxy;
    std::string says;  // a pattern the error must match
  } kCases[] = {
      {"a port out of range", "http://websrv:PWSECRET@127.0.0.1:99999",
       ".*Unsupported proxy syntax in 'http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:99999'.*"},
      {"a port that is no number", "http://websrv:PWSECRET@127.0.0.1:port",
       ".*Unsupported proxy syntax in 'http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:port'.*"},
      {"a blank in the password", "http://websrv:PW SECRET@127.0.0.1:3128",
       ".*Unsupported proxy syntax in 'http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:3128'.*"},
      {"no scheme, an unclosed bracket", "websrv:PWSECRET@[::1",
       ".*Unsupported proxy syntax in 'websrv:\\*\\*\\*@\\[::1'.*"},
      {"a scheme libcurl has no proxy for", "ftp://websrv:PWSECRET@127.0.0.1:3128",
       ".*Unsupported proxy scheme for 'ftp://websrv:\\*\\*\\*@127\\.0\\.0\\.1:3128'.*"},
      {"an \"@\" in the password", "http://websrv:PW@SECRET@127.0.0.1:99999",
       ".*Unsupported proxy syntax in 'http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:99999'.*"},
      {"a percent escape in the password", "http://websrv:PW%53ECRET@127.0.0.1:99999",
       ".*Unsupported proxy syntax in 'http://websrv:\\*\\*\\*@127\\.0\\.0\\.1:99999'.*"},
      {"a token without user", "http://PWSECRET@127.0.0.1:99999",
       ".*Unsupported proxy syntax in 'http://\\*\\*\\*@127\\.0\\.0\\.1:99999'.*"},
      {"a password that libcurl's text cuts", "http://websrv:" + kLong + "@127.0.0.1:99999",
       ".*Unsupported proxy syntax in 'http://websrv:\\*\\*\\*"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DataPlatformSettings settings{base, kAppId, kSecret, ""};
    settings.proxy = c.proxy;
    const DataPlatformClient client(settings);
    for (Endpoint endpoint : {Endpoint::kToken, Endpoint::kUpload}) {
      SCOPED_TRACE(endpoint == Endpoint::kToken ? "token" : "upload");
      const Outcome got = Call(client, endpoint);
      ASSERT_TRUE(got.error);
      ExpectPostText(*got.error, base + (endpoint == Endpoint::kToken ? kTokenPath : kUploadPath), c.says);
      // The proxy as MaskProxyUrl shows it, where the client names it.
      EXPECT_THAT(*got.error, HasSubstr(MaskProxyUrl(c.proxy))) << *got.error;
      EXPECT_THAT(*got.error, Not(HasSubstr("SECRET")));
      EXPECT_THAT(*got.error, Not(HasSubstr("ECRET")));
      EXPECT_THAT(*got.error, Not(HasSubstr("xxx")));
    }
  }
}

// The proxy comes from the environment as ProxyUrlFor chooses it, for the
// platform's address; no_proxy lets a request go straight.
TEST_F(DataPlatformClientTest, TheEnvironmentChoosesTheProxy) {
  const std::string kProxy = "the proxy";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;  // kProxy stands for the proxy's URL
    bool through_proxy;
  } kCases[] = {
      {"https_proxy", {{"https_proxy", kProxy}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", kProxy}}, true},
      {"http_proxy alone does not apply", {{"http_proxy", kProxy}}, false},
      {"no_proxy", {{"https_proxy", kProxy}, {"no_proxy", "localhost,127.0.0.1"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A proxy of its own for each case: a connection through another proxy
    // is not reused.
    ConnectProxy proxy(ConnectProxy::Mode::kRelay);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string doc_text = R"({"dataPlatform":{"apiBase":")" + standin_->base_url() + R"(","appId":")" +
                                 kAppId + R"(","appSecret":")" + kSecret + R"(","caFile":")" +
                                 standin_->ca_file() + R"("}})";
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second == kProxy ? proxy_url : it->second;
    };
    const DataPlatformSettings settings =
        DataPlatformSettingsFrom(NewSVObjectFromBufIfErrThenNew(doc_text), env);
    EXPECT_EQ(c.through_proxy ? proxy_url : "", settings.proxy);
    auto token = DataPlatformClient(settings).GetAccessToken();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(c.through_proxy ? 1u : 0u, proxy.heads().size());
  }
}

}  // namespace
}  // namespace websrv
