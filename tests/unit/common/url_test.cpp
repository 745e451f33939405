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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url(c.url), c.redacted);
    EXPECT_EQ(append_to_path(c.url, "/chat/completions"), c.chat);
    EXPECT_EQ(host_and_port(c.url), c.dial);
  }
}

}  // namespace
}  // namespace corvanth
