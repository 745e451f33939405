// The chat-completions dialect: the body checks of the chat route, in order,
// and answers that are the upstream's own.
#include "api/chat/custom_calls.hpp"
#include "common/quoted.hpp"
#include "server/dialect/dialect.hpp"
#include "server/edge/registry.hpp"

namespace corvanth::server {
namespace {

class ChatCompletions final : public Dialect {
 public:
  std::string_view name() const override { return "Chat completion request"; }

  std::variant<http::Response, ReadRequest> read(const http::Request& req, std::string_view) const override {
    if (auto refused = refuse_body(req)) return text_response(refused->status, std::move(refused->message));
    auto parsed = api::read_chat_request(req.body);
    if (!parsed) {
      const api::ReadError& e = parsed.error();
      if (e.kind == api::ReadError::Kind::Syntax) {
        return text_response(400, "Failed to parse the request body as JSON: " + e.text());
      }
      return text_response(422, "Failed to deserialize the JSON body into the target type: " + e.text());
    }
    // Custom tools go to servers that know only function tools as
    // functions; their calls come back as custom calls.
    std::vector<std::string> custom = api::custom_tool_names(*parsed);
    ReadRequest out{std::move(*parsed)};
    if (!custom.empty()) out.own = std::move(custom);
    return out;
  }

  http::Response answer(const Asked& asked, int status, std::string upstream_body) const override {
    const auto* custom = asked.own<std::vector<std::string>>();
    if (custom == nullptr || !http::is_success(status)) return json_response(status, std::move(upstream_body));
    return json_response(status, api::custom_calls_in_answer(std::move(upstream_body), *custom));
  }

  std::unique_ptr<EventTranslator> events(const Asked& asked) const override {
    const auto* custom = asked.own<std::vector<std::string>>();
    if (custom == nullptr) return nullptr;
    return std::make_unique<TranslatorOf<api::CustomCallStream>>(*custom);
  }

  http::Response error(const routing::ProxyError& e) const override { return to_response(e); }
};

}  // namespace

const Dialect& chat_completions_dialect() {
  static const ChatCompletions dialect;
  return dialect;
}

}  // namespace corvanth::server
