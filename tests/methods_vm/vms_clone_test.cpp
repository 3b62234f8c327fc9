// vms-clone from the router to the storage agent: the checks and parameter errors, the clone's
// rows written in one transaction with the source locked, the "vms-create" command the storage
// agent of the pool's node gets (played on the real broker) with its pending records, the source
// lock held until the clone's job ends (here: by its time-out), and a command that cannot go out
// leaving nothing behind. Also the OS profile details a clone and a creation read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "auth/grants.hpp"
#include "callbacks/storage/area.hpp"
#include "db/entities/api_request/journal.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/pool.hpp"
#include "background/async_timeout.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/vm/clone_source_lock.hpp"
#include "methods/vm/clone_support.hpp"
#include "methods/vm/vms_clone.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/reply_stand.hpp"
#include "support/routing.hpp"
#include "support/vm_stand.hpp"
#include "support/run.hpp"

namespace vms_clone_test {
namespace {

using nlohmann::json;
using nivaro_test::Routed;
namespace vmm = ndd::methods::vm;
namespace dvm = ndd::domain::vm;
namespace vmdb = ndd::db::entities::vm;
namespace netdb = ndd::db::entities::network;

constexpr std::int32_t kNode = 71;          // its storage agent is played here
constexpr std::int32_t kSilentNode = 72;    // serves pool z72, no agent queue
// The seed inserts this profile with guest customisation 2, OS name 71 and type 2. The expected
// command repeats those values, so a change to the seeded profile has to be carried into the
// expected parameters of the main clone test.
constexpr const char* kProfile = "5e0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a71";
constexpr std::int32_t kNetwork = 710;
// The guest password doubles as a marker. It must reach the agent unchanged, be stored as *** in
// the pending record, and appear in no captured log message, so it has to be a text that nothing
// else would log by chance.
constexpr const char* kPassword = "S3cret-guest-pass";

// Null until the suite's set-up has run its final step, and commands() dereferences it without a
// check, so it is for the fixture's tests and not for the plain TEST cases.
nivaro_test::AgentSim* storage_agent = nullptr;
// make_source increments this before use, so the first source of a run is VM 901. Clones draw
// their ids from the machine sequence, which the seed moves to 5000, so the two ranges stay apart
// and an id shows which kind of VM it is.
std::int32_t last_vm = 900;
std::int32_t last_clone = 0;

ndd::auth::CallerGrants global_grants() { return nivaro_test::FrameSetup::unrestricted_grants(); }
// Grants limited to one vDC. The refusal cases use them to show that such a caller gets the same
// "not found" answer as for a missing VM, even when the source lies in the caller's own vDC.
ndd::auth::CallerGrants vdc_grants(std::int32_t vdc) {
  ndd::auth::CallerGrants g;
  g.scopes.push_back({.attr_id = ndd::auth::kVdcScopeAttribute, .value = vdc});
  return g;
}

// The guest section is compared as a whole in the clone's row and in the command. Its nesting
// matters too, because the pending record's copy is masked at users, root, password while the key
// list stays as it is.
json source_guest() {
  return {{"hostname", "src"},
          {"users", {{"root", {{"password", kPassword}, {"ssh-authorized-keys", json::array({"ssh-ed25519 AAAA"})}}}}}};
}

// One zvol of a source. The default size is exactly 1 GiB (1073741824 bytes), so a default source
// costs one GiB of storage quota, which the test of two competing clones counts on.
struct Disk {
  std::int32_t slot = 10;
  std::int64_t volsize = 1073741824;
  const char* name = "";  // "" gives "<pool>/vm-<id>-d<slot>"; nullptr none
  // Raw SQL pasted into the insert, so it must supply exactly four values in this order. For
  // example "500, NULL, 4096, 4096" sets the IOPS limit and both sector sizes and leaves the
  // bandwidth limit unset.
  const char* extra = "NULL, NULL, NULL, NULL";  // iops_limit, mbps_limit, sector_logical, sector_physical
};
// Slots here are stored slots, which lie 4 above the slots a client names: stored 5 is client slot
// 1 and stored 9 is client slot 5.
struct Port {
  std::int32_t slot = 5;  // stored
  const char* address = "10.171.0.200";  // nullptr: no IPv4 address
};
// The defaults describe a VM that can be cloned: stopped, unlocked, no service, not a clone, with
// a guest section and one disk. A test overrides just the field it is about, so changing a default
// here shifts the meaning of nearly all the cases.
struct Source {
  std::int32_t vdc = 8;
  std::int32_t pool = 7100;
  // Goes to vm.status_map as the observed state, apart from the machine row's own status, which
  // make_source sets to 1 for each source. Here 1 is stopped and 3 is running.
  std::int32_t observed = 1;
  // SQL text and not a bool, as is cloned_from below, so that a case can also write NULL.
  const char* locked = "false";
  std::int32_t service = 0;
  // An empty optional stores SQL NULL, which the clone refuses as having no guest section. The
  // text is quoted directly into the insert, so it must not contain a single quote.
  std::optional<std::string> guest = source_guest().dump();
  std::vector<Disk> disks = {Disk{}};
  std::vector<Port> ports = {};
  const char* cloned_from = "NULL";
};

class VmsClone : public nivaro_test::VmStand {
 protected:
  // The stand and its seed are shared by the whole suite, so rows left by one test are visible to
  // the next. That is why the tests make new sources, use new names and compare counts taken just
  // before a call rather than fixed totals.
  static void SetUpTestSuite() {
    // Each pool serves one situation: 7100 works, 7200 sits on a node without an agent, 7300 has
    // no node, 7400 is not consuming, and 7500 has a single console port where a clone needs two.
    // vDC 8 allows 1 GB of RAM and one CPU, less than a source's 2 GiB and two CPUs, so the clones
    // that succeed there also show that these two quotas do not refuse a clone.
    vm_stand_up({.name = "vmclone",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .storage_nodes = {kNode},
                 .seed = fmt::format(R"(
                   SELECT setval('vm.machine_id_seq', 5000);
                   INSERT INTO storage.pool (guid, name, current_node, lif, consuming, disks, redundancy, nvmf_inet) VALUES
                       (7100, 'z71', 71, '10.71.0.1', true, 1, 1, '10.9.0.71'),
                       (7200, 'z72', 72, '10.72.0.1', true, 1, 1, '10.9.0.72'),
                       (7300, 'z73', NULL, '10.73.0.1', true, 1, 1, '10.9.0.73'),
                       (7400, 'z74', 71, '10.74.0.1', false, 1, 1, '10.9.0.74'),
                       (7500, 'z75', 71, '10.75.0.1', true, 1, 1, '10.9.0.75');
                   INSERT INTO vm.console_lif_port (lif, port) SELECT l, g FROM unnest(ARRAY['10.71.0.1', '10.72.0.1',
                       '10.73.0.1']::inet[]) l, generate_series(5900, 5999) g;
                   INSERT INTO vm.console_lif_port (lif, port) VALUES ('10.75.0.1', 5900);
                   DELETE FROM vm.nvmf_console_port_pool;
                   INSERT INTO vm.nvmf_console_port_pool (port) SELECT generate_series(4420, 4519);
                   INSERT INTO vm.os_name (id, name, net_link_pattern, zero_based_link, default_shell)
                       VALUES (71, 'freebsd-os', 'vtnet', true, '/bin/sh'), (72, 'other-os', 'eth', true, '/bin/bash');
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, state, is_cluster_shared)
                       VALUES ('{}', 'freebsd-14', 71, 2, 1, 2, 'active', true);
                   INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores)
                       VALUES (8, 'eight', 1, 1000, 1), (9, 'nine', 100, NULL, 100), (10, 'ten', 100, 100, 100);
                   INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, default_gw, mtu)
                       VALUES ({}, 1, 'net710', '10.171.0.0/24', '10.171.0.1', 1500);
                   SELECT network.fill_blockaddr({}, '10.171.0.2', '10.171.0.250');
                   INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES ({}, 8), ({}, 9);
                 )",
                                  kProfile, kNetwork, kNetwork, kNetwork, kNetwork),
                 .then = [] {
                   // The agent belongs to the stand and exists once the stand is up, so the
                   // pointer is taken in this last step and not in a static initialiser.
                   storage_agent = storage_agent_of(kNode);
                   return std::string();
                 }});
  }

  // Writes a source straight into the tables, without going through a creation. The order follows
  // the references: the root dataset, the machine row, its status and console port, then disks and
  // ports. It returns the new VM's id.
  static std::int32_t make_source(const Source& s = {}) {
    const std::int32_t id = ++last_vm;
    // Each VM gets a block of 100 dataset guids. VM 901 has root 90000000 + 90100 = 90090100 and
    // its disks are 90090101, 90090102 and so on, so up to 99 disks fit before the block of VM 902
    // begins.
    const std::int64_t root = 90000000LL + id * 100;
    // The placeholders are numbered because the id, root and pool recur in several statements. The
    // console port 30000 + id lies outside the seeded pool of 4420 to 4519, so sources use up none
    // of the ports that clones draw from.
    exec(fmt::format(R"(
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, 'z/.vm/{0}', {2}, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                              root_dataset, boot_media, nvme, cpu_priority, service, gi_object, guest, locked,
                              cloned_from)
          VALUES ({0}, {3}, 'src{0}', 1, 2, '{4}', 4, 2147483648, 2, {2}, {1}, 0, true, 5, {5}, false, {6}, {7}, {8});
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, {9}, 100, now());
      INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {10});
    )",
                     id, root, s.pool, s.vdc, kProfile, s.service,
                     s.guest ? fmt::format("'{}'", *s.guest) : std::string("NULL"), s.locked, s.cloned_from,
                     s.observed, 30000 + id));
    std::int32_t k = 0;
    for (const auto& d : s.disks) {
      const std::int64_t guid = root + (++k);
      // Three outcomes: a null pointer stores NULL, an empty text gives the generated name, and
      // other text is taken as it is. The generated name begins with "z/" whatever the pool, for
      // example z/vm-901-d10, and the main clone test expects that text as origin_zvol.
      const std::string name = d.name == nullptr ? "NULL" : *d.name ? fmt::format("'{}'", d.name)
                                                                    : fmt::format("'z/vm-{}-d{}'", id, d.slot);
      exec(fmt::format(R"(
        INSERT INTO storage.dataset (guid, name, pool, type, volsize, iops_limit, mbps_limit, sector_logical,
                                     sector_physical) VALUES ({}, {}, {}, 3, {}, {});
        INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({}, {}, {});
      )",
                       guid, name, s.pool, d.volsize, d.extra, id, guid, d.slot));
    }
    // The MAC is built from the VM id modulo 256 and the slot: VM 901 with slot 5 gets
    // 02:00:00:00:85:05, as 901 - 768 = 133 = 0x85. The main clone test rebuilds this text to show
    // that the clone's MAC differs, so both places must change together.
    for (const auto& p : s.ports) {
      const std::string port = scalar(fmt::format(
          "INSERT INTO network.vale_port (network_id, port_mac, ip_guard, on_hold) VALUES ({}, '02:00:00:00:{:02x}:{:02x}', "
          "NULL, false) RETURNING id",
          kNetwork, id % 256, p.slot));
      // The port's id comes from the insert above, so the port row has to exist before it can be
      // assigned to the VM or given an address.
      exec(fmt::format("INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES ({}, {}, {})", id, port,
                       p.slot));
      // Without an allocation row the port counts as having no IPv4 address, and its clone then
      // gets none either.
      if (p.address)
        exec(fmt::format("INSERT INTO network.ippool_port_allocations (port, address, network, on_hold) "
                         "VALUES ({}, '{}', {}, false)",
                         port, p.address, kNetwork));
    }
    return id;
  }

  // The name is pasted in as an SQL expression, so callers can pass "guest::text" or a coalesce as
  // well as a plain column. A NULL reads back as empty text, which the check of the source's
  // cloned_from uses.
  static std::string column(std::int32_t vm, const char* name) {
    return scalar(fmt::format("SELECT {} FROM vm.machine WHERE id = {}", name, vm));
  }
  // NULL and false both read as "f", so a test need not care which of the two an unlocked row
  // holds.
  static std::string locked(std::int32_t vm) { return column(vm, "coalesce(locked, false)"); }
  // The clone of that name, "" when there is none.
  static std::string clone_named(const std::string& name) {
    // The aggregate yields one row even when no VM matches, so the lookup itself does not fail for
    // a missing clone and the result can be compared with an empty text.
    return scalar(fmt::format("SELECT coalesce(max(id)::text, '') FROM vm.machine WHERE name = '{}'", name));
  }
  // The counter runs through the whole suite, so a name is not reused and clone_named cannot pick
  // up a clone left by an earlier test.
  static std::string next_name() { return fmt::format("clone-{}", ++last_clone); }

  // Every row a clone may leave, counted: what a failed clone must leave as it found.
  static std::string footprint() {
    // Row counts over whole tables, joined into one text. An added or deleted row shows, but a
    // changed one does not, so the tests check the source's lock separately. Nothing else may
    // write these tables between the two readings being compared.
    return scalar(
        "SELECT concat_ws('/', (SELECT count(*) FROM vm.machine), (SELECT count(*) FROM network.vale_port), "
        "(SELECT count(*) FROM vm.vale_port_assignment), (SELECT count(*) FROM network.ippool_port_allocations), "
        "(SELECT count(*) FROM vm.console_port), (SELECT count(*) FROM vm.nvmf_console_port), "
        "(SELECT count(*) FROM vm.status_map), (SELECT count(*) FROM vm.status_history), "
        "(SELECT count(*) FROM vm.create_space_hold))");
  }

  // Returns a reference, and tests hold several at once, such as the first and second request of
  // the quota race. Requests made earlier must therefore stay in place when a new one is made.
  static const ndd::jsonrpc::JsonRpcRequest& request(std::optional<json> params) {
    return nivaro_test::kept_request("vms-clone", std::move(params));
  }
  // The request as the road hands it to the router, with its open journal row.
  static Routed route(const ndd::jsonrpc::JsonRpcRequest& request, const ndd::auth::CallerGrants& grants = global_grants()) {
    // The journal row has to exist before the call, as the request would have one by the time it
    // reaches the router. time_out later looks for exactly this unreplied row and would find
    // nothing without it.
    journal_row(request.id.to_string(), request.method);
    return nivaro_test::route_as(request, grants,
                                 {.services = services(), .stores = stores(), .reply_to = client().queue()});
  }

  // The base class name is spelled out because this overload hides it. Filtering by request id
  // keeps commands of other tests, which the same agent also received, out of the counts.
  static std::vector<nivaro_test::AgentMessage> commands(const std::string& rpc_id) {
    return VmStand::commands(*storage_agent, rpc_id);
  }
  // The routed reply's data.
  static json data_of(const ndd::frame::RoutedReply& reply) { return reply.result.value_or(json()).value("data", json()); }

  // The request's time-out, as the maintenance pass runs it.
  static void time_out(const std::string& rpc_id) {
    namespace journal = ndd::db::entities::api_request;
    // A copy of the pool handle, which the callback in the dependencies below captures by value.
    auto pool = services().postgres;
    auto rows = nivaro_test::run(pool.tx(
        [&](ndd::db::Tx& tx) { return journal::fetch_unreplied_by_ids(tx, {*ndd::core::Uuid::parse(rpc_id)}); }));
    // A fatal assertion here leaves this helper but not the test that called it. The caller
    // carries on, and its own checks on the lock, the journal and the pending records then fail as
    // well.
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    // The finalising code obtains its pool through a function that may fail, so the pool is
    // wrapped in one that succeeds each time.
    const ndd::background::FinalizeDeps deps{
        .postgres = [pool]() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return pool; },
        .stores = stores()};
    nivaro_test::run(ndd::background::finalize_stale_request(deps, pool, rows->front(),
                                                            ndd::background::FinalizeReason::AgentTimeout));
  }
};

// ---- what the clone builds, without services ---------------------------------------------------

TEST(CloneParams, DecodingAndItsRefusals) {
  // An empty message means that just the code is checked. It is used where the wording comes from
  // the decoder and is not pinned down here.
  struct Case {
    const char* name;
    std::optional<json> params;
    std::int32_t code;  // 0: accepted
    std::string message;
  };
  // Unknown keys are ignored, and an array may leave out the description but not exceed three
  // elements. The order of checks shows in the pair with vm_id 0: with a good name it is -32602,
  // with a blank name it is -202, so the name is checked before the range.
  const Case cases[] = {
      {"an object", json{{"vm_id", 5}, {"name", "c"}, {"description", "d"}, {"extra", 1}}, 0, ""},
      {"an array of two", json::array({5, "c"}), 0, ""},
      {"an array of three, description null", json::array({5, "c", nullptr}), 0, ""},
      {"absent params", std::nullopt, -32602, "missing field `vm_id`"},
      {"null params", json(nullptr), -32602, "missing field `vm_id`"},
      {"no name", json{{"vm_id", 5}}, -32602, "missing field `name`"},
      {"one element", json::array({5}), -32602, "invalid length 1, expected struct Params with 3 elements"},
      {"four elements", json::array({5, "c", "d", 1}), -32602, ""},
      {"vm_id 0", json{{"vm_id", 0}, {"name", "c"}}, -32602,
       R"(vm_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"a blank name", json{{"vm_id", 5}, {"name", "  "}}, -202, "name param is empty or whitespace-only"},
      {"a blank name wins over vm_id 0", json{{"vm_id", 0}, {"name", "\t"}}, -202,
       "name param is empty or whitespace-only"},
      {"vm_id as text", json{{"vm_id", "5"}, {"name", "c"}}, -32602, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = vmm::VmsCloneParams::parse(ndd::jsonrpc::JsonRpcRequest::create("vms-clone", c.params));
    // The accepted cases all carry vm_id 5 and name "c", which is why fixed values suffice here. A
    // new accepted case must use the same two or bring its own expectations.
    if (c.code == 0) {
      ASSERT_TRUE(p) << p.error().to_string();
      EXPECT_EQ(p->vm_id, 5);
      EXPECT_EQ(p->name, "c");
      continue;
    }
    ASSERT_FALSE(p);
    const auto reply = p.error().to_jsonrpc_response(std::nullopt);
    EXPECT_EQ(reply.code, c.code);
    if (!c.message.empty()) EXPECT_EQ(reply.message.value_or(""), c.message);
  }
}

// A stored slot from 5 to 9 keeps its place and is returned as the client slot, stored minus 4.
// Other slots, and absent ones, are moved to the lowest client slot from 1 to 5 that no kept port
// uses. The result follows the order of the source's ports and not the order of slots.
TEST(ClonePorts, TakeTheSourceSlotsAndNeverSlotZero) {
  using Row = vmdb::VmV4PortRow;
  struct Case {
    const char* name;
    std::vector<Row> ports;
    std::vector<std::int32_t> slots;  // empty: refused
  };
  // The network id is fixed at 1 because the refusal's text names the network.
  const auto at = [](std::optional<std::int32_t> slot) { return Row{.network_id = 1, .slot = slot}; };
  // Kept slots are reserved before any port is moved. With stored 4, 5 and 6 the last two keep 1
  // and 2, so the first port gets 3 although it comes first in the list. With 4 to 9 the five kept
  // ports fill all five slots and the port at 4 is refused.
  const Case cases[] = {
      {"client slots kept", {at(5), at(9), at(7)}, {1, 5, 3}},
      {"stored slot 4 takes the lowest free slot", {at(4), at(5), at(6)}, {3, 1, 2}},
      {"no stored slot, and a slot below 4", {at(std::nullopt), at(0)}, {1, 2}},
      {"a slot above 9 is moved too", {at(12), at(5)}, {2, 1}},
      {"no slot left", {at(4), at(5), at(6), at(7), at(8), at(9)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inputs = vmm::clone_port_inputs(c.ports);
    if (c.slots.empty()) {
      ASSERT_FALSE(inputs);
      // The expected text is fixed because one case is refused. Its stored slot 4 and network 1
      // come from that row.
      EXPECT_EQ(inputs.error(), "no free slot for the port on network 1 (source slot 4)");
      continue;
    }
    ASSERT_TRUE(inputs) << inputs.error();
    std::vector<std::int32_t> got;
    for (const auto& in : *inputs) got.push_back(in.slot);
    EXPECT_EQ(got, c.slots);
  }

  // What else a port input takes from its source port.
  const auto inputs = vmm::clone_port_inputs({Row{.network_id = 3, .ratelimit_mbits = 50, .address = "10.0.0.5",
                                                  .ip_guard = std::nullopt, .slot = 5},
                                              Row{.network_id = 4, .ip_guard = false, .slot = 6, .address_v6 = "2001:db8::5"}});
  // The first port has an IPv4 address and no guard setting, the second an IPv6 address and the
  // guard switched off, so the two together cover both sides of each choice.
  ASSERT_TRUE(inputs);
  const auto& a = (*inputs)[0];
  EXPECT_EQ(a.network_id, 3);
  EXPECT_EQ(a.ratelimit_mbits, 50);
  // An unset guard becomes 1, so a clone's port is guarded unless the source's port says false,
  // which gives 0 for the second port.
  EXPECT_EQ(a.ip_guard, 1);
  EXPECT_FALSE(a.skip_v4);
  EXPECT_TRUE(a.skip_v6);
  // The source's addresses and MAC must not be carried over, or two VMs would share them on one
  // network. The skip flags tell just which address families the new port should get.
  EXPECT_FALSE(a.address || a.mac || a.address_v6);
  const auto& b = (*inputs)[1];
  EXPECT_EQ(b.ip_guard, 0);
  // A port with an IPv6 address alone must not gain an IPv4 one by being cloned.
  EXPECT_TRUE(b.skip_v4);
  EXPECT_FALSE(b.skip_v6);
}

// Disks go through two numberings. The disk object carries the client slot, stored slot 10
// becoming 1, and building the command's parameters adds 9 again, so the agent sees 10 and 11.
TEST(CloneDisks, SizeObjectsAndTheirSlotsInTheCommand) {
  const std::vector<vmdb::VmV4DiskRow> disks = {
      {.volsize = 6442450944, .slot = 10, .name = "z/a"},
      {.mbps_limit = 20, .volsize = 4831838208, .slot = 11, .sector_logical = 4096},
      {.slot = 12}};
  // The sizes are 6442450944 bytes (6 GiB) and 4831838208 bytes (4.5 GiB), and the half GiB is
  // dropped. The third disk has no size and adds nothing, which the next check shows on its own
  // with 0.
  EXPECT_EQ(vmm::clone_disk_gib(disks), 10);  // 10.5 GiB in all
  EXPECT_EQ(vmm::clone_disk_gib({disks[2]}), 0);

  // The arguments after the disk are the dataset to clone from, the position in the list and the
  // incarnation time. This disk has no sector sizes of its own, so 512 logical and 4096 physical
  // are filled in.
  const json first = vmm::clone_disk_object(disks[0], "z/a", 0, 1700000000);
  EXPECT_EQ(first, (json{{"slot", 1}, {"size", 6442450944}, {"sequence", 0},
                         {"sector_size", {{"logical", 512}, {"physical", 4096}}}, {"origin_zvol", "z/a"},
                         {"incarnation", 1700000000}}));
  const json second = vmm::clone_disk_object(disks[1], "z/b", 1, 7);
  EXPECT_EQ(second.at("mbps_limit"), 20);
  // An unset limit leaves its key out and is not sent as null or 0.
  EXPECT_FALSE(second.contains("iops_limit"));
  EXPECT_EQ(second.at("sector_size"), (json{{"logical", 4096}, {"physical", 4096}}));

  // Entries that are not objects, or whose slot is not a number, are added to see that the slot
  // conversion passes them through unchanged and does not throw.
  vmm::CloneCreate clone{.description = std::nullopt, .disks = {first, second, json("not an object"), json{{"slot", "x"}}}};
  const json params = vmm::clone_create_params(clone);
  EXPECT_EQ(params.at("disks")[0].at("slot"), 10);
  EXPECT_EQ(params.at("disks")[1].at("slot"), 11);
  EXPECT_EQ(params.at("disks")[2], "not an object");
  EXPECT_EQ(params.at("disks")[3].at("slot"), "x");
  // A missing description is left out of the command, so the key appears after the description is
  // set below.
  EXPECT_FALSE(params.contains("description"));
  clone.description = "d";
  EXPECT_EQ(vmm::clone_create_params(clone).at("description"), "d");
}

// The job record's vm_id names the source (901) and not the new VM (5001). Whatever ends the job
// reads it to learn which VM to unlock, so putting the clone's id there would leave the source
// locked.
TEST(CloneJob, RecordsTheSourceItHoldsLocked) {
  vmm::CloneCreate clone{.rpc_id = "r", .reply_to = "q", .sync = true, .vm_id = 5001, .source_id = 901};
  const auto job = vmm::clone_job_record(clone);
  EXPECT_EQ(dvm::clone_source_of(job), 901);
  ndd::stores::JobRecord create{.rpc_id = "r", .method = "vms-create", .required = 1};
  // A plain creation uses the same method name, so the method alone cannot tell a clone's job
  // apart. Even with a vm_id it must yield no source, or ending a creation would unlock a VM that
  // it never locked.
  EXPECT_EQ(dvm::clone_source_of(create), std::nullopt);
  create.vm_id = 5001;  // a creation that names its VM still holds no source
  EXPECT_EQ(dvm::clone_source_of(create), std::nullopt);
  // The reverse check: the record is a full clone job except for its method, and that alone is
  // enough for no source to be reported.
  auto other = job;
  other.method = "vms-balloon";
  EXPECT_EQ(dvm::clone_source_of(other), std::nullopt);
}

// ---- the method ---------------------------------------------------------------------------------

TEST_F(VmsClone, ClonesAStoppedVmAndSendsTheStorageAgentItsCommand) {
  // The two disks carry different limits and sector sizes, and one of the two ports lacks an
  // address, so a mix-up between disks or ports would show in the command.
  const std::int32_t source = make_source(
      {.disks = {{.slot = 10, .volsize = 6442450944, .extra = "NULL, 100, NULL, NULL"},
                 {.slot = 11, .volsize = 4831838208, .extra = "500, NULL, 4096, 4096"}},
       .ports = {{.slot = 5, .address = "10.171.0.200"}, {.slot = 6, .address = nullptr}}});
  const std::string name = next_name();
  // Read from the database because the suite's seed refers to guest customisation 2 without
  // inserting it.
  const std::string gc_name = scalar("SELECT name FROM vm.guest_customization WHERE id = 2");
  // Must be created before the request is routed, as it is searched at the end for the guest
  // password.
  nivaro_observability::testing::ScopedCapture logs;

  // The clock is read on both sides of the call because the incarnation is the time in seconds at
  // which the command was built. The bounds are inclusive, since both readings and the value are
  // cut to whole seconds and may be equal.
  const auto before = std::chrono::system_clock::now();
  const auto& sent_request = request(json{{"vm_id", source}, {"name", name}, {"description", "copy"}});
  const std::string rpc_id = sent_request.id.to_string();
  const auto routed = route(sent_request);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(routed) << routed.error().to_string();
  // Success at this point means that the command was handed on and not that the clone is finished.
  // The client's final reply waits for the agent.
  EXPECT_TRUE(routed->relayed);
  const std::string clone_text = clone_named(name);
  ASSERT_FALSE(clone_text.empty());
  const std::int32_t clone = std::stoi(clone_text);
  EXPECT_GE(clone, 5000);
  EXPECT_EQ(data_of(*routed), (json{{"message", "relayed"}, {"vm_id", clone}}));

  // The clone's row, linked to its source; the source is locked, not changed otherwise.
  EXPECT_EQ(scalar(fmt::format(
                "SELECT concat_ws('/', name, description, os_type, os_profile, memory_count, cpu_count, pool, vdc, "
                "hw_version, status, service, cpu_priority, gi_object, nvme, cloned_from, disk_sequencer, host(vnc_host), "
                "coalesce(locked, false)) FROM vm.machine WHERE id = {}",
                clone)),
            fmt::format("{}/copy/2/{}/2147483648/2/7100/8/4/10/0/5/f/t/{}/2/10.71.0.1/f", name, kProfile, source));
  // The clone's row keeps the guest section with its real password. The masking checked further
  // down applies to the pending record.
  EXPECT_EQ(json::parse(column(clone, "guest::text")), source_guest());
  EXPECT_EQ(locked(source), "t");
  EXPECT_EQ(column(source, "cloned_from"), "");
  // Observed: creating, with its history.
  EXPECT_EQ(scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", clone)), "7/0");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.status_history WHERE vm_id = {} AND status_id = 7", clone)), "1");
  // Both ports are read from the clone's row and then used in two places: the reserved console
  // ports and the vnc part of the command. All three must agree.
  const std::int32_t vnc = std::stoi(column(clone, "vnc_port"));
  const std::int32_t text = std::stoi(column(clone, "txt_console_port"));
  // The list is sorted by port number while the expected text puts the VNC port first, so this
  // also requires the VNC port to be the lower of the two.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(port::text, ',' ORDER BY port) FROM vm.console_port WHERE vm_id = {}",
                               clone)),
            fmt::format("{},{}", vnc, text));
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.nvmf_console_port WHERE vm_id = {}", clone)), "1");

  // New ports on the source's networks: new MACs, a new address only where the source has one.
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(slot::text, ',' ORDER BY slot) FROM vm.vale_port_assignment "
                               "WHERE machine_id = {}", clone)),
            "5,6");
  const std::string first_port = scalar(fmt::format(
      "SELECT p.id FROM vm.vale_port_assignment a JOIN network.vale_port p ON p.id = a.port_id "
      "WHERE a.machine_id = {} AND a.slot = 5", clone));
  const std::string first_mac = scalar(fmt::format("SELECT port_mac::text FROM network.vale_port WHERE id = {}", first_port));
  const std::string first_address = scalar(fmt::format(
      "SELECT host(address) FROM network.ippool_port_allocations WHERE port = {}", first_port));
  // This is the MAC that make_source built for the source's slot 5.
  EXPECT_NE(first_mac, "02:00:00:00:" + fmt::format("{:02x}", source % 256) + ":05");
  EXPECT_NE(first_address, "10.171.0.200");
  // Needed beside the check above it, which an absent address would pass as well.
  EXPECT_FALSE(first_address.empty());
  EXPECT_EQ(scalar(fmt::format(
                "SELECT count(*) FROM vm.vale_port_assignment a JOIN network.ippool_port_allocations al "
                "ON al.port = a.port_id WHERE a.machine_id = {} AND a.slot = 6", clone)),
            "0");

  // The command, as the storage agent of the pool's node gets it.
  const auto sent = commands(rpc_id);
  ASSERT_EQ(sent.size(), 1u);
  // Replies are directed to the dispatcher's own reply queue, with the request id as correlation
  // id. The client's queue is not part of the message and is kept in the job record instead.
  // Delivery mode 2 marks the message as persistent in AMQP.
  const auto& m = sent[0];
  EXPECT_EQ(m.exchange, "ctrl");
  EXPECT_EQ(m.routing_key, fmt::format("storage-queue-{}", kNode));
  EXPECT_EQ(m.properties.correlation_id, rpc_id);
  EXPECT_EQ(m.header("rpc_id"), rpc_id);
  EXPECT_EQ(m.properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
  EXPECT_EQ(m.properties.content_type, "application/json");
  EXPECT_EQ(m.properties.delivery_mode, 2);
  ASSERT_TRUE(m.json.contains("params"));
  // Taken from the message because it depends on the clock. The fallback of -1 for a missing value
  // fails the lower bound, so absence is caught too.
  const std::int64_t incarnation = m.json["params"]["disks"][0].value("incarnation", std::int64_t{-1});
  EXPECT_GE(incarnation, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(incarnation, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  // Copied from the command into the expectation, so the comparison of the whole body proves
  // nothing about this port. Its slot and its missing address are checked separately afterwards.
  const json second_nic = m.json["params"]["network_ports"][1];
  // Written out in full, so that a key that is added, lost or changes type is noticed. The pool is
  // text while the vDC is a number, slots are the stored ones (5, 10 and 11), and the /24 network
  // gives both the prefix length 24 and the mask 255.255.255.0.
  const json params = {
      {"id", clone},
      {"name", name},
      {"description", "copy"},
      {"ram", 2147483648},
      {"cpus", 2},
      {"vdc_id", 8},
      {"os_profile", kProfile},
      {"pool", "7100"},
      {"pool_name", "z71"},
      {"os_type", 2},
      {"net_link_pattern", "vtnet"},
      {"zero_based_link", true},
      {"default_shell", "/bin/sh"},
      {"os_name", "freebsd-os"},
      {"gc_id", 2},
      {"gc_name", gc_name},
      {"guest", source_guest()},
      {"service_id", 0},
      {"cpu_priority", 5},
      {"vnc", {{"host", "10.71.0.1"}, {"width", 800}, {"height", 600}, {"port", vnc}, {"text_port", text}}},
      {"network_ports",
       json::array({{{"slot", 5},
                     {"network_id", kNetwork},
                     {"mac", first_mac},
                     {"vale_switch_name", fmt::format("vale_1_{}", kNetwork)},
                     {"port_id", std::stoi(first_port)},
                     {"ip_guard", 1},
                     {"address", first_address},
                     {"GW", "10.171.0.1"},
                     {"netmask", 24},
                     {"ci_netmask", "255.255.255.0"},
                     {"net_cidr", "10.171.0.0/24"},
                     {"mtu", 1500}},
                    second_nic})},
      {"disks", json::array({{{"slot", 10},
                              {"size", 6442450944},
                              {"sequence", 0},
                              {"mbps_limit", 100},
                              {"sector_size", {{"logical", 512}, {"physical", 4096}}},
                              {"origin_zvol", fmt::format("z/vm-{}-d10", source)},
                              {"incarnation", incarnation}},
                             {{"slot", 11},
                              {"size", 4831838208},
                              {"sequence", 1},
                              {"iops_limit", 500},
                              {"sector_size", {{"logical", 4096}, {"physical", 4096}}},
                              {"origin_zvol", fmt::format("z/vm-{}-d11", source)},
                              {"incarnation", incarnation}}})}};
  // Comparing text works because the JSON library keeps object keys sorted, so equal content gives
  // an equal dump in whatever order the keys were added.
  EXPECT_EQ(m.body, json({{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-create"}, {"params", params}}).dump());
  EXPECT_EQ(second_nic.value("slot", 0), 6);
  EXPECT_FALSE(second_nic.contains("address"));

  // The pending records the storage agent's reply completes.
  const auto record = vi(rpc_id);
  ASSERT_TRUE(record);
  // The record should equal the command except for this password. The SSH keys next to it are kept
  // in plain form.
  json kept = params;
  kept["guest"]["users"]["root"]["password"] = "***";
  EXPECT_EQ(record->method, "vms-create");
  EXPECT_EQ(record->vm_id, clone);
  EXPECT_EQ(record->params, kept);
  // The record names the clone as its VM, while the job below names the source. Code that handles
  // the agent's reply needs both: one to complete the new VM, the other to release the lock.
  EXPECT_EQ(record->pool_guid, "7100");
  EXPECT_EQ(record->pool_name, "z71");
  EXPECT_EQ(record->jobs_required, 1);
  EXPECT_EQ(record->jobs_processed, 0);
  EXPECT_EQ(record->hw_version, 4);
  EXPECT_EQ(record->api_version, 4);
  const auto pending = job(rpc_id);
  ASSERT_TRUE(pending);
  // The whole record is compared. The vm_id and vm_locked fields together mark a held source, and
  // the client's queue is kept here for the final reply.
  EXPECT_EQ(*pending, (ndd::stores::JobRecord{.rpc_id = rpc_id,
                                              .method = "vms-create",
                                              .reply_to = client().queue(),
                                              .sync = true,
                                              .processed = 0,
                                              .required = 1,
                                              .errors = 0,
                                              .vm_id = source,
                                              .vm_locked = true}));
  // The journal row waits for the reply; nothing went to the client.
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_TRUE(no_client_reply(rpc_id));
  // The guest password reached no log line.
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(kPassword), std::string::npos) << e.message;
}

// The source stays locked while its clone's job is open: a second clone is refused; the job's
// time-out releases it (and a completion, through release_clone_source).
TEST_F(VmsClone, TheSourceStaysLockedUntilTheCloneJobEnds) {
  const std::int32_t source = make_source();
  // Kept by reference because its id is needed later to time out exactly this request.
  const auto& first = request(json{{"vm_id", source}, {"name", next_name()}});
  ASSERT_TRUE(route(first));
  const std::string rpc_id = first.id.to_string();
  EXPECT_EQ(locked(source), "t");

  const std::string second_name = next_name();
  const auto second = route(request(json{{"vm_id", source}, {"name", second_name}}));
  ASSERT_FALSE(second);
  // -2602 is the same code that a source locked for other reasons gives, so the clone's lock needs
  // no special case in the checks.
  EXPECT_EQ(code_of(second.error()), -2602);
  EXPECT_EQ(message_of(second.error()), fmt::format("source VM id=={} is locked", source));
  EXPECT_EQ(clone_named(second_name), "");

  // The time-out has to do three things: unlock the source, close the journal row with -9706 and
  // drop both pending records. Without the first, the source could not be cloned again.
  time_out(rpc_id);
  EXPECT_EQ(locked(source), "f");
  EXPECT_EQ(journal(rpc_id, "process_result"), "-9706");
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(vi(rpc_id));

  // The next clone holds it again; ending its job by hand, as a completion does, releases it.
  const auto& third = request(json{{"vm_id", source}, {"name", next_name()}});
  ASSERT_TRUE(route(third));
  EXPECT_EQ(locked(source), "t");
  // The job record is fetched while it is still pending, because the release works from the record
  // and not from the request id.
  const auto held = job(third.id.to_string());
  ASSERT_TRUE(held);
  nivaro_test::run(dvm::release_clone_source(services().postgres, *held));
  EXPECT_EQ(locked(source), "f");
  // A job that holds no source leaves a lock alone.
  exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", source));
  // This record names the locked VM but not that it holds the lock, so the release must not act on
  // it. Otherwise ending an ordinary creation could free a lock that belongs to another operation.
  nivaro_test::run(dvm::release_clone_source(services().postgres, {.rpc_id = "x", .method = "vms-create", .vm_id = source}));
  EXPECT_EQ(locked(source), "t");
}

// The clone's ports take the source's slots; a source port at a stored slot below a client's
// first (4, which would be slot 0) takes the lowest slot left.
TEST_F(VmsClone, APortSlotThatWouldBeZeroTakesAFreeSlot) {
  // Stored slot 5 is client slot 1 and keeps it. Stored slot 4 would be client slot 0, so it takes
  // the lowest free one, 2, which is stored again as 6.
  const std::int32_t source = make_source({.ports = {{.slot = 4, .address = "10.171.0.201"}, {.slot = 5, .address = nullptr}}});
  const std::string name = next_name();
  const auto& sent_request = request(json{{"vm_id", source}, {"name", name}});
  const auto routed = route(sent_request);
  ASSERT_TRUE(routed) << routed.error().to_string();
  const std::string clone = clone_named(name);
  EXPECT_EQ(scalar(fmt::format("SELECT string_agg(slot::text, ',' ORDER BY slot) FROM vm.vale_port_assignment "
                               "WHERE machine_id = {}", clone)),
            "5,6");
  const auto sent = commands(sent_request.id.to_string());
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::int32_t> slots;
  for (const auto& nic : sent[0].json["params"]["network_ports"]) slots.push_back(nic.value("slot", 0));
  EXPECT_EQ(slots, (std::vector<std::int32_t>{6, 5}));  // the source's order: its slot 4 first

  // Six ports for five slots: refused before anything is written.
  const std::int32_t crowded = make_source({.ports = {{.slot = 4, .address = nullptr}, {.slot = 5, .address = nullptr},
                                                      {.slot = 6, .address = nullptr}, {.slot = 7, .address = nullptr},
                                                      {.slot = 8, .address = nullptr}, {.slot = 9, .address = nullptr}}});
  const std::string refused_name = next_name();
  const auto refused = route(request(json{{"vm_id", crowded}, {"name", refused_name}}));
  ASSERT_FALSE(refused);
  // -2610 is the code shared by faults found while the clone is being put together, so the message
  // has to be checked to tell them apart.
  EXPECT_EQ(code_of(refused.error()), -2610);
  EXPECT_EQ(message_of(refused.error()),
            fmt::format("clone generation failed: no free slot for the port on network {} (source slot 4)", kNetwork));
  EXPECT_EQ(clone_named(refused_name), "");
  // The refusal comes without a lock left behind, so the source remains usable.
  EXPECT_EQ(locked(crowded), "f");
}

TEST_F(VmsClone, RefusalsWriteNothing) {
  // Each case changes the default source, adds a setup statement or does both, and then goes
  // through one common body that expects no trace of the clone.
  struct Case {
    const char* name;
    Source source;
    const char* setup;  // "{vm}" is the source's id
    ndd::auth::CallerGrants grants;
    std::int32_t code;
    std::string message;  // "{vm}" is the source's id
    std::optional<json> params = std::nullopt;  // default: the source and a new name
  };
  // Some causes are indirect. "No such VM" removes just the status row, which is enough for the
  // source not to be found. 214748364800 bytes are 200 GiB against a quota of 100 for vDC 10. VM
  // 901 in the clone case is the first source of the run, and pool 7500 can supply one console
  // port of the two needed.
  const std::vector<Case> cases = {
      {"a migration in flight", {}, "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
       "progress) VALUES (gen_random_uuid(), {vm}, 1, 'running', 'preparing', 0)", global_grants(), -1611,
       "Another migration is already in progress for this VM"},
      {"no such VM", {}, "DELETE FROM vm.status_map WHERE vm_id = {vm}", global_grants(), -2601,
       "source VM id=={vm} not found"},
      {"not visible to a vDC caller", {}, "", vdc_grants(8), -2601, "source VM id=={vm} not found"},
      {"a clone itself", {.cloned_from = "901"}, "", global_grants(), -2606,
       "source VM id=={vm} is itself a clone; cloning a clone is not allowed"},
      {"locked", {.locked = "true"}, "", global_grants(), -2602, "source VM id=={vm} is locked"},
      {"running", {.observed = 3}, "", global_grants(), -2603, "source VM id=={vm} must be stopped to be cloned"},
      {"a service VM", {.service = 15}, "", global_grants(), -2605,
       "source VM id=={vm} is managed by a service and cannot be cloned"},
      {"no guest section", {.guest = std::nullopt}, "", global_grants(), -2610,
       "clone generation failed: source VM has no guest section"},
      {"no disk", {.disks = {}}, "", global_grants(), -2610, "clone generation failed: source VM id={vm} has no disks"},
      {"a disk without dataset name", {.disks = {{.slot = 10}, {.slot = 11, .name = nullptr}}}, "", global_grants(),
       -2610, "clone generation failed: source disk slot 11 has no dataset name"},
      {"a pool that is not consuming", {.pool = 7400}, "", global_grants(), -255,
       "Can't use pool (guid==7400) since it's not consuming"},
      {"one console port left", {.pool = 7500}, "", global_grants(), -2610,
       "clone generation failed: Console ports fetch returned 1 rows instead of 2"},
      {"the storage quota", {.vdc = 10, .disks = {{.volsize = 214748364800}}}, "", global_grants(), -213,
       "vDC storage quota depleted"},
      {"params: vm_id 0", {}, "", global_grants(), -32602, "", json{{"vm_id", 0}, {"name", "x"}}},
      {"params: a blank name", {}, "", global_grants(), -202, "name param is empty or whitespace-only",
       json{{"vm_id", 0}, {"name", " "}}},
      {"its vDC being deleted", {}, "INSERT INTO san.root_dataset_assignment (guid, vdc, teardown_state) "
       "VALUES (NULL, 8, 'interrupted')", global_grants(), -2610, "clone generation failed: vDC 8 is being deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_source(c.source);
    // Replaces each {vm} in the setup or the message. The search resumes at the same position,
    // which ends because the inserted digits cannot contain the marker.
    const auto with_vm = [vm](std::string text) {
      for (auto at = text.find("{vm}"); at != std::string::npos; at = text.find("{vm}", at))
        text.replace(at, 4, std::to_string(vm));
      return text;
    };
    if (*c.setup) exec(with_vm(c.setup));
    const std::string name = next_name();
    // Taken after the source and the setup statement, so their rows belong to the starting point
    // and only what the request does can change it.
    const std::string before = footprint();
    // Compared instead of a fixed "f", since the locked case starts with "t" and must keep it.
    const std::string lock_before = locked(vm);
    const auto& sent_request = request(c.params ? *c.params : json{{"vm_id", vm}, {"name", name}});
    const auto routed = route(sent_request, c.grants);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed.error()), c.code) << routed.error().to_string();
    if (!c.message.empty()) EXPECT_EQ(message_of(routed.error()), with_vm(c.message));
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(clone_named(name), "");
    EXPECT_EQ(locked(vm), lock_before);
    EXPECT_FALSE(job(sent_request.id.to_string()));
    EXPECT_FALSE(vi(sent_request.id.to_string()));
    EXPECT_TRUE(commands(sent_request.id.to_string()).empty());
    // The teardown row concerns vDC 8, which the default source uses, so leaving it would make
    // later clones there fail for the wrong reason. The source itself stays, as its id and name
    // are not used again.
    exec(fmt::format("DELETE FROM vm.migration_state WHERE vm_id = {}; "
                     "DELETE FROM san.root_dataset_assignment WHERE teardown_state IS NOT NULL", vm));
  }
}

// What was read of the source before its lock is read again under it: a start that got in
// between (its claim written, or the VM running already) refuses the clone with nothing written.
TEST_F(VmsClone, TheSourceIsCheckedAgainUnderItsLock) {
  // The text is a PL/pgSQL statement placed in the trigger's body. The first case changes the row
  // being locked, the second the separate observed state, so both places that the repeated check
  // must read are covered.
  struct Case {
    const char* name;
    const char* meanwhile;  // runs as the source's lock is taken
  };
  const Case cases[] = {
      {"a start claimed it", "NEW.status := 3;"},
      {"it runs", "UPDATE vm.status_map SET status_id = 3 WHERE vm_id = NEW.id;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_source();
    // The trigger makes a race repeatable. It fires when this VM's locked flag is set to true,
    // which is after the early checks have passed and before the check under the lock. Its change
    // is part of the clone's own transaction, so refusing the clone undoes it too.
    exec(fmt::format("CREATE FUNCTION vm.race_{0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN {1} RETURN NEW; END $$; "
                     "CREATE TRIGGER race_{0} BEFORE UPDATE OF locked ON vm.machine FOR EACH ROW "
                     "WHEN (OLD.id = {0} AND NEW.locked) EXECUTE FUNCTION vm.race_{0}()",
                     vm, c.meanwhile));
    const std::string before = footprint();
    const std::string name = next_name();
    const auto& sent_request = request(json{{"vm_id", vm}, {"name", name}});
    const auto routed = route(sent_request);
    // Dropped before the first assertion, so that a failing case cannot leave the trigger behind
    // for later tests.
    exec(fmt::format("DROP TRIGGER race_{0} ON vm.machine; DROP FUNCTION vm.race_{0}()", vm));
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed.error()), -2603);
    EXPECT_EQ(message_of(routed.error()), fmt::format("source VM id=={} must be stopped to be cloned", vm));
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(clone_named(name), "");
    EXPECT_EQ(locked(vm), "f");
    EXPECT_FALSE(job(sent_request.id.to_string()));
    EXPECT_TRUE(commands(sent_request.id.to_string()).empty());
  }
}

// The storage quota counts the clone's whole GiB against what the vDC uses: equal passes.
TEST_F(VmsClone, TheQuotaAdmitsAnEqualSum) {
  // 6 GiB and 4.5 GiB count as 10 whole GiB against the quota.
  const std::int32_t source = make_source({.vdc = 9, .disks = {{.slot = 10, .volsize = 6442450944},
                                                               {.slot = 11, .volsize = 4831838208}}});
  // Read after the source exists, so its own disks are already part of the usage and the limits
  // below leave exactly 9 or 10 GiB for the clone.
  auto usage = nivaro_test::run(services().postgres.with_connection(
      [](ndd::db::Tx& tx) { return ndd::db::entities::vdc::fetch_vdc_quota_usage(tx, 9); }));
  ASSERT_TRUE(usage && *usage) << (usage ? "no row" : usage.error().text());
  const std::int64_t used = (*usage)->space_used_gb;
  // With room for 9 GiB the clone of 10 is refused, and with room for 10 the sum equals the quota
  // and passes. The same source can serve both attempts because a refused clone does not leave it
  // locked.
  exec(fmt::format("UPDATE management.vdc SET quota_space_gb = {} WHERE id = 9", used + 9));
  const auto refused = route(request(json{{"vm_id", source}, {"name", next_name()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), -213);
  exec(fmt::format("UPDATE management.vdc SET quota_space_gb = {} WHERE id = 9", used + 10));
  const auto admitted = route(request(json{{"vm_id", source}, {"name", next_name()}}));
  EXPECT_TRUE(admitted) << admitted.error().to_string();
  // Sets the vDC back to having no storage limit, as seeded, for tests that run later.
  exec("UPDATE management.vdc SET quota_space_gb = NULL WHERE id = 9");
}

// Two clones of two sources of one vDC whose quota fits one of them: both pass the early check;
// the vDC's creation lock is held from outside until both wait on it, then released: one clone
// holds its space, the other is refused with nothing written.
TEST_F(VmsClone, TwoClonesCannotBothPassAQuotaOfOne) {
  namespace asio = boost::asio;
  // A vDC of its own, so that clones left by other tests neither use its space nor hold its lock.
  exec("INSERT INTO management.vdc (id, name, quota_ram_gb, quota_space_gb, quota_cpu_cores) "
       "VALUES (11, 'eleven', 100, NULL, 100)");
  // Two sources are needed because the lock on a single one would refuse the second clone before
  // the quota was reached.
  const std::int32_t a = make_source({.vdc = 11});
  const std::int32_t b = make_source({.vdc = 11});
  auto usage = nivaro_test::run(services().postgres.with_connection(
      [](ndd::db::Tx& tx) { return ndd::db::entities::vdc::fetch_vdc_quota_usage(tx, 11); }));
  ASSERT_TRUE(usage && *usage) << (usage ? "no row" : usage.error().text());
  // Each clone needs 1 GiB and exactly 1 GiB is free, so either clone fits alone and the two
  // together do not.
  exec(fmt::format("UPDATE management.vdc SET quota_space_gb = {} WHERE id = 11", (*usage)->space_used_gb + 1));

  pqxx::connection holder(db_url());
  pqxx::work lock_tx(holder);
  // The key pair must be the one the clone itself takes for this vDC, with the vDC's id as second
  // part. With another key nothing would wait, and the test would no longer force the two clones
  // to overlap.
  lock_tx.exec("SELECT pg_advisory_xact_lock(1986880369, 11)");
  // Waits until two requests for the lock are pending and then lets go. The wait ends after 2000
  // rounds of 10 ms, about 20 seconds, and the lock is released even then, so a clone that never
  // arrives makes the test slow but does not hang it.
  std::thread release([&] {
    pqxx::connection watcher(db_url());
    for (int i = 0; i < 2000; ++i) {
      // Made anew in each round, because a pqxx connection allows one transaction object at a time
      // and this one ends with the loop body.
      pqxx::nontransaction q(watcher);
      if (q.exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 1986880369 "
                 "AND objid = 11 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")[0][0]
              .as<int>() >= 2)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The transaction is committed from this thread, so the main thread must not touch it or its
    // connection until after the join.
    lock_tx.commit();
  });
  const auto& first = request(json{{"vm_id", a}, {"name", next_name()}});
  const auto& second = request(json{{"vm_id", b}, {"name", next_name()}});
  // The journal rows are written by hand because these two requests bypass route(), which does it
  // otherwise.
  journal_row(first.id.to_string(), first.method);
  journal_row(second.id.to_string(), second.method);
  const nivaro_test::RouteSetup setup{.services = services(), .stores = stores(), .reply_to = client().queue()};
  // Both results start as errors. If the coroutines never ran, both would still be errors and the
  // check for exactly one success would fail.
  Routed ra = ndd::unexpected(ndd::error::DispatcherError::InternalError("not run"));
  Routed rb = ra;
  // Both clones run on one thread and take turns where they wait, so waiting for the lock in one
  // must not block the other from reaching it too.
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The lambdas are named variables because their coroutines use the captured references
        // after suspending, so the closures must live until both are finished. A refusal comes
        // back as a value and not as an exception, so it does not make the && operator cancel the
        // other clone.
        auto one = [&]() -> asio::awaitable<void> { ra = co_await nivaro_test::route_as_async(first, global_grants(), setup); };
        auto two = [&]() -> asio::awaitable<void> { rb = co_await nivaro_test::route_as_async(second, global_grants(), setup); };
        co_await (one() && two());
      },
      asio::detached);
  io.run();
  // Must come before the assertions: leaving the test with a thread that is still joinable would
  // terminate the whole program.
  release.join();
  // Exactly one of the two succeeded. Which one is left open, so the rest works out the winner and
  // the loser from the result.
  ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  const auto& refused = ra ? rb : ra;
  EXPECT_EQ(code_of(refused.error()), -213);
  const std::int32_t kept = ra ? a : b;
  const std::int32_t other = ra ? b : a;
  EXPECT_EQ(locked(kept), "t");
  EXPECT_EQ(locked(other), "f");
  // One hold of 1 GiB: the winner's reservation remains while its job is open, and the loser left
  // none.
  EXPECT_EQ(scalar("SELECT coalesce(sum(space_gb), 0) FROM vm.create_space_hold WHERE vdc = 11"), "1");
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.machine WHERE cloned_from = {}", other)), "0");
  exec("UPDATE management.vdc SET quota_space_gb = NULL WHERE id = 11");
}

// Once the rows are written, a command that does not go out takes everything back: the clone's
// row, ports, addresses, console ports and status rows, the pending records and the source's lock.
TEST_F(VmsClone, AFailureAfterTheCommitLeavesNothing) {
  // The two failures differ in kind: in one the broker returns the message as unroutable, in the
  // other the pool has no node to address. The outcome for the database must be the same.
  struct Case {
    const char* name;
    std::int32_t pool;
    std::int32_t code;
    std::string message;  // a part of it
    const char* address;   // the source port's
  };
  const Case cases[] = {
      {"the pool's node has no storage agent", 7200, -32603,
       fmt::format("Failed to publish to storage ctrl/storage-queue-{}: AMQP message returned: 312 NO_ROUTE",
                   kSilentNode),
       "10.171.0.202"},
      {"the pool has no node", 7300, -219, "Can't find nodeId of pool z73", "10.171.0.203"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t source = make_source({.pool = c.pool, .ports = {{.slot = 5, .address = c.address}}});
    // Includes the source's own rows, so equal counts afterwards mean that the clone's rows are
    // gone and that the source's port and address were not removed with them.
    const std::string before = footprint();
    const std::string name = next_name();
    const auto& sent_request = request(json{{"vm_id", source}, {"name", name}});
    const auto routed = route(sent_request);
    ASSERT_FALSE(routed);
    EXPECT_EQ(code_of(routed.error()), c.code) << routed.error().to_string();
    EXPECT_NE(routed.error().to_string().find(c.message), std::string::npos) << routed.error().to_string();
    EXPECT_EQ(clone_named(name), "");
    EXPECT_EQ(footprint(), before);
    // The lock was taken along with the clone's rows, so taking the clone back has to release it.
    // Otherwise the source would stay locked with no open job to free it.
    EXPECT_EQ(locked(source), "f");
    EXPECT_FALSE(job(sent_request.id.to_string()));
    EXPECT_FALSE(vi(sent_request.id.to_string()));
    EXPECT_TRUE(commands(sent_request.id.to_string()).empty());
  }
}

// ---- the OS profile details ------------------------------------------------------------------------

TEST_F(VmsClone, OsProfileDetailsFillGapsFromTheOsName) {
  // Separates three outcomes: a row with the expected values, a successful lookup without a row,
  // and a failed lookup. The second needs an empty expected value and the third also db_error.
  struct Case {
    const char* name;
    // Pasted into the insert as it stands, so the seven values must keep this order.
    const char* values;  // os_name, guest_customization, type_id, min_size, net_link_pattern, zero_based_link, default_shell
    std::optional<std::string> expected;  // type/min_size/pattern/zero/shell/os_name/gc_id; none: no row
    bool db_error = false;
  };
  // Gaps are filled one field at a time from the OS name. With OS name 72 the empty fields become
  // eth, 1 and /bin/bash, while a profile that sets all three keeps its own. Without an OS name
  // the profile's own name is reported. A missing type or customisation row gives no result at
  // all.
  const Case cases[] = {
      {"no OS name: the profile's own values", "NULL, 2, 2, 1024, 'ixl', false, '/bin/csh'",
       "2/1024/ixl/0/bin/csh/own/2"},
      {"no minimal size reads 0; gaps from the OS name", "72, 2, 2, NULL, NULL, NULL, NULL",
       "2/0/eth/1/bin/bash/other-os/2"},
      {"the profile's values win", "72, 2, 2, 5, 'vio', false, '/bin/zsh'", "2/5/vio/0/bin/zsh/other-os/2"},
      {"no OS type row", "72, 2, 999, NULL, NULL, NULL, NULL", std::nullopt},
      {"no guest customisation row", "72, 999, 2, NULL, NULL, NULL, NULL", std::nullopt},
      {"no pattern anywhere", "NULL, 2, 2, NULL, NULL, false, '/bin/sh'", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter supplies the last two digits, so the ids end in 4b01, 4b02 and so on. The seeded
    // profile ends in 4a71 and does not clash with them.
    const std::string id = fmt::format("5e0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4b{:02}", ++n);
    exec(fmt::format("INSERT INTO vm.os_profile (id, name, os_name, guest_customization, type_id, min_size, "
                     "net_link_pattern, zero_based_link, default_shell, uefi, state) VALUES ('{}', 'own', {}, 1, 'active')",
                     id, c.values));
    auto row = nivaro_test::run(services().postgres.with_connection(
        [&](ndd::db::Tx& tx) { return vmdb::fetch_os_profile_details(tx, *ndd::core::Uuid::parse(id)); }));
    if (c.db_error) {
      // A link pattern missing from both the profile and the OS name is reported as an error and
      // not as a missing profile, so callers can tell the two apart.
      EXPECT_FALSE(row);
      continue;
    }
    ASSERT_TRUE(row) << row.error().text();
    if (!c.expected) {
      EXPECT_FALSE(*row);
      continue;
    }
    ASSERT_TRUE(*row);
    const auto& r = **row;
    EXPECT_EQ(r.id.to_string(), id);
    // There is no separator between the zero-based flag and the shell because the shell's path
    // begins with its own slash: flag 0 and /bin/csh give "0/bin/csh".
    EXPECT_EQ(fmt::format("{}/{}/{}/{}{}/{}/{}", r.type_id, r.min_size, r.net_link_pattern, r.zero_based_link,
                          r.default_shell, r.os_name, r.gc_id),
              *c.expected);
    EXPECT_FALSE(r.gc_name.empty());
  }
}

}  // namespace
}  // namespace vms_clone_test
