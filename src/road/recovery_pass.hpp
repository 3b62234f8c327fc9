// The recovery pass: after node, pool or storage changes, the cluster is read again (a settle
// time, a network inventory across the nodes as one round, then the VM inventory, whose handler
// ends the pass). One pass at a time; requests made during a pass are folded into one more pass.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/task_group.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::road {

inline constexpr std::chrono::seconds kRecoveryStaleSecs{300};
inline constexpr std::chrono::seconds kRecoverySettleSecs{30};

struct RecoveryPassState {
  std::optional<std::chrono::steady_clock::time_point> started_at;  // set exactly while in_pass
  bool in_pass = false;
  bool pending = false;  // one more pass is owed when this one ends
};

struct RecoveryPassOptions {
  // Runs the network inventory under the round id as its rpc_id.
  std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(std::string rpc_id)>
      request_network_inventory;
  // Where the pass tasks run.
  std::shared_ptr<core::runtime::TaskGroup> tasks;
  std::chrono::steady_clock::duration settle = kRecoverySettleSecs;
  std::chrono::steady_clock::duration stale = kRecoveryStaleSecs;
  // A round whose inventory replies never all come is ended after this long, so that it cannot
  // keep every later pass out.
  std::chrono::steady_clock::duration round_timeout = kRecoveryStaleSecs;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class RecoveryPass : public std::enable_shared_from_this<RecoveryPass> {
 public:
  static std::shared_ptr<RecoveryPass> create(RecoveryPassOptions options);

  // Exclusive access to the pass state while the guard lives; never hold it across a suspension.
  class Guard {
   public:
    RecoveryPassState* operator->() const { return state_; }
    RecoveryPassState& operator*() const { return *state_; }

   private:
    friend class RecoveryPass;
    Guard(std::mutex& mu, RecoveryPassState& state) : lock_(mu), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    RecoveryPassState* state_;
  };
  Guard recovery_pass_state();

  // Settles a request for a pass (made pending, accepted with its task started, or given up) and
  // returns; never waits for the pass. `trigger` names the reason in the log only.
  boost::asio::awaitable<void> request_recovery_pass(std::string_view trigger);

  // The round marker: a new random round id when none is marked, else nothing.
  std::optional<std::string> begin_ulmar_round();
  std::optional<std::string> current_ulmar_round() const;
  // Takes the marker out; whether one was set.
  bool finish_ulmar_round();
  // The same for round `round` only: a marker that names another round stays.
  bool finish_ulmar_round(std::string_view round);
  void clear_ulmar_round();

  // For the VM inventory reply handler: ends the pass, and when requests were made meanwhile
  // asks for one more ("pending_rerun").
  boost::asio::awaitable<void> end_recovery_pass();

  // Body of an accepted pass: settle, network inventory, and the bound on its round.
  boost::asio::awaitable<void> run_recovery_pass(std::string round_id);

 private:
  explicit RecoveryPass(RecoveryPassOptions options) : options_(std::move(options)) {}
  RecoveryPassOptions options_;
  std::mutex pass_mu_;
  RecoveryPassState state_;
  mutable std::mutex round_mu_;
  std::optional<std::string> round_;
};

// The first pass of the process, trigger "initial".
boost::asio::awaitable<void> start_initial_recovery_pass(std::shared_ptr<RecoveryPass> pass);

}  // namespace ndd::road
