// Fetching the release manifest and the server's error answers.
#include <regex>

#include "core/json.h"
#include "core/text.h"
#include "deskupdate/release.h"

namespace deskupdate {
namespace {

// The manifest and the error bodies are read through this cap; nothing beyond it is read.
constexpr size_t bodyCap = 4096;

const std::regex versionPattern("^[0-9A-Za-z.\\-]{1,32}$");
const std::regex digestPattern("^[0-9a-fA-F]{64}$");

bool valid(const Release& r) {
  if (!std::regex_match(r.Version, versionPattern)) return false;
  if (!std::regex_match(r.SHA256, digestPattern)) return false;
  if (r.Size < 1 || r.Size > maxPackageSize) return false;
  if (r.URL.empty() || r.URL.front() != '/') return false;
  if (r.URL.starts_with("//")) return false;
  return r.URL.find('\\') == std::string::npos;
}

}  // namespace

std::string serverText(std::string_view body) {
  std::string text;
  const core::json::Field fields[] = {core::json::textField("error", &text)};
  if (core::json::decodeObject(body, fields, core::json::Trailing::ignored)) return {};
  return text;
}

core::Result<Release> readManifest(std::string_view body) {
  Release r;
  const core::json::Field fields[] = {
      core::json::textField("version", &r.Version),
      core::json::textField("sha256", &r.SHA256),
      core::json::intField("size", &r.Size),
      core::json::textField("url", &r.URL),
  };
  if (core::Status e = core::json::decodeObject(body, fields, core::json::Trailing::ignored)) return core::fail(*e);
  if (!valid(r)) return core::fail("respuesta del servidor no válida");
  return r;
}

core::Result<Release> Fetch(const Client& client, const std::string& origin, const std::string& path) {
  std::string body;
  Outcome got = client.get(
      origin + path, [](const Response&) { return true; },
      [&](std::string_view piece) {
        body.append(piece.substr(0, bodyCap - body.size()));
        return body.size() < bodyCap;
      });
  if (!got.response) return core::fail(core::Error("no se puede contactar con el servidor: ", *got.error));
  const Response& resp = *got.response;
  if (resp.code != 200) {
    // An error body that cannot be read whole is no server text; a long one is cut for the
    // dialog and the log.
    const std::string text = got.error ? std::string() : core::excerpt(serverText(body));
    if (text.empty()) return core::fail("el servidor responde " + resp.status);
    if (resp.code == 503) return core::fail(core::Error(ErrPublishing, text));
    return core::fail(text);
  }
  if (got.error) return core::fail(*got.error);
  return readManifest(body);
}

}  // namespace deskupdate
