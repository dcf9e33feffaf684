// ValidateZip and ExtractZip on archives written by the test with libzip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "deskupdate/archive.h"
#include "support/sha256.h"
#include "support/temp_home.h"

namespace {

// Writes a ZIP archive whose entries have exactly these names (a trailing "/" makes a folder).
void writeZip(const std::string& path, const std::vector<std::string>& names) {
  // ZIP_TRUNCATE discards whatever the path held, so a test can write one archive after another to
  // the same file. A failed ASSERT here returns only from this helper; the calling test still goes
  // on.
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& name : names) {
    if (name.ends_with('/')) {
      // ZIP_FL_ENC_RAW stores the name's bytes as given, so odd names such as "a\b" or "x//" reach
      // the validator unchanged.
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW), 0) << name << ": " << zip_strerror(za);
    } else {
      // The last argument, 0, leaves the buffer with its owner. libzip reads it only in zip_close,
      // which is fine for a string literal.
      zip_source_t* src = zip_source_buffer(za, "x", 1, 0);
      ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name << ": " << zip_strerror(za);
    }
  }
  // The archive is written here, not by the add calls, so a failure to write also shows here.
  ASSERT_EQ(zip_close(za), 0);
}

class ValidateZipTest : public testsupport::HomeTest {};

// Each case writes the four good entries plus one more, so an error can only come from that last
// entry. The good names share the prefix passed to ValidateZip, and the rest of each is made of
// plain path parts.
TEST_F(ValidateZipTest, EntryNames) {
  const std::vector<std::string> good = {"ULVO Desk.app/", "ULVO Desk.app/Contents/",
                                         "ULVO Desk.app/Contents/MacOS/ulvo-desk", "ULVO Desk.app/Contents/Info.plist"};
  struct Case {
    std::string extra, wantErr;  // one more entry after the good ones; wantErr empty: accepted
  };
  // Messages quote the name with its backslashes escaped: the entry a\b is reported as a\\b, hence
  // four backslashes in that literal. The first case adds nothing and shows that the good entries
  // pass alone.
  const Case cases[] = {
      {"", ""},
      {"ULVO Desk.app/Contents/Resources/", ""},
      {"ULVO Desk.app/../evil", "entrada fuera del paquete: \"ULVO Desk.app/../evil\""},
      {"ULVO Desk.app/Contents/../../x", "entrada fuera del paquete: \"ULVO Desk.app/Contents/../../x\""},
      {"ULVO Desk.app/./x", "entrada fuera del paquete: \"ULVO Desk.app/./x\""},
      {"ULVO Desk.app//x", "entrada fuera del paquete: \"ULVO Desk.app//x\""},
      {"ULVO Desk.app/Contents//", "entrada fuera del paquete: \"ULVO Desk.app/Contents//\""},
      {"ULVO Desk.app/a\\b", "entrada fuera del paquete: \"ULVO Desk.app/a\\\\b\""},
      {"Otra.app/x", "entrada fuera del paquete: \"Otra.app/x\""},
      {"/ULVO Desk.app/x", "entrada fuera del paquete: \"/ULVO Desk.app/x\""},
      {"ulvo desk.app/x", "entrada fuera del paquete: \"ulvo desk.app/x\""},
  };
  for (const auto& c : cases) {
    auto names = good;
    if (!c.extra.empty()) names.push_back(c.extra);
    const std::string path = home.path() + "/p.zip";
    writeZip(path, names);
    core::Status err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
    // No error compares as "", so this line catches both a bad name let through and a good one
    // refused.
    EXPECT_EQ(err ? err->text() : "", c.wantErr) << "extra entry: " << c.extra;
  }
}

TEST_F(ValidateZipTest, BareBundleNameAndFirstBadEntry) {
  const std::string path = home.path() + "/p.zip";
  // The expected prefix ends in "/", so an entry named just like the bundle, without the slash,
  // does not lie under it. The second entry is fine and must not hide the first.
  writeZip(path, {"ULVO Desk.app", "ULVO Desk.app/x"});
  core::Status err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  EXPECT_EQ(err ? err->text() : "", "entrada fuera del paquete: \"ULVO Desk.app\"");

  // Two entries are bad; the message must name the one that comes first in the archive, "a/../b",
  // not "c/./d".
  writeZip(path, {"ULVO Desk.app/", "a/../b", "c/./d"});
  err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  EXPECT_EQ(err ? err->text() : "", "entrada fuera del paquete: \"a/../b\"");
}

TEST_F(ValidateZipTest, NotAnArchiveOrEmpty) {
  const std::string path = home.path() + "/p.zip";
  testsupport::writeFile(path, "esto no es un zip");
  core::Status err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  ASSERT_TRUE(err);
  // Only the "zip: " prefix is checked, since the rest of the text is not this test's concern.
  EXPECT_TRUE(err->text().starts_with("zip: ")) << err->text();

  // The smallest archive: only the end of its central directory.
  testsupport::writeFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The record is 22 bytes, the 4-byte signature and 18 zeros, so it announces no entries. It
  // opens as an archive and must get the message for an empty package, not a "zip: " error.
  err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  EXPECT_EQ(err ? err->text() : "", "el paquete está vacío");

  // Nothing created this path; validation must report the missing file as an error.
  err = deskupdate::ValidateZip(home.path() + "/falta.zip", "ULVO Desk.app/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("zip: ")) << err->text();
}

// One entry of an archive with a Unix mode of its own (type bits included).
struct Stored {
  // For a symbolic link, data is the link's target; for a folder it is not used.
  std::string name, data;
  // Octal, as in st_mode: 0100644 is a regular file, 040777 a folder, 0120777 a symbolic link and
  // 010644 a FIFO.
  unsigned mode;
};

// Like writeZip, but with contents and modes. The sources borrow e.data without copying, so the
// entries must live until zip_close returns; the caller's vector does.
void writeStored(const std::string& path, const std::vector<Stored>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    const zip_int64_t i =
        e.name.ends_with('/')
            ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW)
            : zip_file_add(za, e.name.c_str(), zip_source_buffer(za, e.data.data(), e.data.size(), 0), ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    // ZIP keeps a Unix mode in the upper 16 bits of the external attributes: 0100644 is 0x81A4 and
    // is stored as 0x81A40000. ZIP_OPSYS_UNIX tells readers to interpret them that way.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The tree the extraction makes: folders it was not given, links as links, and the modes the
// bundle's seal in the archive implies, never the stored ones.
TEST_F(ValidateZipTest, ExtractionMakesTheTreeWithTheSealsModes) {
  // The seal line agrees with the entry written below: 2 is the length of "#!" and the digest is
  // of those same two bytes. Change the contents and both must change.
  const std::string seal = "ulvo-desk-seal 1\nfile\tx\t2\t" + testsupport::sha256Hex("#!") + "\tContents/MacOS/x\n";
  const std::string zip = home.path() + "/p.zip", dest = home.path() + "/nuevo";
  // The stored modes contradict the expected ones on purpose. MacOS/x is stored as 0644 but must
  // come out 0755, because the seal lists it with "x"; Info.plist is stored with the set-user-ID
  // bit and 0777 but must come out 0644.
  writeStored(zip, {{"ULVO Desk.app/Contents/MacOS/x", "#!", 0100644},
                    {"ULVO Desk.app/Contents/Info.plist", "<plist/>", 0104777},
                    {"ULVO Desk.app/Contents/_CodeSignature/CodeResources", seal, 0100777},
                    {"ULVO Desk.app/Contents/actual", "MacOS/x", 0120777},
                    {"ULVO Desk.app/Contents/Resources/", "", 040777}});
  core::Status err = deskupdate::ExtractZip(zip, dest, "ULVO Desk.app/");
  ASSERT_FALSE(err) << err->text();
  const std::string app = dest + "/ULVO Desk.app";
  EXPECT_EQ(testsupport::readFile(app + "/Contents/MacOS/x"), "#!");
  // read_symlink returns the target text without following it, so a copy of the file in place of
  // the link would fail.
  EXPECT_EQ(std::filesystem::read_symlink(app + "/Contents/actual"), "MacOS/x");
  // The bundle folder itself (""), Contents and MacOS have no entries of their own, so their 0755
  // is what extraction gives to folders it has to make.
  const std::pair<std::string, int> modes[] = {
      {"", 0755},
      {"/Contents", 0755},
      {"/Contents/MacOS", 0755},
      {"/Contents/MacOS/x", 0755},
      {"/Contents/Info.plist", 0644},
      {"/Contents/_CodeSignature/CodeResources", 0644},
      {"/Contents/Resources", 0755},
  };
  for (const auto& [rel, want] : modes) EXPECT_EQ(testsupport::modeOf(app + rel), want) << rel;
}

// Archives the extraction refuses, each with nothing left at the destination and nothing written
// anywhere else.
TEST_F(ValidateZipTest, ExtractionRefusals) {
  // The first case has a link to this folder and then an entry beneath the link. Following the
  // link would write x here, which the check for an empty folder would catch.
  const std::string outside = home.path() + "/fuera";
  std::filesystem::create_directories(outside);
  struct Case {
    std::vector<Stored> entries;
    std::string want;
  };
  // A path used both as a file or link and as a parent folder counts as present twice: "a" is a
  // file, and "a/b" needs "a" as a folder. The link without data has an empty target.
  const Case cases[] = {
      {{{"ULVO Desk.app/l", outside, 0120777}, {"ULVO Desk.app/l/x", "x", 0100644}},
       "\"ULVO Desk.app/l\" está dos veces en el paquete"},
      {{{"ULVO Desk.app/a", "x", 0100644}, {"ULVO Desk.app/a/b", "x", 0100644}},
       "\"ULVO Desk.app/a\" está dos veces en el paquete"},
      {{{"ULVO Desk.app/tubo", "", 010644}}, "\"ULVO Desk.app/tubo\" no es un archivo, una carpeta ni un enlace"},
      {{{"ULVO Desk.app/l", "", 0120777}}, "el enlace \"ULVO Desk.app/l\" no es válido"},
      {{{"ULVO Desk.app/../x", "x", 0100644}}, "entrada fuera del paquete: \"ULVO Desk.app/../x\""},
  };
  for (const auto& c : cases) {
    const std::string zip = home.path() + "/p.zip", dest = home.path() + "/nuevo";
    writeStored(zip, c.entries);
    core::Status err = deskupdate::ExtractZip(zip, dest, "ULVO Desk.app/");
    EXPECT_EQ(err ? err->text() : "", c.want);
    // All cases share this destination, so it must be gone after each refusal, including those
    // where an earlier entry was acceptable.
    EXPECT_FALSE(testsupport::exists(dest)) << c.want;
    EXPECT_TRUE(testsupport::entries(outside).empty()) << c.want;
  }
}

}  // namespace
