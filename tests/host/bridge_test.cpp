// The host-to-page direction: object deliveries and the named calls, as the exact scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/base64.h"
#include "core/json.h"
#include "host/bridge.h"
#include "host_fixture.h"

namespace {

using fake::Call;
using nlohmann::json;
using testsupport::HostTest;

TEST(PageScripts, ExactTexts) {
  EXPECT_EQ(pageScript::version("0.11.6"), "window.ulvoDeskVersion && ulvoDeskVersion(\"0.11.6\", 'linux')");
  EXPECT_EQ(pageScript::saved("t1", "/home/u/Descargas/a \"b\".pdf"),
            R"(window.ulvoDeskSaved && ulvoDeskSaved("t1", "/home/u/Descargas/a \"b\".pdf", ''))");
  EXPECT_EQ(pageScript::saveFailed("t<1>", "descarga: sin espacio"),
            R"(window.ulvoDeskSaved && ulvoDeskSaved("t\u003c1\u003e", '', "descarga: sin espacio"))");
  EXPECT_EQ(pageScript::end(), "window.ulvoDeskEnd && ulvoDeskEnd()");
  EXPECT_EQ(jsString("a\u2029</b>"), R"("a\u2029\u003c/b\u003e")");
}

// The one-pass text of tunnel data must be the very text of the JSON-value road it replaces.
TEST(JsonText, DataTextIsTheTextOfTheObject) {
  std::mt19937 rng(7);
  auto randomBytes = [&](size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  };
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  const std::string chunks[] = {"", "p", "pi", "pin", "ping", everyByte, randomBytes(32767), randomBytes(32768)};
  // Connection ids are "c" and a number; the others show that the pieces around the base64 are
  // escaped as the whole would be.
  const std::string conns[] = {"c1", "c18446744073709551615", "", "x\"y\\</\u2028", "bad\xFF"};
  for (const auto& conn : conns) {
    for (const auto& bytes : chunks) {
      const std::string want =
          core::json::objectText({{"t", "tcp-data"}, {"conn", conn}, {"data", core::base64::encode(bytes)}});
      const OwnedText got = dataText(conn, bytes);
      ASSERT_NE(got.text, nullptr);
      EXPECT_EQ(got.view(), want) << "conn " << conn << ", " << bytes.size() << " bytes";
      EXPECT_EQ(got.text.get()[got.size], '\0');
    }
  }
}

class PostTo : public HostTest {};

TEST_F(PostTo, DeliversTheJsonText) {
  const int32_t id = openMain();
  fake::clearCalls();
  h->postTo(id, {{"t", "tunnel-listening"}, {"id", "x\"y"}, {"port", 40123}});
  h->postTo(id, {{"t", "bad"}, {"f", 0.5}});  // not serializable: nothing is sent
  h->postTo(id, json::array({1}));
  EXPECT_EQ(fake::calls(),
            (std::vector<Call>{
                {"deskDeliver", {std::to_string(id), R"({"id":"x\"y","port":40123,"t":"tunnel-listening"})"}}}));
}

}  // namespace
