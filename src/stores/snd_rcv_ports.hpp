// The send-receive port pool: per receiving node, which ports of the cluster's send-receive range
// are held and by which command (its rpc_id). A released port cools down before it is handed out
// again; a reservation nobody gives back goes after its time-to-live.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/result.hpp"
#include "stores/clock.hpp"
#include "stores/poison_lock.hpp"
#include "stores/vi.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

struct SndRcvKey {
  std::int32_t node_id = 0;
  std::uint16_t port = 0;
  friend bool operator==(const SndRcvKey&, const SndRcvKey&) = default;
};

struct SndRcvKeyHash {
  std::size_t operator()(const SndRcvKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.node_id)) << 16) |
                                      k.port);
  }
};

// A slot: held by its owner, or released and cooling down.
struct SndRcvReserved {
  std::string rpc_id;
  std::chrono::steady_clock::time_point reserved_at;
};
struct SndRcvReleased {
  std::chrono::steady_clock::time_point reusable_at;
};
using SndRcvSlot = std::variant<SndRcvReserved, SndRcvReleased>;

class SndRcvPortLease;

// Shared by every task: one lock, held for one pass of one operation and never across a
// suspension. Once a holder failed inside it every operation fails with InternalError
// "snd_rcv_ports mutex poisoned: poisoned lock: another task failed inside".
class SndRcvPorts {
 public:
  using Map = std::unordered_map<SndRcvKey, SndRcvSlot, SndRcvKeyHash>;
  using Locked = PoisonGuarded<Map>::Locked;

  static constexpr std::chrono::seconds kReservationTtl{3600};
  static constexpr std::chrono::seconds kReleaseCooldown{90};
  static constexpr std::uint16_t kDefaultPortMin = 201;
  static constexpr std::uint16_t kDefaultPortMax = 218;

  explicit SndRcvPorts(StoreClock clock = {}, std::uint16_t port_min = kDefaultPortMin,
                       std::uint16_t port_max = kDefaultPortMax);
  ~SndRcvPorts();
  SndRcvPorts(const SndRcvPorts&) = delete;
  SndRcvPorts& operator=(const SndRcvPorts&) = delete;

  std::uint16_t port_min() const noexcept;
  std::uint16_t port_max() const noexcept;

  Result<Locked, error::DispatcherError> lock();

  // The lowest port of the range that is free on `node_id` (expired slots removed first),
  // reserved for `rpc_id`; Vm(MigrationNoFreePorts) when none is.
  Result<std::uint16_t, error::DispatcherError> allocate(std::int32_t node_id, std::string_view rpc_id);
  // The same as a lease that gives the port back at once unless it is kept: every failure path
  // between the allocation and the command that carries the port releases it, cancellation and
  // exceptions included.
  Result<SndRcvPortLease, error::DispatcherError> allocate_lease(std::int32_t node_id, std::string rpc_id);
  // The owner's transfer has ended: every port it holds cools down for kReleaseCooldown, then
  // becomes free. An owner without a reservation is no error.
  Result<void, error::DispatcherError> release(std::string_view rpc_id);
  // The owner's command never went out: every port it holds is free at once.
  Result<void, error::DispatcherError> release_of(std::string_view rpc_id);
  // Start-up: takes back the reservations of the commands still open in the request store, each
  // as a fresh reservation of its owner. A port outside the range, or one already held on its
  // node, is skipped with a warning. Gives the number restored.
  Result<std::size_t, error::DispatcherError> restore(std::span<const SndRcvReservation> reservations);
  // Removes the expired slots under the held lock: reservations older than kReservationTtl (with
  // the warning "Releasing stale send-receive reservation (TTL expired)") and released slots whose
  // cool-down is over.
  void evict_stale(Map& slots, std::chrono::steady_clock::time_point now);

 private:
  friend class SndRcvPortLease;
  struct State;
  std::shared_ptr<State> state_;
};

// The same release of every reservation of `rpc_id` as SndRcvPorts::release_of.
Result<void, error::DispatcherError> release_snd_rcv_ports_of(SndRcvPorts& ports, std::string_view rpc_id);

// One reserved port on its way into an agent command. Unless keep() is called, dropping it
// removes the reservation (the port is free at once). Move-only.
class SndRcvPortLease {
 public:
  SndRcvPortLease(SndRcvPortLease&&) noexcept;
  SndRcvPortLease& operator=(SndRcvPortLease&&) noexcept;
  ~SndRcvPortLease();

  std::int32_t node_id() const noexcept { return key_.node_id; }
  std::uint16_t port() const noexcept { return key_.port; }
  const std::string& rpc_id() const noexcept { return rpc_id_; }
  // The command that carries the port went out: the reservation stays for the reply handling,
  // which releases it by rpc_id.
  void keep() noexcept;

 private:
  friend class SndRcvPorts;
  SndRcvPortLease(std::weak_ptr<SndRcvPorts::State> state, SndRcvKey key, std::string rpc_id);
  void give_back() noexcept;

  std::weak_ptr<SndRcvPorts::State> state_;
  SndRcvKey key_;
  std::string rpc_id_;
};

}  // namespace ndd::stores
