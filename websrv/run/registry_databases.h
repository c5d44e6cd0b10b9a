// The site databases of the data source registry (datasource.config.json).
#pragma once

#include "websrv/run/site_databases.h"

namespace websrv {

// The databases of the data source registry (RegisterDataSource /
// datasource.config.json). A TIMESTAMP time column is read only when the
// session's time zone gives the same UTC offset as the process's local zone:
// the server writes such a column in its session zone, and the rows would
// otherwise be read hours off; the station's query fails then with the
// station, both offsets and the fix.
const SiteDatabases& RegistryDatabases();

}  // namespace websrv
