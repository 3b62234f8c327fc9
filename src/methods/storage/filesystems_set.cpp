/*
 * Puts a cluster-wide switch in front of the shared dataset relay and binds it to the refusals of
 * filesystems-set. Once the switch allows it, the request takes the same path as a read, but with
 * a VM agent record beside its job.
 */
#include "methods/storage/filesystems_set.hpp"

#include "core/types/cluster_options.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/storage/dataset_relay.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::storage {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::storage::filesystems_set";

using error::StorageError;

// with_vi makes relay_dataset_query attach a ViRecord to the relay, which the reading counterpart
// goes without.
constexpr DatasetRelayNames kNames{
    .not_in_scope = &StorageError::FilesystemsSetNotInScope,
    .dataset_not_found = &StorageError::FilesystemsSetDatasetNotFound,
    .pool_not_found = &StorageError::FilesystemsSetPoolNotFound,
    .bad_guid = &StorageError::FilesystemsSetBadGuid,
    .relay_failed = &StorageError::FilesystemsSetRelayFailed,
    .with_vi = true,
};

}  // namespace

std::optional<std::string> FilesystemsSetParams::validate() const { return guid_failure(guid); }

boost::asio::awaitable<frame::MethodResult> filesystems_set(frame::RouteContext& ctx,
                                                                FilesystemsSetParams params) {
  NLOG_DEBUG(kLogTarget, "filesystems-set: uid={} guid={}", ctx.caller.uid, params.guid);
  // Tested before the guid is looked at, so a cluster with the option at 0 gives this refusal for
  // every dataset, known or not.
  if (ctx.cluster_options().filesystem_options == 0)
    co_return unexpected(error::DispatcherError(StorageError::FilesystemsFeatureDisabled()));
  co_return co_await relay_dataset_query(ctx, params.guid, kNames);
}

const frame::RouteRow kFilesystemsSetRoute = frame::route<&filesystems_set>("filesystems-set", kLogTarget);

}  // namespace ndd::methods::storage
