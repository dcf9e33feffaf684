// File reception through onMessage: real files in a temporary HOME, answers read from the fake
// shell, records read from the log file.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "build_settings.h"
#include "core/base64.h"
#include "host/bridge.h"
#include "host/transfers/transfers.h"
#include "host_fixture.h"
#include "support/disks.h"

namespace {

using testsupport::entries;
using testsupport::exists;
using testsupport::modeOf;
using testsupport::readFile;

std::string begin(const std::string& id, const std::string& name, int64_t size, const std::string& kind = "") {
  return nlohmann::json{{"op", "save-begin"}, {"id", id}, {"name", name}, {"size", size}, {"kind", kind}}.dump();
}
std::string chunk(const std::string& id, const std::string& bytes) {
  return nlohmann::json{{"op", "save-chunk"}, {"id", id}, {"data", core::base64::encode(bytes)}}.dump();
}
std::string end(const std::string& id) { return nlohmann::json{{"op", "save-end"}, {"id", id}}.dump(); }
std::string abortOp(const std::string& id) { return nlohmann::json{{"op", "save-abort"}, {"id", id}}.dump(); }

std::string savedScript(const std::string& id, const std::string& path) {
  return "window.ulvoDeskSaved && ulvoDeskSaved(\"" + id + "\", \"" + path + "\", '')";
}
std::string failedScript(const std::string& id, const std::string& err) {
  return "window.ulvoDeskSaved && ulvoDeskSaved(\"" + id + "\", '', \"" + err + "\")";
}

// The downloaded mark of a file; empty with `err` set when it has none or it cannot be read.
std::string mark(const std::string& path, int* err = nullptr) {
  char buf[256];
  ssize_t n = getxattr(path.c_str(), "user.com.apple.quarantine", buf, sizeof buf);
  if (err) *err = n < 0 ? errno : 0;
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Every transfer here starts from the main window unless a test says otherwise.
class Transfers : public testsupport::HostTest {
 protected:
  Transfers() {
    win = openMain();
    fake::clearCalls();
  }
  // Sends as the shell would and waits until any save-end it made has been answered.
  void send(int32_t from, const std::string& text) {
    HostTest::send(from, text);
    settle();
  }
  void send(const std::string& text) { send(win, text); }
  // A script line as scripts() reports it, for the main window.
  std::string inMain(const std::string& script) const { return std::to_string(win) + ": " + script; }
  std::string desktop() const { return home.path() + "/Desktop"; }

  int32_t win = 0;
};

TEST_F(Transfers, WholeRoad) {
  send(begin("t1", "informe.pdf", 11));
  EXPECT_EQ(modeOf(desktop()), 0755);
  auto names = entries(desktop());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.ulvo-[0-9]+\.part)"))) << names[0];
  const std::string tmp = desktop() + "/" + names[0];
  EXPECT_EQ(modeOf(tmp), 0600);
  EXPECT_TRUE(fcntl(h->transfers.saves.at("t1").f.get(), F_GETFD) & FD_CLOEXEC);

  send(chunk("t1", "hola "));
  EXPECT_EQ(readFile(tmp), "hola ") << "each chunk reaches the file at once";
  send(chunk("t1", "mundo"));
  EXPECT_TRUE(scripts().empty()) << "begin and chunks are not answered";

  const std::time_t before = std::time(nullptr);
  send(end("t1"));
  const std::string path = desktop() + "/informe.pdf";
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("t1", path))});
  EXPECT_EQ(entries(desktop()), std::vector<std::string>{"informe.pdf"});
  EXPECT_EQ(readFile(path), "hola mundo");
  EXPECT_TRUE(logged(core::Level::info, "archivo guardado", {{"ruta", path}, {"grabacion", false}})) << logText();
  EXPECT_TRUE(h->transfers.saves.empty());

  // Only the returned path may be revealed, written in any equivalent way.
  send(nlohmann::json{{"op", "reveal"}, {"path", home.path() + "//Desktop/./informe.pdf"}}.dump());
  send(nlohmann::json{{"op", "reveal"}, {"path", desktop() + "/otro.pdf"}}.dump());
  const auto reveals = fake::callsOf("deskReveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0].args, std::vector{path});

  EXPECT_EQ(quarantineValue(1735689600), "0083;67748580;ULVO Desk;");  // 2025-01-01 00:00:00 UTC
  int err = 0;
  const std::string value = mark(path, &err);
  if (err == ENOTSUP) {
    EXPECT_TRUE(logged(core::Level::warn, "no se ha podido marcar el archivo como descargado",
                       {{"ruta", path}, {"err", "setxattr " + path + ": " + std::strerror(ENOTSUP)}}))
        << logText();
    GTEST_SKIP() << "this file system refuses user attributes; the warning was checked instead";
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(value, m, std::regex("0083;([0-9a-f]+);ULVO Desk;"))) << value;
  const auto when = static_cast<std::time_t>(std::stoull(m[1], nullptr, 16));
  EXPECT_GE(when, before);
  EXPECT_LE(when, std::time(nullptr));
}

// Names already taken get the next number. A name that a dangling link holds looks free to the
// probe but is taken at the move, as when a file appears there in between: the link stays as it
// was. A looping link holds its name too.
TEST_F(Transfers, NumberedNames) {
  std::filesystem::create_directories(desktop());
  std::filesystem::create_symlink(home.path() + "/nowhere", desktop() + "/nota.txt");
  std::filesystem::create_symlink("bucle.txt", desktop() + "/bucle.txt");
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"informe.pdf", "informe.pdf"},
      {"informe.pdf", "informe (1).pdf"},
      {"informe.pdf", "informe (2).pdf"},
      {"archivo", "archivo"},
      {"", "archivo (1)"},
      {"nota.txt", "nota (1).txt"},
      {"a.tar.gz", "a.tar.gz"},
      {"a.tar.gz", "a.tar (1).gz"},
      {"bucle.txt", "bucle (1).txt"},
  };
  for (const auto& c : cases) {
    send(begin("n", c.name, 0));
    send(chunk("n", c.want));
    send(end("n"));
    const std::string path = desktop() + "/" + c.want;
    EXPECT_EQ(scripts(), std::vector{inMain(savedScript("n", path))}) << "name: " << c.name;
    EXPECT_EQ(readFile(path), c.want);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(desktop() + "/nota.txt"));
  EXPECT_EQ(std::filesystem::read_symlink(desktop() + "/nota.txt"), home.path() + "/nowhere");
}

TEST_F(Transfers, SizeLimit) {
  EXPECT_EQ(saveLimit(10), 10);
  EXPECT_EQ(saveLimit(0), 17179869184);
  EXPECT_EQ(saveLimit(-1), 17179869184);

  send(begin("a", "a.bin", 10));
  send(chunk("a", "123456"));
  send(chunk("a", "7890"));
  EXPECT_TRUE(scripts().empty()) << "exactly the announced size is allowed";
  send(chunk("a", "x"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("a", "el archivo es más grande de lo anunciado"))});
  EXPECT_TRUE(entries(desktop()).empty()) << "the temporary file is gone";
  send(chunk("a", "y"));
  EXPECT_TRUE(scripts().empty()) << "chunks after the failure are ignored";
  send(end("a"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("a", "no se ha podido crear el archivo en " + desktop()))});

  // A file shorter than announced is complete.
  send(begin("b", "b.bin", 10));
  send(chunk("b", "123456"));
  send(end("b"));
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("b", desktop() + "/b.bin"))});
  EXPECT_EQ(readFile(desktop() + "/b.bin"), "123456");
}

TEST_F(Transfers, BadBase64) {
  send(begin("x", "x.bin", 0));
  send(R"({"op":"save-chunk","id":"x","data":"aGVs\nbG8="})");  // line feeds are skipped
  EXPECT_TRUE(scripts().empty());
  send(R"({"op":"save-chunk","id":"x","data":"aGV*"})");
  auto got = scripts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with(inMain("window.ulvoDeskSaved && ulvoDeskSaved(\"x\", '', \"base64: "))) << got[0];
  EXPECT_TRUE(entries(desktop()).empty());
  EXPECT_TRUE(h->transfers.saves.empty());
}

TEST_F(Transfers, UnknownIDAndAbort) {
  send(chunk("nadie", "x"));
  send(abortOp("nadie"));
  EXPECT_TRUE(scripts().empty()) << "chunks and aborts for unknown transfers are dropped";
  h->cfg.SaveDir = home.path() + "/Recibidos";
  const std::string lost = "no se ha podido crear el archivo en " + h->cfg.SaveDir;
  send(end("nadie"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("nadie", lost))});

  send(begin("r", "r.bin", 0));
  send(chunk("r", "parte"));
  send(abortOp("r"));
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(entries(h->cfg.SaveDir).empty()) << "the aborted temporary file is gone";
  send(end("r"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("r", lost))});
}

TEST_F(Transfers, SecondBeginReplaces) {
  send(begin("s", "s.txt", 0));
  send(chunk("s", "viejo"));
  send(begin("s", "s.txt", 0));
  EXPECT_EQ(entries(desktop()).size(), 1u) << "the first temporary file is deleted";
  send(chunk("s", "nuevo"));
  send(end("s"));
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("s", desktop() + "/s.txt"))});
  EXPECT_EQ(readFile(desktop() + "/s.txt"), "nuevo");
}

// Transfers are not tied to a window; the answer goes to the window that sent the ending op.
TEST_F(Transfers, AnswerGoesToTheSender) {
  const int32_t viewer = openViewer("s1");
  ASSERT_NE(viewer, 0);
  send(begin("v", "v.txt", 0));
  send(viewer, chunk("v", "desde el visor"));
  send(viewer, end("v"));
  EXPECT_EQ(scripts(), std::vector{std::to_string(viewer) + ": " + savedScript("v", desktop() + "/v.txt")});
  EXPECT_EQ(readFile(desktop() + "/v.txt"), "desde el visor");
}

TEST_F(Transfers, RecordingsAndKinds) {
  const std::string recordings = home.path() + "/Documents/ULVO Grabaciones";
  send(begin("g", "sesión 1.webm", 0, "recording"));
  send(chunk("g", "video"));
  send(end("g"));
  const std::string path = recordings + "/sesión 1.webm";
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("g", path))});
  EXPECT_EQ(modeOf(recordings), 0755);
  EXPECT_EQ(readFile(path), "video");
  EXPECT_EQ(mark(path), "") << "recordings carry no mark";
  EXPECT_TRUE(logged(core::Level::info, "archivo guardado", {{"ruta", path}, {"grabacion", true}})) << logText();

  send(begin("o", "o.webm", 0, "Recording"));
  send(end("o"));
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("o", desktop() + "/o.webm"))});
}

// A safe name of 150 characters may take up to 600 bytes, more than a folder entry holds: it is
// cut at a character boundary so that it fits with its number and extension, and names that fit
// stay as they are.
TEST_F(Transfers, LongNamesFitTheFolder) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string what, name;
    uint64_t n;
    std::string want;
  };
  const std::string cjk = times("報", 150), emoji = times("😀", 146) + ".pdf";
  const Case cases[] = {
      {"fits", "informe.pdf", 0, "informe.pdf"},
      {"fits, numbered", "informe.pdf", 2, "informe (2).pdf"},
      {"150 ASCII characters fit", times("a", 150), 7, times("a", 150) + " (7)"},
      {"CJK, 450 bytes", cjk, 0, times("報", 85)},
      {"CJK, numbered: one more character goes", cjk, 1, times("報", 83) + " (1)"},
      {"a cut between characters of different sizes", "ab" + cjk, 0, "ab" + times("報", 84)},
      {"emoji with an extension", emoji, 0, times("😀", 62) + ".pdf"},
      {"emoji with an extension, numbered", emoji, 12, times("😀", 61) + " (12).pdf"},
      {"an extension too long to keep", "nota." + times("😀", 100), 0, "nota." + times("😀", 62)},
      {"an extension too long to keep, numbered", "nota." + times("😀", 100), 1, "nota." + times("😀", 61) + " (1)"},
      {"an extension that fits alone", "a." + times("e", 252), 0, "a." + times("e", 252)},
      {"an extension that fits alone, numbered", "a." + times("e", 252), 1, "a." + times("e", 249) + " (1)"},
  };
  for (const auto& c : cases) {
    const std::string got = numberedName(c.name, c.n, 255);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), 255u) << c.what;
  }

  // The whole road, twice with the same name: nothing is lost after the file was received.
  const std::string name = times("報", 146) + ".txt";
  const std::string want[] = {times("報", 83) + ".txt", times("報", 82) + " (1).txt"};
  for (const std::string& w : want) {
    send(begin("l", name, 0));
    send(chunk("l", w));
    send(end("l"));
    const std::string path = desktop() + "/" + w;
    EXPECT_EQ(scripts(), std::vector{inMain(savedScript("l", path))});
    EXPECT_EQ(readFile(path), w);
  }
  EXPECT_EQ(entries(desktop()), (std::vector<std::string>{want[1], want[0]}));  // sorted
}

// A folder whose path is longer than the system takes (its own path still leaves room for the
// temporary file's) still receives the file: the transfer works in the folder it holds open, never
// through the whole path, and the answer names the path.
TEST_F(Transfers, AFolderPathLongerThanTheSystemTakes) {
  std::string dir = home.path();
  while (dir.size() < 3850) dir += "/" + std::string(200, 'd');
  dir += "/" + std::string(4060 - dir.size() - 1, 'd');  // 4060 bytes in all
  h->cfg.SaveDir = dir;
  const std::string name(40, 'x');
  send(begin("p", name, 0));
  ASSERT_EQ(h->transfers.saves.count("p"), 1u) << logText();
  send(chunk("p", "x"));
  send(end("p"));
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("p", dir + "/" + name))});
  EXPECT_EQ(entries(dir), std::vector{name});
}

// The receive folder moved away during a transfer, or moved and replaced by a link to another
// folder: the file ends complete in the folder that holds its temporary file, the answer names
// where that folder is now, and nothing is left elsewhere, no ".part" either.
TEST_F(Transfers, AFolderMovedDuringTheTransferKeepsTheFile) {
  const struct {
    std::string what;
    bool link;  // a link to another folder takes the moved folder's place
  } cases[] = {{"moved", false}, {"replaced by a link", true}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(home.path() + "/r");
    const std::string dest = home.path() + "/r/destino", moved = home.path() + "/r/movido",
                      other = home.path() + "/r/otra";
    h->cfg.SaveDir = dest;
    send(begin("m", "informe.pdf", 0));
    send(chunk("m", "antes "));
    std::filesystem::rename(dest, moved);
    if (c.link) {
      std::filesystem::create_directories(other);
      std::filesystem::create_directory_symlink(other, dest);
    }
    send(chunk("m", "después"));
    send(end("m"));
    const std::string path = moved + "/informe.pdf";
    EXPECT_EQ(scripts(), std::vector{inMain(savedScript("m", path))}) << c.what;
    EXPECT_EQ(readFile(path), "antes después") << c.what;
    EXPECT_EQ(entries(moved), std::vector<std::string>{"informe.pdf"}) << c.what << ": no .part is left";
    EXPECT_EQ(entries(home.path() + "/r"),
              c.link ? (std::vector<std::string>{"destino", "movido", "otra"}) : std::vector<std::string>{"movido"})
        << c.what;
    if (c.link) {
      EXPECT_TRUE(entries(other).empty()) << c.what << ": nothing reached the linked folder";
    }
    EXPECT_TRUE(h->transfers.saved.contains(path)) << c.what << ": the page may reveal it where it is";
  }
}

// The end's flush to disk runs off the main thread. While it is held up (a slow disk), another
// window's page is answered at once; the window that ended keeps its later answers in order
// behind the saved answer; and what comes for the transfer meanwhile behaves as before: a chunk
// is dropped and a second end fails as for any lost transfer.
TEST_F(Transfers, ASlowFlushHoldsOnlyItsWindowsLaterAnswers) {
  const int32_t viewer = openViewer("s1");
  ASSERT_NE(viewer, 0);
  std::promise<void> disk;
  h->transfers.saveEnds.push([slow = disk.get_future()]() mutable { slow.wait(); });
  const std::string version = R"({"op":"version"})";
  HostTest::send(win, begin("g", "sesión.webm", 0, "recording"));
  HostTest::send(win, chunk("g", "video"));
  HostTest::send(win, end("g"));
  HostTest::send(win, chunk("g", "tarde"));
  HostTest::send(win, end("g"));
  HostTest::send(win, version);
  HostTest::send(viewer, version);
  EXPECT_EQ(scripts(), std::vector{std::to_string(viewer) + ": " + pageScript::version(build::version)});
  disk.set_value();
  settle();
  const std::string path = home.path() + "/Documents/ULVO Grabaciones/sesión.webm";
  EXPECT_EQ(scripts(), (std::vector{inMain(savedScript("g", path)),
                                    inMain(failedScript("g", "no se ha podido crear el archivo en " + desktop())),
                                    inMain(pageScript::version(build::version))}));
  EXPECT_EQ(readFile(path), "video");
}

// A save-end the flush queue refuses (the host is ending) is answered with a failure, the
// temporary file goes, and the window's later answers are not held behind it.
TEST_F(Transfers, ASaveEndTheQueueRefusesIsAnswered) {
  send(begin("q", "q.txt", 0));
  send(chunk("q", "datos"));
  h->tasks.requestStop();
  const std::string version = R"({"op":"version"})";
  send(end("q"));
  send(version);
  EXPECT_EQ(scripts(),
            (std::vector{inMain(failedScript("q", "no se ha podido guardar el archivo: ULVO Desk se está cerrando")),
                         inMain(pageScript::version(build::version))}));
  EXPECT_TRUE(entries(desktop()).empty()) << "the temporary file stayed";
}

// The page hears "saved" only once the file's data is on the disk: a power cut after the answer
// cannot leave it empty.
TEST_F(Transfers, SavedMeansOnDisk) {
  send(begin("d", "d.txt", 0));
  send(chunk("d", std::string(10000, 'd')));
  if (!testsupport::onDisk(h->transfers.saves.at("d").tmp).has_value())
    GTEST_SKIP() << "this file system does not tell";
  send(end("d"));
  const std::string path = desktop() + "/d.txt";
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("d", path))});
  EXPECT_EQ(testsupport::onDisk(path), true);
}

// What the heap holds in bytes, by glibc's count; sanitizers bring an allocator of their own.
int64_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// Transfers left open hold no chunk between messages: ten of them, with one large chunk each,
// keep about one chunk in memory, not ten.
TEST_F(Transfers, OpenTransfersHoldNoChunk) {
  constexpr int64_t size = 2 << 20;
  {
    const int64_t before = heapInUse();
    const std::string probe(size, 'p');
    if (heapInUse() - before < size) GTEST_SKIP() << "the allocator in use does not report to glibc";
  }
  send(begin("t0", "t0.bin", 0));
  send(chunk("t0", std::string(size, 'c')));
  const int64_t before = heapInUse();
  for (int i = 1; i <= 10; ++i) {
    const std::string id = "t" + std::to_string(i);
    send(begin(id, id + ".bin", 0));
    send(chunk(id, std::string(size, 'c')));
  }
  EXPECT_EQ(h->transfers.saves.size(), 11u);
  EXPECT_TRUE(scripts().empty());
  EXPECT_LT(heapInUse() - before, size) << "ten open transfers hold " << (heapInUse() - before) << " bytes";
}

// A begin that cannot create its folder registers nothing and leaves an earlier transfer with
// the same id as it was.
TEST_F(Transfers, FolderCannotBeCreated) {
  send(begin("f", "f.txt", 0));
  send(chunk("f", "antes "));
  testsupport::writeFile(home.path() + "/archivo", "");
  h->cfg.SaveDir = home.path() + "/archivo/sub";
  send(begin("f", "otro.txt", 0));
  EXPECT_TRUE(
      logged(core::Level::warn, "no se puede crear la carpeta",
             {{"ruta", h->cfg.SaveDir}, {"err", "mkdir " + home.path() + "/archivo: " + std::strerror(ENOTDIR)}}))
      << logText();
  send(chunk("f", "después"));
  send(end("f"));
  EXPECT_EQ(scripts(), std::vector{inMain(savedScript("f", desktop() + "/f.txt"))});
  EXPECT_EQ(readFile(desktop() + "/f.txt"), "antes después");

  send(begin("g", "g.txt", 0));
  send(chunk("g", "x"));
  EXPECT_TRUE(scripts().empty());
  send(end("g"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("g", "no se ha podido crear el archivo en " + h->cfg.SaveDir))});
}

TEST_F(Transfers, DiskFull) {
  h->cfg.SaveDir = home.path() + "/lleno";
  testsupport::FullDisk disk(h->cfg.SaveDir);
  send(begin("d", "grande.bin", 0));
  const std::string tmp = h->transfers.saves.at("d").tmp;
  const std::string block(32 * 1024, 'z');
  std::vector<std::string> got;
  for (int i = 0; i < 4 && got.empty(); ++i) {
    send(chunk("d", block));
    got = scripts();
  }
  EXPECT_EQ(got, std::vector{inMain(failedScript("d", "write " + tmp + ": " + std::strerror(disk.err)))});
  EXPECT_TRUE(entries(h->cfg.SaveDir).empty()) << "nothing partial is left";
  send(end("d"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("d", "no se ha podido crear el archivo en " + h->cfg.SaveDir))});
}

// A receive folder that became read-only after it was chosen: the begin cannot create its
// temporary file, and the end tells the page so.
TEST_F(Transfers, ReceiveFolderReadOnlyBeforeTheBegin) {
  h->cfg.SaveDir = home.path() + "/destino";
  std::filesystem::create_directories(h->cfg.SaveDir);
  testsupport::ReadOnlyFolder ro(h->cfg.SaveDir);
  if (!ro.holds()) GTEST_SKIP() << "no way to make a folder read-only for this user";
  send(begin("r", "r.txt", 0));
  EXPECT_NE(logText().find("level=WARN msg=\"no se puede guardar\" err=\"open " + h->cfg.SaveDir + "/.ulvo-"),
            std::string::npos)
      << logText();
  send(chunk("r", "x"));
  EXPECT_TRUE(scripts().empty());
  send(end("r"));
  EXPECT_EQ(scripts(), std::vector{inMain(failedScript("r", "no se ha podido crear el archivo en " + h->cfg.SaveDir))});
  EXPECT_TRUE(entries(h->cfg.SaveDir).empty());
}

// The temporary file removed while the file is being written (by another program): the open file
// takes the rest of the chunks, the move into place fails with the platform's text, and no file
// appears under the final name.
TEST_F(Transfers, TemporaryFileRemovedDuringTheTransfer) {
  h->cfg.SaveDir = home.path() + "/destino";
  send(begin("m", "m.txt", 0));
  send(chunk("m", "antes "));
  const std::string tmp = h->transfers.saves.at("m").tmp;
  std::filesystem::remove(tmp);
  send(chunk("m", "después"));
  EXPECT_TRUE(scripts().empty());
  send(end("m"));
  const std::string final = h->cfg.SaveDir + "/m.txt";
  EXPECT_EQ(scripts(),
            std::vector{inMain(failedScript("m", "rename " + tmp + " " + final + ": " + std::strerror(ENOENT)))});
  EXPECT_TRUE(entries(h->cfg.SaveDir).empty());
  EXPECT_TRUE(h->transfers.saved.empty());
  EXPECT_TRUE(h->transfers.saves.empty());
}

}  // namespace
