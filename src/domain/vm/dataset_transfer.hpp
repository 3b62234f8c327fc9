// The copy of a VM's root dataset to another pool by a send-receive between the storage agents of
// the two pools' nodes: what the method that asks for it (vm-migration) and the storage pipeline
// of vm-migrate share. The routine claims or sets the VM's status, reserves a send-receive port on
// the receiving node, records the operation in the request stores (the storage agents' reply area
// follows it from there and answers its client) and sends the two commands, the receiver first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/port_source.hpp"

namespace ndd::domain::vm {

inline constexpr std::string_view kDatasetTransferLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_migration";

struct DatasetTransfer {
  std::string rpc_id;  // the operation's id: its receiver's command, its job
  std::int32_t vm_id = 0;
  std::string migration_pool;  // the destination pool's name
  std::string reply_to;        // the client's queue; empty when nobody is answered
  bool sync = false;
  // Claim the VM's status (1 or 10 to 18) and lock the VM for the copy; otherwise the VM is
  // someone else's to lock (a migration holds it) and its status is set to 18.
  bool claim = false;
};

// The snapshot the sending side of a copy reported having taken.
struct SentSnapshot {
  std::string name;
  std::string guid;
};

class TransferPort;

// Success: both commands are out, the reply area has the operation. Errors: MigrationVmNotFound,
// MigrationSamePool, MigrationVmNotOffline, VmMigrationInProgress (a claim finds the VM locked by
// another request), MigrationDbError, MigrationPoolNotFound,
// MigrationNoFreePorts, "SndRcvPorts not initialized", a store's error or the publisher's. Every
// failure leaves nothing of the operation behind: the claimed status goes back (a status
// published commands may already have changed becomes 19), the port, the records and the lock the
// routine took are released, and a receiver already told to listen is asked to remove what it
// received.
boost::asio::awaitable<Result<void, error::DispatcherError>> start_vm_send_receive(const TransferPort& port,
                                                                                 DatasetTransfer transfer);

// A copy that ends unfinished (its migration timed out) leaves what it made on the pools: the
// dataset the destination received (from the operation's record `rpc_id`, when it still has
// one) and the snapshot the sending side reported, whose rows go too. Each is asked removed under
// a fresh id with nothing recorded: the answers are not awaited. Never fails; logs what it could
// not do.
boost::asio::awaitable<void> remove_copy_leftovers(const TransferPort& port, std::string rpc_id, std::int32_t vm_id,
                                                   std::optional<SentSnapshot> snapshot);

// What the copy runs with, as a handler's frame (`ctx.port<TransferPort>()`) or a pipeline (no
// deadline) gives it: only the routines above see what it is made of.
class TransferPort {
 public:
  static TransferPort from(const frame::PortSource& source) { return TransferPort(source); }

 private:
  explicit TransferPort(const frame::PortSource& source) : source_(source) {}
  friend boost::asio::awaitable<Result<void, error::DispatcherError>> start_vm_send_receive(const TransferPort& port,
                                                                                          DatasetTransfer transfer);
  friend boost::asio::awaitable<void> remove_copy_leftovers(const TransferPort& port, std::string rpc_id,
                                                            std::int32_t vm_id, std::optional<SentSnapshot> snapshot);
  frame::PortSource source_;
};

// The destination dataset: `source` with its first path component, when it names a pool (z and
// two or three digits), replaced by `pool`; any other name unchanged.
std::string destination_dataset_name(std::string_view source, std::string_view pool);

}  // namespace ndd::domain::vm
