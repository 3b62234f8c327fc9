#include "callbacks/storage/handlers/vm_nic.hpp"

#include <optional>
#include <string>

#include "core/integer.hpp"
#include "db/entities/network/nic_removal.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "stores/vi.hpp"
#include "stores/vm_check_cache.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = kVmNicLogTarget;
constexpr std::string_view kTag = "STOR_REPLY_NIC";
constexpr std::string_view kAddNic = "vms-add-nic";
constexpr std::string_view kRemoveNic = "vm-remove-nic";
// The journal code of a port operation, whatever the agent answered.
constexpr std::int32_t kProcessResult = 3;

std::optional<std::int32_t> port_of(const stores::ViRecord& record) {
  if (!record.params || !record.params->is_object()) return std::nullopt;
  const json* id = json_at(*record.params, {"port_id"});
  return id ? core::json_integer<std::int32_t>(*id) : std::nullopt;
}

// The added port's data as the client asked for it: its IP guard, and its rate limit when one was set.
json own_response(const AgentReply& in) {
  json response = in.body;
  if (in.vi->method != kAddNic || !in.vi->params || !in.vi->params->is_object()) return response;
  const json& params = *in.vi->params;
  json* data = response.is_object() && response.contains("result") && response["result"].is_object() &&
                       response["result"].contains("data") && response["result"]["data"].is_object()
                   ? &response["result"]["data"]
                   : nullptr;
  if (!data) return response;
  if (auto guard = params.find("ip_guard"); guard != params.end()) (*data)["ip_guard"] = *guard;
  if (auto limit = params.find("ratelimit_mbits"); limit != params.end() && !limit->is_null())
    (*data)["ratelimit_mbits"] = *limit;
  return response;
}

json parent_response(const AgentReply& in, const std::string& parent, bool failed) {
  if (in.vi->method == kRemoveNic && !failed)
    return {{"id", parent}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", nullptr}}}};
  // Anything else is the agent's own outcome, addressed to the parent.
  json response = in.body;
  if (response.is_object()) {
    response.erase("method");
    response["id"] = parent;
  }
  return response;
}

}  // namespace

boost::asio::awaitable<Completion> handle_nic_reply(const AgentReply& in) {
  const stores::ViRecord& record = *in.vi;
  if (record.method.empty()) {
    Completion gone = Completion::leave({});
    gone.remove_job = true;
    gone.remove_record = true;
    co_return gone;
  }
  const bool failed = in.body.is_object() && in.body.contains("error");
  const std::optional<std::int32_t> vm_id = record.vm_id;
  if (vm_id && !failed) in.ctx.stores.check_results().forget_config_check_result(*vm_id);

  Completion done;
  if (!in.job->edge_id) {
    NLOG_INFO(kLogTarget, "STOR_REPLY_NIC: completing method={}", record.method);
    done = Completion::complete(own_response(in), kProcessResult, kTag, {});
  } else {
    const std::string parent = in.job->parent.value_or(std::string());
    NLOG_INFO(kLogTarget, "STOR_REPLY_NIC: edge relay parent={} method={}", parent, record.method);
    done = Completion::complete(parent_response(in, parent, failed), kProcessResult, kTag, {});
    // The parent stands for the step: its journal row and its client; the step's records go.
    done.request = parent;
    done.remove_job = true;
    done.not_recorded = "STOR_REPLY_NIC: failed to complete parent api_request: {}";
  }
  done.log_target = kLogTarget;
  done.remove_record = true;
  if (!vm_id) co_return done;

  // The port goes once the agent confirmed it took the port off the VM, with the outcome; an added
  // port the agent refused was never put on the VM, so it goes as well.
  if ((record.method == kRemoveNic && !failed) || (record.method == kAddNic && failed)) {
    if (const auto port_id = port_of(record)) {
      done = std::move(done).writing_if_possible(
          [vm = *vm_id, port = *port_id](db::Tx& tx) -> Result<void, db::DbError> {
            auto removed = db::entities::network::remove_vm_nic(tx, vm, port);
            if (!removed) return unexpected(db::DbError::custom(removed.error().to_string()));
            return {};
          },
          [vm = *vm_id, port = *port_id](const db::DbError& e) {
            NLOG_ERROR(kLogTarget, "STOR_REPLY_NIC: remove_vm_nic failed vm_id={} port_id={}: {}", vm, port, e.display);
          });
    }
  }
  // Only a lock this request took is released: a VM another operation held locked stays so.
  if (!in.job->vm_locked) co_return done;
  co_return std::move(done).writing_if_possible(
      [vm = *vm_id](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm); },
      [vm = *vm_id](const db::DbError& e) {
        NLOG_ERROR(kLogTarget, "STOR_REPLY_NIC: unlock_vm failed vm_id={}: {}", vm, e.text());
      });
}

}  // namespace ndd::callbacks::storage::handlers
