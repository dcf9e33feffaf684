// parseCodesign on any report: each value is the rest of the first line with its key, trimmed, as
// a slow line-by-line reading finds it; and a report written from the two values reads back as
// the same two values.
#include <string>

#include "core/text.h"
#include "fuzz_check.h"
#include "host/install.h"

namespace {

std::string firstValue(std::string_view report, std::string_view key) {
  size_t start = 0;
  while (start <= report.size()) {
    const size_t end = std::min(report.find('\n', start), report.size());
    const std::string_view line = report.substr(start, end - start);
    if (line.substr(0, key.size()) == key) return core::trimSpace(line.substr(key.size()));
    start = end + 1;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string report(fuzz::asText(data, size));
  const signingInfo got = parseCodesign(report);
  const std::string id = firstValue(report, "Identifier="), team = firstValue(report, "TeamIdentifier=");
  fuzz::check(got.identifier == id, "identifier of the first Identifier= line", report, got.identifier, id);
  fuzz::check(got.team == team, "team of the first TeamIdentifier= line", report, got.team, team);

  const std::string written = "Executable=/x\nIdentifier=" + id + "\nFormat=app bundle\nTeamIdentifier=" + team + "\n";
  const signingInfo again = parseCodesign(written);
  fuzz::check(again.identifier == id && again.team == team, "written report reads back", report,
              again.identifier + " / " + again.team, id + " / " + team);
  return 0;
}
