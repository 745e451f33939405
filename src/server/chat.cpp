#include "server/chat.hpp"

#include "routing/upstream.hpp"

namespace corvanth::server {

namespace asio = boost::asio;

asio::awaitable<Result<http::Response, routing::ProxyError>> handle_chat_completions(
    std::shared_ptr<const AppState> state, api::ChatCompletionRequest request,
    std::vector<http::Header> headers) {
  std::vector<routing::HeaderView> views;
  views.reserve(headers.size());
  for (const http::Header& h : headers) views.push_back({h.name, h.value});
  const auto authorization = routing::client_authorization(views);
  auto profile = routing::authenticate(state->config, routing::bearer_token(authorization));
  if (!profile) co_return fail(std::move(profile).error());
  // The counters are the only shared state a request changes.
  state->requests_processed.count_request();
  (void)request;
  co_return fail(routing::ProxyError::message(routing::ProxyError::Kind::Routing,
                                              "chat completions are not served yet"));
}

}  // namespace corvanth::server
