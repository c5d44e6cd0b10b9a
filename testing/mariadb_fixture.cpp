// The ctest fixture that shares one MariaDB server among the tests labelled
// "mariadb":
//   mariadb_fixture start <dir>   starts a server, writes <dir>/mariadb.info
//   mariadb_fixture stop <dir>    stops that server and removes its files
// Test processes find the server through WEBSRV_MARIADB_INFO (see
// mariadb_server.h).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/mariadb_server.h"

int main(int argc, char** argv) {
  using websrv::testing::MariaDbServer;
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fprintf(stderr, "usage: %s start|stop <dir>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[2];
  std::string info = dir + "/mariadb.info";
  std::error_code ec;
  if (std::strcmp(argv[1], "start") == 0) {
    std::filesystem::create_directories(dir, ec);
    // A server left over from an interrupted run goes first.
    if (auto old = MariaDbServer::Attach(info)) (void)(*old)->ShutdownAndRemove();
    std::filesystem::remove(info, ec);
    auto server = MariaDbServer::Create(MariaDbServer::Options{.detached = true});
    if (!server) {
      std::fprintf(stderr, "mariadb_fixture: %s\n", server.error().message.c_str());
      return 1;
    }
    if (auto r = (*server)->WriteInfoFile(info); !r) {
      std::fprintf(stderr, "mariadb_fixture: %s\n", r.error().message.c_str());
      return 1;
    }
    (*server)->Detach();
    std::printf("MariaDB on 127.0.0.1:%d, socket %s\n", (*server)->port(), (*server)->socket_path().c_str());
    return 0;
  }
  auto server = MariaDbServer::Attach(info);
  if (!server) {
    std::printf("mariadb_fixture: nothing to stop (%s)\n", server.error().message.c_str());
    return 0;
  }
  int rc = 0;
  if (auto r = (*server)->ShutdownAndRemove(); !r) {
    std::fprintf(stderr, "mariadb_fixture: %s\n", r.error().message.c_str());
    rc = 1;
  }
  std::filesystem::remove(info, ec);
  return rc;
}
