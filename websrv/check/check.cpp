// websrv-check: tries websrv's configuration before it is trusted. It finds
// and loads the configuration files exactly as websrv does and then either
// makes a dry run (each station's query over the current window, an access
// token requested, nothing uploaded) or, with -once, one real pass of all
// sites as at websrv's start-up, and reports per site what came of it.
#include <charconv>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "MyProj/PrjDBUtils/proj.conf.loader.h"
#include "utils/initial.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/check/check_report.h"
#include "websrv/check/config_file_errors.h"
#include "websrv/schedule/clock.h"
#include "websrv/delivery/delivery.h"
#include "websrv/delivery/delivery_state.h"
#include "websrv/check/completeness.h"
#include "websrv/check/completeness_html.h"
#include "websrv/run/registry_databases.h"
#include "websrv/delivery/resend_requests.h"
#include "websrv/service/flags.h"
#include "websrv/service/instance_lock.h"
#include "websrv/service/service.h"
#include "websrv/delivery/delivery_status.h"
#include "websrv/run/sites.h"
#include "websrv/service/twentyfourhours.h"
#include "websrv/check/validate.h"
#include "websrv/service/version.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

// A clock that stands at one moment, so that every site of a dry run reads
// the window that the report shows.
class StoppedClock final : public Clock {
 public:
  explicit StoppedClock(TimePoint at) : at_(at) {}
  TimePoint Now() const override { return at_; }
  bool SleepUntil(TimePoint, std::stop_token) override { return true; }

 private:
  TimePoint at_;
};

constexpr const char kProgram[] = "websrv-check";

constexpr const char kAbout[] =
    "websrv-check tries websrv's configuration before it is trusted. Put it beside the websrv binary and run it\n"
    "in websrv's working directory: it finds and loads websrv.config.json (or app.config.json) and\n"
    "datasource.config.json exactly as websrv does.\n"
    "\n"
    "Without options it makes a dry run: for each site of the site table it opens the site's database, runs\n"
    "each station's query (the station list of the scheduled passes) over the window the service would use\n"
    "now and counts the rows; then it asks the data platform for an access token. Nothing is uploaded.\n"
    "With -once it makes one real pass of all sites, uploads included, exactly as websrv does at start-up\n"
    "(query and batch texts on standard output, log lines into the -log file), and reports per site whether\n"
    "its data was delivered: every station query succeeded and the upload was answered with HTTP 2xx.\n"
    "\n"
    "With -status it reads websrv's delivery state and shows per station how far its rows have reached the\n"
    "platform, how far behind now that is, what it owes, and the last error; exit 1 when a station is late:\n"
    "a pass more than an hour past should have delivered it and did not.\n"
    "\n"
    "With -completeness it shows per station and local day (-days N, default 14, up to the last pass) the\n"
    "rows the station's table holds on the server beside the rows websrv delivered, and a verdict per day:\n"
    "complete, missing N (with the -resend command that sends the day again), station gap, deleted N, not yet\n"
    "due, unknown; -html FILE also writes the report as one self-contained HTML page. Exit 0 when nothing due\n"
    "is missing, 1 when something is, 2 when it cannot tell (a database cannot be read).\n"
    "\n"
    "With -resend it sends a stretch of a site's rows to the platform again: -site, -from and -to ('YYYY-MM-DD\n"
    "hh:mm:ss' in the local zone, both included, at most 31 days) and -stations (all of the site's when left out).\n"
    "When websrv runs in this directory the request is queued for it (it sends it within a minute or so); else\n"
    "websrv-check sends it itself and says what was sent. Coverage stays as it is.\n"
    "\n"
    "With -validate it reads every configuration file and checks every setting as websrv would, without\n"
    "connecting anywhere, and lists each problem on a line of its own (systemd runs it before websrv starts).\n"
    "Its exit status: 0 fine, 1 problems, 2 a configuration file that cannot be parsed or read.\n"
    "\n"
    "Exit status: 0 every site checked out (or delivered; with -status: no station is late), 1 some site\n"
    "failed or a station is late (the report names it), 2 bad options or a configuration file that cannot be\n"
    "used.\n"
    "\n";

int ConfigError(const std::string& message) {
  WriteAll(STDERR_FILENO, {std::string(kProgram) + ": " + message + "\n"});
  return 2;
}

// The report on standard output; PrintLine keeps it apart from the lines of
// the pass before it.
void PrintReport(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  PrintLine(text);
}

// The arguments with which the configuration search runs: those of websrv
// beside this program, so that websrv.config.json is found where websrv
// finds it rather than a websrv-check.config.json.
std::vector<std::string> ServiceArguments(const std::vector<std::string>& args) {
  std::vector<std::string> service = args;
  const std::string argv0 = args.empty() ? std::string() : args[0];
  const size_t slash = argv0.rfind('/');
  const std::string name = (slash == std::string::npos ? std::string() : argv0.substr(0, slash + 1)) + "websrv";
  if (service.empty()) {
    service.push_back(name);
  } else {
    service[0] = name;
  }
  return service;
}

int DryRun(const std::vector<SiteRow>& sites, std::string datasource_file, bool json) {
  // The window of a site run started now, as the service computes it.
  const Clock::TimePoint now = RealClock().Now();
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  DryRunReport report;
  report.windowStart = LocalDateTimeText(secs - 12 * 3600);
  report.windowEnd = LocalDateTimeText(secs + 3600);
  report.timeZone = TimeZoneText();
  report.datasourceFile = std::move(datasource_file);
  const StoppedClock clock(now);
  for (const auto& site : sites) report.sites.push_back(CheckSite(site, clock));

  const DataPlatformClient platform(DataPlatformSettingsFrom(AppConfig()));
  report.token = CheckToken(platform);

  PrintReport(json ? DryRunJson(report) : DryRunText(report));
  for (const auto& site : report.sites) {
    if (!SiteProblems(site, report.token).empty()) return 1;
  }
  return 0;
}

int Status(const std::vector<SiteRow>& sites, bool json) {
  const DeliverySettings delivery = DeliverySettingsFrom(AppConfig());
  auto state = DeliveryState::Load(delivery.stateFile);
  if (!state) return ConfigError(state.error().message);
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(RealClock().Now().time_since_epoch()).count();
  DeliveryStatusView view = ComputeDeliveryStatus(*state, sites, delivery.catchUpHours, now, ServicePassSchedule());
  if (auto listed = ResendQueue(delivery.stateFile).List()) {
    // Those of the sites shown (-site).
    for (auto& r : listed->requests) {
      for (const auto& site : sites) {
        if (site.datasource == r.datasource) {
          view.resends.push_back(std::move(r));
          break;
        }
      }
    }
    view.resendNotes = std::move(listed->notes);
  } else {
    view.resendNotes.push_back(listed.error().message);
  }
  PrintReport(json ? StatusJson(view, delivery.stateFile) : StatusText(view, delivery.stateFile));
  return view.AnyLate() ? 1 : 0;
}

// -completeness: the rows on the server per station and day (one aggregate
// query each) beside the ledger of the delivery state, read without the
// lock and never written.
int Completeness(const std::vector<SiteRow>& sites, const std::string& days_text, const std::string& html, bool json) {
  std::int64_t days = 0;
  const auto [end, ec] = std::from_chars(days_text.data(), days_text.data() + days_text.size(), days);
  if (ec != std::errc() || end != days_text.data() + days_text.size() || days < 1 || days > 400) {
    return ConfigError("-days \"" + stdlog::EscapeCapped(days_text, 64) + "\" must be a whole number of days from 1 to 400");
  }
  const DeliverySettings delivery = DeliverySettingsFrom(AppConfig());
  auto state = DeliveryState::Load(delivery.stateFile);
  if (!state) return ConfigError(state.error().message);
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(RealClock().Now().time_since_epoch()).count();
  const std::int64_t last_pass = ServicePassSchedule()(now).value_or(now);
  CompletenessInput in{.sites = &sites, .state = &*state, .lastPass = last_pass, .days = days, .server = {}};
  const auto [first_day, last_day] = CompletenessPeriod(last_pass, days);
  const SiteDatabases& databases = RegistryDatabases();
  for (const auto& site : sites) {
    auto conn = databases.Open(site.datasource);
    for (const auto& station : SiteStations(site)) {
      const std::pair<std::string, std::string> key{site.datasource, station};
      if (!conn) {
        in.server.emplace(key, std::unexpected(conn.error().message));
        continue;
      }
      auto rows = (*conn)->Query(station, DayCountQueryText(station, first_day, last_day));
      auto counts = rows ? ReadDayCounts(**rows)
                         : std::expected<std::map<std::int64_t, std::int64_t>, Error>(std::unexpected(rows.error()));
      in.server.emplace(key, counts ? ServerDays(*counts) : ServerDays(std::unexpected(counts.error().message)));
    }
  }
  CompletenessReport report = ComputeCompleteness(in);
  report.generated = LocalRfc3339Text(now);
  report.version = VersionText();
  if (!html.empty()) {
    auto written = WriteFileAtomically(html, CompletenessHtml(report), 0644);
    if (!written) return ConfigError("-html: " + written.error().message);
  }
  PrintReport(json ? CompletenessJson(report, last_pass) : CompletenessText(report, last_pass));
  return CompletenessExitStatus(report);
}

int Once(const std::vector<SiteRow>& sites, const std::string& log, bool json) {
  // Not beside a running service: both would upload, and race on the state.
  auto locked = InstanceLock::Acquire(kLockFile);
  if (!locked) return ConfigError(locked.error().message);
  const int log_fd = open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) return ConfigError("cannot open the log file \"" + log + "\": " + std::strerror(errno));
  stdlog::SetOutput(log_fd);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);

  std::vector<std::string> problems;
  auto configured = ServiceConfigFrom(AppConfig(), &problems);
  if (!configured) return ConfigError(configured.error().message);
  for (const auto& problem : problems) stdlog::Output("mistake:" + problem);
  OnceReport report{.logFile = log, .timeZone = TimeZoneText(), .sites = {}};
  {
    // The pass of the service at start-up, catch-up included, with the
    // delivery state read and recorded as the service does; no retries: the
    // report says what is still owed.
    // Every run of the pass is counted (catch-up, late rows, the window),
    // as the deliverer reports it, not only the window runs that the pass
    // gives back.
    const std::string state_file = configured->delivery.stateFile;
    std::vector<PassRun> runs;
    Service service(RealClock(), std::move(*configured), LoadStateOrSetAside(state_file, RealClock().Now()),
                    ServicePeers{.retryThreads = false, .onRun = [&runs](const RunReport& r) {
                                   if (r.run != nullptr) runs.push_back(PassRun{r.kind, *r.run});
                                 }});
    std::vector<std::string> only;
    for (const auto& site : sites) only.push_back(site.datasource);
    (void)service.StartupPass(only);
    service.Stop();
    report.sites = OnceSitesOf(runs);
  }
  stdlog::SetOutput(STDERR_FILENO);
  close(log_fd);

  if (!json) PrintLine("");
  PrintReport(json ? OnceJson(report) : OnceText(report));
  for (const auto& site : report.sites) {
    if (!site.Delivered()) return 1;
  }
  return 0;
}

// -resend: the request checked, then queued for the running service, or
// sent here when no service holds the lock.
int Resend(const std::vector<SiteRow>& sites, const ResendArgs& args, const std::string& log) {
  const Clock::TimePoint now = RealClock().Now();
  auto request = MakeResendRequest(args, sites, UnixSeconds(now), LocalZone());
  if (!request) return ConfigError(request.error().message);
  std::vector<std::string> problems;
  auto configured = ServiceConfigFrom(AppConfig(), &problems);
  if (!configured) return ConfigError(configured.error().message);
  auto locked = InstanceLock::Acquire(kLockFile);
  if (!locked && locked.error().kind == ErrorKind::kRefused) {
    // The service runs: it carries the request out, between its passes.
    ResendQueue queue(configured->delivery.stateFile);
    if (auto put = queue.Put(*request); !put) return ConfigError(put.error().message);
    PrintLine("queued: the service will send it (request " + request->id + ")");
    return 0;
  }
  if (!locked) return ConfigError(locked.error().message);
  const int log_fd = open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) return ConfigError("cannot open the log file \"" + log + "\": " + std::strerror(errno));
  stdlog::SetOutput(log_fd);
  stdlog::SetFlags(stdlog::kDate | stdlog::kTime | stdlog::kShortFile);
  for (const auto& problem : problems) stdlog::Output("mistake:" + problem);
  ResendOutcome outcome;
  {
    const std::string state_file = configured->delivery.stateFile;
    Service service(RealClock(), std::move(*configured), LoadStateOrSetAside(state_file, now),
                    ServicePeers{.retryThreads = false});
    outcome = service.deliverer().Resend(*request, now);
    service.Stop();
  }
  stdlog::SetOutput(STDERR_FILENO);
  close(log_fd);

  std::string stations;
  for (const auto& station : request->stations) stations += (stations.empty() ? "" : ",") + station;
  std::string line = "resend " + request->datasource + " " + stations + " " + request->fromText + ".." +
                     request->toText + ": ";
  const std::string runs = std::to_string(outcome.runs) + (outcome.runs == 1 ? " run" : " runs");
  if (outcome.status == ResendOutcome::Status::kDone) {
    PrintLine(line + "done, " + std::to_string(outcome.rowsSent) + " rows sent in " + runs);
    return 0;
  }
  PrintLine(line + (outcome.status == ResendOutcome::Status::kRefused ? "refused: " : "failed (try again later): ") +
            stdlog::Escape(outcome.reason) + "; " + std::to_string(outcome.rowsSent) + " rows sent in " + runs +
            " (see " + log + ")");
  return 1;
}

// -validate: every finding of CheckConfiguration on a line of its own on
// standard error (the journal, under systemd); when all is well, what was
// read on standard output.
int Validate() {
  (void)LoadConfigFromAnyWhere();
  const ConfigCheck check = CheckConfiguration(LoadDataSourceConfigFromAnywhere());
  const std::string program(kProgram);
  std::string err;
  for (const auto& file : check.unreadable) {
    err += program + ": " + file.error + "\n";
    for (const auto& text : file.said) err += program + ": " + text + "\n";
  }
  for (const auto& text : check.problems) err += program + ": " + text + "\n";
  for (const auto& text : check.warnings) err += program + ": warning: " + text + "\n";
  std::string read;
  for (const auto& text : check.read) read += (read.empty() ? "" : ", ") + text;
  const int status = check.ExitStatus();
  if (status != 0) {
    const size_t n = check.unreadable.size() + check.problems.size();
    err += program + ": the configuration has " + std::to_string(n) + (n == 1 ? " problem" : " problems") +
           " (read: " + read + ")\n";
  }
  WriteAll(STDERR_FILENO, {err});
  if (status == 0) PrintLine(program + ": the configuration is fine (read: " + read + ")");
  return status;
}

int Main(const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);
  // One local zone for the window, the rows and the report, as in websrv.
  if (auto warning = SettleLocalZone()) WriteAll(STDERR_FILENO, {std::string(kProgram) + ": " + *warning + "\n"});
  FlagSet flags(kProgram);
  flags.Bool("once", false, "make one real pass of all sites, uploads included, as websrv does at start-up");
  flags.Bool("status", false, "show how far each station's rows have reached the platform (the delivery state)");
  flags.String("log", "cServer.log", "Log file name (the `file` that -once writes its log lines to)");
  flags.String("site", "", "check only the site that reads data source `id`");
  flags.Bool("json", false, "print the report as JSON, one line, the last one of standard output");
  flags.Bool("resend", false, "send a stretch of a site's rows again (-site, -from, -to, -stations)");
  flags.String("from", "", "with -resend: the stretch's first second, the `time` 'YYYY-MM-DD hh:mm:ss' in the local zone");
  flags.String("to", "", "with -resend: the stretch's last second, the `time` 'YYYY-MM-DD hh:mm:ss' in the local zone");
  flags.String("stations", "", "with -resend: the `stations` to send, e.g. JY03,JY05; all of the site's when empty");
  flags.Bool("validate", false, "check every configuration file and setting without connecting anywhere");
  flags.Bool("version", false, "print the version and the build");
  flags.Bool("completeness", false,
             "show per station and day the rows on the server beside the rows delivered, with a verdict per day");
  flags.String("days", "14", "with -completeness: show `n` days, up to the last pass");
  flags.String("html", "", "with -completeness: also write the report as one self-contained HTML page to `file`");
  FlagParseResult parsed = flags.Parse(std::span(args).subspan(args.empty() ? 0 : 1));
  if (!parsed.run) {
    WriteAll(STDERR_FILENO, {(parsed.exit_status == 0 ? std::string(kAbout) : std::string()) + parsed.err_text});
    return parsed.exit_status;
  }
  if (!parsed.args.empty()) {
    WriteAll(STDERR_FILENO, {"unexpected argument \"" + parsed.args[0] + "\"\n" + flags.Usage()});
    return 2;
  }

  if (flags.GetBool("version")) {
    PrintLine(std::string(kProgram) + " " + VersionText());
    return 0;
  }
  SetProgramArguments(ServiceArguments(args));
  if (flags.GetBool("validate")) return Validate();
  // Library-wide set-up before anything else, as in websrv.
  InitWebClient();
  (void)LoadConfigFromAnyWhere();
  // A file that is there but cannot be used would otherwise show as the
  // built-in sites or as "not configured": the operator must fix it first,
  // and is told what it would come to.
  if (auto unusable = UnusableAppConfigFiles(); !unusable.empty()) {
    std::string lines;
    for (const auto& file : unusable) {
      lines += (lines.empty() ? "" : "\n" + std::string(kProgram) + ": ") + file.error;
      for (const auto& text : file.said) lines += "\n" + std::string(kProgram) + ": " + text;
    }
    return ConfigError(lines);
  }
  auto loaded = LoadDataSourceConfigFromAnywhere();
  if (!loaded && loaded.error().kind != ErrorKind::kNotFound) {
    std::string lines = loaded.error().message;
    if (auto path = JsonErrorFile(loaded.error())) {
      if (auto plain = JsonErrorInEnglish(*path)) lines += "\n" + std::string(kProgram) + ": " + *plain;
    }
    return ConfigError(lines);
  }
  std::string datasource_file =
      loaded ? std::to_string(*loaded) + (*loaded == 1 ? " data source" : " data sources") + " loaded" : "not loaded: " + loaded.error().message;

  auto configured = SitesFromConfig(AppConfig());
  if (!configured) return ConfigError(configured.error().message);
  std::vector<SiteRow> sites = std::move(*configured);
  if (flags.GetBool("resend")) {
    return Resend(sites,
                  ResendArgs{.site = flags.GetString("site"),
                             .from = flags.GetString("from"),
                             .to = flags.GetString("to"),
                             .stations = flags.GetString("stations")},
                  flags.GetString("log"));
  }
  if (flags.IsSet("site")) {
    const std::string id = flags.GetString("site");
    std::vector<SiteRow> chosen;
    std::string known;
    for (const auto& site : sites) {
      if (site.datasource == id) chosen.push_back(site);
      known += (known.empty() ? "" : ", ") + site.datasource;
    }
    if (chosen.empty()) {
      return ConfigError("-site \"" + id + "\": no site of the site table reads this data source (sites: " + known +
                         ")");
    }
    sites = std::move(chosen);
  }

  if (flags.GetBool("status")) return Status(sites, flags.GetBool("json"));
  if (flags.GetBool("completeness")) {
    return Completeness(sites, flags.GetString("days"), flags.GetString("html"), flags.GetBool("json"));
  }
  if (flags.GetBool("once")) return Once(sites, flags.GetString("log"), flags.GetBool("json"));
  return DryRun(sites, std::move(datasource_file), flags.GetBool("json"));
}

}  // namespace
}  // namespace websrv

int main(int argc, char** argv) { return websrv::Main(std::vector<std::string>(argv, argv + argc)); }
