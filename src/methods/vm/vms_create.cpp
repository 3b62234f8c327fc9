/*
 * Checks a creation request, writes the VM's rows and hands the storage command to the relay.
 * vms_create gathers the checked values in a Plan; write_vm turns it into rows inside one
 * transaction and returns what it made as Created; build_vm_description joins both with the OS
 * profile and the guest section into the command's params. The order matters: a refusal before the
 * transaction has nothing to undo, and the removal of the VM is registered right after the commit.
 * The request id ties the command to the two pending records, the job and the vi, handed over with
 * it.
 */
#include "methods/vm/vms_create.hpp"

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/network/admission.hpp"
#include "db/entities/network/ports.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/console.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "db/entities/vm/status.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/guest_check.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/vm_create_common.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;
namespace netdb = db::entities::network;

namespace {

constexpr std::string_view kLogTarget = kVmsCreateLogTarget;

DispatcherError db_error(const db::DbError& e) { return VmError::CreateDbError(e.text()); }

DispatcherError generation_failed(const db::DbError& e) {
  // A statement of our own (the console ports) says what went wrong without the kind's frame.
  return VmError::CreateVmGenerationFailed(e.kind == db::DbErrorKind::Custom ? e.display : e.text());
}

// What the transaction made.
struct Created {
  std::int32_t vm_id = 0;
  // Already in the command's form, except that slots are still numbered as requested;
  // build_vm_description shifts them in its own copy.
  json disks = json::array();
  std::vector<netdb::CreatedVmPort> ports;
  // The first port goes out as the vnc "port", the second as "text_port".
  std::pair<std::int32_t, std::int32_t> console{0, 0};
};

// Everything the transaction needs, checked.
struct Plan {
  vmdb::NewVmMachine machine;
  std::vector<DiskRequest> disks;
  // The sum over the requested disks; the quota check and the space hold must both use this same
  // figure.
  std::int64_t space_gb = 0;
  std::vector<netdb::NetworkPortInput> ports;
  ChosenPool pool;
};

// The quota check that counts: under the vDC's creation lock, with the space of the creations
// still waiting for their disks, written together with the new VM's own hold.
Result<void, TxFailure> check_quota_locked(db::Tx& tx, std::int32_t vdc, std::int64_t requested) {
  // The lock comes before the reads: taken after them, two creations in one vDC could both read
  // the same usage and both pass.
  if (auto locked = vmdb::lock_vdc_creation(tx, vdc); !locked) return unexpected(locked.error());
  // A vDC whose deletion has begun tearing its storage down takes no VM.
  auto deleting = db::entities::target::storage_teardown_marked(tx, vdc);
  if (!deleting) return unexpected(deleting.error());
  if (*deleting)
    return unexpected(DispatcherError(VmError::CreateVmGenerationFailed(fmt::format("vDC {} is being deleted", vdc))));
  auto usage = db::entities::vdc::fetch_vdc_quota_usage(tx, vdc);
  // The database text goes to the log only; the client gets the internal error without it.
  if (!usage) {
    NLOG_ERROR(kLogTarget, "vms-create: quota usage read failed: {}", usage.error().text());
    return unexpected(DispatcherError(VmError::CreateQuotaInternalError()));
  }
  // A vDC deleted while this creation waited for its lock takes no VM: its roles went with it.
  if (!*usage) return unexpected(DispatcherError(VmError::CreateNoRoleInVdc()));
  // A vDC without a quota has no limit, so the space in creation need not be read.
  if (!(*usage)->quota_space_gb) return {};
  auto pending = vmdb::fetch_vdc_space_in_creation(tx, vdc);
  if (!pending) {
    NLOG_ERROR(kLogTarget, "vms-create: quota usage read failed: {}", pending.error().text());
    return unexpected(DispatcherError(VmError::CreateQuotaInternalError()));
  }
  // Reaching the quota exactly is allowed. With a quota of 100, 60 used and 20 in creation, a
  // request for 20 gives 100 and passes; one for 21 gives 101 and is refused.
  if ((*usage)->space_used_gb + *pending + requested > *(*usage)->quota_space_gb)
    return unexpected(DispatcherError(VmError::CreateStorageQuotaDepleted()));
  return {};
}

Result<Created, TxFailure> write_vm(db::Tx& tx, const Plan& plan, std::uint16_t cluster_id) {
  // Gives a failed statement the creation's own error kind; the early returns below rely on it, so
  // the client does not get a bare database error.
  const auto failed = [](const db::DbError& e) { return unexpected(TxFailure(generation_failed(e))); };
  // Must run before hold_creation_space below: the check adds the requested space itself, and a
  // hold already written would count it a second time.
  if (auto quota = check_quota_locked(tx, plan.machine.vdc, plan.space_gb); !quota) return unexpected(quota.error());
  Created out;
  // The id comes from this insert, and the hold, ports and console rows below refer to it, so it
  // has to be first.
  auto vm_id = vmdb::insert_vm_machine(tx, plan.machine);
  if (!vm_id) return failed(vm_id.error());
  out.vm_id = *vm_id;
  NLOG_DEBUG(kLogTarget, "new VM_ID obtained: {}", out.vm_id);
  if (auto hold = vmdb::hold_creation_space(tx, out.vm_id, plan.machine.vdc, plan.space_gb); !hold)
    return failed(hold.error());

  // Disks are numbered from 0 in the command while the sequencer is set to the count so far: three
  // disks carry sequences 0, 1 and 2 and leave the sequencer at 3, a number none of them uses.
  for (std::size_t k = 0; k < plan.disks.size(); ++k) {
    const auto& d = plan.disks[k];
    if (auto seq = vmdb::set_vm_disk_sequencer(tx, out.vm_id, static_cast<std::int32_t>(k + 1)); !seq)
      return unexpected(TxFailure(DispatcherError(
          VmError::CreateVmGenerationFailed(fmt::format("Disk sequence update: {}", seq.error().text())))));
    json disk = {{"slot", d.slot},
                 {"size", d.size},
                 {"sequence", k},
                 {"sector_size", {{"logical", d.logical}, {"physical", d.physical}}}};
    // An optional value that was not given is left out of the object, not sent as null.
    if (d.mbps_limit) disk["mbps_limit"] = *d.mbps_limit;
    if (d.iops_limit) disk["iops_limit"] = *d.iops_limit;
    if (d.label) disk["label"] = *d.label;
    // The disk in slot 1 is cloned from the OS profile's volume; disks in other slots get no
    // origin. A failed read and a missing source end in the same error, because the VM cannot be
    // made without its image.
    if (d.slot == 1) {
      auto source = vmdb::fetch_os_profile_clone_source(tx, plan.machine.os_profile);
      if (!source || !*source)
        return unexpected(TxFailure(DispatcherError(VmError::CreateVmGenerationFailed(
            fmt::format("Failed to get original volume of image {}", plan.machine.os_profile.to_string())))));
      // The source is named inside the pool chosen for the VM: pool "p1" and zvol "img" give
      // "p1/img".
      const std::string origin = fmt::format("{}/{}", plan.pool.name, (*source)->zvol);
      NLOG_DEBUG(kLogTarget, "using volume {} as a clone source", origin);
      disk["origin_zvol"] = origin;
      if ((*source)->incarnation) disk["incarnation"] = *(*source)->incarnation;
      // A clone takes the sector sizes recorded for its source over the requested ones. Each half
      // is replaced on its own, so a source with only a logical size leaves the requested physical
      // size in place.
      if ((*source)->sector_logical) disk["sector_size"]["logical"] = *(*source)->sector_logical;
      if ((*source)->sector_physical) disk["sector_size"]["physical"] = *(*source)->sector_physical;
    }
    out.disks.push_back(std::move(disk));
  }

  auto ports = netdb::create_vm_ports(tx, cluster_id, out.vm_id, plan.machine.vdc, plan.ports);
  if (!ports) {
    // An error that already has the generation kind passes unchanged, as wrapping it again would
    // nest its message; another kind is turned into text and wrapped, so port failures reach the
    // client as one kind.
    auto vm = ports.error().as<VmError>();
    if (vm && vm->kind() == VmError::Kind::CreateVmGenerationFailed) return unexpected(TxFailure(ports.error()));
    return unexpected(TxFailure(DispatcherError(VmError::CreateVmGenerationFailed(ports.error().to_string()))));
  }
  out.ports = std::move(*ports);

  // Allocated for the pool's lif, the same address the command later gives as the vnc host; the
  // ports stored below and those sent must stay the same pair.
  auto console = vmdb::allocate_console_port(tx, plan.pool.lif, out.vm_id);
  if (!console) return failed(console.error());
  out.console = *console;
  NLOG_INFO(kLogTarget, "Console ports allocated: {}; {}", console->first, console->second);
  if (auto set = vmdb::set_vm_console_ports(tx, out.vm_id, plan.pool.lif, console->first, console->second); !set)
    return failed(set.error());
  return out;
}

// The command's params: the validated values only, never the client's raw members.
json build_vm_description(const VmsCreateParams& params, const Plan& plan, const vmdb::OsProfileDetailsRow& profile,
                          const json& guest, const Created& created, std::int32_t vdc_id) {
  // Values come from the plan and the created rows wherever they exist there, so the agent is told
  // what was stored. Only the optional description is taken from the request, and it is absent
  // when the client gave none.
  json d = json::object();
  d["name"] = plan.machine.name;
  if (params.description) d["description"] = *params.description;
  d["ram"] = plan.machine.memory_count;
  d["cpus"] = plan.machine.cpu_count;
  d["vdc_id"] = vdc_id;
  d["os_profile"] = plan.machine.os_profile.to_string();
  d["id"] = created.vm_id;
  d["pool"] = plan.pool.guid;
  d["pool_name"] = plan.pool.name;
  // The plan's type, which may be the client's choice and then differs from the type of the
  // profile.
  d["os_type"] = plan.machine.os_type;
  d["net_link_pattern"] = profile.net_link_pattern;
  d["zero_based_link"] = profile.zero_based_link;
  d["default_shell"] = profile.default_shell;
  d["os_name"] = profile.os_name;
  d["gc_id"] = profile.gc_id;
  d["gc_name"] = profile.gc_name;
  d["guest"] = guest;
  d["service_id"] = plan.machine.service;
  d["cpu_priority"] = plan.machine.cpu_priority;
  d["vnc"] = {{"host", plan.pool.lif},
              {"width", 800},
              {"height", 600},
              {"port", created.console.first},
              {"text_port", created.console.second}};
  json ports = json::array();
  for (const auto& p : created.ports) ports.push_back(port_command_object(p));
  d["network_ports"] = std::move(ports);
  // A copy, so the shift below leaves the slots in Created as they were requested.
  json disks = created.disks;
  for (auto& disk : disks) {
    auto slot = disk.find("slot");
    // Shifts the slot for the command: slot 1 goes out as 10, slot 2 as 11. It must run once per
    // disk, and after write_vm, which looks for slot 1 to pick the clone.
    if (slot != disk.end() && slot->is_number_integer() && slot->get<std::int64_t>() >= 0)
      *slot = slot->get<std::int64_t>() + 9;
  }
  d["disks"] = std::move(disks);
  // Comes last because it is given the whole description, with ports and disks already in it.
  if (plan.machine.service == kEdgeRouterService) apply_edge_workaround(d, created.vm_id, created.ports, kLogTarget);
  return d;
}

// The jobs of the request stores, as a nested creation reads its requester's: a port of the vm area.
class StoredJobs {
 public:
  // Does not fail here when the stores are unavailable: the error is kept and comes out of get,
  // where the caller can return it.
  static StoredJobs from(const frame::PortSource& source) { return StoredJobs(source.request_stores()); }

  boost::asio::awaitable<Result<std::optional<stores::JobRecord>, error::DispatcherError>> get(std::string rpc_id) const {
    if (!stores_) co_return unexpected(stores_.error());
    co_return co_await (*stores_)->jobs().get(std::move(rpc_id));
  }

 private:
  explicit StoredJobs(Result<const stores::RequestStores*, error::DispatcherError> stores)
      : stores_(std::move(stores)) {}
  // Holds a pointer the class does not own, or the error met while asking for it.
  Result<const stores::RequestStores*, error::DispatcherError> stores_;
};

// Copies only the links to the requesting job. The id, method, reply address, sync flag and
// required count stay those of the new job.
void keep_request_links(stores::JobRecord& job, const stores::JobRecord& stored) {
  job.parent = stored.parent;
  job.service_id = stored.service_id;
  job.internal = stored.internal;
  job.edge_id = stored.edge_id;
  job.uid = stored.uid;
  job.cm_role = stored.cm_role;
  job.gi = stored.gi;
  job.vdc_id = stored.vdc_id;
}

}  // namespace

// Each check leaves by its own co_return, so the order of the checks decides which error a request
// with several faults gets. Up to the transaction in part C the code only reads, and those exits
// need no cleanup.
boost::asio::awaitable<frame::MethodResult> vms_create(frame::RouteContext& ctx, VmsCreateParams params) {
  // A. The request alone.
  const auto& config = ctx.config();
  const auto& options = ctx.cluster_options();
  if (!params.guest) co_return unexpected(VmError::CreateGuestOmitted());
  // A first pass over the section as the client sent it, before any read; the completed copy gets
  // a second pass further down, with the flag set to true.
  if (auto refused = check_guest_section(*params.guest, false))
    co_return unexpected(VmError::CreateInvalidGuestSection(std::move(*refused)));
  auto name = require_vm_name(params.name);
  if (!name) co_return unexpected(std::move(name.error()));
  auto ram = require_ram(params.ram, options);
  if (!ram) co_return unexpected(std::move(ram.error()));
  auto cpus = require_cpus(params.cpus, options);
  if (!cpus) co_return unexpected(std::move(cpus.error()));
  auto vdc = require_vdc_id(params.vdc_id);
  if (!vdc) co_return unexpected(std::move(vdc.error()));
  // Comes before the first database read, so a caller without a grant on the vDC is refused
  // without one.
  if (!power::grants_allow_vdc(ctx.grants, *vdc)) co_return unexpected(error::AccessDenied{});

  // B. Reads.
  const std::int32_t uid = ctx.caller.uid;
  // The reads in this part pass TxMode::Connection and run as separate calls, so they do not form
  // one consistent view; the transaction in part C leaves the mode out.
  auto user = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e); },
      [&](db::Tx& tx) { return db::entities::user::find_user_by_id(tx, uid); }, frame::TxMode::Connection);
  if (!user) co_return unexpected(std::move(user.error()));
  // A caller without a user row counts as having no gi_account.
  const bool gi_flag = *user && (*user)->gi_account;
  auto service = service_id_rule(params.service_id, ctx.grants.is_global);
  if (!service) co_return unexpected(std::move(service.error()));
  auto profile_id = require_os_profile(params.os_profile);
  if (!profile_id) co_return unexpected(std::move(profile_id.error()));
  const auto scope = auth::granted_vdc_ids(ctx.grants);
  // Visibility is decided by the caller's granted vDCs. The details read after it takes no scope,
  // so this check has to stay before it; both answer with the same not-found error.
  auto visible = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e); },
      [&](db::Tx& tx) { return vmdb::fetch_golden_image_profile(tx, scope, *profile_id); }, frame::TxMode::Connection);
  if (!visible) co_return unexpected(std::move(visible.error()));
  if (!*visible) co_return unexpected(VmError::CreateOsProfileNotFound(*profile_id));
  auto profile = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e); },
      [&](db::Tx& tx) { return vmdb::fetch_os_profile_details(tx, *profile_id, params.os_type); },
      frame::TxMode::Connection);
  if (!profile) co_return unexpected(std::move(profile.error()));
  if (!*profile) co_return unexpected(VmError::CreateOsProfileNotFound(*profile_id));
  // The client's type wins; without one the profile's own type is used.
  const std::int32_t os_type = params.os_type.value_or((*profile)->type_id);
  NLOG_DEBUG(kLogTarget, "vms-create: os_type={} os_profile={} min_size={} link={} gc_id={}", os_type,
             profile_id->to_string(), (*profile)->min_size, (*profile)->net_link_pattern, (*profile)->gc_id);
  auto selector = decode_pool_selector(params.pool_selector);
  if (!selector) co_return unexpected(std::move(selector.error()));
  // Needs the profile's min_size, which is why the disks are checked only after the profile is
  // read.
  auto disks = check_disk_items(params.disks, *profile_id, (*profile)->min_size, options);
  if (!disks) co_return unexpected(std::move(disks.error()));
  const std::int64_t space_gb = requested_space_gb(*disks);
  NLOG_DEBUG(kLogTarget, "VM total space requested == {} GB", space_gb);

  // The early quota answer; the transaction checks it again under the vDC's lock.
  auto usage = co_await frame::method_tx(
      ctx.db, [&](const db::DbError&) -> error::DispatcherError { return VmError::CreateQuotaInternalError(); },
      [&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_quota_usage(tx, *vdc); }, frame::TxMode::Connection);
  if (!usage) co_return unexpected(std::move(usage.error()));
  // Counts used space only, not that of creations still under way. A missing usage row passes here
  // and is refused in the transaction as having no role in the vDC.
  if (*usage && (*usage)->quota_space_gb && (*usage)->space_used_gb + space_gb > *(*usage)->quota_space_gb)
    co_return unexpected(VmError::CreateStorageQuotaDepleted());

  auto net_scope = co_await frame::method_tx(
      ctx.db, frame::text_as<&VmError::CreateNetScopeError>,
      [&](db::Tx& tx) { return netdb::fetch_vdc_network_scope(tx, *vdc); }, frame::TxMode::Connection);
  if (!net_scope) co_return unexpected(std::move(net_scope.error()));
  auto ports = check_port_items(params.network_ports, *net_scope, *vdc);
  if (!ports) co_return unexpected(std::move(ports.error()));

  // Works on a copy: the resolver is completed first and the result checked again, so that what
  // was filled in is checked too.
  json guest = *params.guest;
  if (auto refused = complete_guest_resolver(guest))
    co_return unexpected(VmError::CreateInvalidGuestSection(std::move(*refused)));
  if (auto refused = check_guest_section(guest, true))
    co_return unexpected(VmError::CreateInvalidGuestSection(std::move(*refused)));

  auto pool_status = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e); },
      [&](db::Tx& tx) { return vmdb::fetch_os_profile_pool_status(tx, *profile_id); }, frame::TxMode::Connection);
  if (!pool_status) co_return unexpected(std::move(pool_status.error()));
  auto pool = co_await choose_pool(ctx, *selector, *pool_status);
  if (!pool) co_return unexpected(std::move(pool.error()));
  // Changes the guest section, so it must stay before the dump below; otherwise the stored text
  // and the command would differ.
  if (os_type == kWindowsOsType) {
    if (auto windows = apply_windows_guest(guest, config.kms_host); !windows)
      co_return unexpected(std::move(windows.error()));
  }
  auto cpu_priority = cpu_priority_rule(params.cpu_priority);
  if (!cpu_priority) co_return unexpected(std::move(cpu_priority.error()));
  std::string guest_text;
  // dump throws when a string is not valid UTF-8. Caught here, that becomes a refusal while no row
  // exists yet.
  try {
    guest_text = guest.dump();
  } catch (const json::exception& e) {
    co_return unexpected(VmError::CreateDbError(e.what()));
  }

  // The node that takes the storage agent's command, known before anything is written: a pool
  // without one is refused with no VM committed.
  auto nodes = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e); },
      [](db::Tx& tx) { return db::entities::storage::fetch_pool_current_nodes(tx); }, frame::TxMode::Connection);
  if (!nodes) co_return unexpected(std::move(nodes.error()));
  // Looked up by guid; the pool's name serves only for the error text.
  const auto node = nodes->find(pool->guid);
  if (node == nodes->end()) co_return unexpected(VmError::CreatePoolNodeNotFound(pool->name));
  const std::int32_t node_id = node->second;

  // C. The rows, in one transaction.
  Plan plan{.machine = {.name = *name,
                        .description = params.description,
                        .os_type = os_type,
                        .os_profile = *profile_id,
                        .memory_count = *ram,
                        .cpu_count = *cpus,
                        .pool = pool->guid,
                        .vdc = *vdc,
                        .hw_version = 4,
                        .service = *service,
                        .cpu_priority = *cpu_priority,
                        .guest = std::move(guest_text),
                        .gi_object = gi_flag},
            .disks = std::move(*disks),
            .space_gb = space_gb,
            .ports = std::move(*ports),
            .pool = std::move(*pool)};
  // Lets the error text tell a transaction that never reached its body ("txn begin") from one that
  // failed after entering it ("txn commit").
  bool body_ran = false;
  const std::uint16_t cluster_id = config.cluster_id;
  auto created = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        return VmError::CreateVmGenerationFailed(
            fmt::format("{}: {}", body_ran ? "txn commit" : "txn begin", e.text()));
      },
      [&](db::Tx& tx) -> Result<Created, TxFailure> {
        body_ran = true;
        return write_vm(tx, plan, cluster_id);
      });
  // A failed transaction leaves no VM behind, so this exit comes before the removal is registered.
  if (!created) co_return unexpected(std::move(created.error()));
  const std::int32_t vm_id = created->vm_id;
  // D. From here every way out before the command is out removes the VM again.
  remove_created_vm_on_failure(ctx, vm_id);

  json description = build_vm_description(params, plan, **profile, guest, *created, *vdc);

  // Runs in a transaction of its own, after the commit. A failure is only logged and the creation
  // goes on.
  auto status = co_await ctx.db.tx([&](db::Tx& tx) { return vmdb::update_vm_status(tx, vm_id, 7, 0); });
  if (!status)
    NLOG_ERROR(kLogTarget, "vms-create: update_vm_status(creating) failed vm_id={}: {}", vm_id, status.error().text());

  const std::string rpc_id = ctx.request.id.to_string();
  const json body = publish::agent_request_body(rpc_id, ctx.method(), description);
  // Built before the pending records are handed over, so a command that cannot be built leaves
  // none of them waiting for a reply.
  auto command = publish::build_storage_command(config, node_id, rpc_id, body);
  if (!command) co_return unexpected(std::move(command.error()));
  // The stored params are stripped of the guest's secrets, while the command body keeps the full
  // guest section for the agent.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .hw_version = 4,
                      .api_version = 4,
                      .vm_id = vm_id,
                      .params = without_guest_secrets(description),
                      .jobs_required = 1,
                      .pool_guid = plan.pool.guid,
                      .pool_name = plan.pool.name};
  // An absent reply address is stored as an empty string.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1};
  // A creation another request runs (an edge's VM) finds the job its requester stored under this
  // id, with the links its agents' replies follow to that request: they stay.
  if (ctx.message_context.internal) {
    auto stored = co_await ctx.port<StoredJobs>().get(rpc_id);
    if (!stored) co_return unexpected(std::move(stored.error()));
    // Has to happen before the relay takes the job. With no stored job the new one goes out
    // without links.
    if (*stored) keep_request_links(job, **stored);
  }
  // The relay takes the command by move, and the log line after it still needs one.
  const auto sent_command = *command;
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Storage, std::move(*command)});
  // Returning the failure runs the registered removal of the VM; the command is logged as sent
  // only past this point.
  if (!sent) co_return sent;
  publish::log_storage_command(sent_command, node_id, rpc_id, body);
  NLOG_INFO(kLogTarget, "vms-create: rpc_id={} vm_id={} pool={} node={} → relayed", rpc_id, vm_id, plan.pool.name,
            node_id);
  co_return sent;
}

const frame::RouteRow kVmsCreateRoute = frame::route<&vms_create>("vms-create", kLogTarget);

}  // namespace ndd::methods::vm
