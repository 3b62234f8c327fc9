/*
 * Holds the shared steps of the SAN group methods: wording rule failures, checking and normalising
 * initiator and network lists, building commands, and handing a new group to its controller. Both
 * FieldErrors::add overloads and the list validators word their failures through rule_text, which
 * gives them one format. The CIDR check and the normalisation likewise share one parser, so they
 * accept the same texts. For a creation, new_group_pool finds the pool, and relay_reserved_group
 * sends the command and undoes the reservation if sending fails.
 */
#include "methods/unified_storage/group_support.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

#include "amqp/message_context.hpp"
#include "frame/caller.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "db/entities/common.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "frame/agent_call.hpp"
#include "frame/cleanup.hpp"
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

// ---- Validator texts ----------------------------------------------------------------------------

namespace {
// Wraps the JSON text in a type name: 63 becomes Number(63) and "abc" becomes String("abc"),
// quotes included. Booleans and objects reach the last line and are written as bare JSON.
std::string param_text(const json& v) {
  if (v.is_number_float()) return fmt::format("Number({})", v.dump());
  if (v.is_number()) return fmt::format("Number({})", v.dump());
  if (v.is_string()) return fmt::format("String({})", v.dump());
  if (v.is_array()) return fmt::format("Array({})", v.dump());
  if (v.is_null()) return "Null";
  return v.dump();
}
}  // namespace

// Sorts pointers, which leaves the caller's vector as it was and copies no JSON values. Code
// length with min 1 and max 63 gives: Validation error: length [{"max": Number(63), "min":
// Number(1)}]. Without parameters the brackets hold an empty pair of braces.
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
  // The first failure of a field creates its entry; later ones are appended, so the rules of a
  // field keep the order in which they were added.
  fields_[std::move(field)].push_back(rule_text(code, params));
}

void FieldErrors::add(const domain::unified_storage::FieldRule& rule) {
  std::vector<RuleParam> params;
  // The members of the rule's params object become RuleParam entries, so shared rules and local
  // ones are rendered alike.
  for (const auto& [k, v] : rule.params.items()) params.push_back({k, v});
  add(rule.field, rule.code, std::move(params));
}

// Newlines go between fields only, with none at the end, and an empty set renders as an empty
// string.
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
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// 1..3 digits (or 1..2 for a prefix) read as a number not above `max`.
std::optional<unsigned> small_number(std::string_view s, std::size_t max_digits, unsigned max) {
  // Checking the length before the arithmetic keeps the value at 999 or less for the limits used
  // here, so it cannot overflow. Signs and spaces are refused. Leading zeros are accepted and read
  // as decimal: "010" is 10.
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
    // The fourth part takes all the remaining text, so in "1.2.3.4.5/8" it is "4.5", which
    // small_number refuses because of the dot.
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

bool is_ipv4_cidr(std::string_view text) { return parse_ipv4_cidr(text).has_value(); }

std::optional<std::string> validate_iqn_list(const std::vector<std::string>& names) {
  // An iSCSI name is at most 223 bytes (RFC 3720 3.2.6.1), whatever the pattern would take.
  constexpr std::size_t kMaxIqnBytes = 223;
  for (const auto& n : names)
    if (n.empty() || n.size() > kMaxIqnBytes || !domain::unified_storage::is_iqn(n)) return rule_text("iqn", {});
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
  // The set holds views into names, which does not change during the loop. Views into out would be
  // at risk, since growing the vector moves its strings.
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

std::vector<json> build_initiator_objects(const std::vector<std::string>& names) {
  std::vector<json> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(json{{"iqn", n}});
  return out;
}

// ---- SAN commands -----------------------------------------------------------------------------

json build_iscsi_delete_initiator_group(const std::string& rpc_id, std::int32_t tag) {
  return domain::unified_storage::san_request(rpc_id, "iscsi-delete-initiator-group", json{{"tag", tag}});
}

json build_iscsi_delete_auth_group(const std::string& rpc_id, std::int32_t tag) {
  return domain::unified_storage::san_request(rpc_id, "iscsi-delete-auth-group", json{{"tag", tag}});
}

json build_iscsi_target_node_set_auth(const std::string& rpc_id, const std::string& target_iqn,
                                      std::int32_t chap_group) {
  return domain::unified_storage::san_request(rpc_id, "iscsi-target-node-set-auth",
                                     json{{"chap_group", chap_group}, {"target_iqn", target_iqn}});
}

// ---- The controller ---------------------------------------------------------------------------

stores::JobRecord relayed_job(const frame::RouteContext& ctx, std::string method, std::string internal,
                              std::int32_t vdc) {
  auto job = domain::unified_storage::san_relay_job(ctx, std::move(method), std::move(internal));
  // The tenant is set afterwards because san_relay_job is not given it.
  job.vdc_id = vdc;
  return job;
}

bool reply_mentions(const json& reply, std::string_view what) {
  for (const char* pointer : {"/error/message", "/result/message", "/result/data/message"}) {
    const json::json_pointer p(pointer);
    // at() throws on a path that does not exist, so presence is tested first. A message that is
    // not a string is passed over and the search goes on. The match is a case-sensitive substring
    // search.
    if (!reply.contains(p)) continue;
    const auto& v = reply.at(p);
    if (v.is_string() && v.get_ref<const std::string&>().find(what) != std::string::npos) return true;
  }
  return false;
}

DispatcherError db_failure(const db::DbError& error) { return TargetError::Db(error.text()); }

boost::asio::awaitable<Result<std::string, DispatcherError>> new_group_pool(frame::RouteContext& ctx,
                                                                           std::int32_t vdc) {
  auto row = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) { return db::entities::vdc::find_vdc_by_id(tx, vdc); }, frame::TxMode::Connection);
  // The first test is a failed query, the second a query that worked but found no tenant. They
  // give different errors, so both are needed before the pool lookup.
  if (!row) co_return unexpected(std::move(row.error()));
  if (!*row) co_return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
  co_return co_await domain::unified_storage::find_vdc_root_dataset_pool(ctx, vdc);
}

boost::asio::awaitable<frame::MethodResult> relay_reserved_group(frame::RouteContext& ctx,
                                                                      stores::JobRecord job, std::string pool,
                                                                      json command, ReservedGroup group) {
  auto relayed = co_await domain::unified_storage::relay_to_san(ctx, std::move(job), std::move(pool), std::move(command));
  // Once the command is handed over, the reservation must stay; the release below belongs to the
  // failure path alone.
  if (relayed) co_return relayed;
  auto cleanup = ctx.cleanup();
  auto cleanup_db = cleanup.db();
  // The caller must have set group.release, which defaults to null and is called here without a
  // test.
  auto released = co_await cleanup_db.tx([&](db::Tx& tx) { return group.release(tx, group.id); });
  if (!released)
    NLOG_ERROR(ctx.log_target(), "{}: rpc_id={} pending group {} not released: {}", ctx.method(),
               ctx.request.id.to_string(), group.id, released.error().text());
  // The client gets the relay's error whether or not the release worked; a failed release shows up
  // only in the log.
  co_return relayed;
}

}  // namespace ndd::methods::unified_storage
