// server/chat.hpp: POST /v1/chat/completions once its body has been read:
// authentication, counting, the request line, and the non-streaming paths
// (local call with fallback, remote and bypass forwarding).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/chat_request.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "routing/proxy_error.hpp"
#include "server/app_state.hpp"

namespace corvanth::server {

using ChatResult = Result<http::Response, routing::ProxyError>;

// An answer with content-type application/json and the body as given.
http::Response json_response(int status, std::string body);

// The byte length of the messages' plain text (the size figure of log lines).
std::size_t request_text_size(const api::ChatCompletionRequest& request);

boost::asio::awaitable<ChatResult> handle_chat_completions(std::shared_ptr<const AppState> state,
                                                           api::ChatCompletionRequest request,
                                                           std::vector<http::Header> headers,
                                                           std::shared_ptr<http::Departure> gone);

// Every upstream call of a request ends when `gone` says its client left.

// One non-streaming call to the local server; its answer is relayed whatever
// its status.
boost::asio::awaitable<ChatResult> call_local_llm(const AppState& state,
                                                  const api::ChatCompletionRequest& request,
                                                  const std::optional<std::string>& profile,
                                                  const std::shared_ptr<http::Departure>& gone);

// One non-streaming call to the remote upstream chosen for the request.
// forward_remote measures, logs and returns the upstream's request id;
// forward_bypass does neither.
boost::asio::awaitable<ChatResult> forward_remote(const AppState& state,
                                                  const api::ChatCompletionRequest& request,
                                                  std::optional<std::string_view> client_authorization,
                                                  const std::shared_ptr<http::Departure>& gone);
boost::asio::awaitable<ChatResult> forward_bypass(const AppState& state,
                                                  const api::ChatCompletionRequest& request,
                                                  std::optional<std::string_view> client_authorization,
                                                  const std::shared_ptr<http::Departure>& gone);

}  // namespace corvanth::server
