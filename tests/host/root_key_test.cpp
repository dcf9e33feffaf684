// A build with a root key: the manifest's signature record, the certificate of the team key that
// made it, and a team key replaced by a new certificate, end to end against the loopback update
// server with real sealed packages.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/paths.h"
#include "deskupdate/release.h"
#include "deskupdate/trust.h"
#include "shell/fake/fake_shell.h"
#include "update_support.h"

namespace {

using deskupdate::SigningKey;

SigningKey newKey() { return *SigningKey::Generate(); }

std::string certify(const SigningKey& root, const SigningKey& team, int64_t serial, const std::string& expires) {
  return *deskupdate::Certify(root, team.PublicKey(), serial, *deskupdate::ReadTime(expires));
}

std::string sign(const SigningKey& team, const std::string& cert, const std::string& manifest,
                 const std::string& version) {
  return *deskupdate::SignManifest(team, cert, manifest, version);
}

class RootKeyTest : public updatetest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    // This build trusts the root and no team of its own.
    h->upd.tools.rootKey = core::base64::encode(root.PublicKey());
    h->upd.tools.teamID = h->upd.tools.teamKey = "";
  }
  std::string accepted() const {
    const std::string path = core::dataDir() + "/certificado-equipo";
    return testsupport::exists(path) ? testsupport::readFile(path) : "";
  }

  const SigningKey root = newKey(), a = newKey(), b = newKey();
  const std::string certA = certify(root, a, 1, "2099-01-01"), certB = certify(root, b, 2, "2099-01-01");
};

// 0.11.6 with root R installs 0.12.0 signed by team key B under R's second certificate, once it
// has seen releases signed by A under the first; from then on it refuses A, an expired
// certificate, another root's, a manifest whose bytes are not the signed ones, one without a
// signature, and a signature of another version, all before anything is downloaded.
TEST_F(RootKeyTest, TeamKeyReplaced) {
  const std::string pkgA = inst.package("0.12.0", a), pkgB = inst.package("0.12.0", b);
  const std::string manifestA = updatetest::UpdateServer::manifestOf("0.12.0", pkgA);
  server.publishSigned(manifestA, pkgA, sign(a, certA, manifestA, "0.12.0"));
  auto rel = h->upd.fetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->TeamKey, a.PublicKey());
  EXPECT_EQ(accepted(), "1\n");

  // A package sealed by A under B's certificate is not B's: its seal does not verify with B's key.
  const std::string mixed = updatetest::UpdateServer::manifestOf("0.12.0", pkgA);
  server.publishSigned(mixed, pkgA, sign(b, certB, mixed, "0.12.0"));
  rel = h->upd.fetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  core::Status err = h->upd.install(*rel);
  EXPECT_EQ(err ? err->text() : "",
            "la versión descargada no pasa la verificación: firma no válida: el sello no está firmado con la clave "
            "de publicación");

  // B's release installs.
  const std::string manifestB = updatetest::UpdateServer::manifestOf("0.12.0", pkgB);
  server.publishSigned(manifestB, pkgB, sign(b, certB, manifestB, "0.12.0"));
  fake::clearCalls();
  fake::onAsk([](const std::string&, const std::string&) { return 1; });
  h->upd.tools.swap = "/bin/true";
  h->upd.checkUpdate(CheckKind::manual);
  fake::drain();
  EXPECT_TRUE(fake::quitRequested()) << testsupport::readFile(home.path() + "/ulvo-desk.log");
  EXPECT_TRUE(fake::callsOf("deskMessage").empty());
  EXPECT_EQ(accepted(), "2\n");

  const std::string pkg13 = inst.package("0.13.0", b);
  const std::string manifest13 = updatetest::UpdateServer::manifestOf("0.13.0", pkg13);
  const std::string refused = "el manifiesto no está bien firmado: ";
  struct Case {
    std::string name, manifest, record, want;
  };
  const Case cases[] = {
      {"A after its certificate was replaced", manifest13, sign(a, certA, manifest13, "0.13.0"),
       refused + "el certificado de publicación número 1 ha sido sustituido por el número 2"},
      {"an expired certificate", manifest13, sign(b, certify(root, b, 3, "2020-01-01"), manifest13, "0.13.0"),
       refused + "el certificado de publicación caducó el 2020-01-01T00:00:00Z"},
      {"another root's certificate", manifest13, sign(b, certify(newKey(), b, 9, "2099-01-01"), manifest13, "0.13.0"),
       refused + "el certificado de publicación no es de la raíz de esta compilación"},
      {"bytes not the signed ones", manifest13 + " ", sign(b, certB, manifest13, "0.13.0"),
       refused + "la firma no corresponde al manifiesto"},
      {"no signature", manifest13, "", refused + "no se puede descargar la firma: el servidor responde 404 Not Found"},
      {"another version", manifest13, sign(b, certB, manifest13, "0.14.0"),
       refused + "la firma es de la versión \"0.14.0\" y el manifiesto anuncia la \"0.13.0\""},
  };
  for (const auto& c : cases) {
    fake::clearCalls();
    server.publishSigned(c.manifest, pkg13, c.record);
    h->upd.busy.store(false);
    h->upd.checkUpdate(CheckKind::manual);
    const auto shown = fake::callsOf("deskMessage");
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].args.at(1), "No se ha podido comprobar si hay una versión nueva de ULVO Desk:\n\n" + c.want)
        << c.name;
    EXPECT_TRUE(fake::callsOf("deskAsk").empty()) << c.name;
  }
  // Only the two installations downloaded a package.
  EXPECT_EQ(server.packageRequests(), 2u);
  EXPECT_EQ(accepted(), "2\n");
}

// A build without a root key reads the manifest as it always has, with no signature beside it.
TEST_F(RootKeyTest, NoRootKeyNoSignature) {
  h->upd.tools = updatetest::teamTools(inst.exe);
  server.publish("0.12.0", inst.package("0.12.0"));
  auto rel = h->upd.fetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_TRUE(rel->TeamKey.empty());
  EXPECT_EQ(accepted(), "");
}

}  // namespace
