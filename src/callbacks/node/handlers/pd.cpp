/*
 * Builds the client's answer from an agent's disk reply and attaches to it the database changes
 * that a success implies. What was asked (node, path, new device) is read from the record's
 * params, what came of it from the reply. The handler only queues the projections: they run later
 * in the answer's transaction, so their closures own copies of what they use. The role and serial
 * projections treat missing input or an unmatched disk as success after a log line and return an
 * error only when a statement fails. Guards are released and the security event is emitted by the
 * handler itself, before the completion is returned.
 */
#include "callbacks/node/handlers/pd.hpp"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "core/integer.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "security_log/security_log.hpp"
#include "stores/request_stores.hpp"
#include "security_log/emit.hpp"

namespace ndd::callbacks::node::handlers {

namespace {

using nlohmann::json;
namespace storage = db::entities::storage;
using core::security::SecurityEventType;

// The pointer looks into `object` and is valid only as long as that lives. A key that is present
// with a null value gives a pointer to JSON null, not nullptr.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Asks contains first because json's at throws on a missing path. The pointer text must begin with
// "/", otherwise building the json_pointer throws.
const json* at(const json& doc, const char* pointer) {
  const json::json_pointer p(pointer);
  return doc.is_object() && doc.contains(p) ? &doc.at(p) : nullptr;
}

// A missing key and an unreadable value look the same to the caller, who picks one default for
// both, as with value_or(0).
std::optional<std::int64_t> integer_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v ? core::json_value_as_i64(*v) : std::nullopt;
}

// Numbers are not converted: a "path" of 5 counts as no path.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The params' node id; missing, unreadable or beyond 32 bits: 0.
std::int32_t node_id_of(const json& params) {
  // The range is checked before the cast, so 2147483648, one above the largest id, becomes 0
  // instead of wrapping to a negative node id.
  const auto v = integer_member(params, "node_id");
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(*v);
}

std::optional<SecurityEventType> pd_event_type(std::string_view method, const json& params) {
  if (method == "pd-led") return SecurityEventType::DiskLed;
  if (method == "pd-use") return SecurityEventType::DiskUsed;
  if (method == "pd-unuse") return SecurityEventType::DiskUnused;
  if (method == "pd-unspare") return SecurityEventType::DiskUnspared;
  if (method == "pd-replace") return SecurityEventType::DiskReplaced;
  if (method == "pd-spare") {
    // Only a JSON true makes the event a forced one; a "force" of 1 or "true" is reported as an
    // ordinary DiskSpared.
    const json* force = member(params, "force");
    return force && force->is_boolean() && force->get<bool>() ? SecurityEventType::DiskSparedForced
                                                               : SecurityEventType::DiskSpared;
  }
  return std::nullopt;
}

// Integers written as decimal text; anything else stays.
void integer_as_text(json& data, std::string_view key) {
  if (!data.is_object()) return;
  const auto it = data.find(key);
  if (it == data.end()) return;
  // Unsigned has to be tested first, since is_number_integer holds for unsigned values too and
  // reading 18446744073709551615 as a signed integer would write "-1". Fractions and booleans
  // match neither test and stay as they are.
  if (it->is_number_unsigned()) *it = std::to_string(it->get<std::uint64_t>());
  else if (it->is_number_integer()) *it = std::to_string(it->get<std::int64_t>());
}

}  // namespace

PdAnswer pd_client_answer(std::string_view method, const std::string& rpc_id, const json& reply) {
  PdAnswer out;
  out.response = json{{"jsonrpc", "2.0"}, {"id", rpc_id}};
  if (ns_reply_succeeded(reply)) {
    json result{{"code", 1}};
    if (const json* data = at(reply, "/result/data")) {
      // The texts are written into a copy, so the reply keeps its integers for whoever reads it
      // afterwards.
      json copy = *data;
      if (method == "pd-led") {
        integer_as_text(copy, "fault");
        integer_as_text(copy, "locate");
      }
      result["data"] = std::move(copy);
    }
    out.response["result"] = std::move(result);
    out.process_result = 1;
    out.success = true;
    return out;
  }
  // An error member goes to the client whole, extra members included. Its code is only read for
  // the process result and defaults to 0 here, whereas the branch below defaults to -1.
  if (const json* error = member(reply, "error")) {
    out.response["error"] = *error;
    const json* code = at(reply, "/error/code");
    const auto value = code ? core::json_value_as_i64(*code) : std::nullopt;
    out.process_result = value ? static_cast<std::int32_t>(*value) : 0;
  } else {
    const json* code = at(reply, "/result/code");
    const auto value = code ? core::json_value_as_i64(*code) : std::nullopt;
    const json* message = at(reply, "/result/message");
    // One value serves both the client's error and the process result: a failed reply with code -3
    // and no message gives {"code": -3, "message": "nodeside operation failed"} and process result
    // -3.
    const std::int64_t error_code = value.value_or(-1);
    out.response["error"] = json{{"code", error_code},
                                 {"message", message && message->is_string() ? message->get<std::string>()
                                                                             : std::string("nodeside operation failed")}};
    out.process_result = static_cast<std::int32_t>(error_code);
  }
  // Reads the response just built rather than the reply, which covers both failure branches at
  // once; successes have returned above.
  if (const json* message = at(out.response, "/error/message"); message && message->is_string())
    out.failure_message = message->get<std::string>();
  return out;
}

// In handle_pd_reply this list also gates the serial and donor projections, not only the guard
// release, so a method taken out of it loses both.
bool is_guarded_pd_method(std::string_view method) {
  return method == "pd-spare" || method == "pd-unuse" || method == "pd-unspare" || method == "pd-replace" ||
         method == "pd-use";
}

std::optional<core::security::SecurityEvent> pd_security_event(std::string_view method, std::optional<std::int32_t> uid,
                                                               const json& params, bool success,
                                                               const std::optional<std::string>& failure_message) {
  const auto type = pd_event_type(method, params);
  if (!type) return std::nullopt;
  core::security::SecurityEvent event;
  event.event_type = *type;
  event.result = success ? "success" : "failure";
  event.object_type = "disk";
  event.user_id = uid;
  // The first key holding a text names the object, so the order matters: a pd-replace with both
  // "path" and "new_device" is logged under its path. Without any of them object_id is left unset.
  for (const char* key : {"path", "pool", "serial_number", "new_device"}) {
    if (auto text = text_member(params, key)) {
      event.object_id = std::move(*text);
      break;
    }
  }
  json details = json::object();
  for (const char* key : {"node_id", "path", "pool", "device", "new_device", "serial_number", "force", "enclosure_id",
                          "device_index"}) {
    // Values keep their JSON type in the details; null members are dropped, as member returns them
    // like any other value.
    if (const json* v = member(params, key); v && !v->is_null()) details[key] = *v;
  }
  if (!success && failure_message) details["message"] = *failure_message;
  if (!details.empty()) event.details = std::move(details);
  return event;
}

// Writes the state the client requested, not what the agent reported back. Any nonzero integer
// means on: a "fault" of 2 gives true, a missing one false.
Result<void, db::DbError> sync_disk_leds(db::Tx& tx, const json& params) {
  // The LEDs the client asked for; a boolean does not read as an integer and stands for off.
  const bool locate = integer_member(params, "locate").value_or(0) != 0;
  const bool fault = integer_member(params, "fault").value_or(0) != 0;
  const std::int32_t node_id = node_id_of(params);
  const std::int64_t device_index = integer_member(params, "device_index").value_or(0);
  const std::string enclosure_id = text_member(params, "enclosure_id").value_or("");
  auto written = storage::sync_disk_leds(tx, locate, fault, node_id, device_index, enclosure_id);
  if (!written) {
    NLOG_ERROR(kPdLogTarget, "sync_disk_leds error: {}", written.error().text());
    return unexpected(std::move(written.error()));
  }
  return {};
}

// Goes from the role literal in the reply and the device path in the request to two lookups, the
// disk's identity and the role's id, and only then updates. Both lookups have two levels of
// failure: an error in the Result takes the projection back, an empty optional inside it just ends
// the projection.
Result<void, db::DbError> project_disk_role(db::Tx& tx, std::string_view method, const std::string& rpc_id,
                                            const json& params, const json& data) {
  const auto used = text_member(data, "used");
  if (!used) {
    NLOG_WARN(kPdLogTarget, "{} {}: reply without used, role projection skipped", method, rpc_id);
    return {};
  }
  const auto path = text_member(params, "path");
  if (!path) {
    NLOG_WARN(kPdLogTarget, "{} {}: no device in request context, role projection skipped", method, rpc_id);
    return {};
  }
  const std::int32_t node_id = node_id_of(params);
  auto disk = storage::fetch_disk_identity_by_device(tx, node_id, *path);
  if (!disk) {
    NLOG_ERROR(kPdLogTarget, "{} {}: fetch_disk_identity_by_device error: {}", method, rpc_id, disk.error().text());
    return unexpected(std::move(disk.error()));
  }
  if (!*disk) {
    NLOG_DEBUG(kPdLogTarget, "{} {}: disk (node_id={}, device={}) not inventoried, role projection no-op", method,
               rpc_id, node_id, *path);
    return {};
  }
  // The spare flag and the role id come from the same literal, which keeps the two columns' values
  // in step.
  const bool spare = *used == storage::kDiskRoleSpare;
  auto role = storage::resolve_lifecycle_id(tx, *used);
  if (!role) {
    NLOG_ERROR(kPdLogTarget, "{} {}: resolve_lifecycle_id error: {}", method, rpc_id, role.error().text());
    return unexpected(std::move(role.error()));
  }
  if (!*role) {
    NLOG_WARN(kPdLogTarget, "{} {}: unknown disk role literal '{}', role left untouched", method, rpc_id, *used);
    return {};
  }
  const auto& row = **disk;
  // The row is addressed by the model and serial just fetched, not by node and device path, so
  // more than one row can be counted.
  auto updated = storage::update_disk_role(tx, **role, spare, row.model, row.serial);
  if (!updated) {
    NLOG_ERROR(kPdLogTarget, "{} {}: update_disk_role error: {}", method, rpc_id, updated.error().text());
    return unexpected(std::move(updated.error()));
  }
  if (*updated == 0)
    NLOG_DEBUG(kPdLogTarget, "{} {}: disk ({}/{}) role update matched 0 rows", method, rpc_id, row.model, row.serial);
  else
    NLOG_DEBUG(kPdLogTarget, "{} {}: role projected for ({}/{}), {} row(s)", method, rpc_id, row.model, row.serial,
               *updated);
  return {};
}

// pd-use puts the reported serial on the disk at the requested path; the other method, pd-unuse,
// takes it off again, by serial when the reply has one and by path otherwise. `data` may be null,
// which counts as no serial.
Result<void, db::DbError> project_ctl_serial(db::Tx& tx, std::string_view method, const std::string& rpc_id,
                                             const json& params, const json* data) {
  const auto serial = data ? text_member(*data, "serial_number") : std::nullopt;
  const auto path = text_member(params, "path");
  const std::int32_t node_id = node_id_of(params);
  // The 0 is only a starting value: each branch below either assigns the outcome of its statement
  // or returns.
  Result<std::uint64_t, db::DbError> outcome = 0;
  if (method == "pd-use") {
    if (!path || !serial) {
      NLOG_WARN(kPdLogTarget, "{} {}: reply without path/serial_number, ctl_serial projection skipped", method, rpc_id);
      return {};
    }
    outcome = storage::update_disk_online_by_device(tx, *serial, node_id, *path);
  } else if (serial) {
    auto cleared = storage::clear_disk_online_by_ctl_serial(tx, node_id, *serial);
    // The error test comes first because `cleared` may be dereferenced only when it holds a value.
    // The path is the fallback when no row carried the serial: 1 row cleared ends it, 0 rows with
    // a known path leads to a second update by device, 0 rows without a path stays 0.
    outcome = !cleared || *cleared != 0 || !path ? std::move(cleared)
                                                 : storage::update_disk_online_by_device(tx, std::nullopt, node_id, *path);
  } else if (path) {
    outcome = storage::update_disk_online_by_device(tx, std::nullopt, node_id, *path);
  } else {
    NLOG_WARN(kPdLogTarget, "{} {}: reply without serial_number and no path, ctl_serial projection skipped", method,
              rpc_id);
    return {};
  }
  if (!outcome) {
    NLOG_ERROR(kPdLogTarget, "{} {}: ctl_serial projection error: {}", method, rpc_id, outcome.error().text());
    return unexpected(std::move(outcome.error()));
  }
  if (*outcome == 0)
    NLOG_DEBUG(kPdLogTarget, "{} {}: disk (node_id={}) not inventoried/matched, ctl_serial projection no-op", method,
               rpc_id, node_id);
  else
    NLOG_DEBUG(kPdLogTarget, "{} {}: ctl_serial projected (node_id={}), {} row(s)", method, rpc_id, node_id, *outcome);
  return {};
}

// Concerns the disk that was put in, named by "new_device" in the request; the agent's reply is
// not consulted.
Result<void, db::DbError> project_replace_donor(db::Tx& tx, const std::string& rpc_id, const json& params) {
  const auto new_device = text_member(params, "new_device");
  if (!new_device) {
    NLOG_WARN(kPdLogTarget, "pd-replace {}: no new_device in context, role projection skipped", rpc_id);
    return {};
  }
  const std::int32_t node_id = node_id_of(params);
  auto donor = storage::fetch_disk_identity_by_device(tx, node_id, *new_device);
  if (!donor) {
    NLOG_ERROR(kPdLogTarget, "pd-replace {}: fetch_disk_identity_by_device error: {}", rpc_id, donor.error().text());
    return unexpected(std::move(donor.error()));
  }
  if (!*donor) {
    NLOG_DEBUG(kPdLogTarget, "pd-replace {}: donor (node_id={}, device={}) not inventoried, role projection no-op",
               rpc_id, node_id, *new_device);
    return {};
  }
  // The role is fixed rather than read from a reply: after a successful replacement the donor
  // belongs to the pool, which is also why the spare flag passed below is false.
  auto role = storage::resolve_lifecycle_id(tx, storage::kDiskRoleZfsPool);
  if (!role) {
    NLOG_ERROR(kPdLogTarget, "pd-replace {}: resolve_lifecycle_id error: {}", rpc_id, role.error().text());
    return unexpected(std::move(role.error()));
  }
  if (!*role) {
    NLOG_WARN(kPdLogTarget, "pd-replace {}: role 'ZFS-POOL' missing in dictionary, role left untouched", rpc_id);
    return {};
  }
  const auto& row = **donor;
  auto updated = storage::update_disk_role(tx, **role, false, row.model, row.serial);
  if (!updated) {
    NLOG_ERROR(kPdLogTarget, "pd-replace {}: update_disk_role error: {}", rpc_id, updated.error().text());
    return unexpected(std::move(updated.error()));
  }
  if (*updated == 0)
    NLOG_DEBUG(kPdLogTarget, "pd-replace {}: donor ({}/{}) role update matched 0 rows", rpc_id, row.model, row.serial);
  else
    NLOG_DEBUG(kPdLogTarget, "pd-replace {}: donor ({}/{}) projected ZFS-POOL, {} row(s)", rpc_id, row.model,
               row.serial, *updated);
  return {};
}

namespace {

// Absent keys are skipped, so the same loop serves a command that recorded one resource and one
// that recorded several. The node id must be read the same way as elsewhere, since node and
// resource together name the guard.
void release_guards(const AgentReply& in, const json& params) {
  const std::int32_t node_id = node_id_of(params);
  for (const char* key : {"resource", "donor_resource", "device_resource"}) {
    const auto resource = text_member(params, key);
    if (!resource) continue;
    in.ctx.stores.pd_guard().release(node_id, *resource, in.rpc_id);
    NLOG_DEBUG(kPdLogTarget, "pd guard released: rpc_id={} node_id={} resource={}", in.rpc_id, node_id, *resource);
  }
}

// A projection onto the disk rows as a change of the answer's completion: what it cannot write
// it has logged, and only it is taken back.
Completion projecting(Completion done, DomainWrite projection) {
  // The completion is consumed and a new one returned, so callers have to assign the result back
  // to `done`.
  return std::move(done).writing_if_possible(std::move(projection), [](const db::DbError&) {});
}

}  // namespace

boost::asio::awaitable<Completion> handle_pd_reply(const AgentReply& in) {
  const std::string& method = in.job->method;
  // The frame took the reply only from the node its record (or the job's node_list) names.
  if (in.node_record == nullptr) {
    NLOG_DEBUG(kPdLogTarget, "{} {}: reply handed to the waiting method", method, in.rpc_id);
    co_return Completion::leave({});
  }
  const json params = in.node_record->params;
  const bool open = in.ctx.postgres.is_open();

  const PdAnswer answer = pd_client_answer(method, in.rpc_id, in.body);
  Completion done = answered(answer.response, answer.process_result);
  const json* at_data = at(in.body, "/result/data");
  const std::optional<json> data = at_data ? std::optional<json>(*at_data) : std::nullopt;
  // Copies made for the closures below, which run after this coroutine has returned and must not
  // refer to `in`.
  const std::string rpc_id = in.rpc_id;
  const std::string name = method;
  const auto without_pool = [&] {
    NLOG_ERROR(kPdLogTarget, "{} {}: no postgres pool: {}", name, rpc_id, "Database error: PostgreSQL pool not initialized");
  };
  if (answer.success) {
    if (method == "pd-led") {
      // Leaving this early skips no guard release, because pd-led is not a guarded method.
      if (!open) co_return Completion::fail(error::DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
      done = projecting(std::move(done), [params](db::Tx& tx) { return sync_disk_leds(tx, params); });
    } else if ((method == "pd-info" || method == "pd-spare" || method == "pd-unspare") && data) {
      // Unlike pd-led, these methods only lose their projection when the pool is closed: the error
      // is logged and the client still gets the success.
      if (!open) {
        without_pool();
      } else {
        done = projecting(std::move(done), [name, rpc_id, params, data](db::Tx& tx) {
          return project_disk_role(tx, name, rpc_id, params, *data);
        });
      }
    }
  }
  if (is_guarded_pd_method(method)) {
    if (answer.success) {
      if ((method == "pd-use" || method == "pd-unuse") && !open) {
        without_pool();
      } else if (method == "pd-use" || method == "pd-unuse") {
        // The closure holds its own copy of `data`, and the pointer it passes on refers to that
        // copy. A reply without data is still projected, as pd-unuse can work from the path alone.
        done = projecting(std::move(done), [name, rpc_id, params, data](db::Tx& tx) {
          return project_ctl_serial(tx, name, rpc_id, params, data ? &*data : nullptr);
        });
      } else if (method == "pd-replace" && !open) {
        NLOG_ERROR(kPdLogTarget, "pd-replace {}: no postgres pool: {}", rpc_id,
                   "Database error: PostgreSQL pool not initialized");
      } else if (method == "pd-replace") {
        done = projecting(std::move(done),
                          [rpc_id, params](db::Tx& tx) { return project_replace_donor(tx, rpc_id, params); });
      }
    }
    // Stands outside the success test: a failed command is finished too, and its guard would
    // otherwise stay held.
    release_guards(in, params);
  }
  // Failed commands are logged as well, with the message the client gets. The user comes from the
  // job, not from the agent's reply.
  if (auto event = pd_security_event(method, in.job->uid, params, answer.success, answer.failure_message)) {
    security_log::emit_or_report(in.ctx.security_log.get(), std::move(*event), kPdLogTarget);
  }
  co_return done;
}

}  // namespace ndd::callbacks::node::handlers
