// The OpenAI Responses dialect at the gateway's edge: its body checks and
// answers, and what a native (passthrough) call to an OpenAI upstream sends
// and relays.
#include "api/json/read.hpp"
#include "api/responses/responses.hpp"
#include "common/utf8.hpp"
#include "server/dialect/dialect.hpp"
#include "server/edge/registry.hpp"
#include "server/dialect/relayed_headers.hpp"

namespace corvanth::server {
namespace {

namespace responses = api::responses;

http::Response error_response(int status, std::string_view message,
                              std::optional<std::string_view> param = std::nullopt) {
  return json_response(status, responses::error_body(status, message, param));
}

// The custom tools the request declared (their calls go back as freeform
// input).
const std::vector<std::string>& custom_tools(const Asked& asked) {
  // A static empty list, so the returned reference stays valid when the request carries no list of
  // its own.
  static const std::vector<std::string> none;
  const auto* tools = asked.own<std::vector<std::string>>();
  return tools != nullptr ? *tools : none;
}

// Holds no fields, so one const instance can serve concurrent requests. What a request needs later
// travels with it: read() stores the custom tool names in `own`, and answer() and events() fetch
// them back through custom_tools(), which must ask for the same type that was stored.
class Responses final : public Dialect {
 public:
  std::string_view name() const override { return "Responses request"; }

  std::variant<http::Response, ReadRequest> read(const http::Request& req, std::string_view) const override {
    if (auto refused = refuse_body(req)) return error_response(refused->status, refused->message);
    auto parsed = responses::read_responses_request(req.body);
    if (!parsed) {
      const api::ReadError& e = parsed.error();
      if (e.kind == api::ReadError::Kind::Syntax) {
        return error_response(400, "Failed to parse the request body as JSON: " + e.text());
      }
      // `param` names the offending field; an error without a path leaves it out.
      return error_response(400, e.text(), e.path.empty() ? std::nullopt : std::optional<std::string_view>(e.path));
    }
    ReadRequest out{std::move(parsed->chat)};
    out.own = std::move(parsed->custom_tools);
    out.translation_loss = tools_left_out("tools other than function and custom tools are left out: ", parsed->dropped_tools);
    // Not refused here: the reason is only recorded, since an upstream that speaks this API
    // natively can still continue a stored response.
    if (parsed->continues_response) {
      out.untranslatable =
          "previous_response_id needs an upstream that keeps responses: the gateway keeps none, and this model "
          "is not served by an `api: openai` upstream. Send the whole conversation in `input` instead";
    }
    return out;
  }

  http::Response answer(const Asked& asked, int status, std::string upstream_body) const override {
    if (!http::is_success(status)) {
      // An OpenAI-shaped error goes as it came; any other body is wrapped.
      auto parsed = api::read_json(upstream_body);
      // Null when the body is not JSON or has no `error` member. An `error` that is not an object,
      // as in {"error":"busy"}, also falls through to the wrapping below.
      const api::JsonValue* e = parsed ? parsed->find("error") : nullptr;
      if (e != nullptr && e->get_if<api::JsonObject>() != nullptr) return json_response(status, std::move(upstream_body));
      // The excerpt is bounded by 2000, and an empty one is replaced by a fixed text so that the
      // client's error still has a message.
      const std::string text = ascii_excerpt(upstream_body, 2000);
      return error_response(status, text.empty() ? "upstream error" : text);
    }
    auto translated = responses::write_responses_answer(upstream_body, {asked.request().model, custom_tools(asked)});
    // The upstream reported success, but its body could not be translated, so its status is
    // dropped and the client gets a 502.
    if (!translated) return error_response(502, "The upstream's answer is not a chat completion");
    return json_response(status, std::move(*translated));
  }

  http::Response error(const routing::ProxyError& e) const override {
    // One status serves both the HTTP answer and the error body, so the two cannot disagree.
    const int status = routing::status_of(e);
    return json_response(status, responses::error_body(status, routing::to_text(e), std::nullopt, routing::code_of(e)));
  }

  std::unique_ptr<EventTranslator> events(const Asked& asked) const override {
    // Takes the same model and custom tools as answer(), so streamed and whole answers are built
    // from the same context; `max_held_bytes` is passed only here.
    return std::make_unique<TranslatorOf<responses::StreamTranslator>>(
        responses::AnswerContext{asked.request().model, custom_tools(asked), asked.max_held_bytes});
  }

  std::optional<routing::UpstreamApi> native_api() const override { return routing::UpstreamApi::OpenAI; }
  std::string_view native_path() const override { return "/responses"; }
  // A model no upstream lists goes where chat completions go.
  std::optional<routing::UpstreamApi> preferred_api() const override { return std::nullopt; }
  bool translates_for(const routing::UpstreamKind& kind) const override { return kind.responses; }

  void native_headers(const std::vector<http::Header>& client, const routing::UpstreamTarget& target,
                      std::optional<std::string_view> /*caller_key*/, std::vector<http::Header>& out) const override {
    // The target's configured key comes first; the client's own authorization header is forwarded
    // only when there is none. With neither, no authorization header is added.
    if (target.api_key) {
      out.push_back({"authorization", "Bearer " + *target.api_key});
    } else if (auto auth = visible_header(client, "authorization")) {
      out.push_back({"authorization", std::string(*auth)});
    }
    // Client headers are copied by name, so one not listed here is not added by this method.
    for (std::string_view name : {"openai-organization", "openai-project", "openai-beta"}) {
      if (auto v = visible_header(client, name)) out.push_back({std::string(name), std::string(*v)});
    }
    if (target.user_agent) out.push_back({"user-agent", *target.user_agent});
  }

  void native_answer_headers(int status, const std::vector<http::FieldView>& upstream,
                             std::vector<http::Header>& out) const override {
    add_retry_after_headers(status, upstream, out);
    if (auto id = visible_header(upstream, "x-request-id")) out.push_back({"x-request-id", std::string(*id)});
  }

  api::TokenUsage native_usage(std::string_view body) const override {
    return responses::answer_usage(body);
  }

  // Takes a single event's payload, where native_usage() takes a whole body, and reports through
  // `usage` as well as the returned flag.
  bool event_usage(std::string_view payload, api::TokenUsage& usage) const override {
    return responses::event_usage(payload, usage);
  }
};

}  // namespace

const Dialect& openai_responses_dialect() {
  // Created on the first call, with initialization that is safe across threads, and kept until the
  // process exits, so the route table can hand out the reference freely.
  static const Responses dialect;
  return dialect;
}

}  // namespace corvanth::server
