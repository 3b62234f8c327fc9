#include "callbacks/storage/area.hpp"

#include <array>

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "callbacks/storage/handlers/common.hpp"
#include "callbacks/storage/handlers/storage_query.hpp"
#include "callbacks/storage/handlers/vdc_storage_enable.hpp"
#include "callbacks/storage/handlers/vm_remove.hpp"
#include "callbacks/storage/vm_create.hpp"
#include "nivaro_observability/log.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace ndd::callbacks::storage {

using Outcome = Result<void, error::DispatcherError>;
using nivaro_observability::Level;

namespace {

using handlers::complete_filesystems_get;
using handlers::complete_filesystems_set;
using handlers::handle_pools_get_reply;
using handlers::handle_pools_list_reply;

template <auto F>
constexpr FlowFn flow_to() {
  return &detail::run_flow<F>;
}

constexpr std::string_view kNoRecords = "STOR_REPLY: unhandled method, no ViStore/JobStore";

// By the reply's "method"; a method without a matching row goes on to kByRecords.
constexpr std::array kByReply{
    StorageRoute{"vms-add-nic", Has::NotBoth, Key::Any, "", Act::OrphanSkip,
                 "STOR_REPLY: missing ViStore/JobStore (vms-add-nic/vm-remove-nic)"},
    StorageRoute{"vm-remove-nic", Has::NotBoth, Key::Any, "", Act::OrphanSkip,
                 "STOR_REPLY: missing ViStore/JobStore (vms-add-nic/vm-remove-nic)"},
    StorageRoute{"vm-remove-disk", Has::NotBoth, Key::Any, "", Act::OrphanSkip,
                 "STOR_REPLY: missing ViStore/JobStore (vm-remove-disk)"},
    StorageRoute{"golden-image-clones", Has::Any, Key::Any, "", Act::RelayDebug,
                 "STOR_REPLY: os-image fan-out reply (golden-image-clones) — completion via waiter"},
    StorageRoute{"golden-image-remove", Has::Any, Key::Any, "", Act::RelayDebug,
                 "STOR_REPLY: os-image fan-out reply (golden-image-remove) — completion via waiter"},
    StorageRoute{"filesystems-remove", Has::Any, Key::Any, "", Act::RelayDebug,
                 "STOR_REPLY: teardown reply (filesystems-remove) — completion via waiter"},
    StorageRoute{"pools-get", Has::NoJob, Key::Any, "", Act::OrphanRelay, "STOR_REPLY: missing JobStore (pools-get)"},
    StorageRoute{"pools-get", Has::Job, Key::Any, "", Act::Flow, "", flow_to<&handle_pools_get_reply>()},
    StorageRoute{"pools-list", Has::NoJob, Key::Any, "", Act::OrphanRelay, "STOR_REPLY: missing JobStore (pools-list)"},
    StorageRoute{"pools-list", Has::Job, Key::Any, "", Act::Flow, "", flow_to<&handle_pools_list_reply>()},
    StorageRoute{"filesystems-get", Has::Job, Key::JobMethod, "backup-dataset-stat", Act::RelayDebug,
                 "STOR_REPLY: backup dataset stat — completion via waiter"},
    StorageRoute{"filesystems-get", Has::NoJob, Key::Any, "", Act::OrphanRelay,
                 "STOR_REPLY: missing JobStore (filesystems-get)"},
    StorageRoute{"filesystems-get", Has::Job, Key::Any, "", Act::Flow, "", flow_to<&complete_filesystems_get>()},
    StorageRoute{"filesystems-create", Has::Job, Key::JobMethod, "filesystems-create", Act::RelayDebug,
                 "STOR_REPLY: backup-dataset-create relay — completion via waiter"},
    StorageRoute{"filesystems-create", Has::Job, Key::JobMethod, "vdc-storage-enable", Act::Flow, "",
                 flow_to<&handlers::vdc_storage_enable_reply>()},
    StorageRoute{"filesystems-create", Has::Any, Key::Any, "", Act::RelayWarnJobMethod,
                 "STOR_REPLY: filesystems-create with unexpected job_method"},
    StorageRoute{"snapshot-remove", Has::Job, Key::JobMethod, "backup-snapshot-remove", Act::RelayDebug,
                 "STOR_REPLY: snapshot-remove relay — completion via waiter"},
    StorageRoute{"snapshot-remove", Has::Any, Key::Any, "", Act::RelayWarnJobMethod,
                 "STOR_REPLY: snapshot-remove with unexpected job_method"},
    StorageRoute{"backup-send", Has::NotBoth, Key::Any, "", Act::SkipDebug,
                 "STOR_REPLY: missing ViStore/JobStore for backup-send, skipping"},
    StorageRoute{"backup-send", Has::Any, Key::Any, "", Act::RelayWarn,
                 "STOR_REPLY: backup-send with unexpected stored_method={}"},
    StorageRoute{"backup-receive", Has::NoVi, Key::Any, "", Act::SkipDebug,
                 "STOR_REPLY: missing ViStore for backup-recv, skipping"},
    StorageRoute{"backup-receive", Has::Any, Key::Any, "", Act::RelayWarn,
                 "STOR_REPLY: backup-recv with unexpected stored_method={}"},
    StorageRoute{"vm-send-receive", Has::NoVi, Key::Any, "", Act::OrphanSkip,
                 "STOR_REPLY: missing ViStore (vm-send-receive)"},
    StorageRoute{"vm-send-receive", Has::Any, Key::Any, "", Act::RelayWarn,
                 "STOR_REPLY: vm-send-receive with unexpected stored_method={}"},
};

// A VM agent record whose completion needs the job: without one the reply is an orphan.
constexpr StorageRoute needs_job(std::string_view stored) {
  return {"", Has::ViNoJob, Key::StoredMethod, stored, Act::OrphanSkip, "STOR_REPLY: missing JobStore ({})"};
}

// By the pending records: the VM agent record's method when there is one, else the job's.
constexpr std::array kByRecords{
    StorageRoute{"", Has::ViNoJob, Key::StoredMethod, "vm-remove-disk", Act::OrphanSkip,
                 "STOR_REPLY: missing JobStore (vm-remove-disk, undefined method)"},
    needs_job("vms-add-disk"),
    needs_job("vms-disk-resize"),
    needs_job("vms-snapshot"),
    needs_job("vms-snapshot-remove"),
    needs_job("vms-rollback"),
    needs_job("vms-create"),
    needs_job("vms-remove"),
    needs_job("vm-migration"),
    needs_job("vm-import-area-process"),
    needs_job("filesystems-set"),
    StorageRoute{"", Has::Both, Key::StoredMethod, "vms-create", Act::Flow, "",
                 flow_to<&handlers::handle_vms_create_reply>()},
    StorageRoute{"", Has::Both, Key::StoredMethod, "filesystems-set", Act::Flow, "",
                 flow_to<&complete_filesystems_set>()},
    // A VM's removal, and the dataset removal that ends a storage migration.
    StorageRoute{"", Has::Both, Key::StoredMethod, "vms-remove", Act::Flow, "",
                 flow_to<&handlers::handle_vms_remove_reply>()},
    StorageRoute{"", Has::Both, Key::StoredMethod, "vm-migration", Act::Flow, "",
                 flow_to<&handlers::handle_vms_remove_reply>()},
    StorageRoute{"", Has::Vi, Key::Any, "", Act::RelayWarn, "STOR_REPLY: unhandled stored_method={}"},
    StorageRoute{"", Has::JobNoVi, Key::JobMethod, "pools-list", Act::Flow, "", flow_to<&handle_pools_list_reply>()},
    StorageRoute{"", Has::JobNoVi, Key::JobMethod, "pools-get", Act::Flow, "", flow_to<&handle_pools_get_reply>()},
    StorageRoute{"", Has::JobNoVi, Key::JobMethod, "golden-image-clones", Act::RelayQuiet},
    StorageRoute{"", Has::JobNoVi, Key::JobMethod, "golden-image-remove", Act::RelayQuiet},
    StorageRoute{"", Has::JobNoVi, Key::JobMethod, "vdc-storage-enable", Act::Flow, "",
                 flow_to<&handlers::vdc_storage_enable_reply>()},
    StorageRoute{"", Has::JobNoVi, Key::Any, "", Act::RelayWarn, "STOR_REPLY: unhandled job_method={}"},
    StorageRoute{"", Has::Neither, Key::Any, "", Act::OrphanRelay, kNoRecords},
};

bool has_records(Has has, const ReplyRecords& r) {
  const bool job = r.job != nullptr;
  const bool vi = r.vi != nullptr;
  switch (has) {
    case Has::Any: return true;
    case Has::Both: return job && vi;
    case Has::NotBoth: return !(job && vi);
    case Has::Job: return job;
    case Has::NoJob: return !job;
    case Has::Vi: return vi;
    case Has::NoVi: return !vi;
    case Has::ViNoJob: return vi && !job;
    case Has::JobNoVi: return job && !vi;
    case Has::Neither: return !job && !vi;
  }
  return false;
}

bool matches(const StorageRoute& row, const ReplyRecords& r) {
  if (!has_records(row.has, r)) return false;
  if (row.key == Key::Any || row.when.empty()) return true;
  if (row.key == Key::JobMethod) return r.job != nullptr && r.job->method == row.when;
  return r.vi != nullptr && r.vi->method == row.when;
}

// The method a WARN or an orphan context names: the VM agent record's, else the job's.
std::string_view stored_method(const ReplyRecords& r) {
  if (r.vi != nullptr) return r.vi->method;
  return r.job != nullptr ? std::string_view(r.job->method) : std::string_view{};
}

Route route_of(const StorageRoute& row, const ReplyRecords& r) {
  switch (row.act) {
    case Act::Flow: return Route::flow(row.run);
    case Act::RelayDebug: return Route::relay({Level::Debug, kLogTarget, std::string(row.text)});
    case Act::RelayQuiet: return Route::relay({});
    case Act::RelayWarn:
      return Route::relay({Level::Warn, kLogTarget, fmt::format(fmt::runtime(row.text), stored_method(r))});
    case Act::RelayWarnJobMethod: {
      const std::string job_method = r.job != nullptr ? r.job->method : std::string("<none>");
      NLOG_WITH(Level::Warn, kLogTarget, ({{"job_method", job_method}}), "{}", row.text);
      return Route::relay({});
    }
    case Act::SkipDebug: return Route::skip({Level::Debug, kLogTarget, std::string(row.text)});
    case Act::OrphanSkip:
      return Route::orphan(fmt::format(fmt::runtime(row.text), stored_method(r)), /*notify=*/false);
    case Act::OrphanRelay: return Route::orphan(std::string(row.text), /*notify=*/true);
  }
  return Route::orphan(std::string(kNoRecords), /*notify=*/true);
}

Route select(const ReplyArea&, const ReplyRecords& r) {
  NLOG_DEBUG(kLogTarget, "STOR_REPLY: method={}", r.reply_method);
  for (const auto& row : kByReply)
    if (row.reply_method == r.reply_method && matches(row, r)) return route_of(row, r);
  for (const auto& row : kByRecords)
    if (matches(row, r)) return route_of(row, r);
  return Route::orphan(std::string(kNoRecords), /*notify=*/true);
}

}  // namespace

std::span<const StorageRoute> routes_by_reply() noexcept { return kByReply; }
std::span<const StorageRoute> routes_by_records() noexcept { return kByRecords; }

namespace {
constexpr std::array kRoutes{flow<&selected_route<&select>>("*")};
}  // namespace

const ReplyArea kArea{
    .tag = "STOR_REPLY",
    .log_target = kLogTarget,
    .completion_log_target = handlers::kHandlersLogTarget,
    .missing_job_context = kNoRecords,
    .flows = kRoutes,
    .keys = kAnyReply,
    .needs = Needs::Nothing,
    .record = AreaRecord::VmAgent,
    .trace = ReplyArea::Trace::WithReplyMethod,
};

std::string reply_rpc_id(const nivaro_rabbitmq::Properties& properties) {
  if (properties.correlation_id) return *properties.correlation_id;
  if (properties.headers) {
    if (auto it = properties.headers->find("rpc_id"); it != properties.headers->end())
      if (auto text = amqp::field_value_text(it->second)) return *text;
  }
  return "unknown";
}

boost::asio::awaitable<Outcome> handle_storage_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                     std::span<const std::uint8_t> body) {
  co_return co_await handle_reply(kArea, ctx, std::move(rpc_id), body);
}

boost::asio::awaitable<Outcome> handle_storage_reply(const ReplyAreaContext& ctx, std::string rpc_id,
                                                     std::span<const std::uint8_t> body,
                                                     road::DeliveryProgress progress) {
  co_return co_await handle_reply(kArea, ctx, std::move(rpc_id), body, std::nullopt, std::move(progress));
}

}  // namespace ndd::callbacks::storage
