// server/pipeline/pipeline.hpp: one chat request, whatever dialect it came in: the
// caller's authentication, the route decision, the upstream calls with their
// one fallback, accounting, and the answer (whole, or a relayed stream).
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/state/app_state.hpp"
#include "server/dialect/route.hpp"

namespace corvanth::server {

// Reads the body with the route's dialect and answers in it: a chat request
// (routed, answered, recorded) or a token count (the native upstream's, or
// the dialect's estimate). Every upstream call ends when the request's
// departure says its client left.
boost::asio::awaitable<http::Response> handle_dialect(std::shared_ptr<const AppState> state, const DialectRoute& route,
                                                      http::Request request);

// The byte length of the messages' plain text (the size figure of log lines).
std::size_t request_text_size(const api::ChatCompletionRequest& request);

}  // namespace corvanth::server
