/*
 * Sets up certificate checking for calls to upstreams. make_tls_context builds a verifying client
 * context from the process environment; expect_host then ties a single stream to its URL and must
 * run before that stream's handshake, and certificate_problem reads the verdict afterwards.
 */
#include "http/client/tls.hpp"

#include <openssl/x509v3.h>

#include <cstdlib>

namespace corvanth::http {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_tls_context(std::string& error) {
  std::shared_ptr<ssl::context> tls;
  try {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    error = std::string("TLS is not usable: ") + e.what();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  tls->set_verify_mode(ssl::verify_peer, ec);
  // curl's own tool convention first, then OpenSSL's. Authorities named
  // there replace the system's, as they did for curl and do for OpenSSL.
  std::string ca_file;
  std::string ca_dir;
  if (const char* v = std::getenv("CURL_CA_BUNDLE"); v != nullptr && *v != '\0') {
    ca_file = v;
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') ca_dir = d;
  }
  if (ca_file.empty() && ca_dir.empty()) tls->set_default_verify_paths(ec);
  if (!ca_file.empty()) {
    // A file that cannot be loaded sets the error but the context is still returned, so a caller
    // must test the text as well as the pointer.
    tls->load_verify_file(ca_file, ec);
    if (ec) error = "error setting certificate file: " + ca_file;
  }
  if (!ca_dir.empty()) {
    tls->add_verify_path(ca_dir, ec);
    if (ec && error.empty()) error = "error setting certificate path: " + ca_dir;
  }
  return tls;
}

void expect_host(SSL* ssl, const wire::Url& url) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address gets no SNI, because that extension carries DNS names only; it is matched against
  // the certificate's IP entries.
  if (url.ip_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(url.host.c_str()));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 makes OpenSSL measure the null-terminated name itself.
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
  }
}

std::string certificate_problem(SSL* ssl) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) return {};
  return X509_verify_cert_error_string(verified);
}

}  // namespace corvanth::http
