#include "websrv/DataPlatformClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "utils/stdlog.h"

namespace websrv {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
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

// Points the standard log at a temporary file for the life of the object.
class CapturedStdLog {
 public:
  CapturedStdLog() {
    char name[] = "/tmp/websrv-stdlog-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    stdlog::SetOutput(fd_);
  }
  ~CapturedStdLog() {
    stdlog::SetOutput(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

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

TEST(EncodeFormTest, EncodesBytesAndSortsKeys) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string want;
  } kCases[] = {
      {"example batch",
       {{"dataBase", "ARDproject"}, {"dataHost", "ARDprojectHost"}, {"data", kExampleBatch}},
       kExampleBody},
      {"kept bytes", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
      {"blank and reserved bytes", {{"k", "a b+c%d&e=f*g'h(i)j!k/l"}},
       "k=a+b%2Bc%25d%26e%3Df%2Ag%27h%28i%29j%21k%2Fl"},
      {"bytes from 0x80 up and controls", {{"k", "\xe4\xb8\xad\xff\x7f\t"}}, "k=%E4%B8%AD%FF%7F%09"},
      {"NUL inside a value", {{"k", std::string_view("a\0b", 3)}}, "k=a%00b"},
      {"keys in byte order, prefix first", {{"b", "2"}, {"a", "1"}, {"B", "0"}, {"ab", "3"}},
       "B=0&a=1&ab=3&b=2"},
      {"encoded keys and empty values", {{"a b", ""}, {"", "x"}}, "=x&a+b="},
      {"no fields", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, EncodeForm(c.fields));
  }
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
  } kCases[] = {
      {"string", {.body = R"({"result":"abc"})"}, "abc", 200},
      {"number", {.body = R"({"result":123})"}, "123", 200},
      {"no result", {.body = R"({"code":1})"}, "", 200},
      {"HTML error page", {.body = "<html><body>500 Internal Server Error</body></html>", .status = 500}, "", 500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    standin_->SetTokenAnswer(c.answer);
    auto token = client_->GetAccessToken();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(c.want_token, token->token);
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

TEST_F(DataPlatformClientTest, BodyCutOffAfterHeadersIsLoggedAndWhatArrivedIsUsed) {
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
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("mistake:POST " + standin_->base_url() + kUploadPath + ": "));
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
  }

  CapturedStdLog log;
  standin_->SetTokenAnswer({.body = R"({"result":"abc"})", .cut = 16});
  auto token = client_->GetAccessToken();
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ("abc", token->token);
  EXPECT_THAT(log.Text(), HasSubstr("mistake:POST " + standin_->base_url() + kTokenPath + ": "));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kSecret)));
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

TEST_F(DataPlatformClientTest, TokenWithLineBreakOrNulIsRefusedBeforeSending) {
  const std::string kTokens[] = {"abc\r\nX-Injected: 1", "abc\n", "\rabc", std::string("ab\0c", 4)};
  for (const auto& token : kTokens) {
    SCOPED_TRACE(::testing::PrintToString(token));
    auto got = client_->SubmitBatch(token, "db", "host", "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ("invalid access token", got.error().message);
  }
  EXPECT_THAT(standin_->requests(false), IsEmpty());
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
  // Both uploads are held at the stand-in, so they are in flight together.
  standin_->SetUploadAnswer({.delay_seconds = 0.5});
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
