#include "methods/unified_storage/group_support.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

#include "amqp/message_context.hpp"
#include "dispatcher/caller.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "db/entities/common.hpp"
#include "dispatcher/agent_call.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"
#include "publish/message.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"

namespace ndd::methods::unified_storage {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;

Result<void, DispatcherError> require_unified_storage(const dispatcher::RouteContext& ctx) {
  if (ctx.cluster_options().unified_storage == 0) return unexpected(DispatcherError(TargetError::UnifiedStorageDisabled()));
  return {};
}

bool vdc_admitted(const auth::CallerGrants& grants, std::int32_t vdc) {
  if (grants.is_global) return true;
  return std::ranges::any_of(grants.scopes, [vdc](const auth::ScopeEntry& s) {
    return !s.attr_id || (*s.attr_id == auth::kVdcScopeAttribute && s.value == vdc);
  });
}

// ---- Validator texts ----------------------------------------------------------------------------

namespace {
std::string param_text(const json& v) {
  if (v.is_number_float()) return fmt::format("Number({})", v.dump());
  if (v.is_number()) return fmt::format("Number({})", v.dump());
  if (v.is_string()) return fmt::format("String({})", v.dump());
  if (v.is_array()) return fmt::format("Array({})", v.dump());
  if (v.is_null()) return "Null";
  return v.dump();
}
}  // namespace

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string rule_text(std::string_view code, const std::vector<RuleParam>& params) {
  std::vector<const RuleParam*> sorted;
  for (const auto& p : params) sorted.push_back(&p);
  std::ranges::sort(sorted, [](const RuleParam* a, const RuleParam* b) { return a->key < b->key; });
  std::string inner;
  for (const auto* p : sorted) {
    if (!inner.empty()) inner += ", ";
    inner += fmt::format("{}: {}", json(p->key).dump(), param_text(p->value));
  }
  return fmt::format("Validation error: {} [{{{}}}]", code, inner);
}

void FieldErrors::add(std::string field, std::string code, std::vector<RuleParam> params) {
  fields_[std::move(field)].push_back(rule_text(code, params));
}

std::string FieldErrors::render() const {
  std::string out;
  for (const auto& [field, rules] : fields_) {
    if (!out.empty()) out += '\n';
    out += field;
    out += ": ";
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i > 0) out += ", ";
      out += rules[i];
    }
  }
  return out;
}

// ---- Strict inputs ----------------------------------------------------------------------------

namespace {
bool ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_letter_or_digit(char c) { return ascii_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::ranges::all_of(s, ascii_digit);
}

// 1..3 digits (or 1..2 for a prefix) read as a number not above `max`.
std::optional<unsigned> small_number(std::string_view s, std::size_t max_digits, unsigned max) {
  if (s.empty() || s.size() > max_digits || !std::ranges::all_of(s, ascii_digit)) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > max) return std::nullopt;
  return v;
}

struct Ipv4Net {
  std::uint32_t address = 0;
  unsigned prefix = 0;
};

std::optional<Ipv4Net> parse_ipv4_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto prefix = small_number(text.substr(slash + 1), 2, 32);
  if (!prefix) return std::nullopt;
  std::string_view rest = text.substr(0, slash);
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = rest.find('.');
    const std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto octet = small_number(part, 3, 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | *octet;
    if (i < 3) rest = rest.substr(dot + 1);
  }
  return Ipv4Net{address, *prefix};
}

std::string network_text(Ipv4Net n) {
  const std::uint32_t mask = n.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - n.prefix);
  const std::uint32_t a = n.address & mask;
  return fmt::format("{}.{}.{}.{}/{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, n.prefix);
}
}  // namespace

bool is_san_name(std::string_view t) {
  if (t.empty() || t.size() > 63) return false;
  if (!ascii_lower_or_digit(t.front()) || !ascii_lower_or_digit(t.back())) return false;
  return std::ranges::all_of(t, [](char c) { return ascii_lower_or_digit(c) || c == '.' || c == '-'; });
}

bool is_iqn(std::string_view t) {
  if (t.empty() || t.size() > 223) return false;
  // "iqn." in any case, yyyy-mm.
  if (t.size() < 12) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (lower(t[0]) != 'i' || lower(t[1]) != 'q' || lower(t[2]) != 'n' || t[3] != '.') return false;
  if (!all_digits(t.substr(4, 4), 4) || t[8] != '-' || !all_digits(t.substr(9, 2), 2) || t[11] != '.') return false;
  std::string_view rest = t.substr(12);
  const auto colon = rest.find(':');
  const std::string_view authority = rest.substr(0, colon);
  if (authority.empty() ||
      !std::ranges::all_of(authority, [](char c) { return ascii_letter_or_digit(c) || c == '.' || c == '-'; }))
    return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view unique = rest.substr(colon + 1);
  return !unique.empty() && std::ranges::all_of(unique, [](char c) {
    return ascii_letter_or_digit(c) || c == '.' || c == ':' || c == '_' || c == '-';
  });
}

bool is_ipv4_cidr(std::string_view text) { return parse_ipv4_cidr(text).has_value(); }

std::optional<std::string> validate_iqn_list(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!is_iqn(n)) return rule_text("iqn", {});
  return std::nullopt;
}

std::optional<std::string> validate_cidr_list(const std::vector<std::string>& networks) {
  for (const auto& n : networks)
    if (!is_ipv4_cidr(n)) return rule_text("cidr", {});
  return std::nullopt;
}

std::vector<std::string> dedupe_initiators(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& n : names)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

Result<std::vector<std::string>, TargetError> normalize_networks(const std::vector<std::string>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) {
    auto parsed = parse_ipv4_cidr(n);
    if (!parsed) return unexpected(TargetError::InvalidInitiatorGroupParameters(fmt::format("bad CIDR: {}", n)));
    auto text = network_text(*parsed);
    if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

Result<std::string, TargetError> parse_pool_guid(std::string_view text) {
  const auto refused = [&] { return unexpected(TargetError::UnknownPool(std::string(text))); };
  if (text.empty() || !std::ranges::all_of(text, ascii_digit)) return refused();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return refused();
  return std::to_string(value);
}

std::vector<json> build_initiator_objects(const std::vector<std::string>& names) {
  std::vector<json> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(json{{"iqn", n}});
  return out;
}

// ---- SAN commands -----------------------------------------------------------------------------

json build_iscsi_delete_initiator_group(const std::string& rpc_id, std::int32_t tag) {
  return publish::agent_request_body(rpc_id, "iscsi-delete-initiator-group", json{{"tag", tag}});
}

json build_iscsi_create_initiator_group_command(const std::string& rpc_id, std::int32_t tag,
                                                const std::vector<std::string>& initiators,
                                                const std::vector<std::string>& netmasks) {
  return publish::agent_request_body(rpc_id, "iscsi-create-initiator-group",
                                     json{{"initiators", initiators}, {"netmasks", netmasks}, {"tag", tag}});
}

json auth_secret_json(const stores::contexts::AuthSecretRecord& record) {
  json out{{"secret", record.secret}, {"user", record.user}};
  if (record.muser) out["muser"] = *record.muser;
  if (record.msecret) out["msecret"] = *record.msecret;
  return out;
}

json build_iscsi_create_auth_group_command(const std::string& rpc_id, std::int32_t tag,
                                           const stores::contexts::AuthSecretRecord& record) {
  return publish::agent_request_body(rpc_id, "iscsi-create-auth-group",
                                     json{{"secrets", auth_secret_json(record)}, {"tag", tag}});
}

json build_iscsi_change_secret_command(const std::string& rpc_id, std::int32_t tag, const std::string& old_user,
                                       const stores::contexts::AuthSecretRecord& record) {
  return publish::agent_request_body(
      rpc_id, "iscsi-change-secret-in-auth-group",
      json{{"secrets", {{"new", auth_secret_json(record)}, {"old", {{"user", old_user}}}}}, {"tag", tag}});
}

json build_iscsi_delete_auth_group(const std::string& rpc_id, std::int32_t tag) {
  return publish::agent_request_body(rpc_id, "iscsi-delete-auth-group", json{{"tag", tag}});
}

json build_iscsi_target_node_set_auth(const std::string& rpc_id, const std::string& target_iqn,
                                      std::int32_t chap_group) {
  return publish::agent_request_body(rpc_id, "iscsi-target-node-set-auth",
                                     json{{"chap_group", chap_group}, {"target_iqn", target_iqn}});
}

// ---- The tenant's pool --------------------------------------------------------------------------

namespace {
struct PoolChainRow {
  std::optional<std::string> root;       // the root dataset's guid (none: storage not enabled)
  bool has_assignment = false;
  std::optional<std::string> dataset;    // the dataset row's guid (none: no row)
  std::optional<std::string> pool_guid;  // the dataset's pool
  std::optional<std::string> pool_name;  // the pool's name (none: no row or no name)
  static Result<PoolChainRow, db::DbError> decode(const db::Row& row, std::string_view p) {
    return db::entities::decoding([&] {
      return PoolChainRow{db::entities::field<std::optional<std::string>>(row, p, "root"), true,
                          db::entities::field<std::optional<std::string>>(row, p, "dataset"),
                          db::entities::field<std::optional<std::string>>(row, p, "pool_guid"),
                          db::entities::field<std::optional<std::string>>(row, p, "pool_name")};
    });
  }
};
constexpr std::string_view kPoolChain =
    "SELECT a.guid::text AS root, d.guid::text AS dataset, d.pool::text AS pool_guid, p.name AS pool_name "
    "FROM san.root_dataset_assignment a LEFT JOIN storage.dataset d ON d.guid = a.guid "
    "LEFT JOIN storage.pool p ON p.guid = d.pool WHERE a.vdc = $1";
}  // namespace

boost::asio::awaitable<Result<std::string, DispatcherError>> find_vdc_pool(dispatcher::RouteContext& ctx,
                                                                            std::int32_t vdc) {
  auto chain = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::read_one<PoolChainRow>(tx, kPoolChain, vdc); });
  if (!chain) co_return unexpected(db_failure(chain.error()));
  if (!*chain || !(*chain)->root) co_return unexpected(DispatcherError(TargetError::StorageNotEnabled(vdc)));
  const auto& row = **chain;
  if (!row.dataset)
    co_return unexpected(DispatcherError(TargetError::Db(fmt::format("root dataset {} not found", *row.root))));
  if (!row.pool_guid) co_return unexpected(DispatcherError(TargetError::Db("root dataset has no pool")));
  if (!row.pool_name) co_return unexpected(DispatcherError(TargetError::UnknownPool(*row.pool_guid)));
  co_return *row.pool_name;
}

// ---- The controller ---------------------------------------------------------------------------

stores::JobRecord relayed_job(const dispatcher::RouteContext& ctx, std::string_view method, std::string internal,
                              std::int32_t vdc) {
  return stores::JobRecord{.rpc_id = ctx.request.id.to_string(),
                           .method = std::string(method),
                           .reply_to = ctx.reply_to.value_or(""),
                           .sync = ctx.message_context.sync,
                           .processed = 0,
                           .required = 1,
                           .errors = 0,
                           .internal = std::move(internal),
                           .uid = ctx.caller.uid,
                           .vdc_id = vdc};
}

namespace {
Result<dispatcher::AgentCommand, DispatcherError> san_command(const dispatcher::RouteContext& ctx,
                                                              const std::string& pool, const std::string& rpc_id,
                                                              const json& command) {
  auto body = publish::serialize_body(command);
  if (!body) return unexpected(std::move(body.error()));
  auto headers = publish::rpc_id_headers(rpc_id);
  if (!headers) return unexpected(std::move(headers.error()));
  headers->emplace("pool", nivaro_rabbitmq::FieldValue(pool));
  return dispatcher::AgentCommand{
      dispatcher::AgentPool::San,
      publish::AgentRequestMessage{"ctrl", "v4_pool_" + pool,
                                   publish::agent_properties(ctx.config().amqp_queue_prefix + "reply_queue", rpc_id,
                                                             std::move(*headers)),
                                   std::move(*body)}};
}

void log_sent(const std::string& rpc_id, const std::string& pool, const json& command) {
  constexpr std::string_view kPublishTarget = "nivaro_dedezu_dispatcher::amqp::publish::san";
  const auto method = publish::body_method(command);
  NLOG_INFO(kPublishTarget, "SAN_PUBLISH: rpc_id={} pool={} routing_key=v4_pool_{} method={}", rpc_id, pool, pool,
            method);
  NLOG_TRACE(kPublishTarget, "SAN_PUBLISH rpc_id={} method={} body: {}", rpc_id, method, publish::masked_body(command));
}
}  // namespace

boost::asio::awaitable<dispatcher::MethodResult> relay_to_san(dispatcher::RouteContext& ctx, stores::JobRecord job,
                                                              std::string pool, json command) {
  const std::string rpc_id = job.rpc_id;
  auto message = san_command(ctx, pool, rpc_id, command);
  if (!message) co_return unexpected(std::move(message.error()));
  auto relayed = co_await ctx.relay(std::move(job), std::move(*message));
  if (relayed) log_sent(rpc_id, pool, command);
  co_return relayed;
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> call_san(
    dispatcher::RouteContext& ctx, std::string pool, std::string_view method, std::int32_t vdc,
    const std::function<json(const std::string&)>& build, std::chrono::milliseconds timeout) {
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  const json command = build(rpc_id);
  auto message = san_command(ctx, pool, rpc_id, command);
  if (!message) co_return unexpected(std::move(message.error()));
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(method),
                        .reply_to = "",
                        .sync = false,
                        .processed = 0,
                        .required = 1,
                        .errors = 0,
                        .vdc_id = vdc};
  log_sent(rpc_id, pool, command);
  co_return co_await ctx.call(std::move(job), std::move(*message), timeout);
}

DispatcherError san_step_error(std::string_view caller, std::string_view step, const DispatcherError& failure) {
  if (failure.kind() == DispatcherError::Kind::WaitTimeout || failure.kind() == DispatcherError::Kind::WaitClosed)
    return TargetError::TeardownTimeout(fmt::format("{}: {}", caller, step));
  return TargetError::TeardownFailed(fmt::format("{}: {}: {}", caller, step, failure.to_string()));
}

bool reply_mentions(const json& reply, std::string_view what) {
  for (const char* pointer : {"/error/message", "/result/message", "/result/data/message"}) {
    const json::json_pointer p(pointer);
    if (!reply.contains(p)) continue;
    const auto& v = reply.at(p);
    if (v.is_string() && v.get_ref<const std::string&>().find(what) != std::string::npos) return true;
  }
  return false;
}

DispatcherError db_failure(const db::DbError& error) { return TargetError::Db(error.text()); }

}  // namespace ndd::methods::unified_storage
