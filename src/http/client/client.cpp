#include "http/client/client.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/url.hpp"
#include "http/client/tls.hpp"
#include "http/client/transfer.hpp"

namespace corvanth::http {

// ---- errors

std::string ClientError::with_causes() const {
  std::string out = text;
  for (const std::string& c : causes) out.append(" \xe2\x86\x92 ").append(c);
  return out;
}

// ---- the response

ClientResponse::ClientResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return t_->head().status; }
bool ClientResponse::ends_at_close() const { return t_->head().framing == wire::Head::Framing::Close; }
const std::vector<FieldView>& ClientResponse::headers() const { return t_->head().headers; }
const std::string& ClientResponse::url() const { return t_->url_text(); }

asio::awaitable<Result<std::string, ClientError>> ClientResponse::read_all() {
  auto keep = t_;
  Transfer& t = *t_;
  // A length past the limit fails at once; one within it is the body's room.
  if (t.head().framing == wire::Head::Framing::Length && !t.failed()) {
    if (t.head().length > t.max_body()) {
      t.too_large();
    } else if (t.head().length > t.body.size()) {
      t.body.reserve(static_cast<std::size_t>(t.head().length));
    }
  }
  for (;;) {
    if (!t.failed() && t.body.size() > t.max_body()) t.too_large();
    if (t.failed()) co_return fail(t.error());
    if (t.done()) co_return std::move(t.body);
    // Past a few MiB a body grows straight to its limit (pages are taken
    // only as they are written): growing by doubling would hold two copies
    // of a large body at once.
    if (t.body.size() >= kLargeBody && t.body.capacity() < t.max_body() + kMostRead * 4) {
      try {
        t.body.reserve(t.max_body() + kMostRead * 4);
      } catch (const std::exception&) {
        // No room for the whole limit at once: it grows as it comes.
      }
    }
    (void)co_await t.pump();
  }
}

asio::awaitable<Result<std::optional<std::string>, ClientError>> ClientResponse::next_chunk() {
  auto keep = t_;
  Transfer& t = *t_;
  for (;;) {
    if (t.gone()) co_return std::optional<std::string>();
    if (!t.body.empty()) {
      std::string chunk;
      chunk.swap(t.body);
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (t.done()) co_return std::optional<std::string>();
    if (t.failed()) co_return fail(t.error());
    (void)co_await t.pump();
  }
}

void ClientResponse::abandon() { t_->abandon(); }

void ClientResponse::release() {
  Transfer& t = *t_;
  if (t.done() || t.failed() || t.gone()) return;  // settled already, or closed as it goes
  const asio::any_io_executor executor = t.executor();
  if (!executor) return;
  t.shorten_deadline(std::chrono::seconds(1));
  asio::co_spawn(
      executor, [keep = t_]() -> asio::awaitable<void> { co_await keep->drain(); }, [](std::exception_ptr) {});
}

std::string_view own_via() {
  const std::string_view field = own_via_field();
  return field.substr(5, field.size() - 7);
}

// "Via: " and own_via(), and the line's end: the field as a request head
// carries it, made once.
std::string_view own_via_field() {
  static const std::string via = [] {
    unsigned char bytes[12];
    std::string out = "Via: 1.1 corvanth-";
    // The kernel's random bytes (not OpenSSL's: its generator keeps state
    // per thread that outlives the process's own clean-up).
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // No random bytes: the process id and the clock still tell this
      // process from another.
      const auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
      std::memcpy(bytes, &t, 8);
      const auto pid = static_cast<std::uint32_t>(::getpid());
      std::memcpy(bytes + 8, &pid, 4);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const unsigned char b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out + "\r\n";
  }();
  return via;
}

bool came_through_here(const std::vector<Header>& headers) {
  const std::string_view token = own_via().substr(4);
  for (const Header& h : headers) {
    if (iequals(h.name, "via") && h.value.find(token) != std::string::npos) return true;
  }
  return false;
}

// ---- the client

ssl::context* Client::tls() const {
  std::call_once(tls_once_, [this] { tls_ = make_tls_context(tls_error_); });
  return tls_.get();
}

Result<std::shared_ptr<Client>, std::string> Client::create(ClientSettings settings) {
  std::shared_ptr<Client> c(new Client());
  c->settings_ = settings;
  c->proxies_ = wire::ProxySettings::from_environment();
  return c;
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>, ClientError>> Client::send(ClientRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto& ctx = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto t = std::make_shared<Transfer>(Pool::for_context(ctx), settings_);
  t->method = std::move(request.method);
  t->request_body = std::move(request.body);
  t->request_headers = std::move(request.headers);
  const std::span<const std::string_view> credentials = request.credentials;
  if (request.departure) {
    t->departure = std::move(request.departure);
    if (t->departure->gone()) t->cancel();
    t->departure_id = t->departure->on_leave([raw = t.get()] { raw->cancel(); });
  }
  std::string url = std::move(request.url);
  for (long redirects = 0;; ++redirects) {
    if (!t->aim(url, *this)) co_return fail(t->error());
    Transfer::Step step = co_await t->exchange_head(*this);
    if (step == Transfer::Step::Retry) step = co_await t->exchange_head(*this, true);
    if (step != Transfer::Step::Ok) co_return fail(t->error());
    const int status = t->head().status;
    const auto location = find_header(t->head().headers, "location");
    if (!location || (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)) break;
    const auto refuse = [&](Failure failure, std::string detail) {
      ClientError e;
      e.failure = failure;
      e.text = "error sending request for url (" + redacted_url(url) + ")";
      e.causes = {std::string(failure_text(failure)), std::move(detail)};
      e.detail = e.with_causes();
      return fail(std::move(e));
    };
    if (redirects >= settings_.max_redirects) {
      co_return refuse(Failure::TooManyRedirects,
                       "Maximum (" + std::to_string(settings_.max_redirects) + ") redirects followed");
    }
    std::string next = wire::resolve_location(*t->url, *location);
    const auto target = wire::parse_url(next);
    if (target) {
      if (std::string why = wire::refused_redirect(*t->url, *target); !why.empty()) co_return refuse(Failure::RefusedRedirect, std::move(why));
    }
    co_await t->drain();
    // 301, 302 and 303 turn a POST into a GET, as browsers and curl do.
    if (status != 307 && status != 308 && t->method == "POST") {
      t->method = "GET";
      t->request_body.clear();
    }
    // Credentials go only where they were meant to go.
    if (!target || target->origin != t->url->origin) {
      std::erase_if(t->request_headers, [&](const Header& h) {
        if (iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
            iequals(h.name, "proxy-authorization")) {
          return true;
        }
        return std::any_of(credentials.begin(), credentials.end(),
                           [&](std::string_view name) { return iequals(h.name, name); });
      });
    }
    url = std::move(next);
    t->redirected = true;
  }
  co_return std::make_unique<ClientResponse>(std::move(t));
}

}  // namespace corvanth::http