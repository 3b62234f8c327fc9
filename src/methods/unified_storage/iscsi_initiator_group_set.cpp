#include "methods/unified_storage/iscsi_initiator_group_set.hpp"

#include <set>

#include "db/pool.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_initiator_group_set";
constexpr std::string_view kCaller = "initiator-group-set";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

Result<IscsiInitiatorGroupSetParams, DispatcherError> IscsiInitiatorGroupSetParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  // A key the body gives twice is refused before anything is read.
  if (auto checked = params::check_repeated_keys<IscsiInitiatorGroupSetParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto p = params::decode_record<IscsiInitiatorGroupSetParams>(request.params ? &*request.params : nullptr, kFields);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  if (request.params && request.params->is_array() && request.params->empty())
    return unexpected(DispatcherError::JsonRpcValidationError(
        "invalid length 0, expected struct IscsiInitiatorGroupSetParams with 4 elements"));
  FieldErrors errors;
  if (p->id < 1) errors.add("id", "range", {{"min", 1.0}, {"value", p->id}});
  if (p->name) {
    const auto chars = core::types::char_count(*p->name);
    if (chars < 1 || chars > 63) errors.add("name", "length", {{"max", 63}, {"min", 1}, {"value", *p->name}});
    if (!domain::unified_storage::is_san_name(*p->name)) errors.add("name", "regex", {{"value", *p->name}});
  }
  if (!errors.empty()) return unexpected(DispatcherError(TargetError::InvalidInitiatorGroupParameters(errors.render())));
  return std::move(*p);
}

namespace {

struct Stored {
  std::optional<target::SanInitiatorGroupRow> group;
  std::vector<std::string> initiators;
  std::vector<std::string> networks;  // as the database writes them
  std::vector<std::string> mapped_by;  // the targets exporting the group
  bool name_taken = false;
};

// The composition as sets: networks compared as networks (a stored text is normalised too).
bool composition_changed(const std::vector<std::string>& current_initiators,
                         const std::vector<std::string>& new_initiators,
                         const std::vector<std::string>& current_networks,
                         const std::vector<std::string>& new_networks) {
  const std::set<std::string> a(current_initiators.begin(), current_initiators.end());
  const std::set<std::string> b(new_initiators.begin(), new_initiators.end());
  if (a != b) return true;
  auto current = normalize_networks(current_networks);
  if (!current) return true;
  const std::set<std::string> c(current->begin(), current->end());
  const std::set<std::string> d(new_networks.begin(), new_networks.end());
  return c != d;
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_set(frame::RouteContext& ctx,
                                                                           IscsiInitiatorGroupSetParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "iscsi-initiator-group-set: uid={} params={}", ctx.caller.uid,
             json{{"id", params.id},
                  {"name", params.name ? json(*params.name) : json(nullptr)},
                  {"initiators", params.initiators ? json(*params.initiators) : json(nullptr)},
                  {"networks", params.networks ? json(*params.networks) : json(nullptr)}}
                 .dump());

  auto stored = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Stored, db::DbError> {
        auto group = target::find_confirmed_initiator_group(tx, params.id);
        if (!group) return unexpected(std::move(group.error()));
        // A group outside the caller's tenants is unknown to him: nothing more is read.
        if (!*group || !domain::unified_storage::may_act_on_vdc(ctx.grants, (*group)->vdc)) return Stored{};
        Stored out{.group = std::move(*group)};
        if (params.name && (!out.group->name || *out.group->name != *params.name)) {
          auto taken = target::initiator_group_name_taken(tx, out.group->vdc, *params.name, params.id);
          if (!taken) return unexpected(std::move(taken.error()));
          if (*taken) {
            out.name_taken = true;
            return out;
          }
        }
        auto initiators = target::list_initiator_assignments(tx, params.id);
        if (!initiators) return unexpected(std::move(initiators.error()));
        auto networks = target::list_initiator_group_networks(tx, params.id);
        if (!networks) return unexpected(std::move(networks.error()));
        auto mapped = target::list_targets_using_initiator_group(tx, params.id);
        if (!mapped) return unexpected(std::move(mapped.error()));
        out.initiators = std::move(*initiators);
        out.networks = std::move(*networks);
        out.mapped_by = std::move(*mapped);
        return out;
      },
      frame::TxMode::Connection);
  if (!stored) co_return unexpected(std::move(stored.error()));
  if (!stored->group) co_return unexpected(DispatcherError(TargetError::UnknownInitiatorGroup(params.id)));
  const std::int32_t vdc = stored->group->vdc;
  auto pool = co_await domain::unified_storage::find_vdc_root_dataset_pool(ctx, vdc);
  if (!pool) co_return unexpected(std::move(pool.error()));
  if (stored->name_taken) co_return unexpected(DispatcherError(TargetError::InitiatorGroupAlreadyExists(*params.name)));

  std::vector<std::string> new_initiators = stored->initiators;
  if (params.initiators) {
    if (params.initiators->empty())
      co_return unexpected(
          DispatcherError(TargetError::InvalidInitiatorGroupParameters("initiators must not be empty")));
    if (auto bad = validate_iqn_list(*params.initiators))
      co_return unexpected(DispatcherError(TargetError::InvalidInitiatorGroupParameters(*bad)));
    new_initiators = dedupe_initiators(*params.initiators);
  }
  std::vector<std::string> new_networks;
  if (params.networks) {
    if (auto bad = validate_cidr_list(*params.networks))
      co_return unexpected(DispatcherError(TargetError::InvalidInitiatorGroupParameters(*bad)));
    auto normalized = normalize_networks(*params.networks);
    if (!normalized) co_return unexpected(DispatcherError(std::move(normalized.error())));
    new_networks = std::move(*normalized);
  } else {
    auto normalized = normalize_networks(stored->networks);
    new_networks = normalized ? std::move(*normalized) : stored->networks;
  }

  if (!composition_changed(stored->initiators, new_initiators, stored->networks, new_networks)) {
    if (!params.name) {
      NLOG_INFO(kLogTarget, "iscsi-initiator-group-set: rpc_id={} ig={} composition unchanged → no-op (name_updated={})",
                rpc_id, params.id, false);
      co_return json::object();
    }
    auto renamed = co_await frame::method_tx(
        ctx.db,
        [&](const db::DbError& e) -> error::DispatcherError {
          if (target::is_duplicate_initiator_group_error(e))
            return DispatcherError(TargetError::InitiatorGroupAlreadyExists(*params.name));
          return db_failure(e);
        },
        [&](db::Tx& tx) { return target::rename_initiator_group(tx, params.id, *params.name); },
        frame::TxMode::Connection);
    if (!renamed) co_return unexpected(std::move(renamed.error()));
    NLOG_INFO(kLogTarget, "iscsi-initiator-group-set: rpc_id={} ig={} composition unchanged → no-op (name_updated={})",
              rpc_id, params.id, true);
    co_return json::object();
  }

  // The composition changes by deleting the group on the controller and creating it again: a
  // target exporting the group would lose its sessions in between, or for good when the second
  // step fails. Such a group keeps its composition.
  if (!stored->mapped_by.empty()) {
    NLOG_WARN(kLogTarget, "iscsi-initiator-group-set: rpc_id={} ig={} is mapped by {} target(s) → refused", rpc_id,
              params.id, stored->mapped_by.size());
    const auto count = static_cast<std::int64_t>(stored->mapped_by.size());
    co_return unexpected(DispatcherError(TargetError::InitiatorGroupInUse(count, std::move(stored->mapped_by))));
  }

  auto deleted = co_await domain::unified_storage::call_san_and_wait(ctx, *pool, "iscsi-delete-initiator-group", vdc, domain::unified_storage::kSanCallTimeout, [&](const std::string& id) {
    return build_iscsi_delete_initiator_group(id, params.id);
  });
  if (!deleted) co_return unexpected(domain::unified_storage::san_teardown_error(kCaller, "delete", deleted.error()));
  if (!deleted->ok && !reply_mentions(deleted->reply, "initiator group does not exists"))
    co_return unexpected(DispatcherError(TargetError::TeardownFailed("initiator-group-set: delete step failed on controller")));

  // The group is gone from the controller: until it is there again, a failure puts its previous
  // composition back there.
  auto previous_networks = normalize_networks(stored->networks);
  auto restore = ctx.on_failure([san = ctx.port<domain::unified_storage::SanExchange>(), pool = *pool, vdc, rpc_id,
                                 id = params.id, initiators = stored->initiators,
                                 networks = previous_networks ? *previous_networks : stored->networks]()
                                    -> boost::asio::awaitable<void> {
    auto restored = co_await san.call(pool, "iscsi-create-initiator-group", vdc,
                                      domain::unified_storage::kSanCallTimeout, [&](const std::string& rpc) {
                                        return domain::unified_storage::build_iscsi_create_initiator_group(
                                            rpc, id, initiators, networks);
                                      });
    if (restored && restored->ok)
      NLOG_WARN(kLogTarget, "iscsi-initiator-group-set: rpc_id={} ig={} previous composition restored on controller",
                rpc_id, id);
    else
      NLOG_ERROR(kLogTarget,
                 "iscsi-initiator-group-set: rpc_id={} ig={} previous composition not restored — group absent on "
                 "controller (drift)",
                 rpc_id, id);
  });

  // A mapping that took the group after the check above reserved its row before its first step on
  // the controller: it is seen now, and the group goes back as it was instead of changing under it.
  auto in_use = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) { return target::list_targets_using_initiator_group(tx, params.id); }, frame::TxMode::Connection);
  if (!in_use) co_return unexpected(std::move(in_use.error()));
  if (!in_use->empty()) {
    NLOG_WARN(kLogTarget, "iscsi-initiator-group-set: rpc_id={} ig={} is mapped by {} target(s) → refused", rpc_id,
              params.id, in_use->size());
    const auto count = static_cast<std::int64_t>(in_use->size());
    co_return unexpected(DispatcherError(TargetError::InitiatorGroupInUse(count, std::move(*in_use))));
  }

  auto recreated = co_await domain::unified_storage::call_san_and_wait(ctx, *pool, "iscsi-create-initiator-group", vdc, domain::unified_storage::kSanCallTimeout, [&](const std::string& id) {
    return domain::unified_storage::build_iscsi_create_initiator_group(id, params.id, new_initiators, new_networks);
  });
  if (!recreated || !recreated->ok) {
    if (!recreated)
      NLOG_ERROR(kLogTarget,
                 "iscsi-initiator-group-set: rpc_id={} ig={} recreate wait failed: {} — group may be absent on "
                 "controller (drift), DB keeps previous composition",
                 rpc_id, params.id, recreated.error().to_string());
    else
      NLOG_ERROR(kLogTarget,
                 "iscsi-initiator-group-set: rpc_id={} ig={} recreate failed on controller — group may be absent on "
                 "controller (drift), DB keeps previous composition",
                 rpc_id, params.id);
    if (!recreated) co_return unexpected(domain::unified_storage::san_teardown_error(kCaller, "recreate", recreated.error()));
    co_return unexpected(
        DispatcherError(TargetError::TeardownFailed("initiator-group-set: recreate step failed on controller")));
  }
  // The new composition is on the controller: a later failure leaves it there.
  restore.dismiss();

  auto written = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // The controller already holds the new composition; the database keeps the previous one.
        NLOG_ERROR(kLogTarget,
                   "iscsi-initiator-group-set: rpc_id={} ig={} DB write failed after the controller took the new "
                   "composition — controller and DB diverge (drift): {}",
                   rpc_id, params.id, e.text());
        if (params.name && target::is_duplicate_initiator_group_error(e))
          return DispatcherError(TargetError::InitiatorGroupAlreadyExists(*params.name));
        return db_failure(e);
      },
      [&](db::Tx& tx) -> Result<void, db::DbError> {
        if (auto r = target::delete_initiator_group_members(tx, params.id); !r) return unexpected(std::move(r.error()));
        if (params.name) {
          if (auto r = target::rename_initiator_group(tx, params.id, *params.name); !r)
            return unexpected(std::move(r.error()));
        }
        if (auto r = target::insert_initiator_group_members(tx, params.id, new_initiators, new_networks); !r)
          return unexpected(std::move(r.error()));
        return {};
      });
  if (!written) co_return unexpected(std::move(written.error()));
  NLOG_INFO(kLogTarget, "iscsi-initiator-group-set: rpc_id={} ig={} pool_name={} initiators={} networks={} → replaced",
            rpc_id, params.id, *pool, new_initiators.size(), new_networks.size());
  co_return json::object();
}

// The delete and the new group, and the previous composition put back when the second fails.
const frame::RouteRow kIscsiInitiatorGroupSetRoute =
    frame::route<&iscsi_initiator_group_set>("iscsi-initiator-group-set", kLogTarget)
        .waiting_for_agents(3 * domain::unified_storage::kSanCallTimeout);

}  // namespace ndd::methods::unified_storage
