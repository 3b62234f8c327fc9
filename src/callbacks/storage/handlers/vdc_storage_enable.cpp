/*
 * Settles the reply to a tenant's storage enable as one of four outcomes: context lost, agent
 * refused, guid unusable, or dataset to be registered. Every path builds its answer and its
 * "completed" line through `finish`; `releasing` then adds the deletion of the reservation where
 * the enable failed and the tenant is known. On success the rows are written with the completion,
 * and a failed write swaps the success answer for an error that releases the reservation. The
 * dataset row must be inserted before the reservation is confirmed, both inside one transaction.
 */
#include "callbacks/storage/handlers/vdc_storage_enable.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/target/root_dataset.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/tx.hpp"
#include "error/target.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "stores/job.hpp"

namespace ndd::callbacks::storage::handlers {

using nivaro_observability::Level;
using nlohmann::json;
using stores::contexts::SanEnableContext;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kTag = "STOR_REPLY_VDC_STORAGE";

// Strict on purpose of the check below it: a text "1", a float 1.0, a missing code or the presence
// of "error" all count as failure.
bool agent_succeeded(const json& reply) {
  if (!reply.is_object() || reply.contains("error")) return false;
  const json* code = reply.contains("result") && reply.at("result").is_object() && reply.at("result").contains("code")
                         ? &reply.at("result").at("code")
                         : nullptr;
  // Floats are ruled out here; what is left is read in its own signedness and compared with 1.
  if (code == nullptr || !code->is_number_integer()) return false;
  return code->is_number_unsigned() ? code->get<std::uint64_t>() == 1 : code->get<std::int64_t>() == 1;
}

json without_method(json reply) {
  if (reply.is_object()) reply.erase("method");
  return reply;
}

// Carries the code and text of the TargetError, so the client sees the same reason that the error
// type formats.
json target_error_reply(const std::string& rpc_id, const error::TargetError& e) {
  return {{"error", {{"code", e.code()}, {"message", e.to_string()}}}, {"id", rpc_id}, {"jsonrpc", "2.0"}};
}

// `vdc` and `guid` serve the log line only and show as "-" when absent. `controller_error` tells
// an agent's refusal from a failure on this side, and is true for the refusal alone.
Completion finish(const AgentReply& in, json answer, std::optional<std::int32_t> vdc, const std::string& guid,
                  bool controller_error) {
  // The line has to be built before the answer is moved into the completion, since it reads the
  // code from it.
  std::string line = fmt::format("STOR_REPLY_VDC_STORAGE: completed rpc_id={} vdc={} fs_guid={} completion={} "
                                 "controller_error={}",
                                 in.rpc_id, vdc ? std::to_string(*vdc) : std::string("-"), guid.empty() ? "-" : guid,
                                 callbacks::reply_code(answer), controller_error);
  return Completion::complete(std::move(answer), kTag, {Level::Info, kVdcStorageLogTarget, std::move(line)});
}

// The reservation goes with a failed enable, in the completion's transaction; a failure to
// delete it is left to the reconciler.
Completion releasing(Completion done, std::int32_t vdc) {
  // The deletion is tied to the completion as optional work: if it fails, a warning is logged and
  // the client still gets the error already chosen.
  return std::move(done).writing_if_possible(
      [vdc](db::Tx& tx) { return as_write(target::delete_root_dataset_assignment(tx, vdc)); },
      [vdc](const db::DbError& e) {
        NLOG_WARN(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE: failed to release reservation vdc={}: {}", vdc,
                  e.text());
      });
}

}  // namespace

std::optional<std::string> usable_fs_guid(const json& reply) {
  // Stays null unless every level down to fs_guid exists with the right type, so one test below
  // covers all the ways it can be missing.
  const json* guid = nullptr;
  if (reply.is_object() && reply.contains("result") && reply.at("result").is_object()) {
    const auto& result = reply.at("result");
    if (result.contains("data") && result.at("data").is_object() && result.at("data").contains("fs_guid"))
      guid = &result.at("data").at("fs_guid");
  }
  // Only a JSON string is taken: "123" is usable, the number 123 is not. Callers get the text
  // unchanged, with no conversion that could alter a long guid.
  if (guid == nullptr || !guid->is_string()) return std::nullopt;
  auto text = guid->get<std::string>();
  if (!stores::pending::is_decimal_text(text)) return std::nullopt;
  return text;
}

boost::asio::awaitable<Completion> vdc_storage_enable_reply(const AgentReply& in, Decoded<SanEnableContext> context) {
  NLOG_TRACE(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE body: {}", publish::masked_body(in.body));
  const std::optional<std::int32_t> vdc = in.job != nullptr ? in.job->vdc_id : std::nullopt;
  // Both are needed: the context holds the dataset's name and pool guid, the job holds the tenant.
  // This path answers without touching the reservation, whereas the later failures release it.
  if (!context || !vdc) {
    NLOG_ERROR(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE: corrupt or missing pending context, rpc_id={}", in.rpc_id);
    co_return finish(in,
                     target_error_reply(in.rpc_id, error::TargetError::Db("vdc-storage-enable: pending context lost")),
                     vdc, {}, false);
  }
  // The agent's own error is passed on, so its code and message reach the client. `*vdc` may be
  // read from here on because the check above has returned otherwise.
  if (!agent_succeeded(in.body)) co_return releasing(finish(in, without_method(in.body), vdc, {}, true), *vdc);
  const auto guid = usable_fs_guid(in.body);
  if (!guid) {
    std::string shown;
    // Looks the value up again for the log alone: the rejected text is shown if it was a string,
    // and '' for any other type or a missing member. `in.body` is known to be an object, as
    // `agent_succeeded` demands it.
    if (const auto* data = in.body.contains("result") ? &in.body.at("result") : nullptr;
        data != nullptr && data->is_object() && data->contains("data") && data->at("data").is_object() &&
        data->at("data").contains("fs_guid") && data->at("data").at("fs_guid").is_string())
      shown = data->at("data").at("fs_guid").get<std::string>();
    NLOG_ERROR(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE: missing or invalid fs_guid '{}', rpc_id={}", shown,
               in.rpc_id);
    co_return releasing(
        finish(in,
               target_error_reply(in.rpc_id,
                                  error::TargetError::Db("vdc-storage-enable: controller reply contains no usable fs_guid")),
               vdc, {}, false),
        *vdc);
  }

  NLOG_DEBUG(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE: INSERT storage.dataset guid={} name={} pool={}", *guid,
             context->fs_name, context->pool_name);
  // One transaction with the outcome: a confirmation that finds the reservation gone takes the
  // dataset row back with it, so no root dataset is left registered for a tenant whose storage
  // was released.
  const SanEnableContext c = *context;
  // The write callbacks can run after this coroutine has finished, so they capture copies of the
  // context, tenant and guid instead of references into its frame.
  const std::int32_t tenant = *vdc;
  const std::string fs_guid = *guid;
  // The success answer is prepared before anything is written and stands only if the write below
  // succeeds.
  co_return finish(in,
                   json{{"id", in.rpc_id},
                        {"jsonrpc", "2.0"},
                        {"result", {{"code", 1}, {"data", {{"guid", fs_guid}, {"name", c.fs_name}, {"vdc", tenant}}}}}},
                   vdc, fs_guid, false)
      .writing(
          [c, tenant, fs_guid](db::Tx& tx) -> Result<void, db::DbError> {
            // A failed insert returns at once, so the confirmation is never tried for a dataset
            // that has no row.
            if (auto r = target::insert_root_dataset(tx, fs_guid, c.fs_name, c.pool_guid); !r)
              return unexpected(std::move(r.error()));
            NLOG_DEBUG(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE: confirm san.root_dataset_assignment guid={} vdc={}",
                       fs_guid, tenant);
            return target::confirm_root_dataset_assignment(tx, tenant, fs_guid);
          },
          [&in, c, tenant, fs_guid, vdc](const db::DbError& e) {
            // The replacement answer is a full completion with its own release of the reservation,
            // because the failed transaction left it in place. The dataset already exists on the
            // storage side; the warning keeps its name and guid for whoever has to find it. `in`
            // is captured by reference and must outlive the completion.
            const auto text = e.text();
            NLOG_ERROR(kVdcStorageLogTarget, "STOR_REPLY_VDC_STORAGE: DB registration failed: {}", text);
            NLOG_WARN(kVdcStorageLogTarget,
                      "STOR_REPLY_VDC_STORAGE: dataset created on controller but not registered: fs_name={} fs_guid={}",
                      c.fs_name, fs_guid);
            return releasing(finish(in,
                                    target_error_reply(in.rpc_id, error::TargetError::Db(fmt::format(
                                                                      "vdc-storage-enable: dataset registration failed: {}",
                                                                      text))),
                                    vdc, fs_guid, false),
                             tenant);
          });
}

}  // namespace ndd::callbacks::storage::handlers
