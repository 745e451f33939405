// URL texts: secrets hidden wherever a URL is shown, suffixes appended to the
// path, and the address a URL dials.
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace corvanth {
namespace {

struct Case {
  std::string_view url, redacted, chat, dial;
};

TEST(UrlTest, RedactsAppendsAndDials) {
  const Case cases[] = {
      {"https://api.test/v1", "https://api.test/v1", "https://api.test/v1/chat/completions", "api.test:443"},
      {"http://127.0.0.1:19001/v1", "http://127.0.0.1:19001/v1", "http://127.0.0.1:19001/v1/chat/completions",
       "127.0.0.1:19001"},
      {"https://user:pa55@api.test/v1", "https://***@api.test/v1", "https://user:pa55@api.test/v1/chat/completions",
       "api.test:443"},
      {"https://api.test/v1?api-key=s3cret&v=2&flag", "https://api.test/v1?api-key=***&v=***&flag",
       "https://api.test/v1/chat/completions?api-key=s3cret&v=2&flag", "api.test:443"},
      {"http://u@[::1]:8443/a?k=v#frag", "http://***@[::1]:8443/a?k=***#frag", "http://u@[::1]:8443/a/chat/completions?k=v#frag",
       "[::1]:8443"},
      {"http://h.test?x=1", "http://h.test?x=***", "http://h.test/chat/completions?x=1", "h.test:80"},
      {"api.test/v1", "api.test/v1", "api.test/v1/chat/completions", "api.test:443"},
      {"https://a@b@h.test/p?q=@", "https://***@h.test/p?q=***", "https://a@b@h.test/p/chat/completions?q=@", "h.test:443"},
      {"HTTP://H.test:8080", "HTTP://H.test:8080", "HTTP://H.test:8080/chat/completions", "H.test:8080"},
      {"https://h.test/v1?next=http://x.test/?k=v#f?g", "https://h.test/v1?next=***#f?g",
       "https://h.test/v1/chat/completions?next=http://x.test/?k=v#f?g", "h.test:443"},
      {"https://h.test/v1?#f", "https://h.test/v1?#f", "https://h.test/v1/chat/completions?#f", "h.test:443"},
      // Texts that are no URL: nothing in them can be dialed, and a secret
      // may lie anywhere after the scheme.
      {"https://u:pa ss@h.test/v1", "https://***", "https://u:pa ss@h.test/v1/chat/completions", "https://***"},
      {"h.test:8080/v1?key=a b", "***", "h.test:8080/v1?key=a b/chat/completions", "***"},
      {"[::1]:84:p@ss@h.test", "***", "[::1]:84:p@ss@h.test/chat/completions", "***"},
      {"https://h.test/v 1", "https://h.test/v 1", "https://h.test/v 1/chat/completions", "https://h.test/v 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url(c.url), c.redacted);
    EXPECT_EQ(append_to_path(c.url, "/chat/completions"), c.chat);
    EXPECT_EQ(host_and_port(c.url), c.dial);
  }
}

TEST(UrlTest, ReadsAsCurlDoes) {
  EXPECT_EQ(as_curl_reads("api.test/v1", "http"), "http://api.test/v1");
  EXPECT_EQ(as_curl_reads("api.test/v1?u=https://x", "https"), "https://api.test/v1?u=https://x");
  EXPECT_EQ(as_curl_reads("https://u:p@s@s@h.test/a@b", "http"), "https://u:p%40s%40s@h.test/a@b");
  EXPECT_EQ(as_curl_reads("https://h.test/a@b", "http"), "https://h.test/a@b");
}

TEST(UrlTest, JoinsATargetToAUrl) {
  struct Join {
    std::string_view url, target, joined;
  };
  const Join joins[] = {
      {"https://h.test/v1beta", "/models/m:streamGenerateContent?alt=sse",
       "https://h.test/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"https://h.test/v1beta?key=k#f", "/models/m:generateContent?alt=sse",
       "https://h.test/v1beta/models/m:generateContent?alt=sse&key=k#f"},
      {"https://h.test/v1beta#f", "/models/m:x?a=1", "https://h.test/v1beta/models/m:x?a=1#f"},
      {"https://h.test/v1beta?key=k", "/models/m:generateContent", "https://h.test/v1beta/models/m:generateContent?key=k"},
  };
  for (const Join& j : joins) EXPECT_EQ(append_to_url(j.url, j.target), j.joined) << j.target;
  // Names are compared as written, not decoded.
  EXPECT_EQ(query_param("/m?%6Bey=1&key=2", "key"), "2");
  EXPECT_EQ(query_param("/m?key=a%20b", "key"), "a%20b");
}

}  // namespace
TEST(UrlTest, ReadsARedisAddress) {
  struct Case {
    std::string_view text;
    std::optional<RedisAddress> want;
  };
  const Case cases[] = {
      {"redis://127.0.0.1", RedisAddress{"127.0.0.1", 6379, "", "", 0}},
      {"redis://:pa55@h.test:6380/3", RedisAddress{"h.test", 6380, "", "pa55", 3}},
      {"redis://user:pa55@h.test/", RedisAddress{"h.test", 6379, "user", "pa55", 0}},
      {"redis://[::1]:7000", RedisAddress{"::1", 7000, "", "", 0}},
      {"redis://:p%40ss@h.test", RedisAddress{"h.test", 6379, "", "p@ss", 0}},
      {"rediss://h.test", std::nullopt},  // TLS is not spoken
      {"http://h.test", std::nullopt},
      {"redis://", std::nullopt},
      {"redis://h.test:0", std::nullopt},
      {"redis://h.test:70000", std::nullopt},
      {"redis://h.test/db", std::nullopt},
      {"redis://h.test/1?x=y", std::nullopt},
      {"h.test:6379", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<RedisAddress> got = parse_redis_url(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->user, c.want->user);
    EXPECT_EQ(got->password, c.want->password);
    EXPECT_EQ(got->db, c.want->db);
  }
}

}  // namespace corvanth
