/*
 * Checks how a request path is resolved to a dialect and endpoint, and how the model is read out
 * of paths that carry it. Lookup goes through a table whose rows may share a label, so the labels
 * are also checked as a list without repeats, with their indexes. The pattern functions are tested
 * directly, apart from the table.
 */
#include "server/edge/registry.hpp"

#include <gtest/gtest.h>

namespace corvanth::server {
namespace {

// Matching is exact in case and trailing slash, and a model cannot span two segments.
TEST(DialectRegistry, PathsFindTheirRowsAndNothingElse) {
  struct Case {
    std::string_view path;
    std::string_view label;  // empty: no row
    Endpoint endpoint = Endpoint::Chat;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "chat"},
      {"/v1/messages", "messages"},
      {"/v1/messages/count_tokens", "messages", Endpoint::CountTokens},
      {"/v1/responses", "responses"},
      {"/v1beta/models/gemini-2.5-pro:generateContent", "gemini"},
      {"/v1beta/models/gemini-2.5-pro:streamGenerateContent", "gemini"},
      {"/v1/models/m:countTokens", "gemini", Endpoint::CountTokens},
      {"/v1beta/models/m:embedContent", ""},
      {"/v1beta/models/a/b:generateContent", ""},
      {"/v1/chat/completions/", ""},
      {"/v1/messages/", ""},
      {"/V1/responses", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const DialectRoute* row = find_dialect_route(c.path);
    if (c.label.empty()) {
      EXPECT_EQ(row, nullptr) << c.path;
      continue;
    }
    // Fatal on failure, since the next lines dereference the row.
    ASSERT_NE(row, nullptr) << c.path;
    EXPECT_EQ(row->label, c.label) << c.path;
    EXPECT_EQ(row->endpoint, c.endpoint) << c.path;
  }
}

TEST(DialectRegistry, EachLabelOnceInTableOrder) {
  const auto labels = dialect_labels();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0], "chat");
  EXPECT_EQ(labels[1], "messages");
  EXPECT_EQ(labels[2], "responses");
  EXPECT_EQ(labels[3], "gemini");
  EXPECT_EQ(dialect_label_index("responses"), 2u);
  // An unknown label gives the label count, one past the last valid index, so callers must compare
  // before indexing.
  EXPECT_EQ(dialect_label_index("other"), labels.size());
}

// The model is what lies between the fixed prefix and suffix, so it may hold a colon, as in a:b,
// but no slash, and it may not be empty.
TEST(DialectRegistry, APatternCarriesTheModel) {
  constexpr std::string_view pattern = "/v1beta/models/{model}:generateContent";
  struct Case {
    std::string_view path;
    std::optional<std::string_view> model;
  };
  const Case cases[] = {
      {"/v1beta/models/gemini-2.5-pro:generateContent", "gemini-2.5-pro"},
      {"/v1beta/models/a:b:generateContent", "a:b"},
      {"/v1beta/models/:generateContent", std::nullopt},                // no model
      {"/v1beta/models/x/y:generateContent", std::nullopt},             // not one segment
      {"/v1beta/models/m:streamGenerateContent", std::nullopt},         // another method
      {"/v1beta/models/m:generateContent/more", std::nullopt},
      {"/v1beta/models/m", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_model(pattern, c.path), c.model) << c.path;
    EXPECT_EQ(path_matches(pattern, c.path), c.model.has_value()) << c.path;
  }
  // nullopt alone does not mean a mismatch: this path matches its pattern, which has no model to
  // give.
  EXPECT_FALSE(path_model("/v1/messages", "/v1/messages"));  // no model part
  EXPECT_TRUE(path_matches("/v1/messages", "/v1/messages"));
}

}  // namespace
}  // namespace corvanth::server
