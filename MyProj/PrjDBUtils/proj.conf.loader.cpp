// Loading of "datasource.config.json" into the data source registry.
#include "MyProj/PrjDBUtils/proj.conf.loader.h"

#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "db-utils/DBConn.h"
#include "utils/initial.h"
#include "utils/logger.h"
#include "utils/utils_file.h"

namespace websrv {
namespace {

constexpr std::string_view kFileName = "datasource.config.json";

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += PathSeparator;
  out += b;
  return out;
}

}  // namespace

std::expected<int, Error> LoadDataSourceConfigFromAnywhere() {
  const std::string exe_dir = GetExecuteFileDirectory();
  const std::string candidates[] = {
      Join(exe_dir, kFileName),
      Join(Join(exe_dir, "config"), kFileName),
      std::string(kFileName),
      Join("config", kFileName),
  };
  for (const auto& path : candidates) {
    if (FileIsExists(path)) return LoadDataSourceConfigFromFile(path);
  }
  return std::unexpected(Error{"找不到对应的配置文件[" + std::string(kFileName) + "].", ErrorKind::kNotFound});
}

std::expected<int, Error> LoadDataSourceConfigFromFile(const std::string& path) {
  if (!FileIsExists(path)) return std::unexpected(Error{"配置文件(" + path + ")不存在.", ErrorKind::kNotFound});
  // The file holds passwords: its errors name the place, never the text.
  auto doc = NewSVFromConfigFile(path);
  if (!doc) return std::unexpected(doc.error());
  int count = LoadDataSourceConfig(doc->ValueByName("datasource"));
  AppLogger().Infof("加载数据源:%d,配置文件[%s]", count, path);
  return count;
}

int LoadDataSourceConfig(const std::optional<SuperValue>& entries) {
  if (!entries) return 0;
  int count = 0;
  const std::int64_t n = entries->Length();
  for (std::int64_t i = 0; i < n; ++i) {
    SuperValue entry = entries->AsRecord(i);
    std::string id = entry.AsString("id", "");
    std::string connstring = entry.AsString("connstring", "");
    std::string drivername = entry.AsString("drivername", "mysql");
    if (id.empty()) {
      // The entry is shown whole, but never with a password: every
      // "connstring" member is masked, not only the one that was read.
      for (SuperValue& value : entry.ValuesByName("connstring")) value.SetString(MaskConnectString(value.ValueText()));
      AppLogger().Warnf("加载失败%s", entry.ToString());
      continue;
    }
    std::string dbtype = entry.AsString("dbtype", drivername);
    std::string prefix = entry.AsString("field-prefix", "");
    std::string suffix = entry.AsString("field-suffix", "");
    std::string password_file = entry.AsString("passwordFile", "");
    ConfigDatasourceAll(id, connstring, drivername, dbtype, prefix, suffix, password_file);
    AppLogger().Debugf("加载数据源配置[%s:%s]", id, MaskConnectString(connstring));
    if (!password_file.empty() && !connstring.empty()) {
      // Said at start-up, on standard error; every run that opens the data
      // source says it again in its log until the file is put right.
      if (auto password = ReadSecretFile("[" + id + "] passwordFile", password_file); !password) {
        AppLogger().Warnf("%s", password.error().message);
      }
    }
    ++count;
  }
  return count;
}

}  // namespace websrv
