// Tests of the data platform client against a local HTTPS stand-in of the
// platform: what it sends, how it reads answers, and its time and size limits.
#include "websrv/DataPlatformClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"
#include "utils/stdlog.h"
#include "websrv/form_encoding.h"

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
                                std::int64_t token) {
  s.connectTimeoutSeconds = connect;
  s.lowSpeedSeconds = low_speed;
  s.tokenTimeoutSeconds = token;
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
  const struct {
    const char* name;
    Endpoint endpoint;
    StandInAnswer answer;
    std::int64_t connect, low_speed, token;  // the limits, in seconds
    bool status_arrived;
    std::string reason;  // a regular expression; empty: the answer arrives whole
    double min_seconds;
  } kCases[] = {
      {"token: silent after the request, ended by the total limit", Endpoint::kToken, {.silent = true}, 2, 10,
       3, false, kAfterTotal + "0 bytes received", 2.5},
      {"token: one byte a second, ended by the total limit", Endpoint::kToken, {.drip_seconds = 1}, 2, 10, 3,
       true, kAfterTotal + "[0-9]+ out of [0-9]+ bytes received", 2.5},
      {"upload: silent after the request, ended by the low-speed rule", Endpoint::kUpload, {.silent = true},
       2, 2, 3, false, kTooSlow, 1.5},
      {"upload: a byte every 3 s, ended by the low-speed rule", Endpoint::kUpload, {.drip_seconds = 3}, 2, 2,
       3, true, kTooSlow, 1.5},
      {"upload: slow but steady, no total limit", Endpoint::kUpload,
       {.body = R"({"op":"success"})", .drip_seconds = 0.25}, 2, 2, 3, true, "", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->ResetAnswers();
    if (c.endpoint == Endpoint::kToken) {
      standin_->SetTokenAnswer(c.answer);
    } else {
      standin_->SetUploadAnswer(c.answer);
    }
    const DataPlatformClient client(WithLimits(SettingsFor(*standin_), c.connect, c.low_speed, c.token));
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
    std::int64_t connect, low_speed, token;
    bool operator==(const Limits&) const = default;
  };
  const Limits kDefaults{30, 60, 120};
  const struct {
    const char* name;
    std::optional<std::string> members;  // inside "dataPlatform"; none: no document
    Limits want;
  } kCases[] = {
      {"no document", std::nullopt, kDefaults},
      {"absent", R"("apiBase":"https://p")", kDefaults},
      {"integers", R"("connectTimeoutSeconds":5,"lowSpeedSeconds":7,"tokenTimeoutSeconds":86400)", {5, 7, 86400}},
      {"one set, the others default", R"("lowSpeedSeconds":9)", {30, 9, 120}},
      {"out of range kept for validation",
       R"("connectTimeoutSeconds":0,"lowSpeedSeconds":-3,"tokenTimeoutSeconds":86401)",
       {0, -3, 86401}},
      {"a point is not a plain whole number", R"("connectTimeoutSeconds":30.0)", {0, 60, 120}},
      {"an exponent is not a plain whole number", R"("connectTimeoutSeconds":1e2)", {0, 60, 120}},
      {"not whole numbers",
       R"("connectTimeoutSeconds":"30","lowSpeedSeconds":1.5,"tokenTimeoutSeconds":true)", {0, 0, 0}},
      {"null, object, array", R"("connectTimeoutSeconds":null,"lowSpeedSeconds":{},"tokenTimeoutSeconds":[5])",
       {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<SuperValue> doc;
    if (c.members) doc = NewSVObjectFromBufIfErrThenNew(R"({"dataPlatform":{)" + *c.members + "}}");
    // The environment has no say in the limits.
    auto env = [](const char*) -> std::optional<std::string> { return "5"; };
    const DataPlatformSettings got = DataPlatformSettingsFrom(doc, env);
    EXPECT_EQ(c.want, (Limits{got.connectTimeoutSeconds, got.lowSpeedSeconds, got.tokenTimeoutSeconds}));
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
      {"CA file a directory", {good.apiBase, kAppId, kSecret, "/tmp"}, {"dataPlatform.caFile is not a file: /tmp"}},
      {"limits at both ends", WithLimits(good, 1, 86400, 1), {}},
      {"limits out of range",
       WithLimits(good, 0, 86401, -1),
       {"dataPlatform.connectTimeoutSeconds must be a whole number of seconds from 1 to 86400",
        "dataPlatform.lowSpeedSeconds must be a whole number of seconds from 1 to 86400",
        "dataPlatform.tokenTimeoutSeconds must be a whole number of seconds from 1 to 86400"}},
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

}  // namespace
}  // namespace websrv
