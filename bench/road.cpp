// The whole request road of the running service on the local services (`scripts/services env`):
// the service binary is started once against a fresh database, every client logs in as the
// administrator once (a session of its own, as real clients have), and then 1, 8 and 50
// clients call `vm-statuses` back to back, each sending its next request when the previous
// answer arrived; 50 clients sharing one session are shown beside it. Beside those, the same
// clients against a plain echo consumer on the same broker: the floor any request/reply over
// AMQP pays.
//
// Counters: req_per_s (all clients together), p50_ms and p99_ms (one request's round trip as
// the client sees it), errors (answers that were not a result, or none within 10 s).
// NIVARO_BENCH_SECONDS sets the measured time of each case (default 5); NIVARO_DISPATCHER_BINARY
// another service binary than this build's, and NIVARO_BENCH_PGBENCH_DIR another folder holding
// road_pgbench and road_statements.sql (an older tree's bench/, beside its binary).
//
// Afterwards, when pgbench is on the PATH, bench/road_pgbench runs the road's own statements
// against the same (migrated) database at 1 and 50 clients with a session each (and 50 sharing
// one), so the database's share can be read beside the road. The last line puts the road
// against those floors:
//   road: throughput_ratio=X p99_ratio=Y c1_ratio=Z pgbench_c1_ms=W
// X = road / min(echo, pgbench) in requests per second at 50 clients, Y = road p99 / pgbench p99
// at 50 clients, Z = road p50 at 1 client / (pgbench's mean latency + echo p50 at 1 client),
// W = pgbench's mean latency at 1 client (pgbench with a session per client throughout).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>

#include "support/loopback.hpp"
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <crypt.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kVhost = "mgmt_vhost";
constexpr std::string_view kServing = "Dispatcher initialized and running";
constexpr int kEchoThreads = 4;
constexpr int kMaxClients = 50;

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// A random (version 4) UUID: the request's id and its correlation id.
std::string random_uuid() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t hi = gen(), lo = gen();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

// A bcrypt hash of cost 10, the kind the service stores and checks.
std::optional<std::string> bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) return std::nullopt;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (!out || out[0] == '*') return std::nullopt;
  return std::string(out);
}

std::string unique_suffix() {
  std::random_device rd;
  return fmt::format("{}_{:08x}", ::getpid(), rd());
}

// ---------------------------------------------------------------------------------------------
// A blocking AMQP client on a connection of its own: one reply queue (server-named, exclusive),
// requests published to the default exchange, answers matched by correlation id.

bool rpc_ok(amqp_connection_state_t st) { return amqp_get_rpc_reply(st).reply_type == AMQP_RESPONSE_NORMAL; }

std::string text(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!st_) return;
    amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(st_);
  }

  // Logs in to `vhost` as the user named by the environment variables `user_var` and `pass_var`.
  std::string open(const char* vhost = kVhost, const char* user_var = "AMQP_MGMT_DISPATCHER_USER",
                   const char* pass_var = "AMQP_MGMT_DISPATCHER_PASS") {
    st_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    const std::string host = env_or("AMQP_HOST", "127.0.0.1");
    const int port = std::atoi(env_or("AMQP_PORT", "5672").c_str());
    if (!sock || amqp_socket_open(sock, host.c_str(), port) != AMQP_STATUS_OK) return "cannot reach the broker";
    const std::string user = env_or(user_var);
    const std::string pass = env_or(pass_var);
    if (amqp_login(st_, vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), pass.c_str())
            .reply_type != AMQP_RESPONSE_NORMAL)
      return "broker login refused";
    amqp_channel_open(st_, 1);
    if (!rpc_ok(st_)) return "channel refused";
    return {};
  }

  // Declares `name` (or a server-named exclusive queue when empty) and consumes it without acks.
  std::string consume(std::string name) {
    const bool exclusive = name.empty();
    auto* ok = amqp_queue_declare(st_, 1, name.empty() ? amqp_empty_bytes : bytes(name), 0, 0, exclusive ? 1 : 0, 1,
                                  amqp_empty_table);
    if (!ok || !rpc_ok(st_)) return "queue declaration refused";
    queue_ = text(ok->queue);
    amqp_basic_consume(st_, 1, bytes(queue_), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (!rpc_ok(st_)) return "consume refused";
    return {};
  }

  // Whether the broker has a queue `name` (a passive declaration); the channel is gone after a no.
  bool has_queue(const std::string& name) {
    amqp_queue_declare(st_, 1, bytes(name), 1, 0, 0, 0, amqp_empty_table);
    return rpc_ok(st_);
  }

  // Deletes `name`, whatever it holds; false when the broker refused.
  bool remove(const std::string& name) {
    amqp_queue_delete(st_, 1, bytes(name), 0, 0);
    return rpc_ok(st_);
  }

  // Publishes `body` to `queue` with the client headers the dispatcher reads.
  bool publish(const std::string& queue, const std::string& body, const std::string& correlation_id,
               bool client_headers, const std::string& reply_to) {
    amqp_table_entry_t entries[3];
    const auto str = [](amqp_table_entry_t& e, const char* k, const char* v) {
      e.key = amqp_cstring_bytes(k);
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = amqp_cstring_bytes(v);
    };
    str(entries[0], "vhost", kVhost);
    str(entries[1], "remote", "10.0.0.9");
    str(entries[2], "sync", "1");
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    p.content_type = amqp_cstring_bytes("application/json");
    if (!reply_to.empty()) {
      p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
      p.reply_to = bytes(reply_to);
    }
    if (!correlation_id.empty()) {
      p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      p.correlation_id = bytes(correlation_id);
    }
    if (client_headers) {
      p._flags |= AMQP_BASIC_HEADERS_FLAG;
      p.headers = amqp_table_t{3, entries};
    }
    return amqp_basic_publish(st_, 1, amqp_empty_bytes, bytes(queue), 0, 0, &p, bytes(body)) == AMQP_STATUS_OK;
  }

  struct Message {
    std::string body;
    std::string correlation_id;
    std::string reply_to;
  };

  // The next delivery, or nothing after `bound`.
  std::optional<Message> next(std::chrono::milliseconds bound) {
    amqp_maybe_release_buffers(st_);
    amqp_envelope_t env;
    timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
    auto r = amqp_consume_message(st_, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    Message m;
    m.body = text(env.message.body);
    const auto& props = env.message.properties;
    if (props._flags & AMQP_BASIC_CORRELATION_ID_FLAG) m.correlation_id = text(props.correlation_id);
    if (props._flags & AMQP_BASIC_REPLY_TO_FLAG) m.reply_to = text(props.reply_to);
    amqp_destroy_envelope(&env);
    return m;
  }

  // Publishes and waits for the answer carrying the same correlation id.
  std::optional<std::string> call(const std::string& queue, const std::string& body, const std::string& id,
                                  bool client_headers) {
    if (!publish(queue, body, id, client_headers, queue_)) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      auto m = next(std::chrono::milliseconds(500));
      if (m && (id.empty() || m->correlation_id.empty() || m->correlation_id == id)) return std::move(m->body);
    }
    return std::nullopt;
  }

  const std::string& queue() const { return queue_; }

 private:
  amqp_connection_state_t st_ = nullptr;
  std::string queue_;
};

// ---------------------------------------------------------------------------------------------
// The service process: output to a log file, started and stopped as an operator would.

class Service {
 public:
  Service(fs::path dir, std::map<std::string, std::string> env) : dir_(std::move(dir)), env_(std::move(env)) {}

  std::string start() {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "service.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, (dir_ / "work").c_str());
    std::string path = env_or("NIVARO_DISPATCHER_BINARY", NIVARO_DISPATCHER_BINARY);
    // Everything the service dials stays on this machine, or it is not started.
    if (auto foreign = nivaro_test::foreign_endpoint(env_, dir_ / "work"))
      return "the dispatcher was not started: " + *foreign;
    char* argv[] = {path.data(), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fmt::format("cannot start {}", path);
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      if (output().find(kServing) != std::string::npos) return {};
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return "the service ended before serving:\n" + output();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the service did not report serving within 90 s:\n" + output();
  }

  // SIGTERM, then the exit status (128 + signal when killed).
  int stop() {
    if (pid_ == 0) return -1;
    kill(pid_, SIGTERM);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = 0;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  ~Service() {
    if (pid_ != 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  std::string output() const {
    std::ifstream in(dir_ / "service.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = 0;
};

// ---------------------------------------------------------------------------------------------
// What the cases share: the dispatch queue, the cookie, the echo queue and the clients.

struct Road {
  std::string dispatch_queue;
  std::vector<std::string> cookies;  // one session per client, kMaxClients of them
  std::string echo_queue;
  std::vector<std::unique_ptr<Connection>> clients;  // opened once, kMaxClients of them
  std::atomic<bool> echo_stop{false};
  std::vector<std::jthread> echo_threads;

  // A run that ends early stops its echo threads too, so that it goes on to its clean-up.
  ~Road() { stop_echo(); }
  void stop_echo() {
    echo_stop = true;
    echo_threads.clear();
  }
};

Road* g_road = nullptr;
pid_t g_service_pid = 0;

// A figure of the service's /proc/<pid>/status (VmRSS, VmHWM) in MiB; 0 when unreadable.
double service_mib(const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", g_service_pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// What one case measured, kept for the closing comparison.
struct Figures {
  double per_s = 0, p50_ms = 0, p99_ms = 0;
};
std::mutex g_figures_mutex;
std::map<std::pair<std::string, int>, Figures> g_figures;  // (case, clients)

std::string rpc_body(const std::string& id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

double seconds_per_case() {
  const double s = std::atof(env_or("NIVARO_BENCH_SECONDS", "5").c_str());
  return s > 0 ? s : 5;
}

// Runs `clients` closed-loop clients for the case's time and reports the counters. `one` sends
// one request on a connection and tells whether a good answer came back.
template <class One>
void closed_loop(benchmark::State& state, const char* name, One one) {
  const int clients = static_cast<int>(state.range(0));
  const auto measured = std::chrono::duration<double>(seconds_per_case());
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> errors{0};
    // A short warm-up lets the service's pools and the broker's queues settle first.
    const auto start = Clock::now() + std::chrono::milliseconds(500);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(measured);
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          Connection& conn = *g_road->clients[c];
          for (;;) {
            const auto t0 = Clock::now();
            if (t0 >= end) break;
            const bool ok = one(conn, c);
            const auto t1 = Clock::now();
            if (t0 < start) continue;
            if (!ok) ++errors;
            else latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          }
        });
      }
    }
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(q * all.size()))]; };
    state.SetIterationTime(measured.count());
    state.counters["req_per_s"] = static_cast<double>(all.size()) / measured.count();
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
    {
      std::lock_guard lock(g_figures_mutex);
      g_figures[{name, clients}] = {static_cast<double>(all.size()) / measured.count(), pct(0.50), pct(0.99)};
    }
    if (all.empty()) state.SkipWithError("no request was answered");
  }
}

// The vm-statuses calls of the clients; `shared`: every client uses the first client's session.
void road_calls(benchmark::State& state, const char* name, bool shared) {
  std::vector<std::string> bodies;
  for (const auto& cookie : g_road->cookies)
    bodies.push_back(json{{"auth", {{"cookie", cookie}}}}.dump());
  closed_loop(state, name, [&](Connection& conn, int c) {
    const std::string id = random_uuid();
    const std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"vm-statuses","params":{}}})", id,
                                         bodies[shared ? 0 : c]);
    auto answer = conn.call(g_road->dispatch_queue, body, id, true);
    if (!answer) return false;
    auto j = json::parse(*answer, nullptr, false);
    return j.is_object() && j.contains("result");
  });
}

void BM_RoadVmStatuses(benchmark::State& state) { road_calls(state, "road", false); }

void BM_RoadVmStatusesOneSession(benchmark::State& state) { road_calls(state, "road_one_session", true); }

void BM_BrokerEcho(benchmark::State& state) {
  closed_loop(state, "echo", [&](Connection& conn, int c) {
    const std::string id = random_uuid();
    const json params = {{"auth", {{"cookie", g_road->cookies[c]}}}};
    auto answer = conn.call(g_road->echo_queue, rpc_body(id, "vm-statuses", params), id, true);
    return answer.has_value();
  });
}

// Bodies of 1 MiB (padding in the params, journalled with them) from 8 clients, after every other
// case; its figures are the service's resident size once they were answered (rss_mib) and its
// peak (hwm_mib): what the allocator keeps of large blocks.
void BM_RoadLargeBodies(benchmark::State& state) {
  const std::string padding(std::size_t{1} << 20, 'x');
  std::vector<std::string> bodies;
  for (const auto& cookie : g_road->cookies)
    bodies.push_back(json{{"auth", {{"cookie", cookie}}}, {"padding", padding}}.dump());
  closed_loop(state, "road_large", [&](Connection& conn, int c) {
    const std::string id = random_uuid();
    const std::string body =
        fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"vm-statuses","params":{}}})", id, bodies[c]);
    return conn.call(g_road->dispatch_queue, body, id, true).has_value();
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state.counters["rss_mib"] = service_mib("VmRSS");
  state.counters["hwm_mib"] = service_mib("VmHWM");
}

BENCHMARK(BM_RoadVmStatuses)->Arg(1)->Arg(8)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadVmStatusesOneSession)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrokerEcho)->Arg(1)->Arg(8)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadLargeBodies)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Answers every message of the echo queue to its reply_to with its body and correlation id.
void echo_loop(Connection& conn, const std::atomic<bool>& stop) {
  while (!stop) {
    auto m = conn.next(std::chrono::milliseconds(200));
    if (!m || m->reply_to.empty()) continue;
    conn.publish(m->reply_to, m->body, m->correlation_id, false, {});
  }
}

std::string seed_admin(const std::string& url) {
  auto hash = bcrypt("Ada-pw-1");
  if (!hash) return "bcrypt failed";
  pqxx::connection c(url);
  pqxx::work w(c);
  const auto uid = w.exec1("INSERT INTO management.an_user (name) VALUES ('ada') RETURNING id")[0].as<int>();
  w.exec_params("INSERT INTO auth_creds.asswords (user_id, assword) VALUES ($1, $2)", uid, *hash);
  w.exec_params("INSERT INTO management.user_role (user_id, role_id) VALUES ($1, 1)", uid);
  w.commit();
  return {};
}

// The durable queues the service declared for the run, on their virtual hosts: those under the
// run's own prefix, and with DISPATCHER_INSTANCE the instance's own reply queues beside the shared
// ones. Removed once the service stopped (on every way out of the run), so runs leave nothing on
// the broker; the image distributor's own queue takes no prefix, so it goes only when the run made it.
class RunQueues {
 public:
  RunQueues(std::string prefix, std::string instance) : prefix_(std::move(prefix)), instance_(std::move(instance)) {
    if (instance_.empty()) return;
    Connection c;
    own_event_queue_ = c.open(kImgdistr.vhost, kImgdistr.user_var, kImgdistr.pass_var).empty() &&
                       !c.has_queue(own(kImgdistr.reply_queue));
  }
  RunQueues(const RunQueues&) = delete;
  RunQueues& operator=(const RunQueues&) = delete;
  ~RunQueues() { remove(); }

  void remove() {
    if (removed_) return;
    removed_ = true;
    std::size_t removed = 0;
    for (const auto& h : kHosts) {
      std::vector<std::string> names;
      for (const char* q : h.queues) names.push_back(prefix_ + q);
      if (!instance_.empty() && h.reply_queue) names.push_back(own(prefix_ + h.reply_queue));
      removed += remove_on(h, names);
    }
    if (own_event_queue_) removed += remove_on(kImgdistr, {own(kImgdistr.reply_queue)});
    fmt::print("removed {} queue(s) of the run from the broker\n", removed);
  }

 private:
  struct Host {
    const char* vhost;
    const char* user_var;
    const char* pass_var;
    std::vector<const char*> queues;  // under the run's prefix
    const char* reply_queue;          // the shared reply queue an instance has its own beside, or null
  };
  inline static const Host kHosts[] = {
      {"mgmt_vhost", "AMQP_MGMT_DISPATCHER_USER", "AMQP_MGMT_DISPATCHER_PASS",
       {"dispatch", "authQ", "auth_Q3", "reply_queue", "echo"}, nullptr},
      {"Nivaro_VM", "AMQP_MGMT2VI_USER", "AMQP_MGMT2VI_PASS", {"2dispatcher", "vm_event"}, "2dispatcher"},
      {"nodeside_vhost", "AMQP_MGMT2NODESIDE_USER", "AMQP_MGMT2NODESIDE_PASS", {"reply_queue"}, "reply_queue"},
      {"storage_vhost", "AMQP_MGMT2STORAGE_USER", "AMQP_MGMT2STORAGE_PASS", {"reply_queue"}, "reply_queue"},
      {"san_vhost", "AMQP_MGMT2SAN_USER", "AMQP_MGMT2SAN_PASS", {"reply_queue"}, "reply_queue"},
      {"net_vhost", "AMQP_MGMT2NET_USER", "AMQP_MGMT2NET_PASS", {"reply_queue"}, "reply_queue"},
      {"Edge_vhost", "AMQP_MGMT2EDGE_USER", "AMQP_MGMT2EDGE_PASS", {"reply_queue"}, "reply_queue"},
  };
  // The image distributor's shared reply queue has no prefix.
  inline static const Host kImgdistr = {"imgdistr_vhost", "AMQP_MGMT2IMGDISTR_USER", "AMQP_MGMT2IMGDISTR_PASS", {},
                                        "event"};

  std::string own(const std::string& shared) const { return shared + "." + instance_; }

  static std::size_t remove_on(const Host& h, const std::vector<std::string>& names) {
    if (env_or(h.user_var).empty()) return 0;
    Connection c;
    if (!c.open(h.vhost, h.user_var, h.pass_var).empty()) return 0;
    std::size_t removed = 0;
    for (const auto& q : names) removed += c.remove(q) ? 1 : 0;
    return removed;
  }

  std::string prefix_, instance_;
  bool own_event_queue_ = false;
  bool removed_ = false;
};

// Every client logs in once, all at the same time: a session of its own each.
std::string log_in_every_client(Road& road, const std::string& prefix) {
  road.cookies.assign(road.clients.size(), {});
  std::vector<std::string> failures(road.clients.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t c = 0; c < road.clients.size(); ++c) {
      threads.emplace_back([&, c] {
        const std::string id = random_uuid();
        auto answer = road.clients[c]->call(
            prefix + "auth_Q3", rpc_body(id, "auth-login", {{"username", "ada"}, {"password", "Ada-pw-1"}}), {}, true);
        if (!answer) {
          failures[c] = "no login reply";
          return;
        }
        auto j = json::parse(*answer, nullptr, false);
        if (!j.is_object() || !j.contains("result")) {
          failures[c] = "login refused: " + *answer;
          return;
        }
        road.cookies[c] = j["result"]["data"]["cookie"]["APIEndpoint00"].get<std::string>();
      });
    }
  }
  for (const auto& f : failures)
    if (!f.empty()) return f;
  return {};
}

// One pgbench run of the road's statements: its rate, mean latency and latency percentiles
// (from its per-transaction log).
struct PgbenchFigures {
  double tps = 0, mean_ms = 0, p50_ms = 0, p99_ms = 0;
  bool ok = false;
};

PgbenchFigures run_pgbench(const std::string& url, const fs::path& dir, int clients, bool shared) {
  const std::string tag = fmt::format("pgbench_c{}{}", clients, shared ? "_one_session" : "");
  const fs::path logs = dir / tag;
  fs::create_directories(logs);
  const fs::path out = dir / (tag + ".out");
  // The service keeps its statements prepared per connection, so pgbench prepares them too.
  const std::string cmd = fmt::format(
      "CLIENTS={} SHARED_SESSION={} SECONDS_RUN={} '{}/road_pgbench' '{}' -M prepared -l --log-prefix='{}/tx' "
      ">'{}' 2>&1",
      clients, shared ? 1 : 0, static_cast<int>(seconds_per_case() + 0.5),
      env_or("NIVARO_BENCH_PGBENCH_DIR", NIVARO_SOURCE_DIR "/bench"), url, logs.string(), out.string());
  PgbenchFigures f;
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (rc != 0) {
    fmt::print("road_pgbench failed:\n{}\n", text);
    return f;
  }
  const auto number_after = [&](std::string_view key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
  };
  f.tps = number_after("tps = ");
  f.mean_ms = number_after("latency average = ");
  // Each line of the log: client, transaction, latency in microseconds, ...
  std::vector<double> latencies;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream log(entry.path());
    long client = 0, tx = 0;
    double us = 0;
    std::string rest;
    while (log >> client >> tx >> us && std::getline(log, rest)) latencies.push_back(us / 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
  };
  f.p50_ms = pct(0.50);
  f.p99_ms = pct(0.99);
  f.ok = f.tps > 0 && !latencies.empty();
  fmt::print("pgbench of the road's statements, {} client(s), {}: {:.0f} tps, latency mean {:.2f} ms, p50 {:.2f} ms, "
             "p99 {:.2f} ms\n",
             clients, shared ? "one session for all" : "a session each", f.tps, f.mean_ms, f.p50_ms, f.p99_ms);
  std::fflush(stdout);
  return f;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

int fail(const std::string& why) {
  fmt::print(stderr, "bench_road: {}\n", why);
  return 1;
}

int run(int argc, char** argv) {
  const std::string admin_url = env_or("NIVARO_TEST_PG_ADMIN_URL");
  if (admin_url.empty() || env_or("AMQP_PORT").empty())
    return fail("local services are not configured; set -a; . <(scripts/services env); set +a");
  benchmark::Initialize(&argc, argv);

  const std::string name = "bench_road_" + unique_suffix();
  {
    pqxx::connection c(admin_url);
    pqxx::nontransaction tx(c);
    tx.exec("CREATE DATABASE " + tx.quote_name(name));
  }
  const std::string url = admin_url.substr(0, admin_url.rfind('/') + 1) + name;
  struct DropDb {
    std::string admin, name;
    ~DropDb() {
      try {
        pqxx::connection c(admin);
        pqxx::nontransaction tx(c);
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name) + " WITH (FORCE)");
      } catch (...) {
        // A leftover database is harmless; its name says where it came from.
      }
    }
  } drop{admin_url, name};

  const fs::path dir = fs::temp_directory_path() / name;
  fs::create_directories(dir / "work");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["DATABASE_URL"] = url;
  env["SECURITY_DATABASE_URL"] = url;
  env["CLUSTER_NODE_QUANTITY"] = "1";
  env["CLUSTER_NODE_BASE"] = "1";
  env["TSC_FREQ"] = "2400000000";
  env["LOG_FORMAT"] = "compact";
  env["LOG_DIR"] = (dir / "log").string();
  env["SQLITE_DATABASE_URL"] = (dir / "sqlite" / "store.db").string();
  env["NIVARO_EXPORT_ROOT"] = (dir / "export").string();
  env["POSTGRES_MIGRATIONS_DIR"] = NIVARO_SOURCE_DIR "/migration/postgres_db/sql";
  env["SQLITE_MIGRATIONS_DIR"] = NIVARO_SOURCE_DIR "/migration/sqlite_db/sql";
  const std::string prefix = name + "_";
  env["AMQP_QUEUE_PREFIX"] = prefix;
  // No cluster manager answers here; its address stays on this machine all the same.
  env["CLUSTER_MANAGEMENT_IP"] = "127.0.0.1";

  // Declared before the service, so that on a way out it goes after the service stopped.
  RunQueues queues(prefix, env_or("DISPATCHER_INSTANCE"));
  Service service(dir, env);
  if (auto e = service.start(); !e.empty()) return fail(e);
  g_service_pid = service.pid();

  // The echo connections outlive the road, whose threads use them.
  std::vector<std::unique_ptr<Connection>> echo_conns;
  Road road;
  road.dispatch_queue = prefix + "dispatch";
  road.echo_queue = prefix + "echo";
  g_road = &road;
  for (int i = 0; i < kMaxClients; ++i) {
    auto c = std::make_unique<Connection>();
    if (auto e = c->open(); !e.empty()) return fail(e);
    if (auto e = c->consume({}); !e.empty()) return fail(e);
    road.clients.push_back(std::move(c));
  }
  for (int i = 0; i < kEchoThreads; ++i) {
    auto c = std::make_unique<Connection>();
    if (auto e = c->open(); !e.empty()) return fail(e);
    if (auto e = c->consume(road.echo_queue); !e.empty()) return fail(e);
    echo_conns.push_back(std::move(c));
  }
  for (auto& c : echo_conns) road.echo_threads.emplace_back([&road, conn = c.get()] { echo_loop(*conn, road.echo_stop); });

  if (auto e = seed_admin(url); !e.empty()) return fail(e);
  if (auto e = log_in_every_client(road, prefix); !e.empty()) return fail(e + "\n" + service.output());

  fmt::print("load average before: {}\n", load_average());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  road.stop_echo();
  const int status = service.stop();
  const std::string output = service.output();
  fmt::print("service stopped by SIGTERM, exit status {}; it wrote {} lines of output\n", status,
             std::count(output.begin(), output.end(), '\n'));
  if (status != 0) fmt::print("{}\n", output);
  queues.remove();

  // The database's own share: the road's statements alone, on the database the service migrated.
  bool compared = false;
  if (env_or("NIVARO_BENCH_PGBENCH", "1") != "0" && std::system("command -v pgbench >/dev/null 2>&1") == 0) {
    const auto c1 = run_pgbench(url, dir, 1, false);
    const auto c50 = run_pgbench(url, dir, kMaxClients, false);
    run_pgbench(url, dir, kMaxClients, true);
    fmt::print("load average after: {}\n", load_average());
    const auto figure = [](const char* name, int clients) {
      auto it = g_figures.find({name, clients});
      return it == g_figures.end() ? Figures{} : it->second;
    };
    const auto road1 = figure("road", 1), road50 = figure("road", kMaxClients);
    const auto echo1 = figure("echo", 1), echo50 = figure("echo", kMaxClients);
    if (c1.ok && c50.ok && road1.per_s > 0 && road50.per_s > 0 && echo1.per_s > 0 && echo50.per_s > 0) {
      fmt::print("road: throughput_ratio={:.2f} p99_ratio={:.2f} c1_ratio={:.2f} pgbench_c1_ms={:.2f}\n",
                 road50.per_s / std::min(echo50.per_s, c50.tps), road50.p99_ms / c50.p99_ms,
                 road1.p50_ms / (c1.mean_ms + echo1.p50_ms), c1.mean_ms);
      compared = true;
    }
  } else {
    fmt::print("pgbench not run (not on PATH, or NIVARO_BENCH_PGBENCH=0)\n");
  }
  if (!compared) fmt::print("road: no comparison (a case or pgbench gave no figure)\n");
  fs::remove_all(dir);
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
