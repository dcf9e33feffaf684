// ParseSeal on any text: a text it accepts is exactly the one RenderSeal writes for what it read,
// so one bundle has one seal; and what it read has its entries sorted, each path once.
#include <string>

#include "deskupdate/seal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto seal = deskupdate::ParseSeal(text);
  if (!seal) return 0;
  const std::string again = deskupdate::RenderSeal(*seal);
  fuzz::check(again == text, "an accepted seal is written back byte for byte", text, again, text);
  for (size_t i = 1; i < seal->entries.size(); ++i)
    fuzz::check(seal->entries[i - 1].path < seal->entries[i].path, "entries sorted, each path once", text,
                seal->entries[i - 1].path, seal->entries[i].path);
  return 0;
}
