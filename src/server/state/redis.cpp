#include "server/state/redis.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/sha.h>

#include <charconv>
#include <deque>
#include <fmt/format.h>

namespace corvanth::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
void append_count(std::string& out, std::uint64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}
// A RESP bulk string.
void append_bulk(std::string& out, std::string_view text) {
  out += '$';
  append_count(out, text.size());
  out += "\r\n";
  out += text;
  out += "\r\n";
}
}  // namespace

RedisArgs& RedisArgs::bulk(std::string_view text) {
  ++count_;
  append_bulk(body_, text);
  return *this;
}

RedisScript::RedisScript(std::string t) : text(std::move(t)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  for (unsigned char b : digest) sha += fmt::format("{:02x}", b);
}

namespace {

RedisValue value_of(const redisReply* r) {
  RedisValue v;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      v.type = RedisValue::Type::Integer;
      v.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      v.type = RedisValue::Type::Text;
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      v.type = RedisValue::Type::Error;
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      v.type = RedisValue::Type::Array;
      v.items.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) v.items.push_back(value_of(r->element[i]));
      break;
    default:
      break;
  }
  return v;
}

// The descriptor of one hiredis context, watched by the io_context. hiredis
// closes the descriptor itself: it is released, never closed, here.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& ctx, int fd, redisAsyncContext* c) : sd(ctx, fd), ac(c) {}
  asio::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool reading = false, writing = false;
  bool read_armed = false, write_armed = false;
  bool dead = false;  // the context was freed

  void arm_read() {
    if (read_armed || dead) return;
    read_armed = true;
    sd.async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](boost::system::error_code ec) {
      // Weak: a wait left in a stopped io_context must not keep the
      // descriptor alive past it.
      const auto self = weak.lock();
      if (!self) return;
      self->read_armed = false;
      if (ec || self->dead || !self->reading) return;
      redisAsyncHandleRead(self->ac);
      if (!self->dead && self->reading) self->arm_read();
    });
  }
  void arm_write() {
    if (write_armed || dead) return;
    write_armed = true;
    sd.async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->write_armed = false;
      if (ec || self->dead || !self->writing) return;
      redisAsyncHandleWrite(self->ac);
      if (!self->dead && self->writing) self->arm_write();
    });
  }

  static void add_read(void* p) {
    auto* w = static_cast<Watch*>(p);
    w->reading = true;
    w->arm_read();
  }
  static void del_read(void* p) { static_cast<Watch*>(p)->reading = false; }
  static void add_write(void* p) {
    auto* w = static_cast<Watch*>(p);
    w->writing = true;
    w->arm_write();
  }
  static void del_write(void* p) { static_cast<Watch*>(p)->writing = false; }
  static void cleanup(void* p) {
    auto* w = static_cast<Watch*>(p);
    w->dead = true;
    w->reading = w->writing = false;
    (void)w->sd.release();  // waits end with operation_aborted; hiredis closes the descriptor
  }
};

}  // namespace

// A command waiting for its reply: told of it once, or of nothing.
struct RedisCall {
  virtual ~RedisCall() = default;
  virtual void done(std::optional<RedisValue> reply) = 0;
  std::shared_ptr<RedisLink> link;
  const RedisScript* script = nullptr;  // a script's run: EVALSHA (or EVAL) with `args`
  RedisArgs args;
  std::vector<std::string> argv;  // else a plain command
  bool sent_whole = false;        // sent again as EVAL after NOSCRIPT
};

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  RedisLink(asio::io_context& ctx, RedisAddress address, std::chrono::milliseconds timeout,
            std::shared_ptr<RedisWatcher> watcher)
      : ctx_(ctx), address_(std::move(address)), timeout_(timeout), watcher_(std::move(watcher)), retry_(ctx),
        watchdog_(ctx) {}

  asio::io_context& context() { return ctx_; }
  // Whether Redis answered on this connection (its PING), and nothing has
  // failed since.
  bool connected() const { return up_; }

  void connect() {
    if (closed_ || ac_ != nullptr) return;
    redisAsyncContext* ac = redisAsyncConnect(address_.host.c_str(), static_cast<int>(address_.port));
    if (ac == nullptr || ac->err) {
      if (ac != nullptr) redisAsyncFree(ac);
      lost();
      return;
    }
    ac_ = ac;
    watch_ = std::make_shared<Watch>(ctx_, ac->c.fd, ac);
    ac->data = this;
    ac->ev.data = watch_.get();
    ac->ev.addRead = &Watch::add_read;
    ac->ev.delRead = &Watch::del_read;
    ac->ev.addWrite = &Watch::add_write;
    ac->ev.delWrite = &Watch::del_write;
    ac->ev.cleanup = &Watch::cleanup;
    redisAsyncSetConnectCallback(ac, &RedisLink::on_connect);
    redisAsyncSetDisconnectCallback(ac, &RedisLink::on_disconnect);
    // Sent as soon as the connection is made; the first write tells hiredis
    // it is. A wrong password or database makes every script fail.
    if (!address_.password.empty()) {
      if (address_.user.empty()) {
        command_quiet({"AUTH", address_.password});
      } else {
        command_quiet({"AUTH", address_.user, address_.password});
      }
    }
    if (address_.db != 0) command_quiet({"SELECT", std::to_string(address_.db)});
    // Up once Redis answers, not once the socket connects (a stopped
    // server's kernel still accepts).
    auto* ping = new Ping;
    ping->link = shared_from_this();
    ping->argv = {"PING"};
    submit(ping, false);
  }

  void submit(RedisCall* call, bool flush) {
    if (ac_ == nullptr || closed_) {
      finish(call, std::nullopt);
      return;
    }
    std::string& cmd = command_;
    cmd.clear();
    if (call->script != nullptr) {
      const RedisArgs& a = call->args;
      cmd += '*';
      append_count(cmd, 3 + a.count_);
      cmd += "\r\n";
      append_bulk(cmd, call->sent_whole ? "EVAL" : "EVALSHA");
      append_bulk(cmd, call->sent_whole ? std::string_view(call->script->text) : std::string_view(call->script->sha));
      char buf[24];
      append_bulk(cmd, std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, a.keys_).ptr - buf)));
      cmd += a.body_;
    } else {
      cmd += '*';
      append_count(cmd, call->argv.size());
      cmd += "\r\n";
      for (const std::string& a : call->argv) append_bulk(cmd, a);
    }
    if (redisAsyncFormattedCommand(ac_, &RedisLink::on_reply, call, cmd.data(), cmd.size()) != REDIS_OK) {
      finish(call, std::nullopt);
      return;
    }
    sent(call);
    // A settlement is written now rather than at the next turn of the
    // loop: it reaches Redis before the answer it follows reaches the
    // client. Checks wait for the turn, so that those of many requests go
    // out in one write. Not from inside hiredis's own callbacks.
    if (flush && up_ && !in_callback_) redisAsyncHandleWrite(ac_);
  }

  void close() {
    closed_ = true;
    retry_.cancel();
    watchdog_.cancel();
    drop();
  }

 private:
  // A command whose reply nobody waits for, still timed.
  struct Quiet : RedisCall {
    void done(std::optional<RedisValue>) override {}
  };
  struct Ping : RedisCall {
    void done(std::optional<RedisValue> reply) override {
      if (reply && reply->type != RedisValue::Type::Error) {
        link->backoff_ = kFirstBackoff;
        link->set_up(true);
      }
    }
  };
  void set_up(bool yes) {
    if (up_ == yes) return;
    up_ = yes;
    if (watcher_) watcher_->reachable(yes);
  }
  void command_quiet(std::vector<std::string> argv) {
    auto* call = new Quiet;
    call->link = shared_from_this();
    call->argv = std::move(argv);
    submit(call, false);
  }

  void sent(RedisCall*) {
    waiting_.push_back(Clock::now());
    if (!watchdog_armed_) arm_watchdog(waiting_.front() + timeout_);
  }
  void arm_watchdog(Clock::time_point at) {
    watchdog_armed_ = true;
    watchdog_.expires_at(at);
    // Weak: the link (and its timers) ends on its own thread, never with a
    // handler destroyed by a stopped io_context.
    watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->watchdog_armed_ = false;
      if (ec || self->closed_) return;
      if (self->waiting_.empty()) return;
      if (Clock::now() - self->waiting_.front() >= self->timeout_) {
        // No answer in time: Redis is taken as gone; every waiting call is
        // told so, and the connection is made again.
        self->drop();
        self->lost();
        return;
      }
      self->arm_watchdog(self->waiting_.front() + self->timeout_);
    });
  }

  static void finish(RedisCall* call, std::optional<RedisValue> reply) {
    std::unique_ptr<RedisCall> owned(call);
    owned->done(std::move(reply));
  }

  static void on_reply(redisAsyncContext* ac, void* r, void* priv) {
    auto* call = static_cast<RedisCall*>(priv);
    RedisLink* self = static_cast<RedisLink*>(ac->data);
    struct InCallback {
      RedisLink* link;
      explicit InCallback(RedisLink* l) : link(l) {
        if (link != nullptr) link->in_callback_ = true;
      }
      ~InCallback() {
        if (link != nullptr) link->in_callback_ = false;
      }
    } guard(self);
    if (self != nullptr && !self->waiting_.empty()) self->waiting_.pop_front();
    if (r == nullptr) {
      finish(call, std::nullopt);
      return;
    }
    RedisValue v = value_of(static_cast<redisReply*>(r));
    if (v.type == RedisValue::Type::Error && v.text.starts_with("NOSCRIPT") && call->script != nullptr &&
        !call->sent_whole && self != nullptr) {
      // The server does not hold the script (restarted, or flushed): sent
      // whole, which loads it for the next EVALSHA.
      call->sent_whole = true;
      self->submit(call, false);
      return;
    }
    finish(call, std::move(v));
  }

  static void on_connect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisLink*>(ac->data);
    if (self == nullptr) return;
    if (status != REDIS_OK) {
      // hiredis frees the context after this.
      self->forget();
      self->lost();
      return;
    }
  }
  static void on_disconnect(const redisAsyncContext* ac, int) {
    auto* self = static_cast<RedisLink*>(ac->data);
    if (self == nullptr) return;
    self->forget();
    self->lost();
  }

  // The context is being freed by hiredis: no longer ours.
  void forget() {
    if (ac_ != nullptr) ac_->data = nullptr;
    ac_ = nullptr;
    watch_.reset();
  }
  // Frees the context now: its waiting calls are told of nothing.
  void drop() {
    set_up(false);
    redisAsyncContext* ac = ac_;
    if (ac == nullptr) return;
    ac_ = nullptr;
    ac->data = nullptr;
    waiting_.clear();
    redisAsyncFree(ac);
    watch_.reset();
  }
  // Connected no more: said once, then tried again after a growing wait.
  void lost() {
    waiting_.clear();
    set_up(false);
    if (closed_ || retry_armed_) return;
    retry_armed_ = true;
    retry_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kLastBackoff);
    retry_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->retry_armed_ = false;
      if (ec || self->closed_) return;
      self->connect();
    });
  }

  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLastBackoff{5000};

  asio::io_context& ctx_;
  RedisAddress address_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<RedisWatcher> watcher_;
  redisAsyncContext* ac_ = nullptr;
  std::shared_ptr<Watch> watch_;
  std::deque<Clock::time_point> waiting_;  // when each unanswered command was sent, oldest first
  asio::steady_timer retry_;
  asio::steady_timer watchdog_;
  bool retry_armed_ = false;
  bool watchdog_armed_ = false;
  bool closed_ = false;
  bool up_ = false;
  bool in_callback_ = false;  // inside a reply's callback
  std::string command_;       // the command being sent (hiredis copies it)
  std::chrono::milliseconds backoff_ = kFirstBackoff;
};

namespace {


// A call whose reply resumes a coroutine, after the hiredis callback has
// returned.
template <class Handler>
struct Awaited : RedisCall {
  explicit Awaited(Handler h) : handler(std::move(h)) {}
  void done(std::optional<RedisValue> reply) override {
    asio::post(link->context(), [h = std::move(handler), r = std::move(reply)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
};

struct Detached : RedisCall {
  void done(std::optional<RedisValue>) override {}
};

struct Called : RedisCall {
  void done(std::optional<RedisValue> reply) override {
    asio::post(link->context(), [f = std::move(then), r = std::move(reply)]() mutable { f(std::move(r)); });
  }
  std::function<void(std::optional<RedisValue>)> then;
};

}  // namespace

RedisConnection::RedisConnection(asio::io_context& ctx, RedisAddress address, std::chrono::milliseconds timeout,
                                 std::shared_ptr<RedisWatcher> watcher)
    : link_(std::make_shared<RedisLink>(ctx, std::move(address), timeout, std::move(watcher))) {
  asio::post(ctx, [weak = std::weak_ptr<RedisLink>(link_)] {
    if (const auto link = weak.lock()) link->connect();
  });
}

RedisConnection::~RedisConnection() { link_->close(); }

bool RedisConnection::connected() const { return link_->connected(); }

asio::awaitable<std::optional<RedisValue>> RedisConnection::eval(const RedisScript& script, RedisArgs args) {
  auto link = link_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<RedisValue>)>(
      [&](auto handler) {
        auto* call = new Awaited<decltype(handler)>(std::move(handler));
        call->link = link;
        call->script = &script;
        call->args = std::move(args);
        link->submit(call, false);
      },
      asio::use_awaitable);
}

void RedisConnection::eval(const RedisScript& script, RedisArgs args,
                           std::function<void(std::optional<RedisValue>)> done) {
  auto* call = new Called;
  call->link = link_;
  call->script = &script;
  call->args = std::move(args);
  call->then = std::move(done);
  link_->submit(call, false);
}

void RedisConnection::eval_detached(const RedisScript& script, RedisArgs args) {
  auto* call = new Detached;
  call->link = link_;
  call->script = &script;
  call->args = std::move(args);
  // On the connection's thread, at once when called there.
  asio::dispatch(link_->context(), [call] { call->link->submit(call, true); });
}

}  // namespace corvanth::server
