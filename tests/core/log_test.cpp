#include <gtest/gtest.h>

#include <regex>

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

}  // namespace
