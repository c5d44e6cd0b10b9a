// The entry of websrv: loads the application and data-source configurations
// (their lines go to standard error), then runs the service.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "MyProj/PrjDBUtils/proj.conf.loader.h"
#include "utils/initial.h"
#include "utils/logger.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"
#include "websrv/platform/DataPlatformClient.h"
#include "websrv/service/twentyfourhours.h"

int main(int argc, char** argv) {
  // A standard output or error on a pipe whose reader has gone must not end
  // the service: the write fails and the service goes on.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP are taken by the service's signal thread
  // (sigwait): blocked here, before any thread starts, so that every thread
  // inherits the mask.
  websrv::BlockServiceSignals();
  // The local zone is settled before any thread starts and before anything
  // shows a time: a TZ that names no zone is said once, and UTC is used
  // throughout, by the C library as well.
  if (auto warning = websrv::SettleLocalZone()) {
    websrv::WriteAll(STDERR_FILENO, {"websrv: " + *warning + "\n"});
  }
  websrv::SetProgramArguments(argc, argv);
  // Library-wide set-up before any thread starts.
  websrv::InitWebClient();

  // Neither result stops the start-up: without data sources each site run
  // logs why it could not read its database.
  (void)websrv::LoadConfigFromAnyWhere();
  auto datasources = websrv::LoadDataSourceConfigFromAnywhere();
  // A data-source file that was found but cannot be read would otherwise only
  // show as "not configured" for every site: say why, on standard error like
  // the loaders' own lines. A missing file says nothing, as before.
  if (!datasources && datasources.error().kind != websrv::ErrorKind::kNotFound) {
    websrv::AppLogger().Errf("加载数据源配置文件出现异常:%s", datasources.error().message);
  }

  std::vector<std::string> args(argv, argv + argc);
  return websrv::TwentyFourHours(args);
}
