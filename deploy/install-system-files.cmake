# Installs the systemd unit and the logrotate file; run by `cmake --install`
# and by CPack (install(SCRIPT) in the top-level CMakeLists.txt), where the
# prefix is known only at install time.
#
# Prefix /usr (the Debian package): /usr/lib/systemd/system/websrv.service and
# /etc/logrotate.d/websrv. Any other prefix P keeps both below it:
# P/lib/systemd/system/websrv.service (ExecStart=P/bin/websrv,
# ExecStartPre=P/bin/websrv-check) and
# P/etc/logrotate.d/websrv, for the operator to link into place.
set(_src "${CMAKE_CURRENT_LIST_DIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_etc "/etc")
else()
  set(_etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()

file(READ "${_src}/websrv.service" _unit)
# ExecStart (websrv) and ExecStartPre (websrv-check).
string(REPLACE "=/usr/bin/websrv" "=${CMAKE_INSTALL_PREFIX}/bin/websrv" _unit "${_unit}")
string(REPLACE "file:/usr/share/doc/websrv/" "file:${CMAKE_INSTALL_PREFIX}/share/doc/websrv/" _unit "${_unit}")
set(_staged "${WEBSRV_DEPLOY_STAGE}/websrv.service")
file(WRITE "${_staged}" "${_unit}")

file(INSTALL "${_staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${_src}/websrv.logrotate" DESTINATION "${_etc}/logrotate.d" RENAME websrv
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
