/*
 * Builds the table rows and stored records that the VM agent reply tests start from. The core is
 * seed, which draws a new id and files the journal row, the job and the agent record under it as
 * asked, so that a reply delivered for that id finds them; open_request is the same without the
 * agent record. The VM builders write straight to the tables under an id the caller passes,
 * normally one from next_vm_id, whose counter is shared by the whole test process.
 */
#include "fixture.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "support/agent_sim.hpp"

namespace vi_test {

namespace {

// Starts well above 30, the lowest user VM id. Derived keys such as 900000 + id stay distinct as
// long as ids are not reused.
std::atomic<std::int32_t> vm_ids{1000};

std::string sql_int(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }

}  // namespace

std::string ViReplyTest::open_request(const std::string& method) {
  // With no agent record the request is only a parent: its id is handed to a second seed call as
  // `parent`, and that command's reply answers it.
  return seed({.vi_method = method, .store_vi = false});
}

std::string ViReplyTest::seed(const Pending& p) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  if (p.journal_row) journal_row(rpc_id, p.vi_method);
  if (p.store_job) {
    ndd::stores::JobRecord job{.rpc_id = rpc_id, .method = p.vi_method};
    // Only a client request gets a reply queue. For the dispatcher's own commands `sync` is not
    // copied either, so setting it together with journal_row = false has no effect.
    if (p.journal_row) {
      job.reply_to = client().queue();
      job.sync = p.sync;
    }
    job.internal = p.internal;
    job.parent = p.parent;
    job.service_id = p.service_id;
    job.vm_id = p.vm_id;
    job.edge_id = p.edge_id;
    job.cm_role = p.cm_role;
    job.uid = 1;
    store_job(job);
  }
  if (p.store_vi) {
    ndd::stores::ViRecord record{.rpc_id = rpc_id, .method = p.vi_method, .vm_id = p.vm_id};
    record.jobs_required = p.jobs_required;
    // Without a node the params are an empty object, not JSON null.
    record.params = p.node_id ? json{{"node_id", *p.node_id}} : json::object();
    store_vi(record);
  }
  return rpc_id;
}

void ViReplyTest::make_vm(std::int32_t id, std::int32_t status, std::optional<std::int32_t> rhost,
                          std::optional<std::int32_t> last_node) {
  exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, rhost, last_node) "
       "VALUES (" + std::to_string(id) + ", 1, 'vm" + std::to_string(id) + "', " + std::to_string(status) +
       ", 1, 1073741824, 1, 1, " + sql_int(rhost) + ", " + sql_int(last_node) + ")");
  // The observed status is a separate row from the wanted one in vm.machine. Tests compare against
  // this 6 at 50 percent to see whether a reply changed it.
  exec("INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES (" + std::to_string(id) + ", 6, 50)");
}

void ViReplyTest::make_startable_vm(std::int32_t id, std::int32_t node) {
  // Pool, profile and node are shared between calls, so a repeated insert is skipped and the pool
  // keeps the node of the first call. The VM's own rows have no such clause and need a fresh id.
  // For id 1000 the dataset guid is 901000 and the console port 6000.
  exec(fmt::format(R"(
    INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES (4343, 'z43', {1}, '10.0.0.5', 4, 1, '10.9.0.5') ON CONFLICT DO NOTHING;
    INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                               def_hv_flt_sigabort_restarts, extra_opts, state, is_cluster_shared)
        VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0b', 'edge-os', 1, 2, 1, 2, 30, 5, '-profile', 'active', true)
        ON CONFLICT DO NOTHING;
    INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({1}, 'edge-node-{1}', '192.0.2.9/24')
        ON CONFLICT DO NOTHING;
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({2}, 'z43/vm-{0}', 4343, 1, 0);
    INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                            root_dataset, boot_media, created, modified, rhost, last_node)
        VALUES ({0}, 1, 'vm-{0}', 1, 2, '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0b', 4, 2147483648, 2, 4343, {2}, 0,
                '2023-11-14 22:13:20+00', '2023-11-14 22:13:20+00', {1}, {1});
    INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({0}, 1, 100, now());
    INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {3});
  )",
                   id, node, 900000 + id, 5000 + id));
}

std::string ViReplyTest::vm_state(std::int32_t id) {
  // Joining text with NULL gives NULL in SQL, so each nullable column needs its own coalesce. A VM
  // fresh from make_startable_vm with node 42 reads "1 42 42".
  return scalar("SELECT status || ' ' || coalesce(rhost::text, '-') || ' ' || coalesce(last_node::text, '-') "
                "FROM vm.machine WHERE id = " + std::to_string(id));
}

std::int32_t ViReplyTest::next_vm_id() { return vm_ids++; }

}  // namespace vi_test
