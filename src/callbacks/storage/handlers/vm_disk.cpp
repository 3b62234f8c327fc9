/*
 * Completes the storage agent's replies to adding, resizing and removing a VM disk. Each flow
 * combines the agent's reply with the params stored at request time, prepares the answer, and
 * hangs the matching database change and the VM unlock on the completion. Add and resize treat a
 * failed change as a mismatch between storage and database and replace the answer with a "failure
 * mesh" error; remove only logs it. All flows need `in.vi` and `in.job` to be set, since they are
 * read without a test.
 */
#include "callbacks/storage/handlers/vm_disk.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/integer.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/vm_disk.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/pending_context.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = kVmDiskLogTarget;
constexpr std::string_view kAddTag = "STOR_REPLY_ADD_DISK";
constexpr std::string_view kResizeTag = "STOR_REPLY_DISK_RESIZE";
constexpr std::string_view kRemoveTag = "STOR_REPLY_REMOVE_DISK";
constexpr std::int32_t kAddMesh = -16051;
constexpr std::int32_t kResizeMesh = -16050;

// Keeps the low 32 bits instead of rejecting a large value: 4294967297 becomes 1 and 4294967295
// becomes -1. Going through unsigned types makes the cut explicit.
std::int32_t low_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// The presence of "error" alone decides; a reply that is no object does not count as failed.
bool agent_failed(const json& reply) { return reply.is_object() && reply.contains("error"); }

// Integer or numeric text, kept as its low 32 bits.
std::optional<std::int32_t> lenient_i32(const json* at) {
  if (!at) return std::nullopt;
  if (const auto v = core::json_value_as_i64(*at)) return low_bits(*v);
  return std::nullopt;
}

// Only a JSON string counts; a number under the key gives none, unlike in `lenient_i32`.
std::optional<std::string> text_at(const json& object, std::string_view key) {
  const json* at = json_at(object, {key});
  if (at && at->is_string()) return at->get<std::string>();
  return std::nullopt;
}

// A decimal guid of the stored params, "0" when it is missing or no number.
std::string stored_guid(const json& params, std::string_view key) {
  // The fallback "0" is a guid that `reported_guid` refuses, so a lost guid cannot point at a disk
  // recorded by the add flow.
  const auto text = text_at(params, key);
  return text && stores::pending::is_decimal_text(*text) ? *text : std::string("0");
}

// Gives 0 when the id is missing or no integer; numeric text is not accepted here.
std::int32_t stored_vm_id(const json& params, std::string_view key) {
  const json* at = json_at(params, {key});
  const auto v = at ? core::json_integer<std::int64_t>(*at) : std::nullopt;
  return v ? low_bits(*v) : 0;
}

// A guid the agent names: its text, or a JSON integer's digits; none when there is no positive
// decimal number, so that no disk is ever recorded under guid 0.
std::optional<std::string> reported_guid(const json& data) {
  const json* at = json_at(data, {"guid"});
  if (!at) return std::nullopt;
  std::string text;
  if (at->is_string()) text = at->get<std::string>();
  else if (at->is_number_unsigned()) text = std::to_string(at->get<std::uint64_t>());
  else if (at->is_number_integer()) text = std::to_string(at->get<std::int64_t>());
  else return std::nullopt;
  // Negative numbers and integers were turned into text first, so every form of guid passes the
  // same two checks.
  if (!stores::pending::is_decimal_text(text)) return std::nullopt;
  // Zero in any notation ("0", "-0.0", "0e5") is no guid.
  if (text.find_first_of("123456789") == std::string::npos ||
      text.find_first_of("123456789") > text.find_first_of("eE")) {
    // In "0e5" the first nonzero digit, 5, stands after the "e", so the value is zero and refused;
    // in "10e5" the 1 comes before it and the text is kept. Without an exponent, one nonzero digit
    // is enough.
    return std::nullopt;
  }
  return text;
}

json error_answer(const std::string& id, std::int32_t code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// The log target and the removal of the record are set here, so a replacement completion built
// after a failed write has them too.
Completion completing(std::string_view tag, json answer, std::int32_t code) {
  Completion done = Completion::complete(std::move(answer), code, tag, {});
  done.log_target = kLogTarget;
  done.remove_record = true;
  return done;
}

// The lock the request took goes with the answer, in its transaction.
Completion unlocking(Completion done, const AgentReply& in, std::string_view tag) {
  // The lock stays when the request did not take it, as it may then guard another operation on the
  // same VM.
  if (!in.vi->vm_id || !in.job->vm_locked) return done;
  const std::int32_t vm_id = *in.vi->vm_id;
  // An unlock that fails is logged and does not change the answer. `tag` is a view, here of one of
  // the constants above, so it stays valid for a late callback.
  return std::move(done).writing_if_possible([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); },
                                             [tag, vm_id](const db::DbError& e) {
                                               NLOG_ERROR(kLogTarget, "{}: unlock_vm failed vm_id={}: {}", tag, vm_id,
                                                          e.text());
                                             });
}

void forget_check_result(const AgentReply& in) {
  // A change of the VM's disks makes the cached result of its configuration check outdated;
  // without a VM id there is no entry to drop.
  if (in.vi->vm_id) in.ctx.stores.check_results().forget_config_check_result(*in.vi->vm_id);
}

// The new disk's values: the reply's data, the limits and label the request stored.
vmdb::NewVmDisk new_disk(std::string guid, const json& data, const json& params) {
  vmdb::NewVmDisk d;
  d.guid = std::move(guid);
  d.name = text_at(data, "name").value_or("");
  d.pool = text_at(data, "pool").value_or("");
  // The size may be a number or numeric text. What cannot be read becomes 0, and without the
  // member the struct's own default remains.
  if (const json* size = json_at(data, {"size"})) d.volsize = core::json_value_as_i64(*size).value_or(0);
  // Sector sizes fall back to 512 logical and 4096 physical bytes when the agent leaves them out
  // or sends something unreadable.
  d.sector_logical = lenient_i32(json_at(data, {"sector_size", "logical"})).value_or(512);
  d.sector_physical = lenient_i32(json_at(data, {"sector_size", "physical"})).value_or(4096);
  // The limits come from the request, not the reply, and stay empty when the request set none, so
  // "no limit given" is kept apart from 0.
  d.iops_limit = lenient_i32(json_at(params, {"iops_limit"}));
  d.mbps_limit = lenient_i32(json_at(params, {"mbps_limit"}));
  d.label = text_at(params, "label");
  // The default 10 is the first slot in the client's numbering, where `shape_for_client` would
  // show it as 1.
  d.slot = lenient_i32(json_at(data, {"slot"})).value_or(10);
  d.vm_id = stored_vm_id(params, "vm_id");
  return d;
}

// The client's view of the new disk: no name nor pool, the slot of the client's numbering.
void shape_for_client(json& data, const json& params) {
  data.erase("name");
  data.erase("pool");
  if (data.contains("slot")) {
    // The client counts from 1 where the agent counts from 10: slot 10 becomes 1 and slot 12
    // becomes 3. An unreadable slot is left as sent.
    if (const auto slot = core::json_value_as_i64(data["slot"])) data["slot"] = *slot - 9;
  }
  if (data.contains("size")) {
    // Rewrites numeric text as a number, so "1024" reaches the client as 1024; the sector sizes
    // below are treated alike.
    if (const auto size = core::json_value_as_i64(data["size"])) data["size"] = *size;
  }
  if (data.contains("sector_size") && data["sector_size"].is_object()) {
    json& sectors = data["sector_size"];
    for (const char* key : {"logical", "physical"}) {
      if (!sectors.contains(key)) continue;
      if (const auto v = core::json_value_as_i64(sectors[key])) sectors[key] = *v;
    }
  }
  if (const auto label = text_at(params, "label")) data["label"] = *label;
}

// Answers that the disk exists in storage but could not be recorded. It unlocks by itself because
// it may replace a completion whose unlock is then dropped with it.
Completion add_mesh(const AgentReply& in) {
  return unlocking(completing(kAddTag, error_answer(in.rpc_id, kAddMesh, "Failure mesh"), kAddMesh), in, kAddTag);
}

}  // namespace

boost::asio::awaitable<Completion> handle_add_disk_reply(const AgentReply& in) {
  const bool failed = agent_failed(in.body);
  const json* data = json_at(in.body, {"result", "data"});
  const std::optional<json>& params = in.vi->params;
  // Done as soon as the agent reports no error, even if the disk cannot be recorded below: the
  // VM's storage may have changed either way.
  if (!failed) forget_check_result(in);
  // Without data or params there is nothing to record, so the agent's reply goes out as it came,
  // with its own code and the unlock.
  if (failed || !data || !params) {
    NLOG_INFO(kLogTarget, "STOR_REPLY_ADD_DISK: completing");
    co_return unlocking(completing(kAddTag, in.body, reply_code(in.body)), in, kAddTag);
  }
  auto guid = reported_guid(*data);
  if (!guid) {
    NLOG_ERROR(kLogTarget, "STOR_REPLY_ADD_DISK: insert_disk_to_db failed: {}", "the reply names no disk guid");
    NLOG_INFO(kLogTarget, "STOR_REPLY_ADD_DISK: completing");
    co_return add_mesh(in);
  }
  // The row is filled from `in.body`, while the client's shape is made on a copy. The row
  // therefore keeps the name, the pool and the agent's slot number that the client's answer loses
  // or changes.
  const vmdb::NewVmDisk disk = new_disk(std::move(*guid), *data, *params);
  json answer = in.body;
  if (answer["result"]["data"].is_object()) shape_for_client(answer["result"]["data"], *params);
  NLOG_INFO(kLogTarget, "STOR_REPLY_ADD_DISK: completing");
  // Read before the answer is moved into the completion in the return statement.
  const std::int32_t code = reply_code(answer);
  // The disk is recorded with the answer, or the client learns storage and database disagree.
  co_return unlocking(completing(kAddTag, std::move(answer), code)
                          .writing([disk](db::Tx& tx) { return vmdb::insert_disk_to_db(tx, disk); },
                                   [&in](const db::DbError& e) {
                                     NLOG_ERROR(kLogTarget, "STOR_REPLY_ADD_DISK: insert_disk_to_db failed: {}",
                                                e.text());
                                     return add_mesh(in);
                                   }),
                      in, kAddTag);
}

// Builds a fresh answer instead of passing on the agent's, so the client sees just a code, or a
// code and a message.
boost::asio::awaitable<Completion> handle_disk_resize_reply(const AgentReply& in) {
  json response = {{"jsonrpc", "2.0"}, {"id", in.rpc_id}};
  const std::optional<json>& params = in.vi->params;
  std::optional<DomainWrite> write;
  if (agent_failed(in.body)) {
    // An integer at /result/code is preferred, then one at /error/code; with neither, the client
    // gets a null code.
    json code = nullptr;
    if (const json* at = json_at(in.body, {"result", "code"}); at && core::json_integer<std::int64_t>(*at))
      code = *at;
    else if (const json* err = json_at(in.body, {"error", "code"}); err && core::json_integer<std::int64_t>(*err))
      code = *err;
    const json* message = json_at(in.body, {"error", "message"});
    response["error"] = {{"code", std::move(code)},
                         {"message", message && message->is_string() ? *message : json("unknown error")}};
  } else if (params) {
    // The stored resize params name the VM under "id", where the add and remove params use
    // "vm_id".
    const std::int32_t vm_id = stored_vm_id(*params, "id");
    const std::string guid = stored_guid(*params, "disk_guid");
    const json* size_at = json_at(*params, {"size"});
    // The new size is the one the request stored, not one from the agent's reply; a missing or
    // non-integer size is taken as 0.
    const std::int64_t size = size_at ? core::json_integer<std::int64_t>(*size_at).value_or(0) : 0;
    const json* code_at = json_at(in.body, {"result", "code"});
    const auto code = code_at ? core::json_integer<std::int64_t>(*code_at) : std::nullopt;
    // A success without an integer code is reported as 1.
    response["result"] = {{"code", code.value_or(1)}};
    // The size and the VM's modified time together, on the VM's own disk only.
    write = [vm_id, guid, size](db::Tx& tx) { return vmdb::update_disk_size(tx, vm_id, guid, size); };
  }
  NLOG_INFO(kLogTarget, "STOR_REPLY_DISK_RESIZE: completing");
  const std::int32_t code = reply_code(response);
  // The response is copied, not moved, because the failure answer below is built from it.
  Completion done = completing(kResizeTag, response, code);
  if (write) {
    // Keeps "jsonrpc" and "id" of the prepared answer and swaps its result for the error, so the
    // client never gets both.
    json mesh = response;
    mesh.erase("result");
    mesh["error"] = {{"code", kResizeMesh},
                     {"message", "The disk has been resized while size update at management has failed (failure mesh)"}};
    done = std::move(done).writing(std::move(*write), [&in, mesh](const db::DbError& e) {
      NLOG_ERROR(kLogTarget, "STOR_REPLY_DISK_RESIZE: update_disk_size_in_db failed: {}", e.text());
      // This completion takes the place of the one built above, so it has to bring its own unlock.
      return unlocking(completing(kResizeTag, mesh, kResizeMesh), in, kResizeTag);
    });
  }
  co_return unlocking(std::move(done), in, kResizeTag);
}

// The client gets the agent's reply unchanged in every case; what differs is whether the disk's
// row is removed.
boost::asio::awaitable<Completion> remove_disk_reply(const AgentReply& in) {
  const bool failed = agent_failed(in.body);
  Completion done = completing(kRemoveTag, in.body, reply_code(in.body));
  if (failed) {
    const json* message = json_at(in.body, {"error", "message"});
    NLOG_ERROR(kLogTarget, "STOR_REPLY_REMOVE_DISK: disk removal failure: {}",
               message && message->is_string() ? message->get<std::string>() : std::string("unknown error"));
  } else if (const std::optional<json>& params = in.vi->params) {
    const std::int32_t vm_id = stored_vm_id(*params, "vm_id");
    const std::string guid = stored_guid(*params, "disk_guid");
    // A row that cannot be removed does not turn the answer into an error, unlike in add and
    // resize: the failure is logged and the agent's success stands.
    done = std::move(done).writing_if_possible(
        [vm_id, guid](db::Tx& tx) { return vmdb::remove_disk_from_db(tx, vm_id, guid); },
        [](const db::DbError& e) {
          NLOG_ERROR(kLogTarget, "STOR_REPLY_REMOVE_DISK: remove_disk_from_db failed: {}", e.text());
        });
  }
  done = unlocking(std::move(done), in, kRemoveTag);
  // After a failed removal the cached check result is kept, since the agent reported no change to
  // the VM's disks.
  if (!failed) forget_check_result(in);
  NLOG_INFO(kLogTarget, "STOR_REPLY_REMOVE_DISK: completing");
  co_return done;
}

}  // namespace ndd::callbacks::storage::handlers
