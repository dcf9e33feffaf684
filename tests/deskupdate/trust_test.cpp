// Certificates of team keys and signature records of manifests: their times, their exact text
// forms, and the release tool that makes them from the maker's key files.
#include <gtest/gtest.h>

#include <regex>

#include "core/base64.h"
#include "core/process.h"
#include "deskupdate/trust.h"
#include "support/temp_home.h"

namespace {

using deskupdate::SigningKey;

TEST(Trust, Times) {
  const std::pair<std::string, int64_t> good[] = {
      {"2027-06-30", 1814313600}, {"2027-06-30T12:34:56Z", 1814358896}, {"1970-01-01T00:00:00Z", 0}};
  for (const auto& [text, want] : good) {
    auto got = deskupdate::ReadTime(text);
    EXPECT_EQ(got ? *got : -1, want) << text;
  }
  EXPECT_EQ(deskupdate::TimeText(1814358896), "2027-06-30T12:34:56Z");
  for (const std::string bad : {"", "2027-02-30", "2027-6-30", "2027-06-30T24:00:00Z", "2027-06-30 12:34:56Z",
                                "2027-06-30T12:34:56+01:00", "30/06/2027"}) {
    auto got = deskupdate::ReadTime(bad);
    EXPECT_EQ(got ? "read" : got.error().text(), "la fecha \"" + bad + "\" no es AAAA-MM-DD ni AAAA-MM-DDTHH:MM:SSZ");
  }
}

// A certificate reads back as written, and any other text is refused, naming the line (or, when
// only the signature can tell, saying so).
TEST(Trust, CertificateText) {
  const SigningKey root = *SigningKey::Generate(), team = *SigningKey::Generate();
  const std::string cert = *deskupdate::Certify(root, team.PublicKey(), 7, 1814313600);
  const std::string rootB64 = core::base64::encode(root.PublicKey()), teamB64 = core::base64::encode(team.PublicKey());
  const std::string head = "ulvo-desk-team-certificate 1\nroot " + rootB64 + "\nteam " + teamB64 +
                           "\nserial 7\nexpires 2027-06-30T00:00:00Z\n";
  ASSERT_TRUE(cert.starts_with(head + "root-signature ")) << cert;
  auto back = deskupdate::ReadCertificate(cert);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->root, root.PublicKey());
  EXPECT_EQ(back->team, team.PublicKey());
  EXPECT_EQ(back->serial, 7);
  EXPECT_EQ(back->expires, 1814313600);

  const std::string signature = cert.substr(head.size());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = cert;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "el certificado de publicación no se puede leer (línea 1)"},
      {replaced("certificate 1", "certificate 2"), "el certificado de publicación no se puede leer (línea 1)"},
      {replaced("root " + rootB64, "root AAAA"), "el certificado de publicación no se puede leer (línea 2)"},
      {replaced("serial 7", "serial 07"), "el certificado de publicación no se puede leer (línea 4)"},
      {replaced("serial 7", "serial 0"), "el certificado de publicación no se puede leer (línea 4)"},
      {replaced("T00:00:00Z", ""), "el certificado de publicación no se puede leer (línea 5)"},
      {head, "el certificado de publicación no se puede leer (línea 6)"},
      {cert + "más\n", "el certificado de publicación no se puede leer (línea 7)"},
      {cert.substr(0, cert.size() - 1), "el certificado de publicación no se puede leer (línea 6)"},
      // Well formed, but not what the root signed.
      {replaced("serial 7", "serial 8"), "el certificado de publicación no lleva una firma válida de su raíz"},
      {replaced("team " + teamB64, "team " + core::base64::encode(root.PublicKey())),
       "el certificado de publicación no lleva una firma válida de su raíz"},
  };
  for (const auto& [text, want] : cases) {
    auto got = deskupdate::ReadCertificate(text);
    EXPECT_EQ(got ? "read" : got.error().text(), want) << text;
  }
}

TEST(Trust, SignatureRecordText) {
  const SigningKey root = *SigningKey::Generate(), team = *SigningKey::Generate();
  const std::string cert = *deskupdate::Certify(root, team.PublicKey(), 1, 1814313600);
  const std::string manifest = R"({"version":"0.12.0"})";
  auto record = deskupdate::SignManifest(team, cert, manifest, "0.12.0");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_TRUE(
      std::regex_match(record->substr(0, record->find("ulvo-desk-team-certificate")),
                       std::regex("ulvo-desk-signature 1\nversion 0\\.12\\.0\nsignature [A-Za-z0-9+/]{86}==\n")))
      << *record;
  EXPECT_TRUE(record->ends_with(cert));
  const deskupdate::Trust trust{root.PublicKey(), 1814313599, 1};
  auto signer = deskupdate::VerifyManifest(manifest, *record, trust);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->version, "0.12.0");
  EXPECT_EQ(signer->team, team.PublicKey());
  EXPECT_EQ(signer->serial, 1);

  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = *record;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "la firma no se puede leer (línea 1)"},
      {replaced("version 0.12.0", "versión 0.12.0"), "la firma no se puede leer (línea 2)"},
      {replaced("\nsignature ", "\nsignature x"), "la firma no se puede leer (línea 3)"},
      {replaced("ulvo-desk-team-certificate", "\nulvo-desk-team-certificate"), "la firma no se puede leer (línea 4)"},
      {record->substr(0, record->find("ulvo-desk-team-certificate")), "la firma no se puede leer (línea 4)"},
  };
  for (const auto& [text, want] : cases) {
    auto got = deskupdate::VerifyManifest(manifest, text, trust);
    EXPECT_EQ(got ? "verified" : got.error().text(), want) << text;
  }
  // Right at its expiry a certificate has expired.
  auto expired = deskupdate::VerifyManifest(manifest, *record, {root.PublicKey(), 1814313600, 0});
  EXPECT_EQ(expired ? "verified" : expired.error().text(),
            "el certificado de publicación caducó el 2027-06-30T00:00:00Z");
  const SigningKey other = *SigningKey::Generate();
  auto foreign = deskupdate::SignManifest(other, cert, manifest, "0.12.0");
  EXPECT_EQ(foreign ? "signed" : foreign.error().text(), "el certificado no es de esta clave de publicación");
}

// The release tool: a root key of the maker's only, a certificate of a team's public key, and a
// manifest signed so that a host with that root believes it.
TEST(Trust, ReleaseTool) {
  testsupport::TempHome home;
  const std::string tool = testsupport::binaryPath("ulvo-desk-release");
  const std::string rootFile = home.path() + "/raiz.pem", teamFile = home.path() + "/equipo.pem";
  core::RunOutput made = core::run({tool, "root-key", rootFile}, core::Capture::stdoutOnly);
  ASSERT_FALSE(made.error) << made.output;
  EXPECT_EQ(testsupport::modeOf(rootFile), 0600);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made.output, m, std::regex("ULVO_ROOT_KEY=(\\S+)\n"))) << made.output;
  const std::string rootKey = m[1].str();
  core::RunOutput team = core::run({tool, "new-key", teamFile}, core::Capture::stdoutOnly);
  ASSERT_TRUE(std::regex_search(team.output, m, std::regex("ULVO_TEAM_KEY=(\\S+)\n"))) << team.output;

  const std::string certFile = home.path() + "/equipo.cert";
  core::RunOutput certified = core::run({tool, "certify", rootFile, m[1].str(), "3", "2099-12-31", certFile});
  ASSERT_FALSE(certified.error) << certified.output;
  EXPECT_EQ(testsupport::modeOf(certFile), 0644);
  EXPECT_EQ(core::run({tool, "certificate", certFile}, core::Capture::stdoutOnly).output,
            "ULVO_ROOT_KEY=" + rootKey + "\n");
  EXPECT_TRUE(core::run({tool, "certify", rootFile, "AAAA", "3", "2099-12-31", certFile}).error);

  const std::string manifestFile = home.path() + "/ulvo-desk-linux.json";
  const std::string manifest =
      R"({"version": "0.12.0", "url": "/descargas/x.zip", "size": 9, "sha256": ")" + std::string(64, 'a') + "\"}\n";
  testsupport::writeFile(manifestFile, manifest);
  core::RunOutput signedOut = core::run({tool, "sign-manifest", teamFile, certFile, manifestFile});
  ASSERT_FALSE(signedOut.error) << signedOut.output;
  auto signer = deskupdate::VerifyManifest(manifest, testsupport::readFile(manifestFile + ".sig"),
                                           {*core::base64::decode(rootKey), 0, 0});
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->version, "0.12.0");
  EXPECT_EQ(signer->serial, 3);
  // Another team's key cannot sign under this certificate.
  ASSERT_FALSE(core::run({tool, "new-key", home.path() + "/otra.pem"}).error);
  EXPECT_TRUE(core::run({tool, "sign-manifest", home.path() + "/otra.pem", certFile, manifestFile}).error);
}

}  // namespace
