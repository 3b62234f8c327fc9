// Agent command publishing on the local broker (the AMQP_* variables of `scripts/services env`):
// commands to a storage agent through publish_to_storage_node (pooled channels, mandatory, publisher
// confirms, the rpc_id header) at 1, 8 and 50 concurrent publishers, beside raw librabbitmq on one
// channel with the same message, unconfirmed and confirmed. The agent's queue is capped at a few
// thousand messages, so the broker drops the oldest instead of piling up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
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
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "publish/storage.hpp"
#include "core/uuid.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
namespace pub = ndd::publish;

constexpr const char* kVhost = "storage_vhost";
constexpr std::size_t kPoolSize = 10;  // AMQP_POOL_SIZE's default
constexpr int kEventThreads = 4;
// Commands per benchmark iteration, shared out among the publishers.
constexpr int kBatch = 400;
const std::string kReplyTo = "desk_reply_queue";

struct BrokerSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

std::optional<BrokerSettings> broker_settings() {
  const char* host = std::getenv("AMQP_HOST");
  const char* port = std::getenv("AMQP_PORT");
  const char* user = std::getenv("AMQP_MGMT2STORAGE_USER");
  const char* pass = std::getenv("AMQP_MGMT2STORAGE_PASS");
  if (!host || !port || !user || !pass) return std::nullopt;
  return BrokerSettings{host, std::atoi(port), user, pass};
}

// The command every case sends: a storage agent's "filesystems-get" of a few hundred bytes.
nlohmann::json command(const std::string& rpc_id) {
  return {{"id", rpc_id},
          {"jsonrpc", "2.0"},
          {"method", "filesystems-get"},
          {"params", {{"pool_guid", "12345678901234567890"}, {"names", {"vdc_1", "vdc_2", "vdc_3"}}, {"recursive", true}, {"padding", std::string(160, 'x')}}}};
}

bool rpc_ok(amqp_connection_state_t st) { return amqp_get_rpc_reply(st).reply_type == AMQP_RESPONSE_NORMAL; }

// A plain librabbitmq connection: it declares the exchange and the capped agent queue (exclusive,
// so it goes with the program) and serves the raw cases on channel 1 (no confirms) and channel 2
// (confirms).
struct RawConnection {
  amqp_connection_state_t st = nullptr;
  std::string queue;
  std::string routing_key;
  std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  std::string body = command(rpc_id).dump();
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

    // As the start-up topology declares it.
    amqp_exchange_declare(st, 1, amqp_cstring_bytes("ctrl"), amqp_cstring_bytes("direct"), 0, 1, 0, 0, amqp_empty_table);
    if (!rpc_ok(st)) return false;
    const int node = 900000 + ::getpid() % 90000;
    routing_key = fmt::format("storage-queue-{}", node);
    queue = fmt::format("bench_agent_publish_{}", ::getpid());
    amqp_table_entry_t args[1];
    args[0].key = amqp_cstring_bytes("x-max-length");
    args[0].value.kind = AMQP_FIELD_KIND_I32;
    args[0].value.value.i32 = 5000;
    amqp_queue_declare(st, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 1, 0, amqp_table_t{1, args});
    if (!rpc_ok(st)) return false;
    amqp_queue_bind(st, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes("ctrl"),
                    amqp_cstring_bytes(routing_key.c_str()), amqp_empty_table);
    return rpc_ok(st);
  }

  std::int32_t node() const { return std::stoi(routing_key.substr(routing_key.rfind('-') + 1)); }

  ~RawConnection() {
    if (!st) return;
    amqp_connection_close(st, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(st);
  }

  // The same message the publisher sends: properties, the rpc_id header, the body.
  int publish(amqp_channel_t channel, bool mandatory) {
    amqp_table_entry_t header;
    header.key = amqp_cstring_bytes("rpc_id");
    header.value.kind = AMQP_FIELD_KIND_UTF8;
    header.value.value.bytes = amqp_cstring_bytes(rpc_id.c_str());
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                   AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_HEADERS_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = 2;
    props.correlation_id = amqp_cstring_bytes(rpc_id.c_str());
    props.reply_to = amqp_cstring_bytes(kReplyTo.c_str());
    props.headers = amqp_table_t{1, &header};
    return amqp_basic_publish(st, channel, amqp_cstring_bytes("ctrl"), amqp_cstring_bytes(routing_key.c_str()),
                              mandatory ? 1 : 0, 0, &props, amqp_bytes_t{body.size(), body.data()});
  }

  // Publishes mandatory on the confirm channel and reads frames until the broker acks it.
  bool publish_confirmed() {
    if (publish(2, true) != AMQP_STATUS_OK) return false;
    const std::uint64_t tag = ++confirm_seq;
    for (;;) {
      amqp_frame_t f;
      if (amqp_simple_wait_frame(st, &f) != AMQP_STATUS_OK) return false;
      if (f.frame_type != AMQP_FRAME_METHOD || f.channel != 2) continue;
      if (f.payload.method.id == AMQP_BASIC_NACK_METHOD || f.payload.method.id == AMQP_BASIC_RETURN_METHOD) return false;
      if (f.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
      auto* ack = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
      if (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag > tag)) return true;
    }
  }
};

// The broker connection, the storage pool and the event-loop threads the publishers run on.
struct Fixture {
  std::optional<BrokerSettings> broker = broker_settings();
  RawConnection raw;
  ndd::services::Services services{
      .config = {},
      .cluster_options = {},
      .postgres = ndd::db::PgPool(nullptr),
      .security_postgres = ndd::db::PgPool(nullptr),
      .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
      .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
      .mailer = std::nullopt,
      .amqp = {.storage = fmt::format("bench_storage_{}", ::getpid())},
      .export_area = {},
      .blocking = {},
      .tasks = nullptr,
  };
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
      error = "cannot reach the broker or declare the agent queue";
      return;
    }
    services.config.amqp_queue_prefix = "desk_";
    for (int i = 0; i < kEventThreads; ++i) threads.emplace_back([this] { io.run(); });
    rmq::RabbitConnectionManager m{broker->user, broker->password, broker->host, kVhost,
                                   static_cast<std::uint16_t>(broker->port), 30};
    bool added = false;
    run_one([&]() -> asio::awaitable<void> {
      added = (co_await rmq::RabbitPools::add_pool(services.amqp.storage, m, kPoolSize)).has_value();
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

  // Runs `publishers` coroutines that together send `total` commands; counts the failures and
  // keeps the first one's text.
  void publish_batch(int publishers, int total) {
    std::atomic<int> next{0};
    std::mutex mu;
    std::latch done(publishers);
    auto fail = [&](std::string what) {
      std::lock_guard lk(mu);
      if (failed++ == 0) first_error = std::move(what);
    };
    const std::int32_t node = raw.node();
    for (int p = 0; p < publishers; ++p) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            while (next.fetch_add(1) < total) {
              const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
              if (auto r = co_await pub::publish_to_storage_node(services, node, rpc_id, command(rpc_id)); !r)
                fail(r.error().to_string());
            }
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

// Waits until a confirmed probe comes back quickly, twice, and yields the time that took, so that
// no case pays for the one before it.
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

void count_commands(benchmark::State& state, Fixture& f, std::chrono::steady_clock::time_point started) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double total = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["taken_per_second"] = total / (elapsed + settle(f));
}

// publish_to_storage_node: pooled channel, mandatory, confirmed, rpc_id header, sorted body.
void BM_AgentCommand(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int publishers = static_cast<int>(state.range(0));
  f.failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) f.publish_batch(publishers, kBatch);
  if (f.failed)
    state.SkipWithError(fmt::format("{} commands failed, the first with: {}", f.failed, f.first_error).c_str());
  count_commands(state, f, started);
}
BENCHMARK(BM_AgentCommand)->ArgName("publishers")->Arg(1)->Arg(8)->Arg(50)->UseRealTime();

// librabbitmq alone on one connection and channel, the same message, written without a confirm.
void BM_RawPublish(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      if (f.raw.publish(1, false) != AMQP_STATUS_OK) {
        state.SkipWithError("amqp_basic_publish failed");
        return;
      }
  count_commands(state, f, started);
}
BENCHMARK(BM_RawPublish)->UseRealTime();

// librabbitmq alone, mandatory, waiting for the broker's ack of each message before the next: what
// one publisher of the agent commands would get without pooling.
void BM_RawPublishMandatoryConfirmed(benchmark::State& state) {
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
  count_commands(state, f, started);
}
BENCHMARK(BM_RawPublishMandatoryConfirmed)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
