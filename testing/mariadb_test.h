// The base of the tests that work on the shared MariaDB server
// (SharedMariaDb): each test gets the server and a database of its own,
// which is dropped when the test ends, and may start the platform stand-in.
// A fixture derives from it and keeps what is its own (tables, data
// sources, clocks). Header only:
//
//   class MyTest : public websrv::testing::MariaDbTest {
//    protected:
//     MyTest() : MariaDbTest("my") {}  // databases "my_<pid>_<n>_<random>"
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(MariaDbTest::SetUp());
//       ASSERT_NO_FATAL_FAILURE(Exec("CREATE TABLE " + db_ + ".t (a INT)"));
//       ASSERT_NO_FATAL_FAILURE(StartStandIn());
//     }
//     void TearDown() override {
//       ...  // what uses the database goes first
//       MariaDbTest::TearDown();
//     }
//   };
//   ... connect with server_->Dsn(db_, "parseTime=true").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "testing/mariadb_server.h"
#include "testing/platform_standin.h"

namespace websrv::testing {

class MariaDbTest : public ::testing::Test {
 protected:
  // `database_prefix` begins the name of the test's database (see
  // MariaDbServer::CreateDatabase); with an empty one the test gets none
  // and db_ stays empty.
  explicit MariaDbTest(std::string database_prefix = "t") : database_prefix_(std::move(database_prefix)) {}

  // Takes the shared server into server_ and creates the test's database,
  // db_. The test fails when either cannot be had: a fixture's own SetUp
  // calls this before it uses the server, in ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    auto server = SharedMariaDb();
    ASSERT_TRUE(server) << server.error().message;
    server_ = *server;
    if (database_prefix_.empty()) return;
    auto db = server_->CreateDatabase(database_prefix_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
  }
  // Drops db_, waiting at most 10 s for a lock that another connection
  // still holds; a failure is not the test's. A fixture's own TearDown calls
  // this last, once what used the database has ended.
  void TearDown() override {
    if (server_ == nullptr || db_.empty()) return;
    (void)server_->Execute("SET SESSION lock_wait_timeout = 10; DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  // Runs `sql` as root; several statements separated by ";" are fine. The
  // test fails with the server's error.
  void Exec(const std::string& sql) {
    auto done = server_->Execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Starts the platform stand-in as standin_; the test fails when it
  // cannot be started.
  void StartStandIn() {
    auto standin = PlatformStandIn::Start();
    ASSERT_TRUE(standin) << standin.error().message;
    standin_ = std::move(*standin);
  }

  MariaDbServer* server_ = nullptr;
  std::string db_;
  std::unique_ptr<PlatformStandIn> standin_;

 private:
  const std::string database_prefix_;
};

}  // namespace websrv::testing
