// ulvo-desk-release: the maker's side of the seal and of the root key, for scripts/release. It makes
// keys, certificates, seals and manifest signatures with the same code that checks them on the
// user's machine.
//
//   ulvo-desk-release new-key KEYFILE                 a new key pair: the private key in KEYFILE
//                                                     (PEM, mode 0600), the build settings on
//                                                     standard output
//   ulvo-desk-release team KEYFILE                    the build settings of an existing key
//   ulvo-desk-release seal KEYFILE IDENTIFIER APP     seals the bundle APP for IDENTIFIER
//   ulvo-desk-release root-key KEYFILE                a new root key pair, as new-key; prints
//                                                     the build setting ULVO_ROOT_KEY=...
//   ulvo-desk-release certify ROOTKEYFILE TEAMKEY SERIAL EXPIRES CERTFILE [--expired]
//                                                     writes the root's certificate of the team
//                                                     public key TEAMKEY (base64, as ULVO_TEAM_KEY)
//                                                     with that serial, expiring at EXPIRES
//                                                     (YYYY-MM-DD, UTC), into CERTFILE; an EXPIRES
//                                                     in the past is refused unless --expired
//                                                     asks for such a certificate (for tests)
//   ulvo-desk-release certificate CERTFILE [KEYFILE]  checks a certificate (and that it certifies
//                                                     the team key of KEYFILE); prints its root as
//                                                     the build setting ULVO_ROOT_KEY=...
//   ulvo-desk-release sign-manifest KEYFILE CERTFILE MANIFEST
//                                                     writes MANIFEST.sig, the signature record of
//                                                     the manifest by the certified team key
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/base64.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "deskupdate/release.h"
#include "deskupdate/seal.h"
#include "deskupdate/team.h"
#include "deskupdate/trust.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "ulvo-desk-release: %s\n", text.c_str());
  return 1;
}

// The two build settings of the team whose private key this is.
void printSettings(const deskupdate::SigningKey& key) {
  const std::string pub = key.PublicKey();
  std::printf("ULVO_TEAM_ID=%s\nULVO_TEAM_KEY=%s\n", deskupdate::TeamID(pub).c_str(),
              core::base64::encode(pub).c_str());
}

int newKey(const std::string& file) {
  auto key = deskupdate::SigningKey::Generate();
  if (!key) return fail(key.error().text());
  if (core::Status e = key->Save(file)) return fail(e->text());
  printSettings(*key);
  return 0;
}

int team(const std::string& file) {
  auto key = deskupdate::SigningKey::Load(file);
  if (!key) return fail(key.error().text());
  printSettings(*key);
  return 0;
}

int seal(const std::string& file, const std::string& identifier, const std::string& app) {
  auto key = deskupdate::SigningKey::Load(file);
  if (!key) return fail(key.error().text());
  if (core::Status e = deskupdate::SealBundle(app, identifier, *key)) return fail(e->text());
  // Read back as an installation reads it, so that a seal that would be refused never ships.
  auto sealed = deskupdate::VerifySeal(app, key->PublicKey());
  if (!sealed) return fail("the seal written does not verify: " + sealed.error().text());
  return 0;
}

int rootKey(const std::string& file) {
  auto key = deskupdate::SigningKey::Generate();
  if (!key) return fail(key.error().text());
  if (core::Status e = key->Save(file)) return fail(e->text());
  std::printf("ULVO_ROOT_KEY=%s\n", core::base64::encode(key->PublicKey()).c_str());
  return 0;
}

// A public file of the maker's, replaced whole.
core::Status writePublic(const std::string& path, std::string_view text) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return core::errnoError("open " + path, errno);
  return core::writeFile(std::move(fd), path, text, core::Flush::toDisk);
}

int certify(const std::string& rootFile, const std::string& teamKey, const std::string& serialText,
            const std::string& expiresText, const std::string& out, bool expired) {
  auto root = deskupdate::SigningKey::Load(rootFile);
  if (!root) return fail(root.error().text());
  auto team = deskupdate::PublicKeyFromBase64(teamKey);
  if (!team) return fail(team.error().text());
  int64_t serial = 0;
  const auto [end, ec] = std::from_chars(serialText.data(), serialText.data() + serialText.size(), serial);
  if (ec != std::errc() || end != serialText.data() + serialText.size()) return fail("not a serial: " + serialText);
  auto expires = deskupdate::ReadTime(expiresText);
  if (!expires) return fail(expires.error().text());
  // Every client would refuse such a certificate at once, and with it every release it signs.
  if (*expires <= std::time(nullptr) && !expired)
    return fail("the expiry " + expiresText + " is not in the future (--expired makes such a certificate for tests)");
  auto cert = deskupdate::Certify(*root, *team, serial, *expires);
  if (!cert) return fail(cert.error().text());
  if (core::Status e = writePublic(out, *cert)) return fail(e->text());
  return 0;
}

int certificate(const std::string& file, const std::string& keyFile) {
  auto text = core::readStart(file, file, 65536);
  if (!text) return fail(text.error().text());
  auto cert = deskupdate::ReadCertificate(*text);
  if (!cert) return fail(file + ": " + cert.error().text());
  if (!keyFile.empty()) {
    auto key = deskupdate::SigningKey::Load(keyFile);
    if (!key) return fail(key.error().text());
    if (key->PublicKey() != cert->team) return fail(file + " certifies another team key than " + keyFile + "'s");
  }
  std::printf("ULVO_ROOT_KEY=%s\n", core::base64::encode(cert->root).c_str());
  return 0;
}

int signManifest(const std::string& keyFile, const std::string& certFile, const std::string& manifestFile) {
  auto key = deskupdate::SigningKey::Load(keyFile);
  if (!key) return fail(key.error().text());
  auto cert = core::readStart(certFile, certFile, 65536);
  if (!cert) return fail(cert.error().text());
  auto manifest = core::readStart(manifestFile, manifestFile, 4097);
  if (!manifest) return fail(manifest.error().text());
  if (manifest->size() > 4096) return fail(manifestFile + ": longer than the 4096 bytes a client reads");
  auto rel = deskupdate::readManifest(*manifest);
  if (!rel) return fail(manifestFile + ": " + rel.error().text());
  auto record = deskupdate::SignManifest(*key, *cert, *manifest, rel->Version);
  if (!record) return fail(record.error().text());
  if (core::Status e = writePublic(manifestFile + ".sig", *record)) return fail(e->text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "new-key" && argc == 3) return newKey(argv[2]);
  if (cmd == "team" && argc == 3) return team(argv[2]);
  if (cmd == "seal" && argc == 5) return seal(argv[2], argv[3], argv[4]);
  if (cmd == "root-key" && argc == 3) return rootKey(argv[2]);
  if (cmd == "certify" && (argc == 7 || (argc == 8 && std::string_view(argv[7]) == "--expired")))
    return certify(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8);
  if (cmd == "certificate" && (argc == 3 || argc == 4)) return certificate(argv[2], argc == 4 ? argv[3] : "");
  if (cmd == "sign-manifest" && argc == 5) return signManifest(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: ulvo-desk-release new-key KEYFILE\n"
               "       ulvo-desk-release team KEYFILE\n"
               "       ulvo-desk-release seal KEYFILE IDENTIFIER APP\n"
               "       ulvo-desk-release root-key ROOTKEYFILE\n"
               "       ulvo-desk-release certify ROOTKEYFILE TEAMKEY SERIAL EXPIRES CERTFILE [--expired]\n"
               "       ulvo-desk-release certificate CERTFILE [KEYFILE]\n"
               "       ulvo-desk-release sign-manifest KEYFILE CERTFILE MANIFEST\n");
  return 2;
}
