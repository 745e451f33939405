// The Anthropic Messages dialect at the gateway's edge: its body checks and
// answers, and what a native (passthrough) call to an Anthropic upstream
// sends and relays.
#include <fmt/format.h>

#include "api/anthropic/messages.hpp"
#include "api/json/writer.hpp"
#include "common/quoted.hpp"
#include "server/dialect/dialect.hpp"
#include "server/edge/registry.hpp"

namespace corvanth::server {
namespace {

namespace anthropic = api::anthropic;

http::Response error_response(int status, std::string_view message) {
  return json_response(status, anthropic::error_body(status, message));
}

// Serves both the message path and the token-count path: `kind_` chooses the body check in read
// and the upstream path in native_path, and the rest is shared. Nothing about a request is kept in
// the object, so one const instance can be shared between requests.
class Messages : public Dialect {
 public:
  explicit Messages(anthropic::Body kind) : kind_(kind) {}

  std::string_view name() const override { return "Messages request"; }

  std::variant<http::Response, ReadRequest> read(const http::Request& req, std::string_view) const override {
    // The body is refused before it is parsed, and the refusal is rewrapped so that the client
    // gets it in Anthropic's error shape.
    if (auto refused = refuse_body(req)) return error_response(refused->status, refused->message);
    auto parsed = anthropic::read_messages_request(req.body, kind_);
    if (!parsed) return error_response(400, parsed.error().text());
    // Only `chat` is moved from here; dropped_tools is still read on the next line. Dropped tools
    // do not fail the request, they are only noted in translation_loss.
    ReadRequest out{std::move(parsed->chat)};
    out.translation_loss = tools_left_out("tools that only Anthropic runs are left out: ", parsed->dropped_tools);
    return out;
  }

  std::optional<std::string_view> caller_key(const std::vector<http::Header>& headers,
                                             std::optional<std::string_view> authorization) const override {
    // x-api-key wins over a bearer token when a client sends both.
    if (auto key = visible_header(headers, "x-api-key")) return key;
    return routing::bearer_token(authorization);
  }

  http::Response answer(const Asked& asked, int status, std::string upstream_body) const override {
    // A failure keeps the upstream's status and has only its body translated. A success whose body
    // cannot be translated becomes a 502, so the client does not take it for an answer.
    if (!http::is_success(status)) return json_response(status, anthropic::translate_error(status, upstream_body));
    auto translated = anthropic::write_messages_answer(upstream_body, asked.request());
    if (!translated) return error_response(502, "The upstream's answer is not a chat completion");
    return json_response(status, std::move(*translated));
  }

  http::Response error(const routing::ProxyError& e) const override {
    return error_response(routing::status_of(e), routing::to_text(e));
  }

  std::unique_ptr<EventTranslator> events(const Asked& asked) const override {
    return std::make_unique<TranslatorOf<anthropic::StreamTranslator>>(asked.request(), asked.max_held_bytes);
  }

  std::optional<routing::UpstreamApi> native_api() const override { return routing::UpstreamApi::Anthropic; }
  std::string_view native_path() const override {
    return kind_ == anthropic::Body::Create ? "/messages" : "/messages/count_tokens";
  }

  void native_headers(const std::vector<http::Header>& client, const routing::UpstreamTarget& target,
                      std::optional<std::string_view> /*caller_key*/, std::vector<http::Header>& out) const override {
    // At most one credential goes upstream, in this order: the target's own key, the client's
    // x-api-key, the client's authorization. When the target has a key, the client's credentials
    // are not forwarded.
    if (target.api_key) {
      out.push_back({"x-api-key", *target.api_key});
    } else if (auto key = visible_header(client, "x-api-key")) {
      out.push_back({"x-api-key", std::string(*key)});
    } else if (auto auth = visible_header(client, "authorization")) {
      out.push_back({"authorization", std::string(*auth)});  // an OAuth bearer token
    }
    // The version header goes out in any case: a client without a usable one gets the default.
    out.push_back({"anthropic-version", std::string(visible_header(client, "anthropic-version").value_or("2023-06-01"))});
    // Each anthropic-beta header is copied on its own, so a client that repeats the header keeps
    // all its visible values.
    for (const http::Header& h : client) {
      if (iequals(h.name, "anthropic-beta") && is_visible_ascii(h.value)) out.push_back({"anthropic-beta", h.value});
    }
    if (target.user_agent) out.push_back({"user-agent", *target.user_agent});
  }

  void native_answer_headers(int status, const std::vector<http::FieldView>& upstream,
                             std::vector<http::Header>& out) const override {
    for (const http::FieldView& h : upstream) {
      const std::string_view n = h.name;
      // The prefix is 20 characters long and the test asks for at least one more, so a bare
      // "anthropic-ratelimit-" is not relayed. The retry headers pass only on 429 or from 500 up:
      // with a 200 they are dropped, while request-id still goes through.
      const bool relayed = (n.size() > 20 && iequals(n.substr(0, 20), "anthropic-ratelimit-")) ||
                           iequals(n, "request-id") ||
                           ((status == 429 || status >= 500) &&
                            (iequals(n, "retry-after") || iequals(n, "retry-after-ms")));
      if (!relayed || !is_visible_ascii(h.value)) continue;
      out.push_back(http::Header{std::string(h.name), std::string(h.value)});
      http::lower_name(out.back().name);
    }
  }

  api::TokenUsage native_usage(std::string_view body) const override {
    return anthropic::answer_usage(body);
  }

  bool event_usage(std::string_view payload, api::TokenUsage& usage) const override {
    return anthropic::event_usage(payload, usage);
  }

  http::Response count_estimate(const api::ChatCompletionRequest& request) const override {
    std::string out;
    // An estimate of 12 gives {"input_tokens":12}. The writer appends to `out`, so the string is
    // moved only once this statement is done.
    api::JsonWriter(out).begin_object().member_u64("input_tokens", estimate_input_tokens(request)).end_object();
    return json_response(200, std::move(out));
  }

 private:
  // Fixed at construction; each accessor below builds one instance with its own kind.
  anthropic::Body kind_;
};

}  // namespace

// The instance is built on the first call, which C++ makes thread-safe for a local static, and
// lives until the program ends, so callers may keep the reference.
const Dialect& anthropic_messages_dialect() {
  static const Messages dialect(anthropic::Body::Create);
  return dialect;
}

const Dialect& anthropic_count_tokens_dialect() {
  static const Messages dialect(anthropic::Body::CountTokens);
  return dialect;
}

}  // namespace corvanth::server
