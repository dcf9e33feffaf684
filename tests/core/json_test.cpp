// The strict JSON reader, the string literal and the object writer, as tables of texts and what
// they give.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "core/text.h"

namespace {

using core::json::Trailing;
using nlohmann::json;

// A small record with both field types, read the way page messages are.
struct Rec {
  std::string op, id;
  int64_t size = 0;
  bool operator==(const Rec&) const = default;
};

std::optional<Rec> read(std::string_view text, Trailing trailing = Trailing::forbidden) {
  Rec r;
  const core::json::Field fields[] = {
      core::json::textField("op", &r.op),
      core::json::textField("id", &r.id),
      core::json::intField("size", &r.size),
  };
  if (core::json::decodeObject(text, fields, trailing)) return std::nullopt;
  return r;
}

std::string show(const std::optional<Rec>& r) {
  if (!r) return "error";
  return "{op=" + core::quote(r->op) + " id=" + core::quote(r->id) + " size=" + std::to_string(r->size) + "}";
}

TEST(JsonReader, Table) {
  struct Case {
    std::string in;
    std::optional<Rec> want;  // nullopt: an error
  };
  const std::optional<Rec> error;
  const Case cases[] = {
      // Top-level shapes: one object or null, white space around it, nothing else.
      {R"({"op":"version"})", Rec{"version", "", 0}},
      {" \t\r\n{ \"op\" : \"a\" , \"id\" : \"b\" } \n", Rec{"a", "b", 0}},
      {"{}", Rec{}},
      {"null", Rec{}},
      {"  null  ", Rec{}},
      {"", error},
      {"   ", error},
      {"[]", error},
      {R"(["op"])", error},
      {R"("op")", error},
      {"7", error},
      {"true", error},
      {"nul", error},
      {R"({"op":"title"}x)", error},
      {R"({"op":"title"}{})", error},
      {R"({"op":"title"} null)", error},
      {"\xEF\xBB\xBF{}", error},  // a byte order mark is not white space
      {"{\"op\":\"a\"}\v", error},
      // Syntax.
      {R"({"op":"a",})", error},
      {R"({"op" "a"})", error},
      {R"({op:"a"})", error},
      {R"({'op':'a'})", error},
      {R"({"op":"a")", error},
      {R"({"op":"a)", error},
      {R"({"op":"a"}})", error},
      {"{\"op\":\"a\tb\"}", error},  // control characters must be escaped
      {R"({"x":[1,2,]})", error},
      {R"({"x":01})", error},
      {R"({"x":1.})", error},
      {R"({"x":-})", error},
      {R"({"x":+1})", error},
      {R"({"x":.5})", error},
      {R"({"x":1e})", error},
      {R"({"x":tru})", error},
      {R"({"x":{"a"}})", error},
      {R"({"x":{"a":1,}})", error},
      {R"({"x":[1 2]})", error},
      {R"({"x":"\x"})", error},
      {R"({"x":"\u12"})", error},
      {R"({"x":"\u12G4"})", error},
      {R"({"x":"\)", error},
      // Keys: any letter case; hyphens and underscores count; unknown ones skipped whatever their value.
      {R"({"OP":"version"})", Rec{"version", "", 0}},
      {R"({"oP":"a","Id":"b","SIZE":3})", Rec{"a", "b", 3}},
      {"{\"\xE2\x84\xAA\":\"k\",\"op\":\"\xC5\xBF\"}", Rec{"\xC5\xBF", "", 0}},  // the Kelvin sign is no field here
      {R"({"o-p":"a","_op":"b"})", Rec{}},
      {R"({"op":"version","x":[1,[2,{"y":[true,false,null]}],"s",-1.5e+3]})", Rec{"version", "", 0}},
      {R"({"x":{"op":"inner","size":1.5},"op":"outer"})", Rec{"outer", "", 0}},
      {R"({"x":{},"y":[],"z":"","op":"a"})", Rec{"a", "", 0}},
      {R"({"x":99999999999999999999999,"y":1e400,"op":"a"})", Rec{"a", "", 0}},
      {R"({"x":"\ud800","op":"a"})", Rec{"a", "", 0}},
      // The last of repeated keys wins, in any letter case, null included.
      {R"({"op":"title","op":"version"})", Rec{"version", "", 0}},
      {R"({"op":"title","OP":"version"})", Rec{"version", "", 0}},
      {R"({"size":5,"Size":6})", Rec{"", "", 6}},
      {R"({"op":"title","op":null,"size":4,"size":null})", Rec{}},
      // Text fields: a string or null only.
      {R"({"op":null,"id":null})", Rec{}},
      {R"({"id":12})", error},
      {R"({"id":true})", error},
      {R"({"id":["a"]})", error},
      {R"({"id":{}})", error},
      {R"({"id":1.5})", error},
      // Integer fields: an integer within the signed 64-bit range, or null.
      {R"({"size":0})", Rec{"", "", 0}},
      {R"({"size":-0})", Rec{"", "", 0}},
      {R"({"size":1234567})", Rec{"", "", 1234567}},
      {R"({"size":9223372036854775807})", Rec{"", "", INT64_MAX}},
      {R"({"size":-9223372036854775808})", Rec{"", "", INT64_MIN}},
      {R"({"size":9223372036854775808})", error},
      {R"({"size":-9223372036854775809})", error},
      {R"({"size":18446744073709551616})", error},
      {R"({"size":100000000000000000000000000000})", error},
      {R"({"size":1.0})", error},
      {R"({"size":1e3})", error},
      {R"({"size":1E3})", error},
      {R"({"size":"5"})", error},
      {R"({"size":true})", error},
      {R"({"size":[5]})", error},
      {R"({"size":null})", Rec{}},
      // Escapes and UTF-8.
      {R"({"op":"a\"b\\c\/d\b\f\n\r\t"})", Rec{"a\"b\\c/d\b\f\n\r\t", "", 0}},
      {R"({"op":"\u00e9\u20AC\ud83d\ude00"})", Rec{"é€😀", "", 0}},
      {R"({"op":"\u0000x"})", Rec{std::string("\0x", 2), "", 0}},
      {R"({"op":"\ud800"})", Rec{"\xEF\xBF\xBD", "", 0}},
      {R"({"op":"\udc00x"})", Rec{"\xEF\xBF\xBDx", "", 0}},
      {R"({"op":"\ud800\u0041"})", Rec{"\xEF\xBF\xBD"
                                       "A",
                                       "", 0}},
      {R"({"op":"\ud800\ud800\udc00"})", Rec{"\xEF\xBF\xBD\xF0\x90\x80\x80", "", 0}},
      {"{\"op\":\"a\xFF"
       "b\"}",
       Rec{"a\xEF\xBF\xBD"
           "b",
           "", 0}},
      {"{\"op\":\"\xE2\x82\"}", Rec{"\xEF\xBF\xBD\xEF\xBF\xBD", "", 0}},                  // each stray byte once
      {"{\"op\":\"\xC0\xAF\"}", Rec{"\xEF\xBF\xBD\xEF\xBF\xBD", "", 0}},                  // overlong
      {"{\"op\":\"\xED\xA0\x80\"}", Rec{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "", 0}},  // encoded surrogate
      {"{\"o\xFFp\":\"a\"}", Rec{}},
      {"{\"op\":\"\xEF\xBF\xBD\"}", Rec{"\xEF\xBF\xBD", "", 0}},
      {"{\"op\":\"a\"}\xFF", error},
  };
  for (const auto& c : cases) {
    const auto got = read(c.in);
    EXPECT_EQ(show(got), show(c.want)) << "input: " << core::quote(c.in);
  }
}

TEST(JsonReader, TrailingIgnoredReadsOnlyTheFirstValue) {
  EXPECT_EQ(show(read(R"({"op":"a"} anything {)", Trailing::ignored)), show(Rec{"a", "", 0}));
  EXPECT_EQ(show(read(R"({"op":"a" x)", Trailing::ignored)), "error");
}

TEST(JsonReader, HostileInputIsRefusedOrSkippedQuickly) {
  // Deep nesting under an unknown key: checked without recursion.
  const std::string deep(1'000'000, '[');
  EXPECT_FALSE(read("{\"x\":" + deep + "}"));
  EXPECT_EQ(show(read("{\"x\":" + deep + std::string(1'000'000, ']') + ",\"op\":\"a\"}")), show(Rec{"a", "", 0}));
  // A huge number and a long string under unknown keys.
  EXPECT_TRUE(read("{\"x\":" + std::string(100'000, '9') + "}"));
  EXPECT_EQ(show(read("{\"x\":\"" + std::string(100'000, 'a') + "\",\"op\":\"b\"}")), show(Rec{"b", "", 0}));
  // Truncated at every byte of a valid message: always an error, never a crash.
  const std::string whole = R"({"op":"title","id":"\ud83d\ude00","x":[{"a":-1.5e3}],"size":42})";
  ASSERT_TRUE(read(whole));
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(read(whole.substr(0, n))) << whole.substr(0, n);
}

// Long strings with one byte that leaves the plain run at every place: the screens that skip
// plain runs a block at a time must stop at each, and a value read in place (TextRef) must read
// as the copied one.
TEST(JsonReader, EveryStopAtEveryPlaceOfALongString) {
  struct Stop {
    std::string raw, want;  // as written in the string, as read (empty want: an error)
  };
  const Stop stops[] = {
      {"\\n", "\n"},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\x01", ""},
      {"\x1F", ""},
      {"\"", ""},
  };
  for (size_t n : {0, 15, 16, 31, 32, 63, 64, 127, 128, 200}) {
    for (size_t at = 0; at <= n; ++at) {
      for (const Stop& stop : stops) {
        const std::string before(at, 'A'), after(n - at, '/');
        const std::string text = "{\"op\":\"" + before + stop.raw + after + "\",\"id\":\"x\"}";
        std::string copied, id;
        core::json::TextRef inPlace;
        const core::json::Field copy[] = {core::json::textField("op", &copied), core::json::textField("id", &id)};
        const core::json::Field ref[] = {core::json::textRefField("op", &inPlace), core::json::textField("id", &id)};
        const bool copyOK = !core::json::decodeObject(text, copy, Trailing::forbidden);
        const bool refOK = !core::json::decodeObject(text, ref, Trailing::forbidden);
        ASSERT_EQ(copyOK, !stop.want.empty()) << core::quote(text);
        ASSERT_EQ(refOK, copyOK) << core::quote(text);
        if (!copyOK) continue;
        ASSERT_EQ(copied, before + stop.want + after) << core::quote(text);
        ASSERT_EQ(inPlace.view(), copied) << core::quote(text);
      }
    }
  }
  // In place only where nothing needed decoding; the last of repeated keys wins either way.
  core::json::TextRef v;
  const core::json::Field f[] = {core::json::textRefField("op", &v)};
  ASSERT_FALSE(core::json::decodeObject(R"({"op":"Zm9v"})", f, Trailing::forbidden));
  EXPECT_EQ(v.view(), "Zm9v");
  ASSERT_FALSE(core::json::decodeObject(R"({"op":"Zm9v","OP":"a\u0062"})", f, Trailing::forbidden));
  EXPECT_EQ(v.view(), "ab");
  ASSERT_FALSE(core::json::decodeObject(R"({"op":"a\u0062","op":"Zg=="})", f, Trailing::forbidden));
  EXPECT_EQ(v.view(), "Zg==");
  ASSERT_FALSE(core::json::decodeObject(R"({"op":"Zg==","op":null})", f, Trailing::forbidden));
  EXPECT_EQ(v.view(), "");
  const std::string message = R"({"op":"Zm9vYmFy"})";
  ASSERT_FALSE(core::json::decodeObject(message, f, Trailing::forbidden));
  EXPECT_EQ(v.view().data(), message.data() + 7) << "a plain value is read where it stands";
}

// Every member in order, repeated keys included; strings decoded, other values only checked.
TEST(JsonMembers, EachKeyAndItsText) {
  auto m = core::json::readMembers(R"( {"A": "x\u00e9", "b": 1, "A": {"n": [true, null]}, "c": ""} )");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "A");
  EXPECT_TRUE((*m)[0].isText);
  EXPECT_EQ((*m)[0].text, "x\xc3\xa9");
  EXPECT_FALSE((*m)[1].isText);
  EXPECT_EQ((*m)[2].key, "A");
  EXPECT_FALSE((*m)[2].isText);
  EXPECT_TRUE((*m)[3].isText);
  EXPECT_TRUE(core::json::readMembers("{}")->empty());
  for (const char* bad : {"", "null", "[1]", "\"x\"", "{\"a\": 1} {}", "{\"a\": tru}", "{\"a\" 1}", "{\"a\": 1,}"})
    EXPECT_FALSE(core::json::readMembers(bad)) << bad;
}

TEST(StringLiteral, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x0b", R"("\u000b")"},
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"ñandú €😀 \u2027\u202a", "\"ñandú €😀 \u2027\u202a\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"'single' /slash/", R"("'single' /slash/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::json::stringLiteral(c.in), c.want) << "input: " << core::quote(c.in);
}

TEST(StringLiteral, ReadsBackAsTheText) {
  // What the writer makes, the reader takes back unchanged (for valid UTF-8).
  const std::string texts[] = {
      "", "plain", "</script>&\u2028\u2029", std::string("nul\0end", 7), "\"\\\b\f\n\r\t\x01", "ñ€😀"};
  for (const auto& t : texts) {
    Rec r;
    const core::json::Field fields[] = {core::json::textField("op", &r.op)};
    const std::string doc = "{\"op\":" + core::json::stringLiteral(t) + "}";
    ASSERT_FALSE(core::json::decodeObject(doc, fields, Trailing::forbidden)) << doc;
    EXPECT_EQ(r.op, t) << doc;
  }
}

TEST(ObjectText, MembersSortedNoSpaceListsAsArrays) {
  struct Case {
    json obj;
    std::string want;
  };
  const Case cases[] = {
      {json::object(), "{}"},
      {{{"t", "tcp-data"}, {"id", "c1"}, {"data", "QUJD"}}, R"({"data":"QUJD","id":"c1","t":"tcp-data"})"},
      {{{"b", 1}, {"B", 2}, {"a", -3}, {"_", true}, {"n", nullptr}}, R"({"B":2,"_":true,"a":-3,"b":1,"n":null})"},
      {{{"list", json::array()}, {"ids", {3, 1, 2}}}, R"({"ids":[3,1,2],"list":[]})"},
      {{{"big", INT64_MAX}, {"neg", INT64_MIN}, {"u", uint64_t(18446744073709551615u)}},
       R"({"big":9223372036854775807,"neg":-9223372036854775808,"u":18446744073709551615})"},
      {{{"screens", {{{"w", 1920}, {"h", 1080}}, json::object()}}}, R"({"screens":[{"h":1080,"w":1920},{}]})"},
      {{{"text", "</script>&\u2028\"\n"}}, R"({"text":"\u003c/script\u003e\u0026\u2028\"\n"})"},
      {{{"err", "a\xFF"}}, "{\"err\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::json::objectText(c.obj), c.want) << c.obj.dump();
  // What cannot be sent gives nothing.
  EXPECT_EQ(core::json::objectText(json::array()), "");
  EXPECT_EQ(core::json::objectText(json("text")), "");
  EXPECT_EQ(core::json::objectText({{"x", 1.5}}), "");
  EXPECT_EQ(core::json::objectText({{"x", {1, 2.5}}}), "");
  EXPECT_EQ(core::json::objectText({{"x", json::binary({1, 2})}}), "");
}

}  // namespace
