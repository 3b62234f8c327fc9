// What the image import job hears while it runs: the image distributor's progress, its status
// lists and its JSON-RPC errors, and a storage agent's refusal to receive, all through one
// unbounded in-process channel that never makes a sender wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ndd::background::image_import {

// Pool name to percentage (0..100).
using PoolsProgress = std::map<std::string, std::uint16_t>;

// A distributor event naming a job by its rpc_id.
struct StateEvent {
  std::string rpc_id;
  std::string state;
  std::optional<std::string> pool;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  std::int64_t job_epoch = 0;
  std::optional<PoolsProgress> pools_progress_pct;
  std::optional<std::uint16_t> progress_pct;
  // The digest the distributor computed of what it downloaded (with "ready").
  std::optional<std::string> sha256;

  friend bool operator==(const StateEvent&, const StateEvent&) = default;
};

// One job of the distributor's status list.
struct DistributorJobStatus {
  std::string rpc_id;
  std::int64_t job_epoch = 0;
  std::optional<std::uint16_t> progress_pct;
  std::optional<PoolsProgress> pools_progress_pct;
  std::optional<std::int64_t> bytes_done;
  std::optional<std::int64_t> bytes_total;

  friend bool operator==(const DistributorJobStatus&, const DistributorJobStatus&) = default;
};

struct StatusSnapshot {
  std::vector<DistributorJobStatus> jobs;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

struct DistributorRpcError {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const DistributorRpcError&, const DistributorRpcError&) = default;
};

// A storage agent that could not take a pool's stream.
struct ReceiverFailed {
  std::string job_rpc_id;
  std::string pool;
  std::string error;
  friend bool operator==(const ReceiverFailed&, const ReceiverFailed&) = default;
};

using ImportEvent = std::variant<StateEvent, StatusSnapshot, DistributorRpcError, ReceiverFailed>;

// Many senders, one receiver (the running job, or the stale sweep, under the orchestrator's
// lock). Events sent while nobody listens wait for the next receiver.
class ImportEventChannel {
 public:
  ImportEventChannel();
  ~ImportEventChannel();
  ImportEventChannel(const ImportEventChannel&) = delete;
  ImportEventChannel& operator=(const ImportEventChannel&) = delete;

  // Never waits; dropped once the channel is closed.
  void send(ImportEvent event);
  // The next event, or none when `until` passed first or the channel is closed.
  boost::asio::awaitable<std::optional<ImportEvent>> receive(std::chrono::steady_clock::time_point until);
  void close();
  bool closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ndd::background::image_import
