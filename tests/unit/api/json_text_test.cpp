// String escaping and unescaping against plain byte-by-byte references, with
// every special byte at every position of a block (the fast paths work on
// sixteen bytes at a time and must agree at each boundary).
#include <gtest/gtest.h>

#include <string>

#include "api/json/read.hpp"
#include "api/json/text.hpp"
#include "api/json/writer.hpp"

namespace corvanth::api {
namespace {

std::string reference_escape(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string written(std::string_view s) {
  std::string out = "prefix";
  detail::append_string(out, s);
  return out.substr(6);
}

std::string read_back(const std::string& json) {
  auto v = read_json(json);
  if (!v) return "<failed: " + v.error().text() + ">";
  const auto* s = v->get_if<std::string>();
  return s ? *s : "<not a string>";
}

// Every case runs on the block paths the processor allows and on the
// portable ones.
class JsonText : public ::testing::TestWithParam<bool> {
 protected:
  JsonText() : saved_(detail::g_ssse3_strings) { detail::g_ssse3_strings = saved_ && GetParam(); }
  ~JsonText() override { detail::g_ssse3_strings = saved_; }

 private:
  bool saved_;
};

INSTANTIATE_TEST_SUITE_P(Paths, JsonText, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Fastest" : "Portable"; });

// Each ASCII byte and a few others, at each position of strings of several
// lengths around the block size, in a run of plain text or of other escapes.
TEST_P(JsonText, EscapesAndReadsBackEveryByteAtEveryPosition) {
  for (const char fill : {'a', '\n', '"'}) {
    for (std::size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 65u}) {
      for (std::size_t at = 0; at < len; ++at) {
        for (int c = 0; c < 0x80; ++c) {
          std::string s(len, fill);
          s[at] = static_cast<char>(c);
          const std::string expect = reference_escape(s);
          ASSERT_EQ(written(s), expect) << "byte " << c << " at " << at << " of " << len;
          ASSERT_EQ(read_back(expect), s) << "byte " << c << " at " << at << " of " << len;
        }
      }
    }
  }
}

TEST_P(JsonText, LongMixedStrings) {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s += "if (a[\"k\"] == '\\\\') {\n\treturn \"é→日\";\x01}\r\n";
    s.push_back(static_cast<char>(i % 0x20));
  }
  const std::string expect = reference_escape(s);
  EXPECT_EQ(written(s), expect);
  EXPECT_EQ(read_back(expect), s);
  EXPECT_EQ(written(""), "\"\"");
}

// Escapes the reader takes that the writer never produces.
TEST_P(JsonText, ReadsEveryEscapeForm) {
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u0041\u00e9\u65E5\ud83d\ude00")", "A\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {R"("0123456789abcde\/0123456789abcd\\\\0123456789abc\u0041")", "0123456789abcde/0123456789abcd\\\\0123456789abcA"},
      {R"("\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"")", std::string(15, '\\') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.json), c.text) << c.json;
  // Each escape form starting at each offset across several blocks, after
  // plain text or after other escapes, and runs of escaped backslashes.
  const std::pair<std::string_view, std::string_view> forms[] = {
      {R"(\u0041)", "A"}, {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\/)", "/"},
      {R"(\n)", "\n"},   {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"}, {R"(\u00e9)", "\xc3\xa9"},
  };
  for (const auto& [json, text] : forms) {
    for (std::size_t at = 0; at < 70; ++at) {
      for (std::string_view fill : {"a", R"(\t)"}) {
        std::string in = "\"", out;
        for (std::size_t i = 0; i < at; ++i) {
          in += fill;
          out += fill == "a" ? "a" : "\t";
        }
        in += std::string(json) + "xyz\"";
        out += std::string(text) + "xyz";
        ASSERT_EQ(read_back(in), out) << in;
      }
    }
  }
  for (std::size_t n = 1; n < 80; ++n) {
    std::string in = "\"";
    for (std::size_t i = 0; i < n; ++i) in += "\\\\";
    ASSERT_EQ(read_back(in + "\""), std::string(n, '\\')) << n;
    ASSERT_EQ(read_back(in + "\\\"\""), std::string(n, '\\') + "\"") << n;
  }
}

}  // namespace
}  // namespace corvanth::api

namespace corvanth::api {
namespace {

TEST(JsonWriter, PlacesCommasAtEveryLevel) {
  std::string out;
  JsonWriter j(out);
  j.begin_object().key("a").begin_array().u64(1).begin_object().end_object().begin_array().end_array();
  j.string("x\"").null().end_array();
  j.member("b\n", "v").member_bool("c", false).member_u64("d", 0).key("e").f32(0.5f).key("f").i64(-2);
  j.key("g").value(JsonValue(JsonArray{JsonValue(true), JsonValue()})).key("h").raw("{}").end_object();
  j.begin_array().end_array();  // a second value at the top level is separated as well
  EXPECT_EQ(out, R"({"a":[1,{},[],"x\"",null],"b\n":"v","c":false,"d":0,"e":0.5,"f":-2,"g":[true,null],"h":{}},[])");
}

}  // namespace
}  // namespace corvanth::api
