// Team keys and the seal of a bundle: the identifier of a key (in C++ and in the configuration,
// which must agree), the seal's text, the walk of a real bundle in a temporary folder, and the
// release tool that makes keys and seals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/base64.h"
#include "core/process.h"
#include "core/text.h"
#include "deskupdate/seal.h"
#include "deskupdate/team.h"
#include "support/sha256.h"
#include "support/temp_home.h"

namespace {

using deskupdate::EntryKind;
using deskupdate::SealEntry;
using testsupport::writeFile;

// The identifier the configuration derives from a key, or its error.
core::RunOutput configuredTeam(const std::string& key) {
  return core::run(
      {ULVO_CMAKE, "-DULVO_TEAM_KEY=" + key, "-P", std::string(ULVO_SOURCE_DIR) + "/cmake/team_key.cmake"});
}

TEST(Team, IdentifierOfAKey) {
  // Worked out apart, with Python's hashlib and base64.b32encode.
  EXPECT_EQ(deskupdate::TeamID(std::string(32, '\0')), "MZUHVLPYMK");
  std::string counting;
  for (int i = 0; i < 32; ++i) counting += static_cast<char>(i);
  EXPECT_EQ(deskupdate::TeamID(counting), "MMG42KLGYQ");

  for (int i = 0; i < 3; ++i) {
    const std::string pub = deskupdate::SigningKey::Generate()->PublicKey();
    const std::string id = deskupdate::TeamID(pub);
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Z2-7]{10}"))) << id;
    core::RunOutput cfg = configuredTeam(core::base64::encode(pub));
    EXPECT_FALSE(cfg.error) << cfg.output;
    EXPECT_EQ(core::trimSpace(cfg.output), id) << "the configuration and the installation disagree";
  }
  for (const std::string bad :
       {"AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "no es base64 de treinta y dos bytes!!!!!!!=="}) {
    EXPECT_TRUE(configuredTeam(bad).error) << bad;
    EXPECT_FALSE(deskupdate::PublicKeyFromBase64(bad)) << bad;
  }
}

SealEntry folder(std::string p, bool x = true) { return {std::move(p), EntryKind::folder, x, 0, "", ""}; }
SealEntry file(std::string p, const std::string& data, bool x = false) {
  return {std::move(p), EntryKind::file, x, static_cast<int64_t>(data.size()), testsupport::sha256Hex(data), ""};
}
SealEntry link(std::string p, std::string target) {
  return {std::move(p), EntryKind::link, false, 0, "", std::move(target)};
}

TEST(Seal, TextReadsBackExactly) {
  const deskupdate::Seal seal{"com.tarsi.ulvodesk",
                              "ABCDE23456",
                              {folder("Contents"), file("Contents/Info.plist", "<plist/>"), folder("Contents/MacOS"),
                               link("Contents/MacOS/ulvo desk (enlace)", "ulvo-desk"),
                               file("Contents/MacOS/ulvo-desk",
                                    "\x7f"
                                    "ELF",
                                    true),
                               file("Contents/Resources/icono ñ.png", "")}};
  const std::string text = deskupdate::RenderSeal(seal);
  EXPECT_EQ(text.substr(0, text.find("dir")), "ulvo-desk-seal 1\nidentifier\tcom.tarsi.ulvodesk\nteam\tABCDE23456\n");
  EXPECT_NE(text.find("\nfile\tx\t4\t" +
                      testsupport::sha256Hex("\x7f"
                                             "ELF") +
                      "\tContents/MacOS/ulvo-desk\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nlink\tContents/MacOS/ulvo desk (enlace)\tulvo-desk\n"), std::string::npos);
  auto back = deskupdate::ParseSeal(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->identifier, seal.identifier);
  EXPECT_EQ(back->team, seal.team);
  EXPECT_EQ(back->entries, seal.entries);
}

// Anything but the form the seal is written in is refused, naming the line.
TEST(Seal, MalformedTexts) {
  const std::string head = "ulvo-desk-seal 1\nidentifier\tcom.tarsi.ulvodesk\nteam\tABCDE23456\n";
  const std::string sha(64, 'a');
  struct Case {
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"", 0},
      {"ulvo-desk-seal 2\n", 1},
      {"ulvo-desk-seal 1", 1},
      {head + "dir\tx\tContents", 4},
      {head + "dir\tx\tContents\ndir\tx\tContents\n", 5},
      {head + "dir\tx\tContents/MacOS\ndir\tx\tContents\n", 5},
      {head + "file\t-\t01\t" + sha + "\tContents/a\n", 4},
      {head + "file\t-\t1\t" + std::string(64, 'A') + "\tContents/a\n", 4},
      {head + "file\ty\t1\t" + sha + "\tContents/a\n", 4},
      {head + "dir\tx\tContents/../x\n", 4},
      {head + "dir\tx\t/Contents\n", 4},
      {head + "file\t-\t1\t" + sha + "\tContents/_CodeSignature/CodeResources\n", 4},
      {head + "fifo\tContents/p\n", 4},
      {head + "link\tContents/a\t\n", 4},
      {head + "dir\tx\tContents\nteam\tABCDE23456\n", 5},
      {"ulvo-desk-seal 1\nteam\tABCDE23456\nidentifier\tcom.tarsi.ulvodesk\n", 3},
  };
  for (const auto& c : cases) {
    auto got = deskupdate::ParseSeal(c.text);
    EXPECT_EQ(got ? "read" : got.error().text(), "el sello no se puede leer (línea " + std::to_string(c.line) + ")")
        << c.text;
  }
}

class ScanTest : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    writeFile(app + "/Contents/Info.plist", "<plist/>");
    writeFile(app + "/Contents/MacOS/ulvo-desk", "programa", 0755);
    writeFile(app + "/Contents/Resources/marca", "nueva\n");
    writeFile(app + "/Contents/_CodeSignature/CodeResources", "antiguo");
    writeFile(app + "/Contents/_CodeSignature/CodeSignature", "antigua");
    writeFile(home.path() + "/fuera", "de otro");
  }
  void addLink(const std::string& at, const std::string& target) {
    std::filesystem::create_symlink(target, app + "/" + at);
  }
  const std::string app = home.path() + "/ULVO Desk.app";
};

TEST_F(ScanTest, EveryEntrySortedButTheSealsOwnFiles) {
  addLink("Contents/Resources/actual", "marca");
  chmod((app + "/Contents/Resources").c_str(), 0700);
  auto got = deskupdate::ScanBundle(app);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got,
            (std::vector<SealEntry>{folder("Contents"), file("Contents/Info.plist", "<plist/>"),
                                    folder("Contents/MacOS"), file("Contents/MacOS/ulvo-desk", "programa", true),
                                    folder("Contents/Resources"), link("Contents/Resources/actual", "marca"),
                                    file("Contents/Resources/marca", "nueva\n"), folder("Contents/_CodeSignature")}));
}

TEST_F(ScanTest, LinksMustLeadInsideWithoutLeaving) {
  std::filesystem::create_directories(app + "/Contents/Resources/sub");
  struct Case {
    std::string at, target;
    bool inside;
  };
  const Case cases[] = {
      {"Contents/Resources/a", "marca", true},
      {"Contents/Resources/b", "../MacOS/ulvo-desk", true},
      {"Contents/Resources/c", "sub", true},
      {"Contents/arriba", "..", true},
      {"Contents/Resources/d", "../../../fuera", false},
      {"Contents/Resources/e", home.path() + "/ULVO Desk.app/Contents/Info.plist", false},
      {"Contents/Resources/f", "no-existe", false},
      // The bundle may be renamed when it is moved into place: no way through its parent folder.
      {"Contents/Resources/g", "../../../ULVO Desk.app/Contents/Info.plist", false},
      // Inside by its text, outside through the link it passes.
      {"Contents/Resources/h", "../arriba/../fuera", false},
  };
  for (const auto& c : cases) {
    addLink(c.at, c.target);
    auto got = deskupdate::ScanBundle(app);
    EXPECT_EQ(got ? "" : got.error().text(),
              c.inside ? "" : "el enlace \"" + c.at + "\" no lleva a nada dentro del paquete")
        << c.target;
    if (!c.inside) std::filesystem::remove(app + "/" + c.at);
  }
  ASSERT_EQ(mkfifo((app + "/Contents/tubo").c_str(), 0600), 0);
  auto got = deskupdate::ScanBundle(app);
  EXPECT_EQ(got ? "" : got.error().text(), "\"Contents/tubo\" no es un archivo, una carpeta ni un enlace");
}

// The release tool: a new key file of the maker's only, the build settings of its team, and a
// bundle sealed so that the installation's check passes.
TEST_F(ScanTest, ReleaseTool) {
  const std::string tool = testsupport::binaryPath("ulvo-desk-release");
  const std::string keyFile = home.path() + "/clave.pem";
  core::RunOutput made = core::run({tool, "new-key", keyFile}, core::Capture::stdoutOnly);
  ASSERT_FALSE(made.error) << made.output;
  EXPECT_EQ(testsupport::modeOf(keyFile), 0600);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made.output, m, std::regex("ULVO_TEAM_ID=([A-Z2-7]{10})\nULVO_TEAM_KEY=(\\S+)\n")))
      << made.output;
  auto pub = deskupdate::PublicKeyFromBase64(m[2].str());
  ASSERT_TRUE(pub);
  EXPECT_EQ(deskupdate::TeamID(*pub), m[1].str());
  EXPECT_EQ(core::run({tool, "team", keyFile}, core::Capture::stdoutOnly).output, made.output);

  const std::string before = testsupport::readFile(keyFile);
  EXPECT_TRUE(core::run({tool, "new-key", keyFile}).error) << "an existing key was replaced";
  EXPECT_EQ(testsupport::readFile(keyFile), before);

  core::RunOutput sealed = core::run({tool, "seal", keyFile, "com.tarsi.ulvodesk", app});
  ASSERT_FALSE(sealed.error) << sealed.output;
  auto seal = deskupdate::VerifySeal(app, *pub);
  ASSERT_TRUE(seal) << seal.error().text();
  EXPECT_EQ(seal->identifier, "com.tarsi.ulvodesk");
  EXPECT_EQ(seal->team, m[1].str());
}

}  // namespace
