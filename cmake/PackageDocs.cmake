# The documents that a Debian package carries beside the programs, made at
# configure time in <build>/package-docs/ and installed with them:
#   share/man/man8/websrv.8.gz, websrv-check.8.gz   deploy/man/*.8.in with the version
#   share/doc/websrv/changelog.gz                   deploy/debian/changelog
#   share/doc/websrv/copyright                      deploy/debian/copyright
# Compressed with gzip -9n, as Debian wants them: the same bytes from the same
# text, without a name or a time in the header.
#
# The changelog is kept by hand; when WEBSRV_VERSION is not its latest
# entry's version (a version set at configure time), an entry for it is put
# on top, naming the build (git describe) and dated at the source's commit.
set(WEBSRV_PACKAGE_MAINTAINER "websrv maintainers <websrv-maintainers@example.org>"
    CACHE STRING "The package's Maintainer, \"Name <address>\"; the address of those who answer for it")
if(NOT WEBSRV_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+[.][^<>@ ]+>$")
  message(FATAL_ERROR "WEBSRV_PACKAGE_MAINTAINER \"${WEBSRV_PACKAGE_MAINTAINER}\" is not \"Name <user@host.domain>\"")
endif()
find_program(WEBSRV_GZIP gzip REQUIRED)
set(_docs ${CMAKE_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${_docs})

# websrv_gzip(<in> <out>): gzip -9n of <in> into <out>, rewritten only when
# its bytes change.
function(websrv_gzip in out)
  execute_process(COMMAND ${WEBSRV_GZIP} -9nc ${in} OUTPUT_FILE ${out}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${in} failed")
  endif()
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()

foreach(page websrv websrv-check)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/man/${page}.8.in ${_docs}/${page}.8 @ONLY)
  websrv_gzip(${_docs}/${page}.8 ${_docs}/${page}.8.gz)
endforeach()

set(_changelog_src ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog_src})
file(READ ${_changelog_src} _changelog)
string(REGEX MATCH "^websrv \\(([^)]+)\\)" _top "${_changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL WEBSRV_VERSION)
  set(_build "${WEBSRV_BUILD_ID}")
  set(_date "")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    if(_build STREQUAL "")
      execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE _build OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
                            ${GIT_EXECUTABLE} log -1 "--date=format-local:%a, %d %b %Y %H:%M:%S +0000" --format=%cd
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _date
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(_build STREQUAL "")
    set(_build "an unnamed build")
  endif()
  if(NOT _date MATCHES "^[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9] ")
    # Honours SOURCE_DATE_EPOCH, for reproducible builds.
    string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  # The new entry must be later than the one below it (a commit dated before
  # the changelog's latest entry): then one second after that.
  string(REGEX MATCH "\n -- [^\n]*>  ([^\n]+)" _ "${_changelog}")
  set(_previous "${CMAKE_MATCH_1}")
  execute_process(COMMAND date -u -d "${_date}" +%s OUTPUT_VARIABLE _new_s OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND date -u -d "${_previous}" +%s OUTPUT_VARIABLE _old_s OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_new_s MATCHES "^[0-9]+$" AND _old_s MATCHES "^[0-9]+$" AND NOT _new_s GREATER _old_s)
    math(EXPR _new_s "${_old_s} + 1")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -u -d "@${_new_s}" "+%a, %d %b %Y %H:%M:%S +0000"
                    OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(_changelog "websrv (${WEBSRV_VERSION}) unstable; urgency=medium

  * Version ${WEBSRV_VERSION}, set when ${_build} was configured
    (-DWEBSRV_VERSION=${WEBSRV_VERSION}).

 -- ${WEBSRV_PACKAGE_MAINTAINER}  ${_date}

${_changelog}")
endif()
file(WRITE ${_docs}/changelog.new "${_changelog}")
file(COPY_FILE ${_docs}/changelog.new ${_docs}/changelog ONLY_IF_DIFFERENT)
file(REMOVE ${_docs}/changelog.new)
websrv_gzip(${_docs}/changelog ${_docs}/changelog.gz)

install(FILES ${_docs}/websrv.8.gz ${_docs}/websrv-check.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${_docs}/changelog.gz ${PROJECT_SOURCE_DIR}/deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
