// The version of websrv and of the build, as the programs show it: websrv at
// start, websrv-check -version, and the metric websrv_build_info. The values
// are fixed when the program is built (cmake/Version.cmake).
#pragma once

namespace websrv {

// "1.0.0 (build 5354659, 2026-12-16)": the version number, the build and its
// date, as VersionNumber, BuildId and BuildDate give them.
const char* VersionText();

// The version number of the project, "1.0.0".
const char* VersionNumber();

// What the build was made from: `git describe --tags --always --dirty` of the
// source tree ("5354659", "v1.0.0-3-g5354659-dirty"), the WEBSRV_BUILD_ID the
// build was configured with, or "unknown". Only letters, digits and
// "._+~-".
const char* BuildId();

// The date of the commit built (UTC), or of the build without git:
// "2026-12-16".
const char* BuildDate();

}  // namespace websrv
