// Fetching the release manifest and the server's error answers.
#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "deskupdate/digest.h"
#include "deskupdate/release.h"
#include "deskupdate/trust.h"

namespace deskupdate {
namespace {

// The manifest and the error bodies are read through this cap; nothing beyond it is read.
constexpr size_t bodyCap = 4096;

// 1 to 32 ASCII letters, digits, dots and hyphens.
bool versionText(std::string_view v) {
  return !v.empty() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](char c) { return core::isAsciiAlnum(c) || c == '.' || c == '-'; });
}

bool valid(const Release& r) {
  if (!versionText(r.Version)) return false;
  // The digest in either letter case; the download compares it so.
  if (!isDigestText(core::asciiLower(r.SHA256))) return false;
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

namespace {

// The body of a small file of the server (the manifest, its signature), read through the cap,
// or the error its answer means.
core::Result<std::string> fetchSmall(const Client& client, const std::string& url) {
  std::string body;
  Outcome got = client.get(
      url, [](const Response&) { return true; },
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
  return body;
}

}  // namespace

core::Result<Release> Fetch(const Client& client, const std::string& origin, const std::string& path,
                            const Trust* trust) {
  auto body = fetchSmall(client, origin + path);
  if (!body) return core::fail(body.error());
  if (!trust) return readManifest(*body);
  const std::string refused = "el manifiesto no está bien firmado: ";
  auto record = fetchSmall(client, origin + path + ".sig");
  if (!record && record.error().is(ErrPublishing)) return core::fail(record.error());
  if (!record) return core::fail(core::Error(refused + "no se puede descargar la firma: ", record.error()));
  // Nothing of the manifest is read before its signature has proved who wrote it.
  auto signer = VerifyManifest(*body, *record, *trust);
  if (!signer) return core::fail(core::Error(refused, signer.error()));
  auto rel = readManifest(*body);
  if (!rel) return rel;
  if (rel->Version != signer->version)
    return core::fail(refused + "la firma es de la versión " + core::quote(signer->version) +
                      " y el manifiesto anuncia la " + core::quote(rel->Version));
  rel->TeamKey = signer->team;
  rel->Serial = signer->serial;
  return rel;
}

}  // namespace deskupdate
