/*
 * Completes the request behind an agent's import reply. An error becomes an error answer with no
 * database work attached. Otherwise the client is told that the VM has been restored, and the
 * completion carries two database writes, the VM's new state and its unlocking, plus a later step
 * that registers the VM as stopped. Failures in those three are logged and do not alter the
 * answer.
 */
#include "callbacks/storage/handlers/import_area.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "callbacks/shared/svc_vm.hpp"
#include "callbacks/storage/handlers/common.hpp"
#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::callbacks::storage::handlers {

namespace {

using nivaro_observability::Level;
using nlohmann::json;
namespace vmdb = db::entities::vm;

constexpr std::string_view kTag = "STOR_REPLY_IMPORT_AREA";
constexpr std::int32_t kRestoredStatus = 1;

// Gives nothing for a missing path, a fraction, a string, or an unsigned value above INT64_MAX,
// which would turn negative when converted.
std::optional<std::int64_t> integer_at(const json& body, const char* pointer) {
  const json::json_pointer at(pointer);
  if (!body.contains(at)) return std::nullopt;
  const json& v = body.at(at);
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace

boost::asio::awaitable<Completion> handle_import_area_reply(const AgentReply& in) {
  // 0 stands for a missing record or id; it then also appears as the id in a success answer.
  const std::int32_t vm_id = in.vi && in.vi->vm_id ? *in.vi->vm_id : 0;
  std::string src_fs;
  const json* params = in.vi && in.vi->params ? &*in.vi->params : nullptr;
  if (params && params->is_object() && params->contains("src_fs") && (*params)["src_fs"].is_string()) {
    // Copied out because the database write runs after this function has returned. Without it the
    // flow goes on with an empty name and a warning.
    src_fs = (*params)["src_fs"].get<std::string>();
  } else {
    NLOG_WARN(kVmLifecycleLogTarget, "STOR_REPLY_IMPORT_AREA: src_fs not found in ViStore params");
  }
  const LogLine completing{Level::Info, kVmLifecycleLogTarget, "STOR_REPLY_IMPORT_AREA: completing"};

  if (in.body.is_object() && in.body.contains("error")) {
    // The code in "result" wins over the one in "error", and -1 is used when neither is readable:
    // an error with code 7 and no "result" gives 7.
    const std::int64_t code = integer_at(in.body, "/result/code").value_or(integer_at(in.body, "/error/code").value_or(-1));
    std::string message = "unknown error";
    if (const json::json_pointer at("/error/message"); in.body.contains(at) && in.body.at(at).is_string())
      message = in.body.at(at).get<std::string>();
    NLOG_ERROR(kVmLifecycleLogTarget, "STOR_REPLY_IMPORT_AREA: error code={} msg={}", code, message);
    json answer{{"jsonrpc", "2.0"}, {"id", in.rpc_id}, {"error", {{"code", code}, {"message", message}}}};
    // The answer keeps the code as text of its own, and the completion takes it separately as a
    // 32-bit number.
    Completion done = Completion::complete(std::move(answer), static_cast<std::int32_t>(code), kTag, completing);
    done.remove_record = true;
    done.log_target = kVmLifecycleLogTarget;
    co_return done;
  }

  // A reply without a readable code counts as 1, the plain success.
  const std::int64_t code = integer_at(in.body, "/result/code").value_or(1);
  json answer{{"jsonrpc", "2.0"},
              {"id", in.rpc_id},
              {"result", {{"code", code}, {"data", {{"id", vm_id}, {"message", "VM has been restored"}}}}}};
  Completion done = Completion::complete(std::move(answer), static_cast<std::int32_t>(code), kTag, completing);
  done.remove_record = true;
  done.log_target = kVmLifecycleLogTarget;
  // The restored VM is registered stopped with its node's VM agent once the answer is out.
  done.then = [ctx = &in.ctx, vm_id](const FollowUpSender&) -> boost::asio::awaitable<void> {
    // `ctx` is captured as a pointer, so the context must outlive this step; `in` itself is not
    // kept. The outcome is already fixed, so a failure here can only be logged.
    auto stopped = co_await vm::handlers::stop_svc_vm(*ctx, vm_id);
    if (!stopped)
      NLOG_ERROR(kVmLifecycleLogTarget, "STOR_REPLY_IMPORT_AREA: stop_svc_vm failed vm_id={}: {}", vm_id,
                 stopped.error().to_string());
  };
  // The agent has renamed the dataset: the answer is a success whatever the database then does.
  co_return std::move(done)
      .writing_if_possible(
          [vm_id, src_fs](db::Tx& tx) { return vmdb::update_vm_completion(tx, vm_id, src_fs, kRestoredStatus); },
          [vm_id](const db::DbError& e) {
            // Logging is all that happens here: an error answer would deny a rename that has taken
            // place.
            NLOG_ERROR(kVmLifecycleLogTarget, "STOR_REPLY_IMPORT_AREA: update_vm_completion failed vm_id={}: {}", vm_id,
                       e.text());
          })
      .writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                           [vm_id](const db::DbError& e) {
                             // The unlock is a write of its own with its own handler, so its
                             // failure is reported apart from that of the state update.
                             NLOG_ERROR(kVmLifecycleLogTarget, "STOR_REPLY_IMPORT_AREA: unlock_vm failed vm_id={}: {}",
                                        vm_id, e.text());
                           });
}

}  // namespace ndd::callbacks::storage::handlers
