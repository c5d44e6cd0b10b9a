// Reads arbitrary bytes as a date-and-time text in a few zones. Nothing may
// crash; a text that reads must give a time of years 0000..9999 whose
// wall-clock form reads back as the same second.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/utils_time.h"

namespace {

void Check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "time_fuzz: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const date::time_zone* const kZones[] = {
      nullptr,
      websrv::FindZone("Asia/Shanghai"),
      websrv::FindZone("America/New_York"),
      websrv::FindZone("Australia/Lord_Howe"),
  };
  // No text gives negative nanoseconds, so this default is never a result.
  const websrv::ZonedTime def{0, -1, nullptr};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const date::time_zone* zone : kZones) {
    const websrv::ZonedTime got = websrv::TryStrToTime(text, zone, def);
    if (got == def) continue;
    Check(got.nanos >= 0 && got.nanos < 1000000000, "nanoseconds out of range", text);
    Check(got.zone == zone, "zone not kept", text);
    const std::string wall = websrv::FormatDateTime(got.seconds, zone);
    Check(wall.size() == 19 && wall[4] == '-', "year outside 0000..9999", text);
    const websrv::ZonedTime again = websrv::TryStrToTime(wall, zone, def);
    Check(again != def && again.seconds == got.seconds, "wall-clock form does not read back", text);
  }
  return 0;
}
