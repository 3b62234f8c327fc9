#include "stores/snd_rcv_ports.hpp"

#include "error/vm.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::stores {

using error::DispatcherError;
using nivaro_observability::Level;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::stores::snd_rcv_ports";
}  // namespace

struct SndRcvPorts::State {
  State(StoreClock c, std::uint16_t min, std::uint16_t max) : clock(std::move(c)), port_min(min), port_max(max) {}
  StoreClock clock;
  std::uint16_t port_min;
  std::uint16_t port_max;
  PoisonGuarded<Map> slots;

  Result<Locked, DispatcherError> lock() {
    auto locked = slots.lock();
    if (locked.poisoned()) {
      return unexpected(
          DispatcherError::InternalError(std::string("snd_rcv_ports mutex poisoned: ") + kPoisonedLockText));
    }
    return std::move(locked);
  }
};

SndRcvPorts::SndRcvPorts(StoreClock clock, std::uint16_t port_min, std::uint16_t port_max)
    : state_(std::make_shared<State>(std::move(clock), port_min, port_max)) {}
SndRcvPorts::~SndRcvPorts() = default;

std::uint16_t SndRcvPorts::port_min() const noexcept { return state_->port_min; }
std::uint16_t SndRcvPorts::port_max() const noexcept { return state_->port_max; }

Result<SndRcvPorts::Locked, DispatcherError> SndRcvPorts::lock() { return state_->lock(); }

void SndRcvPorts::evict_stale(Map& slots, std::chrono::steady_clock::time_point now) {
  for (auto it = slots.begin(); it != slots.end();) {
    bool expired = false;
    if (const auto* held = std::get_if<SndRcvReserved>(&it->second)) {
      const auto age = now > held->reserved_at ? now - held->reserved_at : std::chrono::steady_clock::duration::zero();
      if (age > kReservationTtl) {
        NLOG_WITH(Level::Warn, kLogTarget,
                  ({{"node_id", std::int64_t{it->first.node_id}},
                    {"port", std::int64_t{it->first.port}},
                    {"rpc_id", held->rpc_id}}),
                  "Releasing stale send-receive reservation (TTL expired)");
        expired = true;
      }
    } else if (std::get<SndRcvReleased>(it->second).reusable_at <= now) {
      expired = true;
    }
    it = expired ? slots.erase(it) : std::next(it);
  }
}

Result<std::uint16_t, DispatcherError> SndRcvPorts::allocate(std::int32_t node_id, std::string_view rpc_id) {
  const auto now = state_->clock.now();
  auto locked = state_->lock();
  if (!locked) return unexpected(std::move(locked.error()));
  auto& slots = **locked;
  evict_stale(slots, now);
  // A wider counter, so that a range ending at 65535 ends there instead of wrapping to 0.
  for (std::uint32_t p = state_->port_min; p <= state_->port_max; ++p) {
    const SndRcvKey key{node_id, static_cast<std::uint16_t>(p)};
    if (slots.contains(key)) continue;
    slots.emplace(key, SndRcvReserved{std::string(rpc_id), now});
    NLOG_WITH(Level::Debug, kLogTarget,
              ({{"node_id", std::int64_t{node_id}}, {"port", std::int64_t{p}}, {"rpc_id", std::string(rpc_id)}}),
              "allocated send-receive port");
    return key.port;
  }
  NLOG_WITH(Level::Warn, kLogTarget,
            ({{"node_id", std::int64_t{node_id}},
              {"port_min", std::int64_t{state_->port_min}},
              {"port_max", std::int64_t{state_->port_max}}}),
            "no free send-receive ports on node (range exhausted)");
  return unexpected(DispatcherError(error::VmError::MigrationNoFreePorts()));
}

Result<SndRcvPortLease, DispatcherError> SndRcvPorts::allocate_lease(std::int32_t node_id, std::string rpc_id) {
  auto port = allocate(node_id, rpc_id);
  if (!port) return unexpected(std::move(port.error()));
  return SndRcvPortLease(state_, SndRcvKey{node_id, *port}, std::move(rpc_id));
}

Result<void, DispatcherError> SndRcvPorts::release(std::string_view rpc_id) {
  const auto now = state_->clock.now();
  auto locked = state_->lock();
  if (!locked) return unexpected(std::move(locked.error()));
  for (auto& [key, slot] : **locked) {
    if (const auto* held = std::get_if<SndRcvReserved>(&slot); held && held->rpc_id == rpc_id) {
      slot = SndRcvReleased{now + kReleaseCooldown};
    }
  }
  return {};
}

Result<void, DispatcherError> SndRcvPorts::release_of(std::string_view rpc_id) {
  auto locked = state_->lock();
  if (!locked) return unexpected(std::move(locked.error()));
  std::erase_if(**locked, [&](const auto& entry) {
    const auto* held = std::get_if<SndRcvReserved>(&entry.second);
    return held && held->rpc_id == rpc_id;
  });
  return {};
}

Result<std::size_t, DispatcherError> SndRcvPorts::restore(std::span<const SndRcvReservation> reservations) {
  const auto now = state_->clock.now();
  auto locked = state_->lock();
  if (!locked) return unexpected(std::move(locked.error()));
  auto& slots = **locked;
  std::size_t restored = 0;
  for (const auto& r : reservations) {
    const SndRcvKey key{r.port.node_id, r.port.port};
    if (key.port < state_->port_min || key.port > state_->port_max || slots.contains(key)) {
      NLOG_WITH(Level::Warn, kLogTarget,
                ({{"node_id", std::int64_t{key.node_id}}, {"port", std::int64_t{key.port}}, {"rpc_id", r.rpc_id}}),
                "send-receive reservation not restored (outside the range or already held)");
      continue;
    }
    slots.emplace(key, SndRcvReserved{r.rpc_id, now});
    ++restored;
  }
  return restored;
}

Result<void, DispatcherError> release_snd_rcv_ports_of(SndRcvPorts& ports, std::string_view rpc_id) {
  return ports.release_of(rpc_id);
}

// --- SndRcvPortLease -----------------------------------------------------------------------------

SndRcvPortLease::SndRcvPortLease(std::weak_ptr<SndRcvPorts::State> state, SndRcvKey key, std::string rpc_id)
    : state_(std::move(state)), key_(key), rpc_id_(std::move(rpc_id)) {}

SndRcvPortLease::SndRcvPortLease(SndRcvPortLease&& other) noexcept
    : state_(std::move(other.state_)), key_(other.key_), rpc_id_(std::move(other.rpc_id_)) {
  other.state_.reset();
}

SndRcvPortLease& SndRcvPortLease::operator=(SndRcvPortLease&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    other.state_.reset();
    key_ = other.key_;
    rpc_id_ = std::move(other.rpc_id_);
  }
  return *this;
}

SndRcvPortLease::~SndRcvPortLease() { give_back(); }

void SndRcvPortLease::keep() noexcept { state_.reset(); }

void SndRcvPortLease::give_back() noexcept {
  auto state = state_.lock();
  state_.reset();
  if (!state) return;
  try {
    auto locked = state->lock();
    if (!locked) {
      NLOG_WITH(Level::Error, kLogTarget, ({{"rpc_id", rpc_id_}, {"error", locked.error().to_string()}}),
                "send-receive port lease: release failed");
      return;
    }
    // Only this lease's own slot, and only while its owner still holds it.
    auto it = (*locked)->find(key_);
    if (it == (*locked)->end()) return;
    if (const auto* held = std::get_if<SndRcvReserved>(&it->second); held && held->rpc_id == rpc_id_) {
      (*locked)->erase(it);
    }
  } catch (...) {
    // A destructor cannot report; the reservation then goes by its time-to-live.
  }
}

}  // namespace ndd::stores
