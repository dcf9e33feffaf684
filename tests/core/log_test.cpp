#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "support/temp_home.h"

namespace {

TEST(LogValue, BareOrQuoted) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"simple", "simple"},
      {"", "\"\""},
      {"dos palabras", "\"dos palabras\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"línea", "línea"},
      {"/ruta/informe.pdf", "/ruta/informe.pdf"},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {"new\nline", "\"new\\nline\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Logger::formatValue(c.in), c.want) << "input: " << c.in;
}

// Values past 1024 bytes keep their start, cut at a character boundary, and say how long they were.
TEST(LogValue, LongValuesAreCut) {
  struct Case {
    std::string in, want;
  };
  const std::string k(1024, 'a');
  const Case cases[] = {
      {k, k},
      {k + "b", k + "… (cortado, 1025 bytes)"},
      {std::string(16 << 20, 'x'), std::string(1024, 'x') + "… (cortado, 16777216 bytes)"},
      {std::string(1023, 'a') + "ñ", std::string(1023, 'a') + "… (cortado, 1025 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::Attr("k", c.in).value, c.want) << c.in.size() << " bytes";
    EXPECT_EQ(core::Attr("k", core::Error(c.in)).value, c.want) << "an error of " << c.in.size() << " bytes";
  }
}

TEST(LogRecord, LineShape) {
  const std::string line = core::Logger::format(core::Level::warn, "no se ha podido abrir", {{"url", "x y"}, {"n", 3}});
  const std::regex shape(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg="no se ha podido abrir" url="x y" n=3\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LogFile, AppendsAndIsPrivate) {
  testsupport::TempHome home;
  const std::string path = home.path() + "/desk.log";
  auto log = core::Logger::openFile(path);
  log->info("uno");
  log->error("dos", {{"error", core::Error("fallo")}});
  log->close();
  const std::string text = testsupport::readFile(path);
  EXPECT_NE(text.find("level=INFO msg=uno\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=dos error=fallo\n"), std::string::npos) << text;
  EXPECT_EQ(testsupport::modeOf(path), 0600);
}

TEST(LogFile, UnopenableDiscards) {
  testsupport::TempHome home;
  testsupport::writeFile(home.path() + "/file", "x");
  auto log = core::Logger::openFile(home.path() + "/file/desk.log");
  log->info("nada");  // must not fail
  EXPECT_FALSE(testsupport::exists(home.path() + "/file/desk.log"));
}

// A message repeated past its burst is counted instead of written, and once its window has passed
// one record says how many were left out; other messages are written meanwhile, and a close says
// it for the window still open.
TEST(LogFile, RepeatsAreCounted) {
  testsupport::TempHome home;
  const std::string path = home.path() + "/desk.log";
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  core::LogLimits limits;
  limits.burst = 3;
  limits.window = std::chrono::seconds(60);
  limits.now = [clock] { return *clock; };
  auto log = core::Logger::openFile(path, limits);
  for (int i = 0; i < 1000; ++i) log->warn("no se puede guardar", {{"n", i}});
  log->info("otro");
  *clock += std::chrono::seconds(61);
  log->error("no se puede guardar", {{"n", 1000}});
  for (int i = 0; i < 10; ++i) log->info("tras la ventana");
  log->close();
  std::vector<std::string> lines;
  std::istringstream in(testsupport::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(" level=") + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "level=WARN msg=\"no se puede guardar\" n=0",
                       "level=WARN msg=\"no se puede guardar\" n=1",
                       "level=WARN msg=\"no se puede guardar\" n=2",
                       "level=INFO msg=otro",
                       "level=WARN msg=\"registros repetidos omitidos\" mensaje=\"no se puede guardar\" omitidos=997",
                       "level=ERROR msg=\"no se puede guardar\" n=1000",
                       "level=INFO msg=\"tras la ventana\"",
                       "level=INFO msg=\"tras la ventana\"",
                       "level=INFO msg=\"tras la ventana\"",
                       "level=INFO msg=\"registros repetidos omitidos\" mensaje=\"tras la ventana\" omitidos=7",
                   }));
}

// A full file is moved to PATH.1, replacing the earlier one, and begun anew: the run's records
// take at most twice the bound, and no record is cut.
TEST(LogFile, AFullFileIsMovedAside) {
  testsupport::TempHome home;
  const std::string path = home.path() + "/desk.log";
  testsupport::writeFile(path + ".1", "antiguo\n");
  core::LogLimits limits;
  limits.maxBytes = 4096;
  auto log = core::Logger::openFile(path, limits);
  // Each message its own, so that none is held back as a repeat.
  for (int i = 0; i < 200; ++i) log->info("registro " + std::to_string(i));
  log->close();
  const std::string now = testsupport::readFile(path), earlier = testsupport::readFile(path + ".1");
  EXPECT_LE(now.size(), 4096u);
  EXPECT_LE(earlier.size(), 4096u);
  EXPECT_GT(earlier.size(), 4000u);
  EXPECT_TRUE(now.ends_with("msg=\"registro 199\"\n")) << now;
  EXPECT_TRUE(now.starts_with("time=")) << now;
  EXPECT_TRUE(earlier.starts_with("time=")) << "the earlier file was not replaced: " << earlier;
  EXPECT_EQ(testsupport::modeOf(path), 0600);
}

}  // namespace
