// server/chat.hpp: POST /v1/chat/completions once its body has been read.
#pragma once
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/chat_request.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "routing/proxy_error.hpp"
#include "server/app_state.hpp"

namespace corvanth::server {

// Authenticates, counts and answers the request; a ProxyError becomes the
// JSON error answer.
boost::asio::awaitable<Result<http::Response, routing::ProxyError>> handle_chat_completions(
    std::shared_ptr<const AppState> state, api::ChatCompletionRequest request,
    std::vector<http::Header> headers);

}  // namespace corvanth::server
