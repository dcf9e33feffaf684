// The page-message reader: whatever it accepts is JSON, and the record it gives, written out again
// (by nlohmann's writer and by the host's own) and read back, is the same record.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "host/bridge.h"
#include "host/messages.h"

namespace {

nlohmann::json toJSON(const pageMsg& m) {
  return {{"op", m.Op},     {"url", m.URL},   {"id", m.ID},     {"text", m.Text},
          {"name", m.Name}, {"size", m.Size}, {"data", m.Data}, {"path", m.Path},
          {"kind", m.Kind}, {"port", m.Port}, {"user", m.User}};
}

bool same(const pageMsg& a, const pageMsg& b) {
  return a.Op == b.Op && a.URL == b.URL && a.ID == b.ID && a.Text == b.Text && a.Name == b.Name &&
         a.Size == b.Size && a.Data == b.Data && a.Path == b.Path && a.Kind == b.Kind && a.Port == b.Port &&
         a.User == b.User;
}

void roundTrip(std::string_view in, const pageMsg& first, const std::string& written, const char* writer) {
  const auto again = decodePageMsg(written);
  fuzz::check(again.has_value(), writer, in, again ? written : written + " -> " + again.error().text());
  fuzz::check(same(first, *again), writer, in, toJSON(*again).dump(), toJSON(first).dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const auto msg = decodePageMsg(in);
  if (!msg) return 0;

  // The reader is stricter than JSON, never looser.
  fuzz::check(nlohmann::json::accept(core::toValidUTF8(in)), "accepted text is JSON", in);

  const nlohmann::json obj = toJSON(*msg);
  for (const auto& [k, v] : obj.items())
    if (v.is_string())
      fuzz::check(core::validUTF8(v.get_ref<const std::string&>()), "fields are valid UTF-8", in, k);
  roundTrip(in, *msg, obj.dump(), "re-read after nlohmann's writer gives the same record");
  roundTrip(in, *msg, jsonText(obj), "re-read after jsonText gives the same record");
  return 0;
}
