/*
 * Builds the one completion the snapshot replies share: the answer, the removal of the record and,
 * when the job took the VM lock, an unlock that runs with the completion's transaction. A failed
 * unlock is only logged.
 */
#include "callbacks/storage/handlers/snapshot_completion.hpp"

#include <cstdint>
#include <string>

#include "core/integer.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::storage::handlers {

Completion snapshot_completion(const AgentReply& in, nlohmann::json answer, std::string_view tag,
                               std::string_view log_target, bool completing) {
  if (completing) NLOG_INFO(log_target, "{}: completing", tag);
  Completion done = Completion::complete(std::move(answer), tag, {});
  done.log_target = log_target;
  done.remove_record = true;
  const std::optional<std::int32_t> vm_id = in.vi ? in.vi->vm_id : std::nullopt;
  // Without a VM id, or when the job did not take the lock, nothing is unlocked: a lock found
  // there may belong to another request.
  if (!vm_id || !in.job || !in.job->vm_locked) return done;
  // The callbacks can run after this function has returned, so they hold the id by value; `tag`
  // and `log_target` are views whose text must outlive the completion.
  return std::move(done).writing_if_possible(
      [id = *vm_id](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, id); },
      [log_target, tag, id = *vm_id](const db::DbError& e) {
        NLOG_ERROR(log_target, "{}: unlock_vm failed vm_id={}: {}", tag, id, e.text());
      });
}

// A null pointer gives none, so the result of a failed lookup can be passed straight in; the
// integer 42 becomes "42".
std::optional<std::string> reported_guid(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (const auto n = core::json_integer<std::int64_t>(*value)) return std::to_string(*n);
  return std::nullopt;
}

}  // namespace ndd::callbacks::storage::handlers
