// ValidateZip on archives written by the test with libzip.
#include <gtest/gtest.h>
#include <zip.h>

#include "deskupdate/archive.h"
#include "support/temp_home.h"

namespace {

// Writes a ZIP archive whose entries have exactly these names (a trailing "/" makes a folder).
void writeZip(const std::string& path, const std::vector<std::string>& names) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& name : names) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW), 0) << name << ": " << zip_strerror(za);
    } else {
      zip_source_t* src = zip_source_buffer(za, "x", 1, 0);
      ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name << ": " << zip_strerror(za);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

class ValidateZipTest : public testsupport::HomeTest {};

TEST_F(ValidateZipTest, EntryNames) {
  const std::vector<std::string> good = {"ULVO Desk.app/", "ULVO Desk.app/Contents/",
                                         "ULVO Desk.app/Contents/MacOS/ulvo-desk", "ULVO Desk.app/Contents/Info.plist"};
  struct Case {
    std::string extra, wantErr;  // one more entry after the good ones; wantErr empty: accepted
  };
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
    EXPECT_EQ(err ? err->text() : "", c.wantErr) << "extra entry: " << c.extra;
  }
}

TEST_F(ValidateZipTest, BareBundleNameAndFirstBadEntry) {
  const std::string path = home.path() + "/p.zip";
  writeZip(path, {"ULVO Desk.app", "ULVO Desk.app/x"});
  core::Status err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  EXPECT_EQ(err ? err->text() : "", "entrada fuera del paquete: \"ULVO Desk.app\"");

  writeZip(path, {"ULVO Desk.app/", "a/../b", "c/./d"});
  err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  EXPECT_EQ(err ? err->text() : "", "entrada fuera del paquete: \"a/../b\"");
}

TEST_F(ValidateZipTest, NotAnArchiveOrEmpty) {
  const std::string path = home.path() + "/p.zip";
  testsupport::writeFile(path, "esto no es un zip");
  core::Status err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("zip: ")) << err->text();

  // The smallest archive: only the end of its central directory.
  testsupport::writeFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  err = deskupdate::ValidateZip(path, "ULVO Desk.app/");
  EXPECT_EQ(err ? err->text() : "", "el paquete está vacío");

  err = deskupdate::ValidateZip(home.path() + "/falta.zip", "ULVO Desk.app/");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("zip: ")) << err->text();
}

}  // namespace
