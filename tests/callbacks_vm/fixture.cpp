#include "fixture.hpp"

#include <atomic>

#include "core/uuid.hpp"
#include "support/agent_sim.hpp"

namespace vi_test {

namespace {

std::atomic<std::int32_t> vm_ids{1000};

std::string sql_int(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }

}  // namespace

std::string ViReplyTest::open_request(const std::string& method) {
  return seed({.vi_method = method, .store_vi = false});
}

std::string ViReplyTest::seed(const Pending& p) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  if (p.journal_row) journal_row(rpc_id, p.vi_method);
  if (p.store_job) {
    ndd::stores::JobRecord job{.rpc_id = rpc_id, .method = p.vi_method};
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
  exec("INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES (" + std::to_string(id) + ", 6, 50)");
}

std::string ViReplyTest::vm_state(std::int32_t id) {
  return scalar("SELECT status || ' ' || coalesce(rhost::text, '-') || ' ' || coalesce(last_node::text, '-') "
                "FROM vm.machine WHERE id = " + std::to_string(id));
}

std::int32_t ViReplyTest::next_vm_id() { return vm_ids++; }

}  // namespace vi_test
