/*
 * Runs the user folder functions and mkdirAll against a temporary home, so the expected paths are
 * built from its path and not from the real user's folders. The folder tests go from the fixed
 * defaults, through an unset HOME, to a table of user-dirs.dirs texts that move the desktop and
 * documents folders. The last test makes folders on disk and reads back their modes and the error
 * text.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths.h"
#include "support/temp_home.h"

namespace {

TEST(UserPaths, UnderHome) {
  testsupport::TempHome home;
  const std::string h = home.path();
  EXPECT_EQ(core::dataDir(), h + "/.local/share/ULVO Desk");
  EXPECT_EQ(core::logFile(), h + "/.local/state/ULVO Desk/ulvo-desk.log");
  EXPECT_EQ(core::cacheDir(), h + "/.cache/ULVO Desk");
  EXPECT_EQ(core::desktopDir(), h + "/Desktop");
  EXPECT_EQ(core::recordingsDir(), h + "/Documents/ULVO Grabaciones");
}

// The expected paths are those under a home less the home and its slash: "Desktop", not
// "/Desktop", which would point at the root of the file system.
TEST(UserPaths, NoHomeMeansRelativeToTheWorkingFolder) {
  testsupport::TempHome home;  // restores HOME afterwards
  unsetenv("HOME");
  EXPECT_EQ(core::dataDir(), ".local/share/ULVO Desk");
  EXPECT_EQ(core::logDir(), ".local/state/ULVO Desk");
  EXPECT_EQ(core::desktopDir(), "Desktop");
  EXPECT_EQ(core::recordingsDir(), "Documents/ULVO Grabaciones");
}

// The desktop and documents folders as HOME/.config/user-dirs.dirs names them; "~" stands for
// HOME in the expected paths. Only a line in the file's own form counts.
TEST(UserPaths, DesktopAndDocumentsFromUserDirs) {
  // A bad line neither counts nor undoes an earlier good one: with Uno, then Dos, then an unquoted
  // Tres, the desktop is Dos. A slash at the end of a value is dropped, so "/srv/escritorio de
  // ana/" is expected without it.
  const struct {
    const char* name;
    const char* file;  // nullptr: no file
    std::string desktop, documents;
  } cases[] = {
      {"no file", nullptr, "~/Desktop", "~/Documents"},
      {"as xdg-user-dirs writes it",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n",
       "~/Escritorio", "~/Documentos"},
      {"absolute, and a missing key", "XDG_DESKTOP_DIR=\"/srv/escritorio de ana/\"\n", "/srv/escritorio de ana",
       "~/Documents"},
      {"only other keys", "XDG_MUSIC_DIR=\"$HOME/Música\"\nXDG_DESKTOP=\"$HOME/x\"\n", "~/Desktop", "~/Documents"},
      {"home itself, blanks around the line, CRLF",
       "  XDG_DESKTOP_DIR=\"$HOME\"\r\n\tXDG_DOCUMENTS_DIR=\"$HOME/Área de trabajo/\"  \r\n", "~", "~/Área de trabajo"},
      {"shell escapes", "XDG_DESKTOP_DIR=\"$HOME/Mi \\\"mesa\\\" \\$1 \\`x\\` a\\\\b c\\d\"\n",
       "~/Mi \"mesa\" $1 `x` a\\b c\\d", "~/Documents"},
      {"the last good line wins",
       "XDG_DESKTOP_DIR=\"$HOME/Uno\"\nXDG_DESKTOP_DIR=\"$HOME/Dos\"\nXDG_DESKTOP_DIR=$HOME/Tres\n", "~/Dos",
       "~/Documents"},
      {"junk lines count as absent",
       "XDG_DESKTOP_DIR=$HOME/sin-comillas\n"
       "XDG_DESKTOP_DIR=\"Escritorio\"\n"
       "XDG_DESKTOP_DIR = \"$HOME/con-espacios\"\n"
       "XDG_DESKTOP_DIR=\"$HOMEX/otra\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/$USER\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/a\" b\n"
       "XDG_DESKTOP_DIR=\"$HOME/a\\\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/sin-cierre\n"
       "# XDG_DOCUMENTS_DIR=\"$HOME/comentado\"\n"
       "XDG_DOCUMENTS_DIR=\"~/Documentos\"\n"
       "\x01\xff garbage\n",
       "~/Desktop", "~/Documents"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that no case reads the user-dirs.dirs of the one before.
    testsupport::TempHome home;
    // Only a leading "~" is replaced: "~" alone gives the home itself, and "/srv/escritorio de
    // ana" stays as it is.
    auto expand = [&](const std::string& p) { return p[0] == '~' ? home.path() + p.substr(1) : p; };
    if (c.file) testsupport::writeFile(home.path() + "/.config/user-dirs.dirs", c.file);
    EXPECT_EQ(core::desktopDir(), expand(c.desktop)) << c.name;
    EXPECT_EQ(core::documentsDir(), expand(c.documents)) << c.name;
    // The recordings folder follows the documents folder the file names, not a fixed "Documents".
    EXPECT_EQ(core::recordingsDir(), expand(c.documents) + "/ULVO Grabaciones") << c.name;
  }
}

TEST(MkdirAll, CreatesParentsWithTheMode) {
  testsupport::TempHome home;
  const std::string dir = home.path() + "/a/b/c";
  // A Status that holds a value is an error, so false here means the folders were made.
  ASSERT_FALSE(core::mkdirAll(dir, 0700));
  // The parents made on the way get the mode too, not just the last folder.
  EXPECT_EQ(testsupport::modeOf(home.path() + "/a"), 0700);
  EXPECT_EQ(testsupport::modeOf(dir), 0700);
  EXPECT_FALSE(core::mkdirAll(dir, 0700)) << "an existing folder is no error";
  // A plain file standing where a parent folder is needed makes the call fail.
  testsupport::writeFile(home.path() + "/f", "x");
  core::Status e = core::mkdirAll(home.path() + "/f/g", 0700);
  // Stops the test here if there is no error, as the next line reads the text out of it.
  ASSERT_TRUE(e);
  EXPECT_NE(e->text().find("Not a directory"), std::string::npos) << e->text();
}

}  // namespace
