#include "redis_client.h"

#include "resp3.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

// hiredis declares it only for its own adapters; it parses what the reader was fed and runs the callbacks.
extern "C" void redisProcessCallbacks(redisAsyncContext* ac);

namespace khv::server {

namespace asio = boost::asio;

RedisAddress parseRedisUrl(const std::string& url) {
  constexpr std::string_view scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("--redis must look like redis://HOST:PORT/DB");
  std::string_view rest = std::string_view(url).substr(scheme.size());
  RedisAddress a;
  auto slash = rest.find('/');
  std::string_view db = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  rest = rest.substr(0, slash);
  auto colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || rest.find('@') != std::string_view::npos)
    throw std::invalid_argument("--redis needs a host (and takes no password in the URL)");
  a.host = std::string(host);
  auto number = [](std::string_view text, long max, const char* what) {
    long value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
      throw std::invalid_argument(std::string("--redis has a bad ") + what + ": " + std::string(text));
    return value;
  };
  if (colon != std::string_view::npos) a.port = static_cast<std::uint16_t>(number(rest.substr(colon + 1), 65535, "port"));
  if (!db.empty()) a.db = static_cast<int>(number(db, 1'000'000, "database number"));
  return a;
}

struct RedisConnection::Io : std::enable_shared_from_this<RedisConnection::Io> {
  explicit Io(asio::io_context& ioc) : sd(ioc), hold_timer(ioc), in(kReadSize) {}
  ~Io() {
    if (push_reader) redisReaderFree(push_reader);
  }
  // Syscalls are dear: a link reads with one read call per wakeup (Asio's speculative reads need
  // no poll and no epoll_ctl) and writes a command when it is issued, or with the others issued
  // while answers were due or while the batching slot runs.
  static constexpr std::size_t kReadSize = 256 * 1024;
  asio::posix::stream_descriptor sd;
  asio::steady_timer hold_timer;
  std::vector<char> in;
  redisAsyncContext* ctx = nullptr;
  bool want_read = false, want_write = false, reading = false, writing = false, flushing = false;
  bool ready = false;
  std::function<void()> on_up, on_down;
  PushHandler push;
  // With a push handler the link speaks RESP3: answers and pub/sub messages come on it both,
  // through resp3_reader told as RESP2 to hiredis's reader and to push_reader.
  Resp3Reader resp3_reader;
  redisReader* push_reader = nullptr;  // set for a RESP3 link only
  bool resp3() const { return push_reader != nullptr; }
  std::string replies;
  std::deque<std::chrono::steady_clock::time_point> sent;  // commands waiting, oldest first (Redis answers in order)
  // The last of those not written yet: while answers are due, new commands wait for them and go
  // together, so Redis reads, runs, answers and logs them in one round.
  std::size_t held = 0;
  std::chrono::steady_clock::time_point quiet_since{};     // a (un)subscribe, and nothing heard since

  // Batching: what is held goes at due_us (cluster µs; 0: nothing held yet), or at once when a
  // command that may not wait joins it.
  std::int64_t slot_us = 0;
  std::function<std::int64_t()> clock_us;
  std::int64_t due_us = 0, last_write_slot = -2;
  bool urgent = false, holding = false;
  std::uint64_t hold_round = 0;  // a timer of an earlier round has nothing left to send

  bool connected() const { return ctx && (ctx->c.flags & REDIS_CONNECTED) != 0; }

  void armRead() {
    if (reading || !ctx || !want_read) return;
    reading = true;
    auto self = shared_from_this();
    if (!connected()) {
      // Still connecting: hiredis finishes the connect in its own handler.
      sd.async_wait(asio::posix::descriptor_base::wait_read, [self](boost::system::error_code ec) {
        self->reading = false;
        if (ec || !self->ctx) return;
        redisAsyncHandleRead(self->ctx);
        self->armRead();
        self->armWrite();
      });
      return;
    }
    sd.async_read_some(asio::buffer(in), [self](boost::system::error_code ec, std::size_t n) {
      self->reading = false;
      if (!self->ctx || ec == asio::error::operation_aborted) return;
      if (ec || n == 0) {
        // Closed or failed: hiredis reads it again itself, sees the end and drops the link.
        redisAsyncHandleRead(self->ctx);
        if (self->ctx) redisAsyncFree(self->ctx);
        return;
      }
      if (!self->resp3()) {
        redisReaderFeed(self->ctx->c.reader, self->in.data(), n);
        redisProcessCallbacks(self->ctx);
      } else if (!self->readResp3(n)) {
        if (self->ctx) redisAsyncFree(self->ctx);  // not Redis: nothing more can be read
        return;
      }
      self->armRead();
      self->armWrite();  // what waited for these answers
    });
  }

  // Answers go to their callbacks and pushes to the handler, in the order they came.
  bool readResp3(std::size_t n) {
    replies.clear();
    auto answer = [this] {
      if (replies.empty() || !ctx) return;
      redisReaderFeed(ctx->c.reader, replies.data(), replies.size());
      replies.clear();
      redisProcessCallbacks(ctx);
    };
    bool ok = resp3_reader.feed(std::string_view(in.data(), n), [&](bool is_push, std::string_view frame) {
      if (!ctx) return;  // closed by an earlier one
      quiet_since = {};
      if (!is_push) {
        replies.append(frame);
        return;
      }
      answer();
      if (!ctx) return;
      redisReaderFeed(push_reader, frame.data(), frame.size());
      void* r = nullptr;
      while (redisReaderGetReply(push_reader, &r) == REDIS_OK && r) {
        if (ctx) push(static_cast<redisReply*>(r));
        freeReplyObject(r);
        r = nullptr;
      }
    });
    answer();
    return ok;
  }

  // What was held is on its way.
  void written() {
    if (held && slot_us > 0) last_write_slot = clock_us() / slot_us;
    held = 0;
    due_us = 0;
    urgent = false;
    if (holding) {
      holding = false;
      ++hold_round;
      hold_timer.cancel();
    }
  }

  // True when what is held may wait for the slot's end, with the timer set for it.
  bool hold() {
    if (slot_us <= 0 || urgent || held == 0) return false;
    std::int64_t now = clock_us();
    if (due_us == 0) {
      std::int64_t slot = now / slot_us;
      due_us = slot > last_write_slot + 1 ? now : (slot + 1) * slot_us;  // idle: at once
    }
    if (due_us <= now || due_us - now > slot_us) return false;  // due, or the clock stepped back
    if (!holding) {
      holding = true;
      hold_timer.expires_after(std::chrono::microseconds(due_us - now));
      hold_timer.async_wait([self = shared_from_this(), round = hold_round](boost::system::error_code ec) {
        if (ec || round != self->hold_round || !self->ctx) return;
        self->holding = false;
        self->due_us = self->clock_us();  // the timer's word, wherever the clock stood when it was set
        self->armWrite();
      });
    }
    return true;
  }

  void armWrite() {
    if (writing || !ctx || !want_write) return;
    if (connected()) {
      if (sent.size() > held) return;  // answers are due: wait for them
      if (hold()) return;
      written();
      int done = 0;
      if (redisBufferWrite(&ctx->c, &done) == REDIS_ERR) {
        // Dropped from outside any hiredis call: hiredis's handler meets the error and disconnects.
        if (!flushing) {
          flushing = true;
          asio::post(sd.get_executor(), [self = shared_from_this()] {
            self->flushing = false;
            if (self->ctx) redisAsyncHandleWrite(self->ctx);
          });
        }
        return;
      }
      if (done) {
        want_write = false;
        return;
      }
    }
    // Connecting, or the socket is full: wait for room.
    writing = true;
    sd.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      self->writing = false;
      if (ec || !self->ctx || !self->want_write) return;
      self->written();
      redisAsyncHandleWrite(self->ctx);
      self->armWrite();
    });
  }
  // Exactly one end per attempt, whichever way it came.
  void down() {
    ready = false;
    if (auto f = std::exchange(on_down, nullptr)) {
      on_up = nullptr;
      f();
    }
  }
  void upNow() {
    ready = true;
    if (auto f = std::exchange(on_up, nullptr)) f();
  }
};

namespace {

using Io = RedisConnection::Io;

void addRead(void* p) {
  auto* io = static_cast<Io*>(p);
  io->want_read = true;
  io->armRead();
}
void delRead(void* p) { static_cast<Io*>(p)->want_read = false; }
void addWrite(void* p) {
  auto* io = static_cast<Io*>(p);
  io->want_write = true;
  io->armWrite();
}
void delWrite(void* p) { static_cast<Io*>(p)->want_write = false; }
void cleanup(void* p) {
  auto* io = static_cast<Io*>(p);
  io->ctx = nullptr;
  io->want_read = io->want_write = false;
  boost::system::error_code ec;
  io->sd.cancel(ec);
  io->hold_timer.cancel();
  io->sd.release();  // hiredis closes the descriptor itself
}

void onCommand(redisAsyncContext* c, void* reply, void* priv) {
  std::unique_ptr<RedisConnection::Callback> callback(static_cast<RedisConnection::Callback*>(priv));
  if (auto* io = static_cast<Io*>(c->data); io && !io->sent.empty()) io->sent.pop_front();
  (*callback)(static_cast<redisReply*>(reply));
}

void onDisconnect(const redisAsyncContext* c, int) { static_cast<Io*>(c->data)->down(); }

// A command's words as hiredis takes them.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      words.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int count() const { return static_cast<int>(words.size()); }
  std::vector<const char*> words;
  std::vector<std::size_t> lens;
};

}  // namespace

RedisConnection::RedisConnection(asio::io_context& ioc, RedisAddress address)
    : ioc_(ioc), address_(std::move(address)) {}

RedisConnection::~RedisConnection() { close(); }

void RedisConnection::connect(std::function<void()> on_up, std::function<void()> on_down) {
  close();
  io_ = std::make_shared<Io>(ioc_);
  io_->push = push_;
  if (push_) io_->push_reader = redisReaderCreate();
  io_->slot_us = slot_.count();
  io_->clock_us = clock_us_;
  io_->on_up = std::move(on_up);
  io_->on_down = std::move(on_down);
  redisAsyncContext* ctx = redisAsyncConnect(address_.host.c_str(), address_.port);
  if (!ctx || ctx->err) {
    if (ctx) redisAsyncFree(ctx);
    asio::post(ioc_, [io = io_] { io->down(); });
    return;
  }
  Io* io = io_.get();
  io->ctx = ctx;
  ctx->data = io;
  boost::system::error_code ec;
  io->sd.assign(ctx->c.fd, ec);
  ctx->ev.data = io;
  ctx->ev.addRead = addRead;
  ctx->ev.delRead = delRead;
  ctx->ev.addWrite = addWrite;
  ctx->ev.delWrite = delWrite;
  ctx->ev.cleanup = cleanup;
  redisAsyncSetDisconnectCallback(ctx, onDisconnect);
  std::weak_ptr<Io> weak = io_;
  if (io->resp3()) {
    // Before anything else, so every answer after it is RESP3 (Redis 6 or later).
    command({"HELLO", "3"}, [weak](redisReply* reply) {
      auto io = weak.lock();
      if (!io || (reply && reply->type != REDIS_REPLY_ERROR)) return;
      io->down();
      if (io->ctx) redisAsyncFree(io->ctx);
    });
  }
  // The first command (or the one after HELLO) completes the connect and proves the server answers.
  std::vector<std::string> first = {"SELECT", std::to_string(address_.db)};
  command(first, [weak](redisReply* reply) {
    auto io = weak.lock();
    if (!io) return;
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      io->down();
      if (io->ctx) redisAsyncFree(io->ctx);
      return;
    }
    io->upNow();
  });
}

bool RedisConnection::up() const { return io_ && io_->ready && io_->ctx; }

void RedisConnection::setBatching(std::chrono::microseconds slot, std::function<std::int64_t()> clock_us) {
  slot_ = clock_us ? slot : std::chrono::microseconds(0);
  clock_us_ = std::move(clock_us);
  if (io_) {
    io_->slot_us = slot_.count();
    io_->clock_us = clock_us_;
  }
}

void RedisConnection::command(const std::vector<std::string>& args, Callback callback, bool batched) {
  if (!io_ || !io_->ctx) {
    asio::post(ioc_, [cb = std::move(callback)] { cb(nullptr); });
    return;
  }
  Argv argv(args);
  auto* priv = new Callback(std::move(callback));
  io_->sent.push_back(std::chrono::steady_clock::now());
  ++io_->held;
  if (!batched) io_->urgent = true;
  if (redisAsyncCommandArgv(io_->ctx, onCommand, priv, argv.count(), argv.words.data(), argv.lens.data()) !=
      REDIS_OK) {
    io_->sent.pop_back();
    if (io_->held) --io_->held;
    std::unique_ptr<Callback> own(priv);
    asio::post(ioc_, [cb = std::move(*own)] { cb(nullptr); });
  }
}

void RedisConnection::subscribe(const std::vector<std::string>& args) {
  if (!io_ || !io_->ctx || !io_->resp3()) return;
  if (io_->quiet_since == std::chrono::steady_clock::time_point{}) io_->quiet_since = std::chrono::steady_clock::now();
  // Answered by pushes, not in the answers' order: written as it is, with no callback to wait for it.
  Argv argv(args);
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, argv.count(), argv.words.data(), argv.lens.data());
  if (len < 0) return;
  redisAppendFormattedCommand(&io_->ctx->c, cmd, static_cast<std::size_t>(len));
  redisFreeCommand(cmd);
  io_->urgent = true;
  io_->want_write = true;
  io_->armWrite();
}

bool RedisConnection::open() const { return io_ && io_->ctx; }

std::size_t RedisConnection::pending() const {
  if (!open()) return 0;
  return io_->sent.size() + (io_->quiet_since != std::chrono::steady_clock::time_point{} ? 1 : 0);
}

std::chrono::steady_clock::duration RedisConnection::oldestPending() const {
  if (!open()) return {};
  auto oldest = io_->quiet_since;
  if (!io_->sent.empty() && (oldest == std::chrono::steady_clock::time_point{} || io_->sent.front() < oldest))
    oldest = io_->sent.front();
  if (oldest == std::chrono::steady_clock::time_point{}) return {};
  return std::chrono::steady_clock::now() - oldest;
}

void RedisConnection::close() {
  if (!io_) return;
  auto io = std::move(io_);
  io->on_up = nullptr;
  io->on_down = nullptr;
  io->ready = false;
  if (io->ctx) redisAsyncFree(io->ctx);  // deferred by hiredis when inside one of its callbacks
}

std::string replyText(const redisReply* reply) {
  if (!reply) return "no connection";
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return "";
    default:
      return "(array)";
  }
}

}  // namespace khv::server
