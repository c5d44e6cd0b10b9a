// Linked into every test executable: gives the tests the source and build
// directories as WEBSRV_SOURCE_DIR and WEBSRV_BINARY_DIR unless the
// environment already names them, so a test runs the same under ctest and
// by hand.
#include <cstdlib>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("WEBSRV_SOURCE_DIR", WEBSRV_TEST_SOURCE_DIR, 0);
    setenv("WEBSRV_BINARY_DIR", WEBSRV_TEST_BINARY_DIR, 0);
  }
} environment;

}  // namespace
