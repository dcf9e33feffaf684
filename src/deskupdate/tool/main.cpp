// ulvo-desk-release: the maker's side of the seal, for scripts/release. It makes team keys and
// seals bundles with the same code that checks them on installation.
//
//   ulvo-desk-release nueva-clave KEYFILE             a new key pair: the private key in KEYFILE
//                                                     (PEM, mode 0600), the build settings on
//                                                     standard output
//   ulvo-desk-release equipo KEYFILE                  the build settings of an existing key
//   ulvo-desk-release sellar KEYFILE IDENTIFIER APP   seals the bundle APP for IDENTIFIER
#include <cstdio>
#include <string>

#include "core/base64.h"
#include "deskupdate/seal.h"
#include "deskupdate/team.h"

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
  if (!sealed) return fail("el sello escrito no se puede comprobar: " + sealed.error().text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "nueva-clave" && argc == 3) return newKey(argv[2]);
  if (cmd == "equipo" && argc == 3) return team(argv[2]);
  if (cmd == "sellar" && argc == 5) return seal(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "uso: ulvo-desk-release nueva-clave CLAVE\n"
               "     ulvo-desk-release equipo CLAVE\n"
               "     ulvo-desk-release sellar CLAVE IDENTIFICADOR APLICACIÓN\n");
  return 2;
}
