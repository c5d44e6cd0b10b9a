# scripts/demo as tests of the whole program (label "demo"): a private
# MariaDB with sample data, the HTTPS platform stand-in and bin/websrv of this
# build. The build must exist; the demo neither installs nor builds.
#   demo_uploads          every site uploads records; the demo exits 0
#   demo_reports_failure  the platform drops every upload: every site is
#                         reported as not uploaded and the demo exits non-zero
# And the Debian package (label "package"): cpack -G DEB, then its contents;
# the version set at configure time.
if(BUILD_TESTING AND NOT WEBSRV_FUZZ)
  foreach(mode uploads reports_failure)
    add_test(NAME demo_${mode} COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo.d/check-report ${mode})
    set_tests_properties(demo_${mode} PROPERTIES LABELS demo TIMEOUT 300
      ENVIRONMENT "WEBSRV_DEMO_SKIP_BUILD=1;WEBSRV_DEMO_BUILD_DIR=${CMAKE_BINARY_DIR};WEBSRV_DEMO_KEEP=0")
  endforeach()
  add_test(NAME deb_package COMMAND ${PROJECT_SOURCE_DIR}/deploy/tests/check-package ${CMAKE_BINARY_DIR})
  set_tests_properties(deb_package PROPERTIES LABELS package TIMEOUT 300)
  # -DWEBSRV_VERSION=1.0.1 in a configured tree of its own.
  add_test(NAME deb_version COMMAND ${PROJECT_SOURCE_DIR}/deploy/tests/check-version ${PROJECT_SOURCE_DIR})
  set_tests_properties(deb_version PROPERTIES LABELS package TIMEOUT 300)
endif()
