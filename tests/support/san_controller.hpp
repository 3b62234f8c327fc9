// A SAN controller played by the test on the real broker: it consumes a queue of its own on
// san_vhost bound to the exchange "ctrl" with the routing key "v4_pool_<pool>", records every
// command and answers each as the test scripted its method: a result, an error (with or without
// a marker saying the object is already gone), silence, or a hold that the test releases when it
// chooses. Nothing depends on timing: a held command waits until released.
// Library: nivaro_test_san_controller.
//
//   auto ctrl = nivaro_test::SanController::start({.pool = "z41"});
//   ASSERT_TRUE(ctrl) << ctrl.error();
//   (*ctrl)->script("iscsi-remove-target-lun-mask", nivaro_test::SanScript::gone());
//   (*ctrl)->script("iscsi-remove-target-lun", nivaro_test::SanScript::hold(nivaro_test::SanScript::success()));
//   ... the code under test sends its commands (from another thread) ...
//   ASSERT_TRUE((*ctrl)->wait_held(1));
//   (*ctrl)->release_all();
//
// Its replies go to the command's reply_to, as the controller's do. A suite that plays the
// dispatcher's SAN reply queue too starts a SanReplyPump on that queue: every reply it takes is
// handed to the suite's forward (ReplyStand::deliver_body for the SAN reply area), on the pump's
// own thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_sim.hpp"

namespace nivaro_test {

// How the controller answers one command.
struct SanScript {
  enum class Kind { Success, Error, Silence, Hold };

  // {"id", "jsonrpc": "2.0", "result": result}.
  static SanScript success(nlohmann::json result = {{"code", 1}});
  // {"id", "jsonrpc": "2.0", "error": {"code", "message"[, "data"]}}.
  static SanScript error(int code, std::string message, nlohmann::json data = nullptr);
  // An error whose message says the object does not exist ("<what> does not exist").
  static SanScript gone(std::string what = "object");
  // Recorded, never answered.
  static SanScript silence();
  // Recorded and held until release(); then answered with `then` (a success or an error).
  static SanScript hold(SanScript then);

  Kind kind = Kind::Success;
  nlohmann::json value;  // the result, or the error object
  std::shared_ptr<SanScript> then;

  // The reply body for `command` (Success and Error only).
  std::string body_for(const AgentMessage& command) const;
};

struct SanControllerOptions {
  std::string pool;
  // Answer of a method without script; unset: success {"code": 1}.
  std::optional<SanScript> unscripted;
};

class SanController {
 public:
  // Connects, declares the exchange "ctrl" and its queue bound to "v4_pool_<pool>", and returns
  // once it consumes.
  static std::expected<std::unique_ptr<SanController>, std::string> start(SanControllerOptions options);
  ~SanController();
  SanController(const SanController&) = delete;
  SanController& operator=(const SanController&) = delete;

  // Every later command of `method` is answered by `script` (replacing an earlier script).
  SanController& script(const std::string& method, SanScript script);
  // The next command of `method` only is answered by `script`; queued before the standing script.
  SanController& script_once(const std::string& method, SanScript script);

  // Forgets every script and every held command (a test's fresh start); recorded commands stay.
  void reset();

  // Every command so far, in arrival order; commands(method) only those of one method.
  std::vector<AgentMessage> commands() const;
  std::vector<AgentMessage> commands(const std::string& method) const;
  // Every command published before the call, once it has arrived (AgentSim::settle).
  std::expected<std::vector<AgentMessage>, std::string> settle();
  // Waits until `count` commands arrived (bounded by 30 s, for a broken test only).
  std::vector<AgentMessage> wait_for(std::size_t count) const;

  // The commands held and not yet released.
  std::vector<AgentMessage> held() const;
  // Waits until `count` commands are held at once (bounded by 30 s, for a broken test only).
  bool wait_held(std::size_t count) const;
  // Answers the held command of `rpc_id` as its script said; false when none is held.
  bool release(const std::string& rpc_id);
  // Answers the held command of `rpc_id` with `reply` instead of its script's answer.
  bool answer_held(const std::string& rpc_id, const SanScript& reply);
  // Answers every held command, the latest first when `reverse`.
  std::size_t release_all(bool reverse = false);

  const std::string& pool() const;
  std::string routing_key() const;

  struct State;

 private:
  explicit SanController(std::unique_ptr<State> state);
  bool take_and_answer(const std::string& rpc_id, std::optional<SanScript> reply);
  std::unique_ptr<State> state_;
};

// The dispatcher's SAN reply queue played by the test: `queue` declared on san_vhost, each reply
// handed to `forward` (rpc_id: the correlation id, else the rpc_id header; the raw body).
class SanReplyPump {
 public:
  using Forward = std::function<void(const std::string& rpc_id, const std::string& body)>;
  static std::expected<std::unique_ptr<SanReplyPump>, std::string> start(std::string queue, Forward forward);
  // Every reply so far, each once it was forwarded.
  std::vector<AgentMessage> replies() const;
  // Every reply published to the queue before the call by the same connection, once forwarded
  // (AgentSim::settle). A reply the controller sent comes over another channel and may arrive
  // after the marker: wait for it with forwarded().
  std::expected<std::vector<AgentMessage>, std::string> settle();
  // Waits until a reply for `rpc_id` has been forwarded (bounded by 30 s, for a broken test only).
  bool forwarded(const std::string& rpc_id) const;

  struct Seen;

 private:
  SanReplyPump(std::unique_ptr<AgentSim> sim, std::shared_ptr<Seen> seen) : sim_(std::move(sim)), seen_(std::move(seen)) {}
  std::unique_ptr<AgentSim> sim_;
  std::shared_ptr<Seen> seen_;
};

}  // namespace nivaro_test
