// The entry of websrv: loads the application and data-source configurations
// (their lines go to standard error), then runs the service.
#include <string>
#include <vector>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "MyProj/PrjDBUtils/proj.conf.loader.h"
#include "utils/initial.h"
#include "websrv/DataPlatformClient.h"
#include "websrv/twentyfourhours.h"

int main(int argc, char** argv) {
  websrv::SetProgramArguments(argc, argv);
  // Library-wide set-up before any thread starts.
  websrv::InitWebClient();

  // Neither result stops the start-up: without data sources each site run
  // logs why it could not read its database.
  (void)websrv::LoadConfigFromAnyWhere();
  (void)websrv::LoadDataSourceConfigFromAnywhere();

  std::vector<std::string> args(argv, argv + argc);
  return websrv::TwentyFourHours(args);
}
