// The data source registry and the opening of connections by data source id.
#include "MyProj/PrjDBUtils/proj.dbconn.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "db-utils/connstring.h"
#include "utils/utils_file.h"

namespace websrv {
namespace {

// The registry: datasourceMap under datasourceLock.
struct Registry {
  std::shared_mutex datasourceLock;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, configrec, std::less<>> datasourceMap;  // guarded by datasourceLock
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: readers may run during exit
  return *registry;
}

}  // namespace

void ConfigDatasourceAll(std::string_view id, std::string_view connect_string, std::string_view driver_name,
                         std::string_view dbtype, std::string_view field_prefix, std::string_view field_suffix,
                         std::string_view password_file) {
  if (connect_string.empty()) {
    // Called before this function locks: RemoveDatasource takes the same lock, which is not
    // recursive.
    RemoveDatasource(id);
    return;
  }
  // Done before the comparison below, so that a repeated call with an empty type matches the
  // stored one. With driver "mysql" both sides read "mysql", and the record counts as unchanged.
  if (dbtype.empty()) dbtype = driver_name;
  Registry& r = TheRegistry();
  // One exclusive lock spans the lookup and the write, so no other writer can add the id in
  // between and no reader meets a record with some fields changed.
  std::unique_lock lock(r.datasourceLock);
  auto it = r.datasourceMap.find(id);
  if (it == r.datasourceMap.end()) {
    r.datasourceMap.emplace(
        std::string(id),
        configrec{std::string(id), std::string(connect_string), std::string(driver_name), std::string(dbtype),
                  std::string(field_prefix), std::string(field_suffix), std::string(password_file)});
    return;
  }
  configrec& rec = it->second;
  // For a stored "/db" with prefix "p1", a call that differs just in prefix "p2" leaves "p1".
  if (rec.connectString != connect_string || rec.driverName != driver_name || rec.dbtype != dbtype ||
      rec.passwordFile != password_file) {
    rec.connectString = connect_string;
    rec.driverName = driver_name;
    rec.dbtype = dbtype;
    rec.field_prefix = field_prefix;
    rec.field_suffix = field_suffix;
    rec.passwordFile = password_file;
  }
}

void RemoveDatasource(std::string_view id) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.datasourceLock);
  if (auto it = r.datasourceMap.find(id); it != r.datasourceMap.end()) r.datasourceMap.erase(it);
}

std::optional<configrec> LookupDatasource(std::string_view id) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.datasourceLock);
  auto it = r.datasourceMap.find(id);
  if (it == r.datasourceMap.end()) return std::nullopt;
  // The copy is complete before the lock is released, so the caller holds no reference into the
  // map.
  return it->second;
}

std::expected<std::unique_ptr<DBConn>, Error> GetDBConnVarDBName(std::string_view id) {
  // Works on a copy, so the file read and the opening below run without the registry's lock.
  auto rec = LookupDatasource(id);
  if (!rec || rec->connectString.empty())
    return std::unexpected(Error{"[" + std::string(id) + "]对应的配置不完整, 连接字符串为空"});
  // The string is checked as written first, so that its errors read as
  // without a password file and never show the file's password.
  auto handle = OpenDB(rec->driverName, rec->connectString);
  if (!handle) return std::unexpected(handle.error());
  if (!rec->passwordFile.empty()) {
    auto password = ReadSecretFile("[" + rec->id + "] passwordFile", rec->passwordFile);
    if (!password) return std::unexpected(password.error());
    // Replaces the handle that served to check the string; the one returned carries the file's
    // password.
    handle = OpenDB(rec->driverName, ConnectStringWithPassword(rec->connectString, *password));
    if (!handle) return std::unexpected(handle.error());
  }
  return NewDBConnWithDriverName(std::move(*handle), rec->driverName, rec->dbtype);
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view id) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.datasourceLock);
  auto it = r.datasourceMap.find(id);
  if (it == r.datasourceMap.end()) return {};
  // Both texts are copied under one lock, so they belong to the same state of the record.
  return {it->second.field_prefix, it->second.field_suffix};
}

void ClearDatasourcesForTesting() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.datasourceLock);
  r.datasourceMap.clear();
}

}  // namespace websrv
