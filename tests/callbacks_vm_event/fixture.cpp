/*
 * Prepares a database, a broker exchange and a simulated VM agent once for the suite, then offers
 * helpers that seed rows, run the VM handlers and read back what changed. A test usually seeds a
 * VM and its history, hands a message or a start/stop to a handler, and compares Postgres rows,
 * SQLite store rows or the commands that reached the agent. The node number and the agent pointer
 * are shared by the whole suite and set during suite setup, so node() and agent() are meaningful
 * only after it.
 */
#include "fixture.hpp"

#include <functional>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "callbacks/shared/svc_vm.hpp"
#include "core/uuid.hpp"
#include "road/recovery_pass.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace vi_event_test {

namespace {

constexpr const char* kVmHost = "Nivaro_VM";
constexpr const char* kProfileId = "7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a";

std::int32_t agent_node = 0;
nivaro_test::AgentSim* node_agent = nullptr;

}  // namespace

void ViEventTest::SetUpTestSuite() {
  stand_up({.name = "vi_event", .vhosts = {kVmHost}, .client_queue = false, .callback_waiters = false}, [] {
    // The remainder lies between 0 and 799999, so the node number has six digits: 23 becomes
    // 100023. The same number goes into the routing key and the node row, which must agree for
    // commands to that node to reach this agent.
    agent_node =
        100000 + static_cast<std::int32_t>(std::hash<std::string>{}(nivaro_test::unique_name("n")) % 800000);
    services().amqp.vm = kVmHost;
    // Without a task group every accepted pass is given up at once, so each request shows.
    services().recovery = ndd::road::RecoveryPass::create({});
    // An empty string means success, here and as the lambda's own result; other text is the error.
    // The exchange comes before the agent because the agent's queue is bound to it.
    if (auto declared = declare_exchange(kVmHost, "VM_xchange"); !declared.empty()) return declared;
    auto login = nivaro_test::broker_login(kVmHost);
    if (!login) return login.error();
    auto agent = nivaro_test::AgentSim::start({.login = *login,
                                               .queue = nivaro_test::unique_name("vi_event_agent"),
                                               .declare = true,
                                               .bindings = {{"VM_xchange", fmt::format("node_{}", agent_node)}}});
    if (!agent) return agent.error();
    node_agent = &keep(std::move(*agent));
    exec(fmt::format(R"(
    INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES ({0}, '{1}', 3, '10.0.0.5', 4, 1, '10.9.0.5');
    INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                               def_hv_flt_sigabort_restarts, extra_opts, state, is_cluster_shared)
        VALUES ('{2}', 'win-2022', 1, 2, 1, 2, 30, 5, '-profile', 'active', true);
    INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4429);
    INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({3}, 'agent-host', '192.0.2.7/24');
  )",
                     kPoolGuid, kPoolName, kProfileId, agent_node));
    return std::string();
  });
}

namespace {
// An absent value becomes the bare word NULL, so the VALUES list gets an SQL null and not a text.
std::string opt_sql(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }
}  // namespace

Outcome ViEventTest::svc(const std::string& method, std::int32_t vm_id) {
  namespace handlers = ndd::callbacks::vm::handlers;
  const auto ctx = context();
  return nivaro_test::run(method == "vms-start" ? handlers::start_svc_vm(ctx, vm_id) : handlers::stop_svc_vm(ctx, vm_id));
}

std::int32_t ViEventTest::node() { return agent_node; }
nivaro_test::AgentSim& ViEventTest::agent() { return *node_agent; }

void ViEventTest::create_vm(const VmSeed& seed) {
  const std::string root = std::to_string(800000 + seed.id);
  // The dataset goes in first because the machine row names its guid as root_dataset; VM 1201 gets
  // guid 801201. The guest JSON is pasted between single quotes, so it must not contain one.
  exec(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{2}/vm-{0}', {3}, 1, 0);
    INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                            root_dataset, boot_media, created, modified, rhost, last_node, guest, create_completed)
        VALUES ({0}, 1, 'vm-{0}', {4}, {5}, '{6}', {7}, 2147483648, 2, {3}, {1}, 0,
                '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00', {8}, {9}, {10}, {11});
  )",
                   seed.id, root, kPoolName, kPoolGuid, seed.admin_status, seed.os_type, kProfileId,
                   seed.hw_version ? std::to_string(*seed.hw_version) : "NULL", opt_sql(seed.rhost),
                   opt_sql(seed.last_node), seed.guest ? "'" + *seed.guest + "'" : "NULL",
                   seed.create_completed ? "true" : "false"));
  // A full seed gets the status row even when status_map is false.
  if (seed.status_map || seed.full)
    exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, 1, 100, now())", seed.id));
  // VM 1301 gets port 6301, outside the seeded pool of 4420 to 4429.
  if (seed.full)
    exec(fmt::format("INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({}, {})", seed.id, 5000 + seed.id));
}

void ViEventTest::add_history(std::int32_t vm_id, const std::vector<std::pair<int, int>>& rows) {
  // The age drops by one minute per row, so timestamps rise in the order given: two rows are
  // written 62 and 61 minutes ago. The last row is 61 minutes old however many there are.
  int age = static_cast<int>(rows.size()) + 60;
  for (const auto& [status, progress] : rows)
    exec(fmt::format("INSERT INTO vm.status_history (vm_id, status_id, progress, ts) VALUES ({}, {}, {}, now() - "
                     "interval '{} minutes')",
                     vm_id, status, progress, age--));
}

Outcome ViEventTest::deliver(const json& body, std::optional<std::string> correlation_id,
                             std::optional<std::string> user_id) {
  ndd::amqp::MessageContext message;
  const std::string text = body.dump();
  message.body.assign(text.begin(), text.end());
  message.correlation_id = std::move(correlation_id);
  message.user_id = std::move(user_id);
  const auto ctx = context();
  return nivaro_test::run(ndd::callbacks::vm::handle_vm_agent_event(ctx, message));
}

// The text bypasses json, so a test can send a body that does not parse.
Outcome ViEventTest::deliver_text(const std::string& body) {
  ndd::amqp::MessageContext message;
  message.body.assign(body.begin(), body.end());
  const auto ctx = context();
  return nivaro_test::run(ndd::callbacks::vm::handle_vm_agent_event(ctx, message));
}

std::int64_t ViEventTest::history_rows(std::int32_t vm_id) {
  return std::stoll(scalar(fmt::format("SELECT count(*) FROM vm.status_history WHERE vm_id = {}", vm_id)));
}

std::string ViEventTest::status_map(std::int32_t vm_id) {
  return scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", vm_id));
}

std::int64_t ViEventTest::store_rows(const std::string& table, std::int32_t vm_id) {
  SQLite::Database db(store_file(), SQLite::OPEN_READONLY);
  // A table name cannot be a bound parameter, so it is formatted into the statement.
  return db.execAndGet(fmt::format("SELECT count(*) FROM {} WHERE vm_id = {}", table, vm_id)).getInt64();
}

std::int64_t ViEventTest::job_rows_of_method(const std::string& method) {
  SQLite::Database db(store_file(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT count(*) FROM job_store WHERE method = ? AND internal = 'svc'");
  q.bind(1, method);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

void ViEventTest::store_exec(const std::string& sql) {
  // Without OPEN_CREATE, a missing store file throws here instead of leaving a new empty database
  // behind.
  SQLite::Database db(store_file(), SQLite::OPEN_READWRITE);
  db.exec(sql);
}

std::vector<nivaro_test::AgentMessage> ViEventTest::commands_for(std::int32_t vm_id) {
  auto settled = agent().settle();
  // A failed settle is recorded as a test failure, so the empty list returned after it cannot pass
  // for "no commands were sent".
  EXPECT_TRUE(settled) << settled.error();
  std::vector<nivaro_test::AgentMessage> out;
  if (!settled) return out;
  for (auto& m : *settled) {
    // The contains() check keeps operator[] from meeting a missing key. An absent id reads as 0,
    // which matches no VM with a positive id.
    const auto* id = m.json.is_object() && m.json.contains("params") ? &m.json["params"] : nullptr;
    if (id && id->is_object() && id->value("id", 0) == vm_id) out.push_back(m);
  }
  return out;
}

std::string time_uuid(ndd::callbacks::vm::UtcTime at) {
  // Version 1 UUIDs count 100-nanosecond ticks from 15 October 1582; this is that count at the
  // Unix epoch. Dividing by 100 takes the clock's count as nanoseconds.
  constexpr std::int64_t kGregorianToUnix = 0x01B21DD213814000LL;
  const std::uint64_t ticks = static_cast<std::uint64_t>(at.time_since_epoch().count() / 100 + kGregorianToUnix);
  ndd::core::Uuid::Bytes b = ndd::core::Uuid::random_v4().bytes();
  // The low 32 bits of the ticks come first, then bits 32 to 47, then the top 12 bits behind the
  // version digit 1. For the Unix epoch the text starts 13814000-1dd2-11b2.
  b[0] = static_cast<std::uint8_t>(ticks >> 24);
  b[1] = static_cast<std::uint8_t>(ticks >> 16);
  b[2] = static_cast<std::uint8_t>(ticks >> 8);
  b[3] = static_cast<std::uint8_t>(ticks);
  b[4] = static_cast<std::uint8_t>(ticks >> 40);
  b[5] = static_cast<std::uint8_t>(ticks >> 32);
  b[6] = static_cast<std::uint8_t>(0x10 | ((ticks >> 56) & 0x0F));
  b[7] = static_cast<std::uint8_t>(ticks >> 48);
  // Sets the two variant bits and leaves the other six random, like the bytes after them, so UUIDs
  // made for the same instant still differ.
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return ndd::core::Uuid(b).to_string();
}

}  // namespace vi_event_test
