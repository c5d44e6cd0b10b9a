# websrv_include_root(target)
# Headers are included by their path from the source root
# ("utils/stdlog.h", "MyProj/wrapper/supervalue.h"): a library offers that
# root to itself and to whatever links it.
function(websrv_include_root target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Where the ctest fixture "mariadb" (testing/CMakeLists.txt) keeps the info
# file of the MariaDB server that it shares among the tests labelled mariadb.
set(WEBSRV_MARIADB_FIXTURE_DIR ${CMAKE_BINARY_DIR}/mariadb-fixture)

# websrv_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable whose cases all show in ctest. Every test finds the
# source and build directories in WEBSRV_SOURCE_DIR and WEBSRV_BINARY_DIR
# (testing/test_env.cpp). With the label "mariadb" its cases require the
# fixture "mariadb" and find the shared server through WEBSRV_MARIADB_INFO
# (testing/mariadb_server.h).
function(websrv_test)
  cmake_parse_arguments(T "OPTIMIZED" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING OR WEBSRV_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/testing/test_env.cpp)
  # The tests' own code (GoogleTest's templates above all) is built without
  # optimisation, which halves the build; the code under test keeps the
  # build's own. A test whose own code does much work (OPTIMIZED) keeps it too.
  if(NOT T_OPTIMIZED)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE WEBSRV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               WEBSRV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # gtest_discover_tests passes each property value as one list element, so
  # ENVIRONMENT carries a single variable here.
  if("mariadb" IN_LIST T_LABELS)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}"
                         FIXTURES_REQUIRED mariadb
                         ENVIRONMENT "WEBSRV_MARIADB_INFO=${WEBSRV_MARIADB_FIXTURE_DIR}/mariadb.info")
  elseif(T_LABELS)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# websrv_fuzzer(NAME name SOURCES ... LIBS ...)
# A libFuzzer target, built only in the clang fuzz build. Its seed corpus is
# fuzz/corpus/<name> in the source tree.
function(websrv_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT WEBSRV_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# websrv_benchmark(NAME name SOURCES ... LIBS ...)
function(websrv_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT WEBSRV_BENCH OR WEBSRV_FUZZ)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark_main)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
