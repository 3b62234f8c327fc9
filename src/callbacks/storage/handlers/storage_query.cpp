/*
 * Turns the storage agent's replies to relayed queries into client answers. Each flow first sorts
 * out a reply with neither "result" nor "error" and answers it with a refusal of its own;
 * otherwise it edits a copy of the reply and leaves `in.body` as received, so that the outcome can
 * still be read from it. Pool answers may be enriched from database rows, while dataset answers
 * are filtered by what the pending context says about the caller. Missing or oddly typed members
 * are skipped, so an unexpected shape passes through instead of raising an error.
 */
#include "callbacks/storage/handlers/storage_query.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "callbacks/storage/handlers/common.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/tx.hpp"
#include "error/storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::storage::handlers {

using error::StorageError;
using nivaro_observability::Level;
using nlohmann::json;
using stores::contexts::StorageRelayContext;

namespace {

constexpr std::string_view kTag = "STOR_REPLY";

// Neither "result" nor "error": nothing the agent did can be told from it.
bool carries_nothing(const json& reply) {
  // Presence decides, not value: a reply with "error": null still counts as carrying something.
  return !reply.is_object() || (!reply.contains("result") && !reply.contains("error"));
}

json error_reply(const std::string& rpc_id, std::int32_t code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"error", {{"code", code}, {"message", message}}}};
}

// Takes the reply by value, so erasing the member never touches the caller's `in.body`; anything
// but an object comes back unchanged.
json without_method(json reply) {
  if (reply.is_object()) reply.erase("method");
  return reply;
}

LogLine done_line(std::string_view text) { return {Level::Debug, kQueryLogTarget, std::string(text)}; }

// The properties a client may see; the key properties too unless the caller was limited to a
// vDC (or that cannot be told any more).
void filter_properties(json& answer, const Decoded<StorageRelayContext>& context) {
  auto* result = answer.is_object() ? &answer : nullptr;
  if (result == nullptr) return;
  // The type of each level is checked before the next lookup, so an answer without a properties
  // object is left as it stands.
  auto r = result->find("result");
  if (r == result->end() || !r->is_object()) return;
  auto data = r->find("data");
  if (data == r->end() || !data->is_object()) return;
  auto properties = data->find("properties");
  if (properties == data->end() || !properties->is_object()) return;
  retain_allowed_zfs_properties(*properties);
  // An unreadable context is treated like a restricted one: key properties stay only when the
  // caller is known to be unrestricted.
  if (!context || context->restricted) drop_key_properties(*properties);
}

// The guid of a pool object as the pool rows write it: a text as it is, a number as an unsigned
// 64-bit integer (negatives 0, fractions cut).
std::optional<std::string> guid_text(const json& guid) {
  if (guid.is_string()) return guid.get<std::string>();
  // Unsigned has to be tested before integer, because the library counts unsigned numbers as
  // integers too. A guid above 9223372036854775807 read as signed would come out negative and end
  // as "0".
  if (guid.is_number_unsigned()) return std::to_string(guid.get<std::uint64_t>());
  if (guid.is_number_integer()) return std::to_string(std::max<std::int64_t>(guid.get<std::int64_t>(), 0));
  if (guid.is_number_float()) {
    const double v = guid.get<double>();
    // Written as a negated comparison so that NaN gives "0" as well as zero and negative values.
    if (!(v > 0)) return std::string("0");
    // 2^64 is the first double past the range, and casting it or more would be undefined, so such
    // values are capped at 18446744073709551615. Below that the cast cuts the fraction: 12.9 gives
    // "12".
    if (v >= 18446744073709551616.0) return std::to_string(std::numeric_limits<std::uint64_t>::max());
    return std::to_string(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

// Changes the answer only when /result/data is an object with a readable guid that one of the rows
// carries; otherwise no flag is added.
void enrich_pool(json& answer, const std::vector<db::entities::storage::PoolDetailedRow>& pools) {
  if (!answer.is_object()) return;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return;
  auto data = result->find("data");
  if (data == result->end() || !data->is_object()) return;
  auto guid_member = data->find("guid");
  if (guid_member == data->end()) return;
  const auto guid = guid_text(*guid_member);
  if (!guid) return;
  for (const auto& pool : pools) {
    // Guids are compared as text, so 123 and "123" find the same row. The first match ends the
    // search, and a flag that is null in the row is reported as 0.
    if (pool.guid != *guid) continue;
    (*data)["consuming"] = pool.consuming.value_or(false) ? 1 : 0;
    (*data)["scrubbing"] = pool.scrubbing.value_or(false) ? 1 : 0;
    (*data)["resilvering"] = pool.resilvering.value_or(false) ? 1 : 0;
    return;
  }
}

}  // namespace

boost::asio::awaitable<Completion> handle_pools_list_reply(const AgentReply& in) {
  // No outcome is passed to `complete` here, unlike in pools-get: it follows from the answer, and
  // the refusal's code sits in that answer's "error".
  json answer = carries_nothing(in.body)
                    ? error_reply(in.rpc_id, StorageError::PoolsListPoolNotOnNode().code(),
                                  StorageError::PoolsListPoolNotOnNode().message())
                    : without_method(in.body);
  co_return Completion::complete(std::move(answer), kTag, done_line("STOR_REPLY: pools-list done"));
}

// The database is asked only for a reply that carries something. A failed read costs the client
// the three flags, not the answer.
boost::asio::awaitable<Completion> handle_pools_get_reply(const AgentReply& in) {
  if (carries_nothing(in.body)) {
    const auto refusal = StorageError::PoolsGetPoolNotOnNode();
    co_return Completion::complete(error_reply(in.rpc_id, refusal.code(), refusal.message()), refusal.code(), kTag,
                                   done_line("STOR_REPLY: pools-get done (no data)"));
  }
  json answer = without_method(in.body);
  // The outcome does not come from the agent's code: an agent error also ends as 3 when the rows
  // can be read, its answer left alone for want of a result object.
  std::int32_t code = 3;
  auto pools = co_await in.db.with_connection(
      [](db::Tx& tx) { return db::entities::storage::fetch_pools_detailed_map(tx); });
  if (pools) {
    enrich_pool(answer, *pools);
  } else {
    NLOG_WARN(kQueryLogTarget, "STOR_REPLY: pools-get fetch_pools_detailed_map failed: {}", pools.error().text());
    code = 0;
  }
  co_return Completion::complete(std::move(answer), code, kTag, done_line("STOR_REPLY: pools-get done"));
}

// Expects the context already decoded; a failed decoding is no reason to refuse, it only tightens
// the filter.
boost::asio::awaitable<Completion> complete_filesystems_get(const AgentReply& in,
                                                            Decoded<StorageRelayContext> context) {
  if (carries_nothing(in.body)) {
    const auto refusal = StorageError::FilesystemsGetRelayFailed(std::string(kMalformedReply));
    co_return Completion::complete(error_reply(in.rpc_id, refusal.code(), refusal.message()), refusal.code(), kTag,
                                   done_line("STOR_REPLY: filesystems-get done"));
  }
  json answer = without_method(in.body);
  // An agent's error goes to the client with its contents untouched; filtering and the fixed code
  // are for successes.
  if (!answer.contains("error")) {
    filter_properties(answer, context);
    if (auto result = answer.find("result"); result != answer.end() && result->is_object()) (*result)["code"] = 1;
  }
  // The outcome is read from `in.body` because the answer's own code may just have been
  // overwritten: if the agent sent 3, the client sees 1 and the outcome stays 3.
  co_return Completion::complete(std::move(answer), reply_code(in.body), kTag,
                                 done_line("STOR_REPLY: filesystems-get done"));
}

boost::asio::awaitable<Completion> complete_filesystems_set(const AgentReply& in,
                                                            Decoded<StorageRelayContext> context) {
  Completion done;
  if (carries_nothing(in.body)) {
    const auto refusal = StorageError::FilesystemsSetRelayFailed(std::string(kMalformedReply));
    done = Completion::complete(error_reply(in.rpc_id, refusal.code(), refusal.message()), refusal.code(), kTag,
                                done_line("STOR_REPLY: filesystems-set done"));
  } else {
    // A plain copy, not `without_method`: this answer keeps its "method".
    json answer = in.body;
    if (!answer.contains("error")) {
      filter_properties(answer, context);
      // The lookup proves that the path exists and ends in an object, so the indexing below
      // creates no members.
      if (auto* data = json_at(answer, {"result", "data"}); data && data->is_object())
        answer["result"]["data"].erase("fs_name");
    }
    done = Completion::complete(std::move(answer), reply_code(in.body), kTag,
                                done_line("STOR_REPLY: filesystems-set done"));
  }
  // Set after both branches, so the malformed reply drops the record as well.
  done.remove_record = true;
  co_return done;
}

}  // namespace ndd::callbacks::storage::handlers
