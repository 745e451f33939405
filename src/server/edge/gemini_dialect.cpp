// The Gemini API dialect at the gateway's edge: models/{model}:generateContent,
// :streamGenerateContent and :countTokens; its body checks and answers, and
// what a native (passthrough) call to a Gemini upstream sends and relays.
#include <algorithm>

#include "api/gemini/gemini.hpp"
#include "common/quoted.hpp"
#include "common/url.hpp"
#include "server/dialect/dialect.hpp"
#include "server/edge/registry.hpp"

namespace corvanth::server {
namespace {

namespace gemini = api::gemini;

http::Response error_response(int status, std::string_view message) {
  return json_response(status, gemini::error_body(status, message));
}

// A model's name is one path segment: anything else would change what a
// native upstream is asked (another method, another path, a query).
bool plain_model_name(std::string_view model) {
  // all_of is true for an empty range, so the empty name is refused separately. '%' and ':' fail
  // too, which keeps out an escaped slash or a second method: "g-1" passes, "g-1:x" does not.
  return !model.empty() && std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// One class for the three methods: `method_` sets how read parses the body, which native path it
// builds and which stream form it stores for events.
class Gemini final : public Dialect {
 public:
  explicit Gemini(gemini::Method method) : method_(method) {}

  std::string_view name() const override {
    return method_ == gemini::Method::CountTokens ? "Gemini countTokens request" : "Gemini request";
  }

  std::variant<http::Response, ReadRequest> read(const http::Request& req, std::string_view model) const override {
    // Checked before the body because the name is pasted into the native target below. The route
    // pattern alone lets more through, ':' for one.
    if (!plain_model_name(model)) {
      return error_response(400, "The model name in the path may hold only letters, digits, '.', '-' and '_'");
    }
    if (auto refused = refuse_body(req)) return error_response(refused->status, refused->message);
    auto parsed = gemini::read_gemini_request(req.body, model, method_);
    if (!parsed) return error_response(400, parsed.error().text());
    ReadRequest out{std::move(parsed->chat)};
    out.translation_loss = tools_left_out("tools that only Gemini runs are left out: ", parsed->dropped_tools);
    // A missing `alt` is an empty optional and compares unequal, so only alt=sse itself counts.
    const bool sse = query_param(req.target, "alt") == std::optional<std::string_view>("sse");
    // events reads this back through asked.own. Only a stream call without alt=sse gets the JSON
    // array; the other two methods store Events.
    out.own = method_ == gemini::Method::Stream && !sse ? gemini::StreamForm::JsonArray : gemini::StreamForm::Events;
    if (auto key = url_key(req.target)) out.url_key = std::string(*key);
    // Built from the checked name and the method, not copied from the request's target, so the
    // client's query, its key included, is not carried over. A stream call for g-1 with alt=sse
    // gives "/models/g-1:streamGenerateContent?alt=sse".
    std::string native = "/models/" + std::string(model);
    native += method_ == gemini::Method::Generate      ? ":generateContent"
              : method_ == gemini::Method::Stream      ? ":streamGenerateContent"
                                                       : ":countTokens";
    if (method_ == gemini::Method::Stream && sse) native += "?alt=sse";
    out.native_target = std::move(native);
    return out;
  }

  std::optional<std::string_view> caller_key(const std::vector<http::Header>& headers,
                                             std::optional<std::string_view> authorization) const override {
    // The header wins over a bearer token. A key in the URL is not looked at here; url_key reads
    // that one.
    if (auto key = visible_header(headers, "x-goog-api-key")) return key;
    return routing::bearer_token(authorization);
  }

  std::optional<std::string_view> url_key(std::string_view target) const override {
    auto key = query_param(target, "key");
    // An empty "key=" or a value that is not visible ASCII counts as no key at all.
    if (!key || key->empty() || !is_visible_ascii(*key)) return std::nullopt;
    return key;
  }

  http::Response answer(const Asked& asked, int status, std::string upstream_body) const override {
    // The upstream's status is kept and its error body rewritten, with asked.retry_after handed
    // along for the wait.
    if (!http::is_success(status)) {
      return json_response(status, gemini::translate_error(status, upstream_body, asked.retry_after));
    }
    auto translated = gemini::write_gemini_answer(upstream_body, asked.request().model);
    if (!translated) return error_response(502, "The upstream's answer is not a chat completion");
    return json_response(status, std::move(*translated));
  }

  http::Response error(const routing::ProxyError& e) const override {
    // A limit's refusal says when to come back (RetryInfo), as Gemini's own do.
    const std::optional<std::uint64_t> wait = e.retry_after_secs();
    // Kept in a local because only a view of it is passed below. Without a wait the string stays
    // empty and nullopt is passed instead, so an absent wait is not mistaken for an empty one.
    const std::string secs = wait ? std::to_string(*wait) : std::string();
    return json_response(routing::status_of(e), gemini::error_body(routing::status_of(e), routing::to_text(e),
                                                                   wait ? std::optional<std::string_view>(secs) : std::nullopt));
  }

  std::unique_ptr<EventTranslator> events(const Asked& asked) const override {
    // The form that read stored; if there is none, the stream is written as events.
    const gemini::StreamForm* form = asked.own<gemini::StreamForm>();
    return std::make_unique<TranslatorOf<gemini::StreamTranslator>>(asked.request(), form != nullptr ? *form : gemini::StreamForm::Events, asked.max_held_bytes);
  }

  std::optional<routing::UpstreamApi> native_api() const override { return routing::UpstreamApi::Gemini; }

  void native_headers(const std::vector<http::Header>& /*client*/, const routing::UpstreamTarget& target,
                      std::optional<std::string_view> caller_key, std::vector<http::Header>& out) const override {
    // The target's own key replaces the caller's. Otherwise the caller's key goes out as
    // x-goog-api-key, whatever header it came in; with neither, no key header is sent.
    if (target.api_key) {
      out.push_back({"x-goog-api-key", *target.api_key});
    } else if (caller_key) {
      out.push_back({"x-goog-api-key", std::string(*caller_key)});
    }
    if (target.user_agent) out.push_back({"user-agent", *target.user_agent});
  }

  // Adds nothing whatever the status: the upstream's headers, retry and rate-limit ones included,
  // are not copied here.
  void native_answer_headers(int /*status*/, const std::vector<http::FieldView>& /*upstream*/,
                             std::vector<http::Header>& /*out*/) const override {}

  api::TokenUsage native_usage(std::string_view body) const override {
    return gemini::answer_usage(body);
  }

  bool event_usage(std::string_view payload, api::TokenUsage& usage) const override {
    return gemini::event_usage(payload, usage);
  }

  http::Response count_estimate(const api::ChatCompletionRequest& request) const override {
    return json_response(200, gemini::count_tokens_answer(estimate_input_tokens(request)));
  }

 private:
  // Set once by the constructor and not changed by any method.
  gemini::Method method_;
};

}  // namespace

// This accessor and the two below each own one static instance, built on its first call and kept
// until the program ends. The dialect methods are const, so requests can share it.
const Dialect& gemini_generate_dialect() {
  static const Gemini dialect(gemini::Method::Generate);
  return dialect;
}

const Dialect& gemini_stream_dialect() {
  static const Gemini dialect(gemini::Method::Stream);
  return dialect;
}

const Dialect& gemini_count_tokens_dialect() {
  static const Gemini dialect(gemini::Method::CountTokens);
  return dialect;
}

}  // namespace corvanth::server
