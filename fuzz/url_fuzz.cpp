// Any text as a configured URL or a request target: the URL helpers never
// read outside it, give the caller's own text back with only their change
// made, and dial what the client dials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "http/client/url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)redacted_url(text);
  (void)query_param(text, "key");
  (void)append_to_url(text, "/models/m:streamGenerateContent?alt=sse");

  // The suffix goes in at one place and nothing else changes.
  const std::string suffix = "/\x01suffix";
  const std::string appended = append_to_path(text, suffix);
  check(appended.size() == text.size() + suffix.size());
  if (text.find('\x01') == std::string_view::npos) {
    const std::size_t at = appended.find(suffix);
    check(at != std::string::npos);
    check(appended.substr(0, at) + appended.substr(at + suffix.size()) == text);
  }

  // Where the client dials, the probe dials too.
  if (text.starts_with("http://") || text.starts_with("https://")) {
    if (const auto u = http::wire::parse_url(text)) {
      const std::string host = u->host.find(':') == std::string::npos ? u->host : "[" + u->host + "]";
      const std::string dial = host_and_port(text);
      check(dial.substr(0, host.size()) == host && dial[host.size()] == ':');
      check(std::atoi(dial.c_str() + host.size() + 1) == std::atoi(u->port.c_str()));
      // No userinfo is shown.
      const std::string scheme(text.substr(0, text.find("://") + 3));
      check(u->userinfo.empty() || redacted_url(text).starts_with(scheme + "***@"));
    }
  }
  return 0;
}
