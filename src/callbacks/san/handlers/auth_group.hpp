// The controller's answers about CHAP authentication groups: a created group is registered with
// its credentials, a deleted one removed, and a target's group recorded once the controller set it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "callbacks/san/handlers/mod.hpp"

namespace ndd::callbacks::san::handlers {

// One credential: {"user","secret","muser","msecret"}, the mutual pair optional.
struct AuthSecretRecord {
  std::string user;
  std::string secret;
  std::optional<std::string> muser;
  std::optional<std::string> msecret;
};

// {"vdc","id","pool_name","name","secrets"}.
struct AuthGroupCreateContext {
  std::int32_t vdc = 0;
  std::int32_t id = 0;
  std::string pool_name;
  std::string name;
  std::vector<AuthSecretRecord> secrets;
};

// {"auth_group_id","pool_name"}.
struct AuthGroupDeleteContext {
  std::int32_t auth_group_id = 0;
  std::string pool_name;
};

// {"target_qn","auth_group_id","pool_name"}.
struct TargetSetAuthContext {
  std::string target_qn;
  std::int32_t auth_group_id = 0;
  std::string pool_name;
};

std::optional<AuthGroupCreateContext> read_auth_group_create_context(const std::optional<std::string>& text);
std::optional<AuthGroupDeleteContext> read_auth_group_delete_context(const std::optional<std::string>& text);
std::optional<TargetSetAuthContext> read_target_set_auth_context(const std::optional<std::string>& text);

boost::asio::awaitable<FlowResult> handle_auth_group_create_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                  const nlohmann::json& reply, const JobRecord& job);
boost::asio::awaitable<FlowResult> handle_auth_group_delete_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                  const nlohmann::json& reply, const JobRecord& job);
boost::asio::awaitable<FlowResult> handle_target_set_auth_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                                const nlohmann::json& reply, const JobRecord& job);

}  // namespace ndd::callbacks::san::handlers
