#include "docstore/server.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <bson/bson.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "docstore/allocator.h"
#include "docstore/command_table.h"

namespace docstore {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Where the command table runs the request (see CommandCost). `kind` names what is read
// (command, database and collection) for ReadCosts.
struct Classified {
  bool heavy = false;
  uint64_t kind = 0;
};
Classified classify(const wire::Request& req) {
  Classified out;
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size())) return out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &b) || !bson_iter_next(&it)) return out;
  std::string_view name = bson_iter_key(&it);
  const CommandEntry* entry = find_command(name);
  if (!entry) return out;
  if (entry->cost == CommandCost::kPool) {
    out.heavy = true;
  } else if (entry->cost == CommandCost::kPoolUnlessById) {
    bson_iter_t f;
    out.heavy = !(bson_iter_init(&f, &b) && bson_iter_find_descendant(&f, "filter._id", &f));
  }
  if (!out.heavy) return out;
  // FNV-1a over the command name, its collection and the database.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view t) {
    for (unsigned char ch : t) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  auto text = [](const bson_iter_t& i) {
    uint32_t n = 0;
    const char* p = bson_iter_utf8(&i, &n);
    return std::string_view(p, n);
  };
  mix(name);
  if (BSON_ITER_HOLDS_UTF8(&it)) mix(text(it));
  bson_iter_t db;
  if (bson_iter_init_find(&db, &b, "$db") && BSON_ITER_HOLDS_UTF8(&db)) mix(text(db));
  out.kind = h;
  return out;
}

// What recent runs of each kind of read cost the server, so that reads that keep proving cheap
// run on their I/O thread instead of paying two thread switches each (an engine pass sends
// thousands of such finds and counts a second). A running average per slot of a table indexed by
// the kind's hash (kinds sharing a slot share an average); an unknown kind, and one whose
// average rises over kCheapNs, goes to the pool, so one that turns slow leaves the I/O thread
// after a run or two.
class ReadCosts {
 public:
  static constexpr int64_t kCheapNs = 100'000;
  bool cheap(uint64_t kind) const {
    const int64_t v = slots_[kind % kSlots].load(std::memory_order_relaxed);
    return v > 0 && v <= kCheapNs;
  }
  void record(uint64_t kind, std::chrono::steady_clock::duration took) {
    const int64_t ns = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    auto& slot = slots_[kind % kSlots];
    const int64_t old = slot.load(std::memory_order_relaxed);
    // A slow run counts at once; cheap ones bring the average down over a few runs.
    slot.store(old == 0 || ns > old ? ns : (old * 7 + ns) / 8, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kSlots = 4096;
  std::array<std::atomic<int64_t>, kSlots> slots_{};
};

// Free memory handed back to the system after long reads (release_free_memory): at once when
// none was handed back in the last kGap, else when that time is up (Server::Impl's trimmer).
// Trimming walks every allocator arena and makes the kernel flush the other cores' address
// translations, so one per long read cost more than the reads themselves once many ran each
// second.
class MemoryTrim {
 public:
  static constexpr std::chrono::milliseconds kGap{250};
  void after_long_read() {
    const int64_t now = now_ms();
    int64_t last = last_ms_.load();
    if (now - last >= kGap.count() && last_ms_.compare_exchange_strong(last, now)) {
      pending_ = false;
      release_free_memory();
    } else {
      pending_ = true;
    }
  }
  // The trimmer's round: the trim put off since the last one, if any.
  void if_pending() {
    if (!pending_.exchange(false)) return;
    last_ms_ = now_ms();
    release_free_memory();
  }

 private:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<int64_t> last_ms_{INT64_MIN / 2};
  std::atomic<bool> pending_{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, ServerState& st, asio::io_context& pool, MemoryTrim& trim, ReadCosts& costs)
      : sock_(std::move(sock)), st_(st), pool_(pool), trim_(trim), costs_(costs), idle_(sock_.get_executor()) {
    session_.connection_id = st_.next_connection_id.fetch_add(1);
    ++st_.connections;
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Only the replies a query thread sends itself are written synchronously; they must never
    // wait for a slow reader (asynchronous operations are not affected).
    sock_.non_blocking(true, ec);
  }
  ~Connection() { --st_.connections; }

  void start() { read_header(); }

 private:
  // Before login a client may send only the handshake and SASL steps: small messages.
  static constexpr size_t kMaxUnauthenticatedMessage = 8 * 1024;
  // A body is read into a buffer that grows as its bytes arrive (twice what came, from this),
  // never allocated from the declared length alone.
  static constexpr size_t kFirstRead = 64 * 1024;

  bool needs_login() const { return st_.auth && !session_.authenticated; }

  // An unauthenticated connection that completes no message within the limit is closed. Armed
  // while waiting for a message; a wait from an earlier arming finds the generation moved on.
  void arm_idle() {
    const uint64_t gen = ++idle_gen_;
    if (!needs_login()) return;
    armed_ = true;
    auto self = shared_from_this();
    idle_.expires_after(std::chrono::milliseconds(st_.unauthenticated_idle_ms));
    idle_.async_wait([this, self, gen](boost::system::error_code ec) {
      if (ec || gen != idle_gen_.load()) return;
      close("not authenticated within the time limit");
    });
  }
  // Also lets go of the wait (which holds the connection) at once.
  void disarm_idle() {
    ++idle_gen_;
    if (!armed_) return;
    armed_ = false;
    boost::system::error_code ec;
    idle_.cancel(ec);
  }
  // The peer went away: the connection ends now, not when its idle wait would have.
  void ended() { disarm_idle(); }

  void read_header() {
    arm_idle();
    auto self = shared_from_this();
    asio::async_read(sock_, asio::buffer(header_, 16), [this, self](boost::system::error_code ec, size_t) {
      if (ec) return ended();
      wire::Header h = wire::read_header(header_);
      if (h.length < 16 || h.length > wire::kMaxMessageSize) return close("message size out of range");
      if (h.op_code != wire::kOpMsg && h.op_code != wire::kOpQuery) return close("unsupported opcode");
      if (needs_login() && static_cast<size_t>(h.length) > kMaxUnauthenticatedMessage)
        return close("message of " + std::to_string(h.length) + " bytes before authentication");
      want_ = static_cast<size_t>(h.length);
      if (!resize_msg(std::min(want_, kFirstRead))) return;
      std::memcpy(msg_.data(), header_, 16);
      have_ = 16;
      read_body();
    });
  }

  bool resize_msg(size_t n) {
    try {
      msg_.resize(n);
      return true;
    } catch (const std::bad_alloc&) {
      close("out of memory for a message of " + std::to_string(want_) + " bytes");
      return false;
    }
  }

  void read_body() {
    if (have_ == want_) {
      disarm_idle();
      return handle();
    }
    if (have_ == msg_.size() && !resize_msg(std::min(want_, msg_.size() * 2))) return;
    auto self = shared_from_this();
    asio::async_read(sock_, asio::buffer(msg_.data() + have_, msg_.size() - have_),
                     [this, self](boost::system::error_code ec, size_t n) {
                       if (ec) return ended();
                       have_ += n;
                       read_body();
                     });
  }

  void handle() {
    req_ = wire::Request{};
    std::string why;
    try {
      if (wire::parse(msg_, req_, why) != wire::ParseStatus::kOk) return close(why);
    } catch (const std::bad_alloc&) {
      return close("out of memory for a message of " + std::to_string(msg_.size()) + " bytes");  // not the server's end
    }
    const Classified what = classify(req_);
    if (what.heavy && costs_.cheap(what.kind)) {
      const auto started = std::chrono::steady_clock::now();
      Outcome out = run_request(st_, session_, req_);
      costs_.record(what.kind, std::chrono::steady_clock::now() - started);
      return respond_when_durable(std::move(out));
    }
    if (what.heavy) {
      auto self = shared_from_this();
      asio::post(pool_, [this, self, kind = what.kind] {
        const auto started = std::chrono::steady_clock::now();
        Outcome out = run_request(st_, session_, req_);
        costs_.record(kind, std::chrono::steady_clock::now() - started);
        if (out.wait_lsn == 0 && !out.close) {
          send_from_pool(std::move(out));
        } else {
          asio::post(sock_.get_executor(),
                     [this, self, out = std::move(out)]() mutable { respond_when_durable(std::move(out)); });
        }
        // A long read built and freed much on this thread's allocator arena; each arena would
        // otherwise keep its own high-water mark, and resident memory grow to a multiple of
        // one read's peak. Given back after the reply is on its way.
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(20)) trim_.after_long_read();
      });
      return;
    }
    respond_when_durable(run_request(st_, session_, req_));
  }

  // An acknowledged write is answered once the journal holds it; meanwhile this thread serves
  // its other connections.
  void respond_when_durable(Outcome out) {
    if (out.wait_lsn == 0 || out.reply.empty()) return respond(std::move(out));
    auto self = shared_from_this();
    auto held = std::make_shared<Outcome>(std::move(out));
    st_.store->when_durable(held->wait_lsn, held->wait_j, [this, self, held](bool ok) {
      // Not durable (a full disk): the client must not take it as done.
      if (!ok) held->reply = journal_failed_reply();
      asio::post(sock_.get_executor(), [this, self, held] { respond(std::move(*held)); });
    });
  }

  void respond(Outcome out) {
    if (out.close) return close("protocol violation");
    if (out.reply.empty()) {
      read_header();
      return;
    }
    frame(out);
    write_rest(0);
    // out (and the command it holds) is freed here, after the reply's first send.
  }

  // A query thread answers on its own: it writes what the socket takes at once and starts the
  // next read, so that the connection's I/O thread is not woken only to send the reply. What
  // the socket does not take at once goes on from the I/O thread.
  void send_from_pool(Outcome out) {
    if (out.reply.empty()) {
      read_header();
      return;
    }
    frame(out);
    const size_t total = reply_prefix_.size() + reply_.size();
    size_t sent = 0;
    boost::system::error_code ec;
    while (sent < total && !ec) sent += sock_.write_some(pending(sent), ec);
    if (sent == total) return sent_all();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return;  // the peer is gone
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [this, self, sent] { write_rest(sent); });
  }

  // The reply's framing before its body, which is sent where it lies.
  void frame(Outcome& out) {
    int32_t rid = st_.next_request_id.fetch_add(1);
    reply_prefix_ = req_.legacy_query ? wire::op_reply_prefix(rid, req_.header.request_id, out.reply.size(), false)
                                      : wire::op_msg_prefix(rid, req_.header.request_id, out.reply.size());
    reply_ = std::move(out.reply);
    if (msg_.capacity() > (1u << 20)) std::string().swap(msg_);
  }

  std::array<asio::const_buffer, 2> pending(size_t sent) const {
    const size_t p = reply_prefix_.size();
    if (sent < p) return {asio::buffer(reply_prefix_.data() + sent, p - sent), asio::buffer(reply_)};
    return {asio::const_buffer(), asio::buffer(reply_.data() + (sent - p), reply_.size() - (sent - p))};
  }

  void write_rest(size_t sent) {
    auto self = shared_from_this();
    asio::async_write(sock_, pending(sent), [this, self](boost::system::error_code ec, size_t) {
      if (ec) return;
      sent_all();
    });
  }

  void sent_all() {
    if (reply_.capacity() > (1u << 20)) std::string().swap(reply_);
    read_header();
  }

  void close(const std::string& why) {
    disarm_idle();
    boost::system::error_code ec;
    spdlog::warn("connection {}: closed: {}", session_.connection_id, log_safe(why));
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  tcp::socket sock_;
  ServerState& st_;
  asio::io_context& pool_;
  MemoryTrim& trim_;
  ReadCosts& costs_;
  Session session_;
  wire::Request req_;
  uint8_t header_[16];
  std::string msg_;
  size_t want_ = 0, have_ = 0;  // the message's declared length; its bytes read so far
  asio::steady_timer idle_;
  std::atomic<uint64_t> idle_gen_{0};
  bool armed_ = false;  // a wait is pending on idle_
  std::string reply_prefix_;
  std::string reply_;
};

}  // namespace

// One io_context per worker thread: a connection's reads, command and writes all run on its
// thread, so a request never hops threads (that costs more than the command itself).
struct Server::Impl {
  ServerState& st;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // After the workers: a pending accept it still holds at the end owns a socket of a worker's
  // context, so it is destroyed first.
  asio::io_context io;    // acceptor, signals, timers
  asio::io_context pool;  // heavy commands
  MemoryTrim trim;
  ReadCosts costs;
  asio::executor_work_guard<asio::io_context::executor_type> pool_guard = asio::make_work_guard(pool);
  std::atomic<size_t> next{0};
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer reaper;
  asio::steady_timer trimmer;
  asio::steady_timer retry;
  int threads;

  Impl(ServerState& s, const std::string& bind, int port, int n)
      : st(s), acceptor(io), signals(io), reaper(io), trimmer(io), retry(io), threads(n) {
    for (int i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*workers.back()));
    }
    tcp::endpoint ep(asio::ip::make_address(bind), static_cast<unsigned short>(port));
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }

  void accept() {
    auto& ctx = *workers[next++ % workers.size()];
    acceptor.async_accept(ctx, [this](boost::system::error_code ec, tcp::socket sock) {
      if (!ec) {
        auto conn = std::make_shared<Connection>(std::move(sock), st, pool, trim, costs);
        conn->start();
      }
      if (!acceptor.is_open()) return;
      if (ec && ec != asio::error::operation_aborted) {
        // Out of descriptors or the like: back off instead of spinning.
        spdlog::warn("accept failed: {}", ec.message());
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](boost::system::error_code) { accept(); });
        return;
      }
      accept();
    });
  }

  void run_trimmer() {
    trimmer.expires_after(MemoryTrim::kGap);
    trimmer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      trim.if_pending();
      run_trimmer();
    });
  }

  void reap() {
    reaper.expires_after(std::chrono::seconds(5));
    reaper.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      st.cursors.reap(std::chrono::minutes(10));
      reap();
    });
  }
};

Server::Server(ServerState& state, const std::string& bind, int port, int threads)
    : impl_(std::make_unique<Impl>(state, bind, port, threads)) {}

Server::~Server() = default;

void Server::run(bool handle_signals) {
  if (handle_signals) {
    impl_->signals.add(SIGINT);
    impl_->signals.add(SIGTERM);
    impl_->signals.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) stop();
    });
  }
  impl_->accept();
  impl_->reap();
  impl_->run_trimmer();
  std::vector<std::thread> pool;
  for (int i = 0; i < impl_->threads; ++i)
    pool.emplace_back([this, i] {
      std::string n = "ds-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), n.c_str());
      impl_->workers[static_cast<size_t>(i)]->run();
    });
  for (int i = 0; i < impl_->threads; ++i)
    pool.emplace_back([this, i] {
      std::string n = "ds-query-" + std::to_string(i);
      pthread_setname_np(pthread_self(), n.c_str());
      impl_->pool.run();
    });
  pthread_setname_np(pthread_self(), "ds-accept");
  impl_->io.run();
  for (auto& g : impl_->guards) g.reset();
  impl_->pool_guard.reset();
  for (auto& w : impl_->workers) w->stop();
  impl_->pool.stop();
  for (auto& t : pool) t.join();
}

void Server::stop() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->signals.cancel(ec);
    impl_->io.stop();
  });
}

}  // namespace docstore
