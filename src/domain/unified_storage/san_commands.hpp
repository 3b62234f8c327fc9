// The commands several iSCSI methods send to the SAN controller, each a JSON-RPC request
// {"id": rpc_id, "jsonrpc": "2.0", "method", "params"} (members written in ascending key order),
// and the verdict on a controller's reply to a teardown step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/contexts/san.hpp"

namespace ndd::domain::unified_storage {

// {"id", "jsonrpc": "2.0", "method", "params"}.
nlohmann::json san_request(std::string_view rpc_id, std::string_view method, nlohmann::json params);

// The controller's form of a CHAP credential: `secret` and `user` always, `msecret` and `muser`
// when the record has them (an empty text is a value).
nlohmann::json auth_secret_json(const stores::contexts::AuthSecretRecord& secret);

nlohmann::json build_iscsi_create_initiator_group(std::string_view rpc_id, std::int32_t tag,
                                                  const std::vector<std::string>& initiators,
                                                  const std::vector<std::string>& netmasks);
// `secrets` is the one credential object (not an array).
nlohmann::json build_iscsi_create_auth_group(std::string_view rpc_id, std::int32_t tag,
                                             const stores::contexts::AuthSecretRecord& secret);
// `secrets`: {"new": the credential, "old": {"user": old_user}}.
nlohmann::json build_iscsi_change_secret_in_auth_group(std::string_view rpc_id, std::int32_t tag,
                                                       const stores::contexts::AuthSecretRecord& secret,
                                                       std::string_view old_user);
nlohmann::json build_iscsi_remove_target_lun_mask(std::string_view rpc_id, std::string_view target_iqn,
                                                  std::string_view volname, std::int32_t ig_tag);
nlohmann::json build_iscsi_remove_target_lun(std::string_view rpc_id, std::string_view target_iqn,
                                             std::string_view volname);
nlohmann::json build_volume_prop_get(std::string_view rpc_id, std::string_view volname);

// Whether an error message says the object is already gone: "not exists", "does not exist",
// "doesn't exist", "not found", "no such" or "no lun", in any letter case.
bool reports_already_gone(std::string_view message);

// The controller's failure as the client gets it: the `error` member's code (an integer, else 0),
// message (a string, else "controller error") and data (when present); without `error`, the code
// at /result/code and the message at /result/message or /result/data/message.
error::DispatcherError controller_error_of(const nlohmann::json& reply);

// A teardown step's verdict: no error member, or an error saying the object is already gone,
// succeeds; any other error is logged at WARN ("<caller>: volname=<v> <step> failed on controller
// — proxying error") and becomes ControllerError.
Result<void, error::DispatcherError> classify_san_reply(const stores::CallbackOutcome& outcome, std::string_view caller,
                                                        std::string_view step, std::string_view volname);

// A teardown step whose exchange itself failed: a wait that timed out or closed gives
// TargetError TeardownTimeout "<caller>: <step>"; anything else TeardownFailed
// "<caller>: <step>: <the failure's text>".
error::DispatcherError san_teardown_error(std::string_view caller, std::string_view step,
                                          const error::DispatcherError& failure);

}  // namespace ndd::domain::unified_storage
