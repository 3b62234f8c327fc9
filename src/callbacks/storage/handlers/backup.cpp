#include "callbacks/storage/handlers/backup.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "callbacks/shared/context.hpp"
#include "callbacks/storage/handlers/snapshot_completion.hpp"
#include "core/integer.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/request_stores.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "stores/vi.hpp"

namespace ndd::callbacks::storage::handlers {

using nlohmann::json;
using nivaro_observability::Level;

namespace {

constexpr std::string_view kSendTag = "STOR_REPLY_BACKUP_DATASET_SEND";
constexpr std::string_view kReceiveTag = "STOR_REPLY_BACKUP_DATASET_RECEIVE";

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json* string_at(const json& v, std::initializer_list<std::string_view> path) {
  const json* at = json_at(v, path);
  return at != nullptr && at->is_string() ? at : nullptr;
}

}  // namespace

json build_backup_send_response(std::string_view rpc_id, const json& reply) {
  const json id(std::string{rpc_id});
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  bool failed = false;
  if (const json* error = member(reply, "error")) {
    failed = true;
    const json* c = member(*error, "code");
    code = c != nullptr ? core::json_integer<std::int64_t>(*c) : std::nullopt;
    if (!code) code = 20;
    if (const json* m = member(*error, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
  } else if (const json* c = json_at(reply, {"result", "code"}); c != nullptr && c->is_number_integer()) {
    if (const auto n = core::json_integer<std::int64_t>(*c); n && *n != 1) {
      failed = true;
      code = *n;
      if (const json* m = string_at(reply, {"result", "message"}))
        message = m->get<std::string>();
      else if (const json* dm = string_at(reply, {"result", "data", "message"}))
        message = dm->get<std::string>();
    }
  }
  if (failed) {
    std::string text = message.value_or("backup send failed");
    std::string lower = text;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (*code == -7016 && lower.find("guid of snapshot") != std::string::npos &&
        lower.find("snapshot not found") == std::string::npos)
      text = fmt::format("Snapshot not found: {}", text);
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", *code}, {"message", std::move(text)}}}};
  }
  const json* source = json_at(reply, {"result", "data"});
  if (source == nullptr) source = member(reply, "result");
  if (source == nullptr) source = &reply;
  json data = json::object();
  const json* snap_name = member(*source, "snap_name");
  data["snap_name"] = snap_name != nullptr && snap_name->is_string() ? *snap_name : json("");
  if (auto guid = reported_guid(member(*source, "snap_guid"))) data["snap_guid"] = *guid;
  if (const json* creation = member(*source, "snap_creation")) data["snap_creation"] = *creation;
  for (const std::string_view key : {"size_bytes", "transferred", "tranferred"}) {
    const json* size = member(*source, key);
    if (size == nullptr) continue;
    if (auto n = core::json_value_as_i64(*size)) data["size_bytes"] = *n;
    break;
  }
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
}

boost::asio::awaitable<Completion> handle_backup_dataset_send_reply(const AgentReply& in) {
  json response = build_backup_send_response(in.rpc_id, in.body);
  if (const json* failure = string_at(response, {"error", "message"})) {
    NLOG_ERROR(kBackupLogTarget, "{}: backup-send error: {}", kSendTag, failure->get<std::string>());
  } else {
    const json* snap = string_at(response, {"result", "data", "snap_name"});
    NLOG_WITH(Level::Info, kBackupLogTarget, ({{"snap_name", snap != nullptr ? snap->get<std::string>() : std::string()}}),
              "{}: done", kSendTag);
  }
  Completion done = Completion::complete(std::move(response), kSendTag, {});
  done.log_target = kBackupLogTarget;
  done.remove_record = true;
  done.not_recorded = "STOR_REPLY_BACKUP_DATASET_SEND: complete_request failed: {}";
  co_return done;
}

boost::asio::awaitable<Completion> handle_backup_dataset_receive_reply(const AgentReply& in) {
  auto ports = in.ctx.stores.snd_rcv_ports();
  Result<void, error::DispatcherError> released =
      ports ? (*ports)->release(in.rpc_id) : Result<void, error::DispatcherError>(unexpected(std::move(ports.error())));
  if (!released) NLOG_ERROR(kBackupLogTarget, "{}: release port failed: {}", kReceiveTag, released.error().to_string());

  std::string dataset;
  if (in.vi != nullptr && in.vi->params)
    if (const json* name = json_at(*in.vi->params, {"dataset_name"}); name != nullptr && name->is_string())
      dataset = name->get<std::string>();
  if (const json* failure = string_at(in.body, {"error", "message"})) {
    NLOG_WARN(kBackupLogTarget, "{}: dataset={} receive failed: {}", kReceiveTag, dataset, failure->get<std::string>());
  } else {
    const json* guid = json_at(in.body, {"result", "data", "dataset_guid"});
    if (guid == nullptr) guid = json_at(in.body, {"result", "dataset_guid"});
    NLOG_WITH(Level::Info, kBackupLogTarget,
              ({{"dataset", dataset}, {"dataset_guid", reported_guid(guid).value_or("")}}), "{}: received",
              kReceiveTag);
  }
  // The journal row gets the agent's reply; the client had its answer from the method itself.
  Completion done = Completion::complete(in.body, kReceiveTag, {});
  done.log_target = kBackupLogTarget;
  done.remove_record = true;
  co_return done;
}

}  // namespace ndd::callbacks::storage::handlers
