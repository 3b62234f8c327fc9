/*
 * Replaces a group's credential and, if asked, its name, and answers only when the work is
 * finished. The request is merged with the stored record, so secrets left out can be taken from
 * there, and the result decides the path: nothing to do, a rename in the database alone, or a full
 * change. A full change goes to the controller first and to the database only after it succeeded.
 * The reads and checks come before that call, because a refusal after it would find the controller
 * already changed.
 */
#include "methods/unified_storage/iscsi_auth_group_set.hpp"

#include "db/pool.hpp"
#include "db/entities/target/auth_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_auth_group_set";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

// Works in the order decode, read the secret entries, check the rules. The entries are read with
// the set reader, which lets a secret be absent; whether it may be left out depends on the stored
// record and is decided in the handler.
Result<IscsiAuthGroupSetParams, DispatcherError> IscsiAuthGroupSetParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // A key the body gives twice is refused before anything is read.
  if (auto checked = params::check_repeated_keys<IscsiAuthGroupSetParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto p = params::decode_record<IscsiAuthGroupSetParams>(request.params ? &*request.params : nullptr, kFields);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  auto secrets = read_secret_set_inputs(json(p->secrets_given));
  if (!secrets) return unexpected(DispatcherError::JsonRpcValidationError(std::move(secrets.error())));
  p->secrets = std::move(*secrets);
  p->secrets_given.clear();
  FieldErrors errors;
  if (p->vdc_id < 0) errors.add("vdc_id", "range", {{"min", 0.0}, {"value", p->vdc_id}});
  if (p->auth_group_id < 1) errors.add("auth_group_id", "range", {{"min", 1.0}, {"value", p->auth_group_id}});
  // An absent name means that the name stays as it is, so there is nothing to check.
  if (p->name) check_group_name(*p->name, errors);
  check_secret_inputs(p->secrets, errors);
  if (!errors.empty()) return unexpected(DispatcherError(TargetError::InvalidAuthGroupParameters(errors.render())));
  return std::move(*p);
}

namespace {
// An empty string counts as not sent: a secret of "" keeps the stored one and does not blank it.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_set(frame::RouteContext& ctx,
                                                                      IscsiAuthGroupSetParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  const domain::unified_storage::AuthSecretSetInput& input = params.secrets.front();
  NLOG_DEBUG(kLogTarget, "iscsi-auth-group-set: uid={} vdc={} auth_group={} user={} name_set={}", ctx.caller.uid,
             params.vdc_id, params.auth_group_id, input.user, params.name.has_value());

  auto group = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) { return target::find_confirmed_auth_group(tx, params.auth_group_id); },
      frame::TxMode::Connection);
  if (!group) co_return unexpected(std::move(group.error()));
  if (!*group || (*group)->vdc != params.vdc_id)
    co_return unexpected(DispatcherError(TargetError::UnknownAuthGroup(params.auth_group_id)));
  const std::int32_t id = (*group)->id;
  // The pool is looked up before the records are compared, so a failure here ends even a request
  // that would only rename.
  auto pool = co_await domain::unified_storage::find_vdc_root_dataset_pool(ctx, params.vdc_id);
  if (!pool) co_return unexpected(std::move(pool.error()));

  // When `name_taken` is set, `secrets` is left empty without having been read. The flag must be
  // tested first, or the group would look as if it had no record.
  struct Stored {
    bool name_taken = false;
    std::vector<target::SanAuthSecretRow> secrets;
  };
  auto stored = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Stored, db::DbError> {
        // Sending the group's present name again is no conflict and skips the query. For a new
        // name the group's own id is passed along. A name found taken ends the request before the
        // controller is called.
        if (params.name && (!(*group)->name || *(*group)->name != *params.name)) {
          auto taken = target::auth_group_name_taken(tx, params.vdc_id, *params.name, id);
          if (!taken) return unexpected(std::move(taken.error()));
          if (*taken) return Stored{.name_taken = true};
        }
        auto secrets = target::list_auth_secrets_of_group(tx, id);
        if (!secrets) return unexpected(std::move(secrets.error()));
        return Stored{.secrets = std::move(*secrets)};
      },
      frame::TxMode::Connection);
  if (!stored) co_return unexpected(std::move(stored.error()));
  if (stored->name_taken) co_return unexpected(DispatcherError(TargetError::AuthGroupAlreadyExists(*params.name)));

  // Points into `stored`, which must stay alive and unmodified while `current` and `same_user` are
  // in use.
  const target::SanAuthSecretRow* current = stored->secrets.empty() ? nullptr : &stored->secrets.front();
  // Set only when the request names the stored user; this is what allows missing secrets to be
  // filled in from the row.
  const target::SanAuthSecretRow* same_user = current && current->chap_user == input.user ? current : nullptr;
  stores::contexts::AuthSecretRecord record{.user = input.user};
  // If the row belongs to "alice", a request for "alice" without a secret keeps hers, while one
  // for "bob" without a secret is refused: an old secret is not carried over to a new user.
  if (given(input.secret)) record.secret = *input.secret;
  else if (same_user) record.secret = same_user->chap_secret;
  else
    co_return unexpected(DispatcherError(
        TargetError::InvalidAuthGroupParameters(fmt::format("secret required for new user: {}", input.user))));
  // The mutual pair is taken whole from one source. The request's pair counts only if both halves
  // are given; otherwise the same user's stored pair is used, and the halves are not mixed.
  if (given(input.muser) && given(input.msecret)) {
    record.muser = input.muser;
    record.msecret = input.msecret;
  } else if (same_user && same_user->chap_muser && same_user->chap_msecret) {
    record.muser = same_user->chap_muser;
    record.msecret = same_user->chap_msecret;
  } else {
    // Past this point the record has both mutual members set.
    co_return unexpected(DispatcherError(TargetError::InvalidAuthGroupParameters(
        fmt::format("mutual CHAP required (muser+msecret) for auth group user: {}", input.user))));
  }
  // Reached without a row only when the request brought the secret and the mutual pair itself. The
  // code below reads `current` freely, so this check has to stay ahead of it.
  if (!current)
    co_return unexpected(
        DispatcherError(TargetError::Db(fmt::format("auth-group-set: auth group {} has no secret record", id))));

  // Compares the merged record, not the raw request. Naming the stored user and leaving out the
  // secrets therefore counts as unchanged when the row has a full mutual pair.
  const bool unchanged = current->chap_user == record.user && current->chap_secret == record.secret &&
                         current->chap_muser == record.muser && current->chap_msecret == record.msecret;
  if (unchanged) {
    if (!params.name) {
      NLOG_INFO(kLogTarget, "iscsi-auth-group-set: rpc_id={} auth_group={} composition unchanged → no-op (name_updated={})",
                rpc_id, id, false);
      co_return json::object();
    }
    // The name is changed in the database only; the controller is not called. The duplicate key
    // branch covers a name that was taken after the earlier check.
    auto renamed = co_await frame::method_tx(
        ctx.db,
        [&](const db::DbError& e) -> error::DispatcherError {
          if (target::is_duplicate_key_error(e))
            return DispatcherError(TargetError::AuthGroupAlreadyExists(*params.name));
          return db_failure(e);
        },
        [&](db::Tx& tx) { return target::rename_auth_group(tx, id, *params.name); }, frame::TxMode::Connection);
    if (!renamed) co_return unexpected(std::move(renamed.error()));
    NLOG_INFO(kLogTarget, "iscsi-auth-group-set: rpc_id={} auth_group={} composition unchanged → no-op (name_updated={})",
              rpc_id, id, true);
    co_return json::object();
  }

  // May differ from `record.user` when the credential passes to another user, so the controller is
  // told both names.
  const std::string old_user = current->chap_user;
  // The message is built in a callback because its call id is supplied by `call_san_and_wait`; it
  // is not the client's `rpc_id`.
  auto changed = co_await domain::unified_storage::call_san_and_wait(ctx, *pool, "iscsi-change-secret-in-auth-group", params.vdc_id,
                                            domain::unified_storage::kSanCallTimeout, [&](const std::string& call_id) {
                                              return domain::unified_storage::build_iscsi_change_secret_in_auth_group(call_id, id, record,
                                                                                             old_user);
                                            });
  // Two kinds of failure are told apart: an error of the call itself ends here, and a reply that
  // reports failure is handled next. Neither touches the database.
  if (!changed) co_return unexpected(domain::unified_storage::san_teardown_error("auth-group-set", "change-secret", changed.error()));
  if (!changed->ok) {
    NLOG_ERROR(kLogTarget,
               "iscsi-auth-group-set: rpc_id={} auth_group={} change-secret failed on controller — possible "
               "intermediate state (old secret may be already removed), DB keeps previous record",
               rpc_id, id);
    co_return unexpected(
        DispatcherError(TargetError::TeardownFailed("auth-group-set: change-secret step failed on controller")));
  }

  auto written = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // The controller holds the new credential, the database the previous one: said, and answered
        // as the failure it is.
        NLOG_ERROR(kLogTarget,
                   "iscsi-auth-group-set: rpc_id={} auth_group={} DB update failed after the controller took the new "
                   "credential — controller and DB diverge (drift): {}",
                   rpc_id, id, e.text());
        // Without a requested name a duplicate key cannot be a name conflict, and `*params.name`
        // would have no value to read; such an error is answered as a plain database failure.
        if (params.name && target::is_duplicate_key_error(e))
          return DispatcherError(TargetError::AuthGroupAlreadyExists(*params.name));
        return db_failure(e);
      },
      [&](db::Tx& tx) -> Result<void, db::DbError> {
        // The old row goes before the new one is inserted, as both may carry the same user. The
        // group ends with one record, which is what reading `front()` above counts on.
        if (auto r = target::delete_auth_secrets_of_group(tx, id); !r) return unexpected(std::move(r.error()));
        if (params.name) {
          if (auto r = target::rename_auth_group(tx, id, *params.name); !r) return unexpected(std::move(r.error()));
        }
        auto r = target::insert_auth_secret(
            tx, target::SanAuthSecretRow{id, record.user, record.secret, record.muser, record.msecret});
        if (!r) return unexpected(std::move(r.error()));
        return {};
      });
  if (!written) co_return unexpected(std::move(written.error()));
  NLOG_INFO(kLogTarget, "iscsi-auth-group-set: rpc_id={} auth_group={} pool_name={} → replaced", rpc_id, id, *pool);
  co_return json::object();
}

// The route is given the same time limit as the controller call, since the handler keeps the
// client's request open while it waits for that reply.
const frame::RouteRow kIscsiAuthGroupSetRoute = frame::route<&iscsi_auth_group_set>("iscsi-auth-group-set", kLogTarget)
                                                   .waiting_for_agents(domain::unified_storage::kSanCallTimeout);

}  // namespace ndd::methods::unified_storage
