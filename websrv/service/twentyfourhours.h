// The service itself after the configurations are loaded: reads the command
// line, points the standard log at the log file, makes the start-up pass over
// the sites, then runs a pass at 00:00 and 12:00 local time every day.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "websrv/service/service.h"
#include "websrv/run/site_run.h"
#include "websrv/run/sites.h"
#include "websrv/schedule/pass_schedule.h"

namespace websrv {

// "log": {"batch": "full"} (the default: the whole batch in the log and on
// standard output) or "summary" (its record and byte counts only, for large
// sites): true for "summary". Another value is a problem, and "full" is used.
bool BatchSummaryFrom(const std::optional<SuperValue>& appConfig, std::vector<std::string>* problems);

// The service's configuration from the application configuration: the site
// table (its error refuses the start), the platform, delivery and status
// settings. Problems that leave a default in place are added to `problems`.
std::expected<ServiceConfig, Error> ServiceConfigFrom(const std::optional<SuperValue>& appConfig,
                                                      std::vector<std::string>* problems);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and the threads
// it starts later): the service takes them with sigwait on a thread of its
// own. Call it in main() before any thread starts.
void BlockServiceSignals();

// Reads the options of `argv` (program name first). Ends with the status to
// exit with when the options ask for help (0) or are wrong (2), after writing
// the usage to standard error, or when the service cannot start (1, after one
// line on standard error: a bad site table, a log file that cannot be opened,
// another websrv holding the working directory). Otherwise it runs the
// service and never returns.
int TwentyFourHours(std::span<const std::string> argv);

}  // namespace websrv
