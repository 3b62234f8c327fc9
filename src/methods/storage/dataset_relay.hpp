// What filesystems-get and filesystems-set share: the client's request relayed to the storage
// agent of the node serving the dataset's pool, with the dataset's name as "fs_name", answered
// later by the storage reply area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "error/storage.hpp"

namespace ndd::methods::storage {

// The refusals of one of the two methods; the frame's method is the job's method and the log
// lines' prefix.
struct DatasetRelayNames {
  error::StorageError (*not_in_scope)();
  error::StorageError (*dataset_not_found)();
  error::StorageError (*pool_not_found)();
  error::StorageError (*bad_guid)();
  error::StorageError (*relay_failed)(std::string text);
  // Whether the command keeps a VM agent record beside its job (its reply completes both).
  bool with_vi = false;
};

// The guid must be a decimal number (BadGuid) of a dataset the caller may see: any for an
// unrestricted caller, else a disk of a VM of one of its vDCs (NotInScope, also for an unknown
// guid); then its name (DatasetNotFound) and its pool's serving node (PoolNotFound). A failed
// read or publish: RelayFailed with its text. A store failure is returned as it is.
boost::asio::awaitable<frame::MethodResult> relay_dataset_query(frame::RouteContext& ctx,
                                                                     const std::string& guid,
                                                                     const DatasetRelayNames& names);

// The validator's text of an empty guid; none otherwise.
std::optional<std::string> guid_failure(const std::string& guid);

}  // namespace ndd::methods::storage
