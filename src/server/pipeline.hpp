// server/pipeline.hpp: one chat request, whatever dialect it came in: the
// caller's authentication, the route decision, the upstream calls with their
// one fallback, accounting, and the answer (whole, or a relayed stream).
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/dialect.hpp"

namespace corvanth::server {

// Reads the body with `dialect` and answers in it. Every upstream call ends
// when the request's departure says its client left.
boost::asio::awaitable<http::Response> handle_chat(std::shared_ptr<const AppState> state, const Dialect& dialect,
                                                   http::Request request);

// POST /v1/messages/count_tokens and the like: the native upstream's count,
// or the gateway's estimate.
boost::asio::awaitable<http::Response> handle_count_tokens(std::shared_ptr<const AppState> state,
                                                           const Dialect& dialect, http::Request request);

// The byte length of the messages' plain text (the size figure of log lines).
std::size_t request_text_size(const api::ChatCompletionRequest& request);

}  // namespace corvanth::server
