// Publishing throughput on the local broker (the AMQP_* variables of `scripts/services env`):
// the library's publish paths at 1, 8 and 50 concurrent publishers beside raw librabbitmq on one
// channel. Every message goes to one queue capped at a few thousand messages, so the broker drops
// the oldest instead of piling up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

constexpr const char* kVhost = "mgmt_vhost";
constexpr std::size_t kPoolSize = 10;
constexpr int kEventThreads = 4;
// Messages per benchmark iteration, shared out among the publishers.
constexpr int kBatch = 400;
const std::string kBody(256, 'x');

struct BrokerSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

std::optional<BrokerSettings> broker_settings() {
  const char* host = std::getenv("AMQP_HOST");
  const char* port = std::getenv("AMQP_PORT");
  const char* user = std::getenv("AMQP_MGMT_DISPATCHER_USER");
  const char* pass = std::getenv("AMQP_MGMT_DISPATCHER_PASS");
  if (!host || !port || !user || !pass) return std::nullopt;
  return BrokerSettings{host, std::atoi(port), user, pass};
}

bool rpc_ok(amqp_connection_state_t st) { return amqp_get_rpc_reply(st).reply_type == AMQP_RESPONSE_NORMAL; }

// A plain librabbitmq connection: it declares the capped queue (exclusive, so it goes with the
// program) and serves the raw cases on channel 1 (no confirms) and channel 2 (confirms).
struct RawConnection {
  amqp_connection_state_t st = nullptr;
  std::string queue;
  std::uint64_t confirm_seq = 0;

  bool open(const BrokerSettings& b) {
    st = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st);
    if (!sock || amqp_socket_open(sock, b.host.c_str(), b.port) != AMQP_STATUS_OK) return false;
    auto login = amqp_login(st, kVhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(),
                            b.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_channel_open(st, 1);
    if (!rpc_ok(st)) return false;
    amqp_channel_open(st, 2);
    if (!rpc_ok(st)) return false;
    amqp_confirm_select(st, 2);
    if (!rpc_ok(st)) return false;

    queue = fmt::format("bench_publish_{}", ::getpid());
    amqp_table_entry_t args[1];
    args[0].key = amqp_cstring_bytes("x-max-length");
    args[0].value.kind = AMQP_FIELD_KIND_I32;
    args[0].value.value.i32 = 5000;
    amqp_queue_declare(st, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 1, 0, amqp_table_t{1, args});
    return rpc_ok(st);
  }

  ~RawConnection() {
    if (!st) return;
    amqp_connection_close(st, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(st);
  }

  int publish(amqp_channel_t channel) {
    amqp_basic_properties_t props{};
    return amqp_basic_publish(st, channel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props,
                              amqp_bytes_t{kBody.size(), const_cast<char*>(kBody.data())});
  }

  // Publishes on the confirm channel and reads frames until the broker acks this message.
  bool publish_confirmed() {
    if (publish(2) != AMQP_STATUS_OK) return false;
    const std::uint64_t tag = ++confirm_seq;
    for (;;) {
      amqp_frame_t f;
      if (amqp_simple_wait_frame(st, &f) != AMQP_STATUS_OK) return false;
      if (f.frame_type != AMQP_FRAME_METHOD || f.channel != 2) continue;
      if (f.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
      if (f.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
      auto* ack = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
      if (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag > tag)) return true;
    }
  }
};

// The broker connection, the library's pool and the event-loop threads the publishers run on.
struct Fixture {
  std::optional<BrokerSettings> broker = broker_settings();
  RawConnection raw;
  std::string pool_key = fmt::format("bench_{}", ::getpid());
  asio::io_context io{kEventThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::string error;

  Fixture() {
    if (!broker) {
      error = "AMQP_* variables are not set: set -a; . <(scripts/services env); set +a";
      return;
    }
    if (!raw.open(*broker)) {
      error = "cannot reach the broker or declare the queue";
      return;
    }
    for (int i = 0; i < kEventThreads; ++i) threads.emplace_back([this] { io.run(); });
    rmq::RabbitConnectionManager m{broker->user, broker->password, broker->host, kVhost,
                                   static_cast<std::uint16_t>(broker->port), 30};
    bool added = false;
    run_one([&]() -> asio::awaitable<void> {
      added = (co_await rmq::RabbitPools::add_pool(pool_key, m, kPoolSize)).has_value();
    });
    if (!added) error = "cannot register the pool";
  }

  ~Fixture() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class F>
  void run_one(F body) {
    std::latch done(1);
    asio::co_spawn(io, body, [&](std::exception_ptr) { done.count_down(); });
    done.wait();
  }

  int failed = 0;
  std::string first_error;

  // Runs `publishers` coroutines that together send `total` messages with `publish_one`; counts
  // the failures and keeps the first one's text.
  template <class PublishOne>
  void publish_batch(int publishers, int total, PublishOne publish_one) {
    std::atomic<int> next{0};
    std::mutex mu;
    std::latch done(publishers);
    auto fail = [&](std::string what) {
      std::lock_guard lk(mu);
      if (failed++ == 0) first_error = std::move(what);
    };
    for (int p = 0; p < publishers; ++p) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            while (next.fetch_add(1) < total)
              if (auto r = co_await publish_one(); !r) fail(r.error().to_string());
          },
          [&](std::exception_ptr e) {
            if (e) fail("exception");
            done.count_down();
          });
    }
    done.wait();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Unconfirmed publishing outruns the broker: what it has not taken yet waits in socket buffers
// and in its queue's mailbox. Waits until a confirmed probe comes back quickly, twice, and yields
// the time that took, so that no case pays for the one before it.
double settle(Fixture& f) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int quick = 0;
  while (quick < 2 && Clock::now() - start < std::chrono::seconds(30)) {
    const auto t = Clock::now();
    if (!f.raw.publish_confirmed()) break;
    if (Clock::now() - t < std::chrono::milliseconds(3)) {
      ++quick;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      quick = 0;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Besides items_per_second (the caller's view), taken_per_second counts the time the broker
// needed afterwards to catch up.
void count_messages(benchmark::State& state, Fixture& f, std::chrono::steady_clock::time_point started) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double total = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["taken_per_second"] = total / (elapsed + settle(f));
}

template <class PublishOne>
void run_publishers(benchmark::State& state, PublishOne publish_one) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int publishers = static_cast<int>(state.range(0));
  f.failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) f.publish_batch(publishers, kBatch, publish_one);
  if (f.failed)
    state.SkipWithError(fmt::format("{} publishes failed, the first with: {}", f.failed, f.first_error).c_str());
  count_messages(state, f, started);
}

// A channel from the pool for every message, closed again after the publish (how callers
// published before the pool kept publishing channels).
void BM_ChannelPerMessage(benchmark::State& state) {
  Fixture& f = fixture();
  run_publishers(state, [&f]() -> asio::awaitable<rmq::Result<void>> {
    auto ch = co_await rmq::RabbitPools::get_channel(f.pool_key);
    if (!ch) co_return std::unexpected(ch.error());
    auto published = co_await ch->publish("", f.raw.queue, {}, kBody, true);
    auto closed = co_await ch->close();
    co_return published ? closed : published;
  });
}
BENCHMARK(BM_ChannelPerMessage)->ArgName("publishers")->Arg(1)->Arg(8)->Arg(50)->UseRealTime();

// Pooled publishing on channels kept open, written to the socket without a confirm.
void BM_PooledPublish(benchmark::State& state) {
  Fixture& f = fixture();
  run_publishers(state, [&f]() -> asio::awaitable<rmq::Result<void>> {
    co_return co_await rmq::RabbitPools::publish(f.pool_key, "", f.raw.queue, {}, kBody);
  });
}
BENCHMARK(BM_PooledPublish)->ArgName("publishers")->Arg(1)->Arg(8)->Arg(50)->UseRealTime();

// Pooled publishing that waits for the broker's ack and would hear of a return.
void BM_PooledPublishMandatoryConfirmed(benchmark::State& state) {
  Fixture& f = fixture();
  run_publishers(state, [&f]() -> asio::awaitable<rmq::Result<void>> {
    co_return co_await rmq::RabbitPools::publish(f.pool_key, "", f.raw.queue, {}, kBody,
                                                 {.mandatory = true, .confirm = true});
  });
}
BENCHMARK(BM_PooledPublishMandatoryConfirmed)->ArgName("publishers")->Arg(1)->Arg(8)->Arg(50)->UseRealTime();

// librabbitmq alone on one connection and channel: the ceiling of a single owner thread.
void BM_RawPublish(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      if (f.raw.publish(1) != AMQP_STATUS_OK) {
        state.SkipWithError("amqp_basic_publish failed");
        return;
      }
  count_messages(state, f, started);
}
BENCHMARK(BM_RawPublish)->UseRealTime();

// librabbitmq alone, waiting for the broker's ack of each message before the next.
void BM_RawPublishConfirmed(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      if (!f.raw.publish_confirmed()) {
        state.SkipWithError("confirmed publish failed");
        return;
      }
  count_messages(state, f, started);
}
BENCHMARK(BM_RawPublishConfirmed)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
