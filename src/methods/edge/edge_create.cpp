/*
 * Checks the caller's request, then turns it into a "vms-create" request that the dispatcher
 * routes to itself. The checks come first and refuse before anything is made. After them the
 * broker user, the client's job and the creation's job are made in that order, each followed at
 * once by a failure step on the request context, so a later error undoes just what exists by then.
 * The broker password made here reaches the VM inside the guest section, as text in a shell
 * script. Success returns without a result, because the client is answered later.
 */
#include "methods/edge/edge_create.hpp"

#include <set>

#include <fmt/format.h>

#include "amqp/broker_accounts.hpp"
#include "amqp/keys.hpp"
#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "core/uuid.hpp"
#include "db/entities/edge/visible_networks.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "domain/edge/broker_users.hpp"
#include "domain/edge/step_jobs.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "frame/routed_reply.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using nlohmann::json;
using frame::TxFailure;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_create";
constexpr std::int32_t kEdgeService = domain::edge::kEdgeServiceId;
constexpr std::size_t kMaxPorts = 4;
// A named slot above 4 is refused, so a caller's port cannot claim slot 5, which edge_create gives
// to the intranet port it adds itself.
constexpr std::int32_t kMaxSlot = 4;
// The user id the dispatcher's own requests run as.
constexpr std::int32_t kInternalUid = 1;
constexpr std::string_view kBrokerHost = "0.9.0.250";
constexpr std::string_view kConnectionFile = "/usr/local/etc/nivaro-edge.config";
constexpr std::string_view kRepoUriFile = "/usr/local/etc/nivaro-edge.repo";

// Both database reads of edge_create wrap their failures with this, so the client sees one kind of
// error for either.
DispatcherError create_db(std::string text) { return EdgeError::CreateDbError(std::move(text)); }

// A value as one single-quoted shell word. The values given here (ids, a hex password, a URL
// checked at load, key and hash lines) carry no quote, but one would still end up quoted.
std::string shell_word(std::string_view value) {
  // A quote inside single quotes cannot be escaped, so the word is closed, an escaped quote added
  // and the word opened again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// An awk program replacing every literal "q9" of a file by the first line of `value_file`: the
// value is read as data, never as part of a program.
std::string replace_marker(std::string_view value_file, std::string_view file) {
  // NR==FNR holds only while the first file is read, so its first line lands in u. For each line
  // of the second file, o collects the text before a marker plus u, and s moves two characters
  // past it, so an inserted value is not searched again: with u "a.b", "x q9/y q9" becomes "x
  // a.b/y a.b". The value file needs at least one line, or the condition would still hold for the
  // second file and nothing would be printed. The result replaces the file only if awk succeeds.
  // Doubled braces are fmt's escape for single ones.
  return fmt::format(
      "/usr/bin/awk 'NR==FNR{{if(FNR==1)u=$0;next}}{{o=\"\";s=$0;while((i=index(s,\"q9\"))>0)"
      "{{o=o substr(s,1,i-1) u;s=substr(s,i+2)}};print o s}}' {} {} > {}.new && /bin/mv {}.new {}",
      value_file, file, file, file, file);
}

// The request stores' job and VM-agent records, for the edge's two jobs: a port of this method.
class EdgeJobs {
 public:
  // The stores may be unavailable; that error is kept in the object and comes out at the first
  // store, not here.
  static EdgeJobs from(const frame::PortSource& source) { return EdgeJobs(source.request_stores()); }

  boost::asio::awaitable<Result<void, DispatcherError>> store(stores::JobRecord job) const {
    if (!stores_) co_return unexpected(stores_.error());
    co_return co_await (*stores_)->jobs().upsert(std::move(job));
  }

  // Every way out of `ctx` after `rpc_id`'s job is stored removes it again, with the VM-agent
  // record a nested creation may have left under the same id; the store handles outlive the
  // request, so the step may run in the task group after a cancellation.
  void remove_on_failure(frame::RouteContext& ctx, std::string rpc_id, bool with_vi) const {
    // Without stores the earlier store call has already failed, so there is no record to remove.
    if (!stores_) return;
    // The handles and the id are captured by value, since the step may run when this object and
    // the request are gone.
    ctx.on_failure([jobs = (*stores_)->jobs(), vi = (*stores_)->vi(), rpc_id = std::move(rpc_id),
                    with_vi]() -> boost::asio::awaitable<void> {
      // The outcome of this removal is dropped so that the job is removed in any case.
      if (with_vi) (void)co_await vi.remove(rpc_id);
      if (auto removed = co_await jobs.remove(rpc_id); !removed)
        NLOG_WARN(kLogTarget, "edge-create: job {} removal failed: {}", rpc_id, removed.error().to_string());
    });
  }

 private:
  explicit EdgeJobs(Result<const stores::RequestStores*, DispatcherError> stores) : stores_(std::move(stores)) {}
  Result<const stores::RequestStores*, DispatcherError> stores_;
};


}  // namespace

// The first entry that cannot be read ends the whole read with its error, so a caller gets either
// all the ports or none. An empty array gives an empty list.
params::Decoded<std::vector<NetworkPortInput>> read_network_port_inputs(const json& value) {
  if (!value.is_array()) return unexpected(params::invalid_type(value, "a sequence"));
  std::vector<NetworkPortInput> ports;
  ports.reserve(value.size());
  for (const auto& entry : value) {
    auto port = read_network_port_input(entry);
    if (!port) return unexpected(std::move(port.error()));
    ports.push_back(std::move(*port));
  }
  return ports;
}

json edge_guest_section(const EdgeGuestInputs& in) {
  // The doubled backslashes leave a literal \n in this text. It is used as the format argument of
  // printf inside the VM, which turns each into a line break. For the same reason a percent sign
  // or a backslash in a value would be interpreted, so the values put in here must hold neither.
  const std::string connection =
      fmt::format("[AMQP]\\nHost={}\\nPort=5672\\nUser={}\\nPassword={}\\nVhost={}\\n\\n[LOG]\\nlevel=info\\n",
                  kBrokerHost, in.edge_id, in.broker_password, amqp::kEdgeVhost);
  // The id file and the connection file are written only when absent, so running the script again
  // keeps them. The umask is set inside a subshell: the file with the password is created for its
  // owner alone, and the commands that follow keep their usual mask.
  std::string script = fmt::format(
      "/usr/bin/id -a > /operator-script.txt ; date >> /operator-script.txt ; /usr/sbin/service growfs onestart ; "
      "[ -f /UUID ] || echo {} > /UUID ; [ -f {} ] || ( umask 077 ; /usr/bin/printf {} > {} ) ; ",
      shell_word(in.edge_id), kConnectionFile, shell_word(connection), kConnectionFile);
  // The URI file has to be written before the two replacements, which read it. Here the value is
  // an argument for %s, not the format, so printf takes it literally. With no URI, or an empty
  // one, the markers in both files stay as they are.
  if (in.repo_uri && !in.repo_uri->empty()) {
    script += fmt::format("/usr/bin/printf '%s\\n' {} > {} ; ", shell_word(*in.repo_uri), kRepoUriFile);
    script += replace_marker(kRepoUriFile, "/etc/hosts") + " ; ";
    script += replace_marker(kRepoUriFile, "/usr/local/etc/pkg/repos/mgmt.conf") + " ; ";
  }
  // Every command stands alone and ends with its separator: the VM creation appends its own
  // after these, and the script is whole without them.
  json root = {{"ssh-authorized-keys", json::array({in.ssh_authorized_key})}, {"password", in.root_password_hash}};
  return json{{"users", {{"root", std::move(root)}}},
              {"resolver", {{"name_server", json::array({"8.8.8.8", "1.1.1.1", "8.8.4.4"})}, {"search", "local"}}},
              {"hostname", fmt::format("{}.local", in.edge_id)},
              {"boot_cmds", json::array({"/var/lib/cloud/scripts/per-boot/01_smartos_vendor_data.sh"})},
              {"operator-script", std::move(script)}};
}

boost::asio::awaitable<frame::MethodResult> edge_create(frame::RouteContext& ctx, EdgeCreateParams p) {
  const auto& options = ctx.cluster_options();
  if (!options.edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  const std::string edge_id = core::Uuid::random_v4().to_string();
  // This id serves as both the nested request's id and the key of the second job. The two must
  // stay equal, or replies to the creation would not find their job.
  const core::Uuid relay_id = core::Uuid::random_v4();
  const std::string relay_rpc_id = relay_id.to_string();
  const std::string rpc_id = ctx.request.id.to_string();
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "edge-create: uid={}, edge_id={}, network_ports_count={}", uid, edge_id,
             p.network_ports.size());

  if (p.network_ports.size() > kMaxPorts)
    co_return unexpected(EdgeError::CreateNetworkPortsExceed4(p.network_ports.size()));
  // A port without a slot passes this check; only a slot that was given is compared.
  for (const auto& port : p.network_ports)
    if (port.slot && *port.slot > kMaxSlot) co_return unexpected(EdgeError::CreateSlotExceed4(*port.slot));

  auto user = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return create_db(e.text()); },
      [&](db::Tx& tx) { return db::entities::user::find_user_by_id(tx, uid); }, frame::TxMode::Connection);
  if (!user) co_return unexpected(std::move(user.error()));
  // A user that is not found is not refused here and simply counts as 0.
  const int gi = *user && (*user)->gi_account ? 1 : 0;
  NLOG_DEBUG(kLogTarget, "EDGE create REQ: UID == {}; GI == {}", uid, gi);

  const auth::CallerGrants& grants = ctx.grants;
  const int cm_role = grants.is_global ? 1 : 0;
  // A caller with global grants skips this whole block, including the demand that every port names
  // a network.
  if (!grants.is_global) {
    const auto vdc_ids = auth::granted_vdc_ids(grants);
    if (!vdc_ids || vdc_ids->empty()) co_return unexpected(EdgeError::CreateNeedVdcAdmin());
    // Only the first scope with attribute 2 supplies the creator; without one the query gets an
    // empty value.
    std::optional<std::int32_t> creator;
    for (const auto& entry : grants.scopes)
      if (entry.attr_id == 2) {
        creator = entry.value;
        break;
      }
    auto visible = co_await frame::method_tx(
        ctx.db, [](const db::DbError& e) { return create_db(e.text()); },
        [&](db::Tx& tx) { return db::entities::edge::list_visible_network_ids(tx, vdc_ids, creator); },
        frame::TxMode::Connection);
    if (!visible) co_return unexpected(std::move(visible.error()));
    const std::set<std::int32_t> allowed(visible->begin(), visible->end());
    for (const auto& port : p.network_ports) {
      // The missing id is refused before the lookup below, which reads the optional without
      // checking it.
      if (!port.network_id) co_return unexpected(EdgeError::CreateSlotWithoutNetworkId());
      if (!allowed.contains(*port.network_id))
        co_return unexpected(EdgeError::CreateNetworkNotAvailable(*port.network_id));
    }
    if (p.vdc_id) {
      bool held = false;
      // A scope without an attribute covers every vDC; any other must be a vDC scope with the same
      // value. For vdc_id 7, a vDC scope of 7 passes and one of 8 does not. A request without
      // vdc_id skips the test.
      for (const auto& entry : grants.scopes)
        if (!entry.attr_id || (*entry.attr_id == auth::kVdcScopeAttribute && entry.value == *p.vdc_id)) held = true;
      if (!held) co_return unexpected(EdgeError::CreateNeedVdcAdminAtVdc(*p.vdc_id));
    }
  }

  // The edge's own broker user, named by its id, with a password no other edge knows.
  const auto accounts = ctx.port<domain::edge::EdgeBrokerUsers>().accounts();
  if (!accounts) co_return unexpected(EdgeError::CreateRelayFailed("no broker accounts service for the edge's user"));
  const std::string broker_password = auth::new_random_token();
  // The user is created before the VM because the guest section carries its password.
  if (auto made = co_await accounts->create_user(edge_id, broker_password, std::string(amqp::kEdgeVhost)); !made) {
    NLOG_ERROR(kLogTarget, "edge-create: broker user {} not created: {}", edge_id, made.error());
    co_return unexpected(EdgeError::CreateRelayFailed(fmt::format("broker user not created: {}", made.error())));
  }
  // Registered only once the user exists, so a failed creation does not lead to a removal. The
  // step holds its own copies of the service handle and the id.
  ctx.on_failure([accounts, edge_id]() -> boost::asio::awaitable<void> {
    if (auto removed = co_await accounts->remove_user(edge_id); !removed)
      NLOG_WARN(kLogTarget, "edge-create: broker user {} removal failed: {}", edge_id, removed.error());
  });

  const auto& config = ctx.config();
  // The intranet port takes slot 5 and stands first, with the caller's ports after it, so a VM can
  // get up to five ports. An unset intranet id is sent as 0.
  json ports = json::array({json{{"network_id", options.edges_intranet_id.value_or(0)}, {"slot", 5}}});
  for (auto& port : edge_port_inputs_to_json(p.network_ports)) ports.push_back(std::move(port));
  json vm = json::object();
  vm["admin_status"] = 3;
  vm["auth"] = {{"uid", kInternalUid}};
  vm["api_version"] = 4;
  vm["name"] = fmt::format("Edge id {}", edge_id);
  vm["description"] = "Edge automated VM";
  vm["cpus"] = 2;
  vm["ram"] = 1073741824;
  vm["os_type"] = 1;
  vm["os_profile"] = options.edge_profile ? json(options.edge_profile->to_string()) : json(nullptr);
  vm["cpu_priority"] = 1;
  // The VM is placed in the cluster's vDC for edges, or 0 when none is set. The caller's vdc_id
  // does not enter this request; it is kept in the two job records.
  vm["vdc_id"] = options.edges_vdc.value_or(0);
  vm["service_id"] = kEdgeService;
  vm["disks"] = json::array({json{{"size", 23622352896LL}, {"slot", 1}}});
  vm["network_ports"] = std::move(ports);
  vm["guest"] = edge_guest_section({.edge_id = edge_id,
                                    .broker_password = broker_password,
                                    .ssh_authorized_key = config.edge_vm_ssh_authorized_key,
                                    .root_password_hash = config.edge_vm_root_password_hash,
                                    .repo_uri = options.edge_repo_uri_rewrite});

  const auto jobs = ctx.port<EdgeJobs>();
  // Both jobs carry the client's uid, role and vDC, although the VM itself is created as the
  // internal user. They differ only in id, method, reply address, sync flag and parent.
  const auto edge_job = [&](std::string id, std::string method, std::string reply_to, bool sync,
                            std::optional<std::string> parent) {
    return stores::JobRecord{.rpc_id = std::move(id),
                             .method = std::move(method),
                             .reply_to = std::move(reply_to),
                             .sync = sync,
                             .required = 1,
                             .parent = std::move(parent),
                             .service_id = kEdgeService,
                             .internal = std::string(domain::edge::kEdgeJobContext),
                             .edge_id = edge_id,
                             .uid = uid,
                             .cm_role = cm_role,
                             .gi = std::to_string(gi),
                             .vdc_id = p.vdc_id};
  };
  // The client's job goes in first because the creation's job names it as parent. It alone holds
  // the reply address and the client's sync flag.
  if (auto stored = co_await jobs.store(edge_job(rpc_id, "edge-create", ctx.reply_to.value_or(""),
                                                 ctx.message_context.sync, std::nullopt));
      !stored)
    co_return unexpected(std::move(stored.error()));
  jobs.remove_on_failure(ctx, rpc_id, false);
  // The creation's job is in place before the creation runs: the agents' replies find it
  // whenever they come, and the nested creation keeps its links to this request.
  if (auto stored = co_await jobs.store(edge_job(relay_rpc_id, "vms-create", "", false, rpc_id)); !stored)
    co_return unexpected(std::move(stored.error()));
  jobs.remove_on_failure(ctx, relay_rpc_id, true);

  jsonrpc::JsonRpcRequest nested = jsonrpc::JsonRpcRequest::create("vms-create", std::move(vm));
  // Replaces the id the request was created with by the one the second job is already stored
  // under.
  nested.id = relay_id;
  // The nested request is marked internal and not sync, whatever the client's own message said,
  // and it runs as the internal user instead of the caller.
  const amqp::MessageHeaders nested_context{.sync = false, .internal = true};
  const frame::AuthenticatedCaller internal{.uid = kInternalUid};
  NLOG_INFO(kLogTarget, "edge-create: rpc_id={} uid={} edge_id={} creates its VM as uid={} relay_rpc_id={}", rpc_id,
            uid, edge_id, kInternalUid, relay_rpc_id);
  auto routed = co_await ctx.route_nested(nested, nested_context, internal);
  // The error is logged and passed on as text in the edge's own error. Returning it sets off the
  // failure steps registered above: both jobs and the broker user go.
  if (!routed) {
    const std::string text = routed.error().to_string();
    NLOG_ERROR(kLogTarget, "edge-create: vms-create relay failed: {}", text);
    co_return unexpected(EdgeError::CreateRelayFailed(text));
  }
  NLOG_INFO(kLogTarget, "edge-create: rpc_id={} edge_id={} relay_rpc_id={} → relayed", rpc_id, edge_id, relay_rpc_id);
  // Tells the frame that the answer comes later, so the jobs and the broker user must outlive this
  // call.
  co_return frame::Relayed{};
}

const frame::RouteRow kEdgeCreateRoute = frame::route<&edge_create>("edge-create", kLogTarget);

}  // namespace ndd::methods::edge
