/*
 * Turns the agent's replies to a VM's creation into one completion. Each reply first raises the
 * record's processed count; below the required number the reply is left without an answer. The
 * reply that reaches it is read as an error or a result, and a result makes the code load the VM's
 * row, ports and disks for the client's view. The outer handler wraps this and adds the release of
 * a clone's source to a completion that carries an answer.
 */
#include "callbacks/vm/handlers/create.hpp"

#include <fmt/format.h>

#include "callbacks/shared/vm_create_failed.hpp"
#include "callbacks/vm/handlers/common.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/view_json.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "domain/vm/clone_source_lock.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::vm::handlers {

using nlohmann::json;
using nivaro_observability::Level;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = kVmsCreateLogTarget;
constexpr std::string_view kTag = "VI_REPLY_VMS_CREATE";

// An integer within the signed 64-bit range.
std::optional<std::int64_t> i64_at(const json& reply, std::initializer_list<std::string_view> path) {
  const json* v = json_at(reply, path);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // nlohmann keeps parsed non-negative integers as unsigned, so the upper bound is tested before
  // the cast: 9223372036854775808 gives nullopt here, where a plain signed read would wrap to a
  // negative number. A fraction such as 1.0 was already refused above.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

json answer_error(const std::string& rpc_id, std::int64_t code, std::string message) {
  return json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", rpc_id}, {"jsonrpc", "2.0"}};
}

}  // namespace

static boost::asio::awaitable<Completion> run_create_reply(const AgentReply& in) {
  // The frame read the record under the reply lock; count this reply in one statement.
  auto processed = co_await in.ctx.stores.vi().increment_jobs_processed(in.rpc_id);
  if (!processed) co_return Completion::fail(std::move(processed.error()));
  // Without a record the requirement is 0, so a count of 0 or more goes straight on to the answer.
  const std::int32_t required = in.vi ? in.vi->jobs_required : 0;
  NLOG_DEBUG(kLogTarget, "VI_REPLY_VMS_CREATE: processed={}/{}", *processed, required);
  if (*processed < required) co_return Completion::leave({});

  const std::optional<std::int32_t> record_vm = in.vi ? in.vi->vm_id : std::nullopt;
  // 0 stands in for a record without a VM id; the log line further down prints an empty text in
  // that case.
  const std::int32_t vm_id = record_vm.value_or(0);
  json answer;
  // The member's presence alone decides, whatever its value. A missing or non-integer code then
  // becomes 0, and a message that is not text becomes the stock one.
  const bool failed = in.body.is_object() && in.body.contains("error");
  if (failed) {
    const std::int64_t code = i64_at(in.body, {"error", "code"}).value_or(0);
    const json* message = json_at(in.body, {"error", "message"});
    answer = answer_error(in.rpc_id, code,
                          message && message->is_string() ? message->get<std::string>() : "There is some error");
  } else {
    const std::int64_t code = i64_at(in.body, {"result", "code"}).value_or(1);
    struct View {
      std::optional<vmdb::VmGetV4Row> row;
      std::vector<vmdb::VmV4PortRow> ports;
      std::vector<vmdb::VmV4DiskRow> disks;
    };
    // Only the row decides the outcome: a failed read of ports or disks leaves that list empty and
    // the answer is still a result. A missing row returns early with an empty view, which keeps
    // "not found" apart from a database error.
    auto view = co_await in.db.with_connection([&](db::Tx& tx) -> Result<View, db::DbError> {
      auto row = vmdb::fetch_vm_get_v4(tx, 0, vm_id, true);
      if (!row) return unexpected(row.error());
      View v;
      v.row = std::move(*row);
      if (!v.row) return v;
      if (auto ports = vmdb::fetch_vm_v4_ports(tx, vm_id)) v.ports = std::move(*ports);
      if (auto disks = vmdb::fetch_vm_v4_disks(tx, vm_id)) v.disks = std::move(*disks);
      return v;
    });
    // Both -707 answers leave `failed` false: the agent reported no error, so the VM is not marked
    // failed just because its view could not be read.
    if (!view) {
      NLOG_ERROR(kLogTarget, "VI_REPLY_VMS_CREATE: fetch_vm_get_v4 failed: {}", view.error().text());
      answer = answer_error(in.rpc_id, -707, fmt::format("Failed to fetch VM item: {}", view.error().text()));
    } else if (!view->row) {
      answer = answer_error(in.rpc_id, -707, fmt::format("VM {} not found after creation", vm_id));
    } else {
      json item = vmdb::build_vm_get_v4_json(*view->row, vmdb::effective_hw_version(*view->row), view->ports,
                                             view->disks, std::nullopt);
      answer = json{{"id", in.rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", code}, {"data", std::move(item)}}}};
    }
  }
  NLOG_INFO(kLogTarget, "VI_REPLY_VMS_CREATE: completing vm_id={}", record_vm ? fmt::format("{}", *record_vm) : "");
  Completion done = Completion::complete(std::move(answer), 3, kTag, {});
  // A reply without a job is journalled like a client's own; a job that is not a client's is not.
  done.journal = in.job == nullptr || is_client_job(*in.job);
  done.remove_record = true;
  // The VM is marked failed with the answer, in the completion's transaction.
  if (failed) done = marking_vm_create_failed(std::move(done), kTag, vm_id, job_holds_vm_lock(in.job, vm_id));
  co_return done;
}

// A clone's job holds its source locked: whoever ends the job lets it go.
boost::asio::awaitable<Completion> handle_vms_create_reply(const AgentReply& in) {
  Completion done = co_await run_create_reply(in);
  // Pool and job are captured by value because the follow-up runs after this coroutine, when `in`
  // may be gone. The coroutine reads them from the closure, so `then` has to stay alive until it
  // finishes. It is attached for error answers as well as results.
  if (done.answer && in.job)
    done.then = [pool = in.ctx.postgres, job = *in.job](const FollowUpSender&) -> boost::asio::awaitable<void> {
      co_await domain::vm::release_clone_source(pool, job);
    };
  co_return done;
}

}  // namespace ndd::callbacks::vm::handlers
