// http/client/failure.hpp: why an upstream call failed, one row per kind:
// the words logs and error bodies carry (curl's, as they always have), and
// whether the kind means the upstream could not be reached or the call ran
// out of time. Pure; any thread.
#pragma once
#include <cstdint>
#include <string_view>

namespace corvanth::http {

enum class Failure : std::uint8_t {
  BadUrl,
  UnsupportedScheme,
  ResolveHost,
  ResolveProxy,
  Connect,            // the upstream or the proxy's tunnel refused or failed
  CaCerts,            // the authorities could not be loaded
  PeerCertificate,    // the upstream's certificate was refused
  TlsConnect,
  RefusedAddress,     // a redirect's host resolves to a link-local address
  RefusedRedirect,    // a redirect the client does not follow
  TooManyRedirects,
  Send,
  Receive,
  NothingReturned,
  PartialFile,
  WeirdReply,
  ConnectTimeout,
  Timeout,
  ClientGone,         // the client the call worked for left
  Gateway,            // the gateway's own end of the call; its cause says why
};

struct FailureRow {
  Failure failure;
  std::string_view text;
  bool unreachable;  // before any answer: the upstream was not reached
  bool timeout;
};

const FailureRow& failure_row(Failure failure);
inline std::string_view failure_text(Failure failure) { return failure_row(failure).text; }

}  // namespace corvanth::http
