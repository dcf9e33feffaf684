// The strict URL reader: what it gives for URLs as consoles and pages write them, every text
// another reader could find another host in, and the origin tests built on it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "core/text.h"
#include "core/url.h"

namespace {

using namespace std::string_literals;

TEST(Url, ThePartsAsWritten) {
  const auto u = core::readUrl("HTTPS://ana:s%C3%A9@Soporte.Example:08443/a b?q=%#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(std::tie(u->scheme, u->userinfo, u->host, u->port, u->target),
            std::make_tuple("HTTPS", "ana:s%C3%A9", "Soporte.Example", "08443", "/a b?q=%#f"));
  EXPECT_EQ(core::originText(*u), "https://Soporte.Example:08443");
}

// Each text and its origin text, or none where the text is no URL.
TEST(Url, ReadsStrictly) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"https://soporte.tarsi.example/tecnico", "https://soporte.tarsi.example"},
      {"HTTPS://Soporte.Tarsi.example/tecnico", "https://Soporte.Tarsi.example"},
      {"http://127.0.0.1:8470/tecnico", "http://127.0.0.1:8470"},
      {"http://127.0.0.1:8470", "http://127.0.0.1:8470"},
      {"http://127.0.0.1:08470/", "http://127.0.0.1:08470"},
      {"http://127.0.0.1:/", "http://127.0.0.1"},  // ":" alone names no port
      {"http://h:65535", "http://h:65535"},
      {"https://ana:secreto@soporte.example/", "https://soporte.example"},
      {"https://@soporte.example/", "https://soporte.example"},
      {"https://ana%40otro:%7e@soporte.example/", "https://soporte.example"},
      {"https://soporte.example?x=1", "https://soporte.example"},
      {"https://soporte.example#x", "https://soporte.example"},
      {"http://[::1]:8470/a", "http://[::1]:8470"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::FFFF:127.0.0.1]"},
      {"git+ssh.1-x://h/", "git+ssh.1-x://h"},
      {"http://a-._~!$&'()*+,;=b/", "http://a-._~!$&'()*+,;=b"},
      // The target may hold anything.
      {"http://h/a b\\c%zz\t\xC3\xB1@evil.example?%#%", "http://h"},
      {"http://h/\0x"s, "http://h"},

      // A backslash ends the authority for browsers, not for RFC 3986.
      {"https://soporte.example\\@evil.example/", none},
      {"https://evil.example\\soporte.example/", none},
      {"https://soporte.example\\", none},
      // White space and control characters end a URL for some, are dropped by others.
      {"https://evil.example soporte.example/", none},
      {"https://soporte.example @evil.example/", none},
      {"https://soporte.ex\tample/", none},
      {"https://soporte.example\n/", none},
      {"https://soporte.example\r/", none},
      {"https://soporte.example\0.evil/"s, none},
      {"https://soporte.example\x7F/", none},
      {"https://a b@soporte.example/", none},
      // A second "@": the first one for some, the last one for others.
      {"https://ana@evil.example@soporte.example/", none},
      {"https://@@soporte.example/", none},
      // "%" in the host: decoded into other characters by some, refused by others.
      {"https://soporte%2Eexample/", none},
      {"http://127.0.0.%31:8470/", none},
      {"http://127.0.0.%zz:8470/", none},
      {"http://[::1%25eth0]/", none},
      // Bytes beyond ASCII: names in other scripts, or bytes that are no UTF-8.
      {"https://soporte.ex\xC3\xA1mple/", none},
      {"https://\xC3\xA1na@soporte.example/", none},
      {"https://soporte.example\xFF/", none},
      {"https://soporte.example:\xD9\xA0/", none},
      // The rest of RFC 3986's rules.
      {"https://a%zz@soporte.example/", none},
      {"https://a%4@soporte.example/", none},
      {"https://a[b]@soporte.example/", none},
      {"https://soporte^.example/", none},
      {"https://soporte|example/", none},
      {"https://soporte.example{}/", none},
      {"https://\"soporte.example\"/", none},
      {"https://<soporte.example>/", none},
      {"https://soporte`.example/", none},
      {"https:///evil.example/", none},
      {"https://:443/", none},
      {"https://ana@/", none},
      {"https://", none},
      {"http://[::1/", none},
      {"http://[::g]/", none},
      {"http://[1.2.3.4]/", none},
      {"http://[::1]x/", none},
      {"http://[]/", none},
      {"http://[::1\0]/"s, none},
      {"http://[::fff\0f:127.0.0.1]/"s, none},
      {"http://h:99999/", none},
      {"http://h:65536/", none},
      {"http://h:+8470/", none},
      {"http://h:-1/", none},
      {"http://h:8470x/", none},
      {"http://h:1:2/", none},
      {"http://h:8470:/", none},
      // No scheme, or no "//" after it.
      {"http:evil.example/", none},
      {"http:/evil.example/", none},
      {"http:\\\\evil.example/", none},
      {"//soporte.example/", none},
      {"://soporte.example/", none},
      {"1http://soporte.example/", none},
      {"ht%74p://soporte.example/", none},
      {" https://soporte.example/", none},
      {"x/http://soporte.example/", none},
      {"about:blank", none},
      {"blob:https://soporte.example/1", none},
      {"no es una url", none},
      {"", none},
  };
  for (const auto& c : cases) {
    const auto u = core::readUrl(c.url);
    EXPECT_EQ(u.has_value(), c.origin.has_value()) << core::quote(c.url);
    if (u && c.origin) {
      EXPECT_EQ(core::originText(*u), *c.origin) << core::quote(c.url);
    }
  }
}

TEST(Url, SameOrigin) {
  struct Case {
    std::string origin, url;
    bool want;
  };
  const Case cases[] = {
      {"https://soporte.example", "HTTPS://Soporte.EXAMPLE/tecnico", true},
      {"https://soporte.example", "https://ana@soporte.example/", true},
      {"https://soporte.example", "https://soporte.example:443/", false},  // an explicit default port
      {"http://h", "http://h:/", true},                                    // ":" alone names none
      {"http://h", "http://h:0/", false},
      {"http://h:8470", "http://h:08470/", true},  // the same number
      {"http://h:8470", "http://h:8471/", false},
      {"http://[::1]:8470", "http://[::1]:8470/a", true},
      {"http://[::A]", "http://[::a]/", true},
      {"http://[::1]", "http://[0::1]/", false},  // another way to write it, compared as written
      {"http://h", "http://h\\@evil.example/", false},
      {"no es un origen", "no es un origen", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::sameOrigin(c.url, core::originOf(c.origin)), c.want) << c.origin << " vs " << c.url;
  EXPECT_FALSE(core::sameOrigin("https://soporte.example/", std::nullopt));
}

// A page of the origin, byte for byte: the text up to its path is the origin text itself.
TEST(Url, PageOf) {
  struct Case {
    std::string origin, url;
    bool want;
  };
  const Case cases[] = {
      {"https://soporte.example", "https://soporte.example/", true},
      {"https://soporte.example", "https://soporte.example/sesion/9?t=1#v", true},
      {"https://soporte.example", "https://soporte.example/a b\\c", true},
      {"https://soporte.example", "https://soporte.example", false},
      {"https://soporte.example", "https://soporte.example?x=/", false},
      {"https://soporte.example", "https://soporte.example#/", false},
      {"https://soporte.example", "HTTPS://soporte.example/", false},
      {"https://soporte.example", "https://Soporte.example/", false},
      {"https://soporte.example", "https://ana@soporte.example/", false},
      {"https://soporte.example", "https://soporte.example:443/", false},
      {"https://soporte.example", "https://soporte.example.evil/", false},
      {"https://soporte.example", "javascript:alert(1)//https://soporte.example/", false},
      {"http://h:8470", "http://h:8470/", true},
      {"http://h:8470", "http://h:84701/", false},
      // Only an origin text has pages.
      {"no es una url", "no es una url/x", false},
      {"https://mal host", "https://mal host/x", false},
      {"HTTPS://soporte.example", "HTTPS://soporte.example/", false},
      {"https://ana@soporte.example", "https://ana@soporte.example/", false},
      {"https://soporte.example/", "https://soporte.example//", false},
      {"http://h:", "http://h:/", false},
      {"", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::isPageOf(c.url, c.origin), c.want) << c.origin << " vs " << c.url;
}

}  // namespace
