// http/client/tls.hpp: TLS towards upstreams (OpenSSL through asio::ssl):
// the authorities calls are checked against, and the name or address a
// stream must find in the upstream's certificate. Any thread.
#pragma once
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "http/client/url.hpp"

namespace corvanth::http {

// A client context that verifies peers, TLS 1.2 at least, with the system's
// authorities, or those of CURL_CA_BUNDLE (first), SSL_CERT_FILE and
// SSL_CERT_DIR, which replace them. `error`: why it is not usable (a file
// named there cannot be read); then every HTTPS call fails with it.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(std::string& error);

// Sets what the stream's handshake checks: SNI and the host name (no
// partial wildcards), or the address of an IP-literal URL.
void expect_host(SSL* ssl, const wire::Url& url);

// Why the upstream's certificate was refused, after a failed handshake;
// empty when it was not.
std::string certificate_problem(SSL* ssl);

}  // namespace corvanth::http
