#include "common/quoted.hpp"

#include <gtest/gtest.h>

#include "common/os_error.hpp"

namespace corvanth {
namespace {

TEST(QuotedForm, EscapesWhatMustNotAppearRaw) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"config/default.yaml", R"("config/default.yaml")"},
      {R"(C:\Users\me\x.yaml)", R"("C:\\Users\\me\\x.yaml")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {std::string_view("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"bell\x07" "esc\x1b[31m", R"("bell\u{7}esc\u{1b}[31m")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8sep", R"("line\u{2028}sep")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_form(c.in), c.want) << c.want;
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the fast path"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abcdefgh\xe2\x86"));  // truncated at the end
}

TEST(OsErrorForms, TextAndDebug) {
  OsError e = OsError::from_errno(2);
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  OsError c = OsError::custom("InvalidData", "stream did not contain valid UTF-8");
  EXPECT_EQ(c.text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(c.debug(), R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");
  EXPECT_EQ(OsError::from_errno(98).kind(), "AddrInUse");
}

}  // namespace
}  // namespace corvanth
