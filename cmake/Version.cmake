# The version of websrv, set at configure time: -DWEBSRV_VERSION=1.0.1
# (default: the project's version). It is the package's version and the
# first part of the programs' version text, which shows in websrv-check
# -version, websrv's start entry and the metric websrv_build_info:
# "1.0.1 (build <build>, <date>)". <build> is WEBSRV_BUILD_ID when set, else
# `git describe --tags --always --dirty` of the source tree, else "unknown";
# <date> is the date (UTC) of the commit, or of the build when there is no
# git. The text is written at every build into a source file of its own,
# which is compiled again only when the text changed
# (websrv/service/version.h declares what it defines).
set(WEBSRV_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of websrv and of its package, e.g. 1.0.1")
# A Debian version without a revision (a native package): digits first,
# then digits, letters and . + ~ only.
if(NOT WEBSRV_VERSION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "WEBSRV_VERSION \"${WEBSRV_VERSION}\" is not a version such as 1.0.1 "
                      "(a digit first, then digits, letters and . + ~)")
endif()
set(WEBSRV_BUILD_ID "" CACHE STRING "Build name in the version text; empty: git describe of the source tree")
set(_websrv_version_cpp ${CMAKE_BINARY_DIR}/generated/websrv_version.cpp)
add_custom_target(websrv_version_text
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${_websrv_version_cpp}
          -DVERSION=${WEBSRV_VERSION} -DBUILD_ID=${WEBSRV_BUILD_ID} -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${_websrv_version_cpp}
  VERBATIM)
add_library(websrv_version STATIC ${_websrv_version_cpp})
add_dependencies(websrv_version websrv_version_text)
websrv_include_root(websrv_version)
