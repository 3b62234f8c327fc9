/*
 * Binds the shared dataset relay to the refusals of filesystems-get. The handler adds only a debug
 * line; the number check, the scope check and the sending are done by relay_dataset_query.
 */
#include "methods/storage/filesystems_get.hpp"

#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/storage/dataset_relay.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::storage {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::storage::filesystems_get";

using error::StorageError;

// The members must stay in the order DatasetRelayNames declares them. with_vi is left at false, so
// no VM agent record is made for this read.
constexpr DatasetRelayNames kNames{
    .not_in_scope = &StorageError::FilesystemsGetNotInScope,
    .dataset_not_found = &StorageError::FilesystemsGetDatasetNotFound,
    .pool_not_found = &StorageError::FilesystemsGetPoolNotFound,
    .bad_guid = &StorageError::FilesystemsGetBadGuid,
    .relay_failed = &StorageError::FilesystemsGetRelayFailed,
};

}  // namespace

std::optional<std::string> FilesystemsGetParams::validate() const { return guid_failure(guid); }

boost::asio::awaitable<frame::MethodResult> filesystems_get(frame::RouteContext& ctx,
                                                                FilesystemsGetParams params) {
  NLOG_DEBUG(kLogTarget, "filesystems-get: uid={} guid={}", ctx.caller.uid, params.guid);
  // The relay takes the guid and the names by reference; awaiting it here keeps params alive until
  // it ends.
  co_return co_await relay_dataset_query(ctx, params.guid, kNames);
}

const frame::RouteRow kFilesystemsGetRoute = frame::route<&filesystems_get>("filesystems-get", kLogTarget);

}  // namespace ndd::methods::storage
