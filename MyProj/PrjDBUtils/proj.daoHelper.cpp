// The per-run DAO helper.
#include "MyProj/PrjDBUtils/proj.daoHelper.h"

#include "MyProj/PrjDBUtils/proj.dbconn.h"

namespace websrv {

// Opens a data source's connection on the first PrepareDBConn and holds it until Close, after
// which PrepareDBConn opens a new one.
std::unique_ptr<DAOHelper> NewDAOHelper(std::string_view id) {
  auto helper = std::make_unique<DAOHelper>();
  helper->DatasourceId = std::string(id);
  return helper;
}

std::expected<void, Error> DAOHelper::PrepareDBConn() {
  if (Conn) return {};
  auto conn = GetDBConnVarDBName(DatasourceId);
  if (!conn) return std::unexpected(conn.error());
  Conn = std::move(*conn);
  DBDriverName = Conn->DriverName();
  auto [prefix, suffix] = GetDBConfigFieldPrefixAndSuffix(DatasourceId);
  FieldPrefix = std::move(prefix);
  FieldSuffix = std::move(suffix);
  return {};
}

std::expected<void, Error> DAOHelper::Close() {
  // Moved out first, so Conn is null even when closing fails, and a later Close reports success.
  std::unique_ptr<DBConn> conn = std::move(Conn);
  if (!conn) return {};
  return conn->Close();
}

}  // namespace websrv
