// The metrics file as Debian's prometheus-node-exporter reads it: the real
// websrv makes its start-up pass against a private MariaDB and the platform
// stand-in with status.metricsFile in a textfile directory, the real node
// exporter serves that directory on a free loopback port, and a scrape of
// /metrics shows websrv's series and no textfile error. The shipped
// monitoring names only series that are there: every series of the Grafana
// dashboard's expressions is one that websrv wrote, every series of the
// alerting rules one that the exporter serves (websrv's and its own
// node_textfile_*); the dashboard's expressions are PromQL to promtool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "deploy/tests/tool_run.h"
#include "testing/mariadb_server.h"
#include "testing/platform_standin.h"
#include "testing/robust_support.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ReadWholeFile;

constexpr char kExporter[] = "/usr/bin/prometheus-node-exporter";

// GET http://127.0.0.1:<port><path>: the body of a 200 answer; none when
// nothing answers, or not with 200, within `timeout`. The answer is capped.
std::optional<std::string> HttpGet(int port, const std::string& path, std::chrono::milliseconds timeout) {
  constexpr size_t kMaxAnswer = 8 << 20;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s, events, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  std::string answer;
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS;
  int err = 0;
  socklen_t len = sizeof err;
  ok = ok && wait(POLLOUT) && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ok = ok && ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  while (ok && answer.size() < kMaxAnswer && wait(POLLIN)) {
    char buf[16384];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  const size_t body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || answer.find(" 200 ") != 8 || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

// The node exporter with only its textfile collector, on a free loopback
// port; killed when the object goes (and by the kernel when the test dies).
class NodeExporter {
 public:
  NodeExporter(const std::string& textfile_dir, const std::string& log) : port_(testing::UnusedPort()) {
    std::vector<std::string> args = {kExporter,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--collector.disable-defaults",
                                     "--collector.textfile",
                                     "--collector.textfile.directory=" + textfile_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~NodeExporter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// The value of the series `name` with exactly `labels` ("" for none) in a
// scrape; none when it is not there.
std::optional<double> Sample(const std::string& scrape, const std::string& name, const std::string& labels) {
  const std::string head = labels.empty() ? name + " " : name + "{" + labels + "} ";
  for (const auto& line : testing::SplitLines(scrape)) {
    if (line.starts_with(head)) return std::stod(line.substr(head.size()));
  }
  return std::nullopt;
}

// The real websrv's start-up pass over one site of two stations, JY03 (40
// rows since `first`) and JY05 (25), with its metrics file in a textfile
// directory of its own; the process stays up while the object lives.
class WebsrvWithMetrics {
 public:
  // Starts everything and waits for the metrics file; a failure is a test
  // failure, and ok() is false then.
  void Start() {
    auto server = testing::SharedMariaDb();
    ASSERT_TRUE(server) << server.error().message;
    auto db = (*server)->CreateDatabase("prom");
    ASSERT_TRUE(db) << db.error().message;
    auto made = (*server)->Execute(testing::StationTablesSql(*db, {"JY03", "JY05"}) +
                                   testing::StationRowsSql(*db, "JY03", first, 40) + ";" +
                                   testing::StationRowsSql(*db, "JY05", first, 25));
    ASSERT_TRUE(made) << made.error().message;
    auto standin = testing::PlatformStandIn::Start();
    ASSERT_TRUE(standin) << standin.error().message;
    standin_ = std::move(*standin);

    dir.Write("datasource.config.json", R"({"datasource":[{"id":"prom","connstring":")" +
                                            (*server)->Dsn(*db, "parseTime=true&loc=Local") + "\"}]}");
    dir.Write("websrv.config.json",
              R"({"status":{"metricsFile":")" + metrics + R"("},)"
              R"("sites":[{"datasource":"prom","stations":["JY03","JY05"],"platformDatabase":"PRproject",)"
              R"("platformHost":"PRprojectHost"}]})");
    auto service = testing::ServiceProcess::Start(
        dir.path(), {.args = {"-log", "service.log"},
                     .env = {{"TZ", "UTC"},
                             {"DATA_PLATFORM_API_BASE", standin_->base_url()},
                             {"DATA_PLATFORM_APP_ID", "123456789012345678"},
                             {"DATA_PLATFORM_APP_SECRET", "c0ffeec0ffeec0ffeec0ffeec0ffee00"},
                             {"DATA_PLATFORM_CA_FILE", standin_->ca_file()}},
                     .uid = std::nullopt});
    ASSERT_TRUE(service);
    service_.emplace(std::move(*service));
    ASSERT_TRUE(service_->WaitFor([&] { return std::filesystem::exists(metrics); }, 60s))
        << "no metrics file\n" << ReadWholeFile(dir.path() + "/service.log") << service_->Stderr();
    ok_ = true;
  }
  bool ok() const { return ok_; }

  const std::chrono::system_clock::time_point first = std::chrono::system_clock::now() - 30min;
  testing::TempDir dir;
  testing::TempDir textfiles;
  const std::string metrics = textfiles.path() + "/websrv.prom";

 private:
  std::unique_ptr<testing::PlatformStandIn> standin_;
  std::optional<testing::ServiceProcess> service_;
  bool ok_ = false;
};

// A scrape of the exporter's /metrics, tried for up to 20 s while it starts.
std::optional<std::string> Scrape(const NodeExporter& exporter) {
  std::optional<std::string> scrape;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(scrape = HttpGet(exporter.port(), "/metrics", 2s)) && std::chrono::steady_clock::now() < deadline) {
    testing::SleepMillis(50);
  }
  return scrape;
}

// The names of the series in a text of the Prometheus text format.
std::set<std::string> SeriesNames(const std::string& text) {
  std::set<std::string> names;
  for (const auto& line : testing::SplitLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// The series names that a PromQL expression selects: its identifiers less
// functions (a name before "("), keywords and aggregations, label names
// (inside {...} and the lists of by, without, on, ignoring, group_left and
// group_right), strings, numbers and durations.
std::set<std::string> SelectedNames(const std::string& expr) {
  static const std::set<std::string> kKeywords = {
      "and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right", "bool", "offset",
      "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk",
      "quantile", "inf", "nan", "Inf", "NaN"};
  static const std::set<std::string> kLabelLists = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  std::set<std::string> names;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  std::string last;  // the last word, to know a label list
  for (size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {  // a string, escapes included
      size_t j = i + 1;
      while (j < expr.size() && expr[j] != c) j += (expr[j] == '\\' && c != '`') ? 2 : 1;
      i = j + 1;
    } else if (c == '{' || c == '[') {  // label matchers, a range
      const size_t j = expr.find(c == '{' ? '}' : ']', i);
      i = j == std::string::npos ? expr.size() : j + 1;
    } else if (c == '(' && kLabelLists.count(last)) {
      const size_t j = expr.find(')', i);
      i = j == std::string::npos ? expr.size() : j + 1;
      last.clear();
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {  // 12, 1e3, 0.5, 13h
      while (i < expr.size() && (ident(expr[i]) || expr[i] == '.')) ++i;
    } else if (ident(c)) {
      size_t j = i;
      while (j < expr.size() && ident(expr[j])) ++j;
      const std::string word = expr.substr(i, j - i);
      size_t k = j;
      while (k < expr.size() && std::isspace(static_cast<unsigned char>(expr[k]))) ++k;
      const bool call = k < expr.size() && expr[k] == '(';
      if (!call && !kKeywords.count(word)) names.insert(word);
      last = word;
      i = j;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) last.clear();
      ++i;
    }
  }
  return names;
}

// The dashboard's queries with Grafana's variables as a query would have
// them: the panels' expressions and the template variables' label_values()
// selectors. Each as "where: expression".
std::vector<std::pair<std::string, std::string>> DashboardQueries(const SuperValue& dashboard) {
  std::vector<std::pair<std::string, std::string>> queries;
  auto promql = [](std::string e) {
    for (const auto& [from, to] : {std::pair{std::string("$__rate_interval"), std::string("5m")},
                                   {"$__interval", "1h"}, {"$__range", "2d"}, {"$instance", ".+"}, {"$site", ".+"}}) {
      for (size_t at; (at = e.find(from)) != std::string::npos;) e.replace(at, from.size(), to);
    }
    return e;
  };
  std::function<void(const SuperValue&)> panels = [&](const SuperValue& list) {
    for (std::int64_t i = 0; i < list.Length(); ++i) {
      const SuperValue panel = list.ValueByIndex(i);
      const std::string title = panel.StringByName("title", "");
      if (auto targets = panel.ValueByName("targets")) {
        for (std::int64_t t = 0; t < targets->Length(); ++t) {
          const std::string expr = targets->ValueByIndex(t).StringByName("expr", "");
          if (!expr.empty()) queries.emplace_back("panel \"" + title + "\"", promql(expr));
        }
      }
      if (auto inner = panel.ValueByName("panels")) panels(*inner);
    }
  };
  if (auto list = dashboard.ValueByName("panels")) panels(*list);
  if (auto templating = dashboard.ValueByName("templating")) {
    if (auto vars = templating->ValueByName("list")) {
      static const std::regex kLabelValues(R"(^label_values\((.+), *[A-Za-z_][A-Za-z0-9_]*\)$)");
      for (std::int64_t i = 0; i < vars->Length(); ++i) {
        const SuperValue var = vars->ValueByIndex(i);
        if (var.StringByName("type", "") != "query") continue;
        const std::string query = var.StringByPath("query.query", var.StringByName("query", ""));
        std::smatch m;
        EXPECT_TRUE(std::regex_match(query, m, kLabelValues)) << "variable " << var.StringByName("name", "") << ": "
                                                               << query;
        if (m.size() == 2) queries.emplace_back("variable " + var.StringByName("name", ""), promql(m[1]));
      }
    }
  }
  return queries;
}

// The expressions of the alerting rules ("expr:" on its line, or the block
// below "expr: |").
std::vector<std::string> RuleExpressions(const std::string& rules) {
  std::vector<std::string> exprs;
  const auto lines = testing::SplitLines(rules);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = lines[i].find("expr: ");
    if (at == std::string::npos || lines[i].find_first_not_of(' ') != at) continue;
    std::string expr = lines[i].substr(at + 6);
    if (expr == "|") {
      expr.clear();
      while (i + 1 < lines.size() && (lines[i + 1].empty() || lines[i + 1].find_first_not_of(' ') > at)) {
        expr += lines[++i] + "\n";
      }
    }
    exprs.push_back(expr);
  }
  return exprs;
}

TEST(SelectedNamesTest, KeepsSeriesAndDropsFunctionsLabelsAndWords) {
  const struct {
    const char* expr;
    std::set<std::string> want;
  } kCases[] = {
      {R"(time() - node_textfile_mtime_seconds{file=~"(.*/)?websrv[.]prom"} > 13 * 3600)",
       {"node_textfile_mtime_seconds"}},
      {R"(sum by (site, outcome) (increase(websrv_site_runs_total{site=~".+"}[1h])))", {"websrv_site_runs_total"}},
      {"a_total > 0 unless on (instance) b offset 12h or c bool == 1e3", {"a_total", "b", "c"}},
      {R"(count without(x) (up{job="a b"}) and ignoring(y) group_left(z) rate(q[5m]))", {"up", "q"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(c.want, SelectedNames(c.expr));
  }
}

TEST(NodeExporterTest, ScrapeShowsTheMetricsFileOfWebsrv) {
  ASSERT_EQ(::access(kExporter, X_OK), 0) << kExporter << " is missing (scripts/install-deps installs it)";
  WebsrvWithMetrics websrv;
  websrv.Start();
  ASSERT_TRUE(websrv.ok());
  const auto& first = websrv.first;
  const auto& metrics = websrv.metrics;
  const auto& dir = websrv.dir;
  NodeExporter exporter(websrv.textfiles.path(), dir.path() + "/exporter.log");
  const std::optional<std::string> scrape = Scrape(exporter);
  ASSERT_TRUE(scrape) << "the node exporter did not answer\n" << ReadWholeFile(dir.path() + "/exporter.log");

  EXPECT_EQ(Sample(*scrape, "node_textfile_scrape_error", ""), 0.0)
      << ReadWholeFile(metrics) << "\n" << ReadWholeFile(dir.path() + "/exporter.log");
  EXPECT_TRUE(Sample(*scrape, "node_textfile_mtime_seconds", "file=\"" + metrics + "\"") ||
              Sample(*scrape, "node_textfile_mtime_seconds", "file=\"websrv.prom\""))
      << "the exporter did not read websrv.prom";
  EXPECT_EQ(Sample(*scrape, "websrv_site_runs_total", R"(outcome="delivered",site="prom")"), 1.0) << *scrape;
  EXPECT_EQ(Sample(*scrape, "websrv_rows_read_total", R"(site="prom")"), 65.0);
  EXPECT_EQ(Sample(*scrape, "websrv_records_uploaded_total", R"(site="prom")"), 3.0 * 65);
  for (const char* station : {"JY03", "JY05"}) {
    const auto covered = Sample(*scrape, "websrv_covered_until_seconds",
                                std::string(R"(platform_database="PRproject",site="prom",station=")") + station + "\"");
    ASSERT_TRUE(covered) << station << "\n" << *scrape;
    EXPECT_GT(*covered, std::chrono::duration<double>((first).time_since_epoch()).count()) << station;
  }
  EXPECT_THAT(*scrape, HasSubstr("# TYPE websrv_site_runs_total counter"));
}

TEST(NodeExporterTest, ShippedDashboardAndAlertsNameOnlySeriesThatAreThere) {
  ASSERT_EQ(::access(kExporter, X_OK), 0) << kExporter << " is missing (scripts/install-deps installs it)";
  ASSERT_TRUE(testing::HaveTool("promtool")) << "promtool is missing (Debian package prometheus)";
  const std::string examples = std::string(std::getenv("WEBSRV_SOURCE_DIR")) + "/deploy/examples/";
  auto dashboard = NewSVFromFile(examples + "websrv-dashboard.json");
  ASSERT_TRUE(dashboard) << dashboard.error().message;
  const auto queries = DashboardQueries(*dashboard);
  ASSERT_GE(queries.size(), 10u);
  const auto alerts = RuleExpressions(ReadWholeFile(examples + "websrv-alerts.yml"));
  ASSERT_GE(alerts.size(), 8u);

  // Every dashboard query is PromQL: promtool reads them as recording rules.
  testing::TempDir tmp;
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < queries.size(); ++i) {
    std::string quoted;
    for (char c : queries[i].second) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    rules += "      - record: dashboard:query_" + std::to_string(i) + "\n        expr: '" + quoted + "'\n";
  }
  const auto checked = testing::RunTool({"promtool", "check", "rules", tmp.Write("dashboard.yml", rules)});
  EXPECT_EQ(0, checked.status) << checked.output << rules;

  WebsrvWithMetrics websrv;
  websrv.Start();
  ASSERT_TRUE(websrv.ok());
  const std::set<std::string> written = SeriesNames(ReadWholeFile(websrv.metrics));
  ASSERT_TRUE(written.count("websrv_build_info")) << ReadWholeFile(websrv.metrics);
  NodeExporter exporter(websrv.textfiles.path(), websrv.dir.path() + "/exporter.log");
  const std::optional<std::string> scrape = Scrape(exporter);
  ASSERT_TRUE(scrape) << "the node exporter did not answer";
  const std::set<std::string> served = SeriesNames(*scrape);

  std::set<std::string> used;
  for (const auto& [where, expr] : queries) {
    SCOPED_TRACE(where + ": " + expr);
    const auto names = SelectedNames(expr);
    EXPECT_FALSE(names.empty()) << "no series";
    for (const auto& name : names) {
      EXPECT_TRUE(written.count(name)) << name << " is not in the metrics file that websrv wrote";
      used.insert(name);
    }
  }
  for (const auto& expr : alerts) {
    SCOPED_TRACE(expr);
    const auto names = SelectedNames(expr);
    EXPECT_FALSE(names.empty()) << "no series";
    for (const auto& name : names) {
      EXPECT_TRUE(served.count(name)) << name << " is not served by the node exporter from websrv's file";
      EXPECT_TRUE(name.starts_with("websrv_") || name.starts_with("node_textfile_")) << name;
    }
  }
  // The dashboard shows what an operator watches per site.
  for (const char* name : {"websrv_station_late", "websrv_site_owed_stations", "websrv_site_complete_until_seconds",
                           "websrv_site_runs_total", "websrv_rows_read_total", "websrv_bytes_uploaded_total",
                           "websrv_last_run_duration_seconds", "websrv_late_rows_sent_total"}) {
    EXPECT_TRUE(used.count(name)) << "the dashboard does not show " << name;
  }
}

}  // namespace
}  // namespace websrv
