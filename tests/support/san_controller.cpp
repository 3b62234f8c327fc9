#include "support/san_controller.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "support/env.hpp"

namespace nivaro_test {

namespace {
constexpr const char* kSanVhost = "san_vhost";
constexpr const char* kExchange = "ctrl";
constexpr auto kBound = std::chrono::seconds(30);

AgentReply as_reply(const SanScript& s) {
  if (s.kind == SanScript::Kind::Error) {
    AgentReply r;
    r.kind = AgentReply::Kind::Error;
    r.value = s.value;
    return r;
  }
  return AgentReply::result(s.value);
}
}  // namespace

SanScript SanScript::success(nlohmann::json result) {
  SanScript s;
  s.kind = Kind::Success;
  s.value = std::move(result);
  return s;
}

SanScript SanScript::error(int code, std::string message, nlohmann::json data) {
  SanScript s;
  s.kind = Kind::Error;
  s.value = {{"code", code}, {"message", std::move(message)}};
  if (!data.is_null()) s.value["data"] = std::move(data);
  return s;
}

SanScript SanScript::gone(std::string what) { return error(-32000, what + " does not exist"); }

SanScript SanScript::silence() {
  SanScript s;
  s.kind = Kind::Silence;
  return s;
}

SanScript SanScript::hold(SanScript then) {
  SanScript s;
  s.kind = Kind::Hold;
  s.then = std::make_shared<SanScript>(std::move(then));
  return s;
}

std::string SanScript::body_for(const AgentMessage& command) const { return as_reply(*this).body_for(command); }

struct SanController::State {
  SanControllerOptions options;
  std::unique_ptr<AgentSim> sim;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, SanScript> standing;
  std::map<std::string, std::deque<SanScript>> once;
  struct Held {
    AgentMessage command;
    SanScript then;
  };
  std::vector<Held> held;

  // Runs on the simulator's thread for every command.
  std::optional<AgentReply> answer(const AgentMessage& m) {
    std::unique_lock lock(mutex);
    const std::string method = m.method();
    SanScript script = options.unscripted.value_or(SanScript::success());
    if (auto q = once.find(method); q != once.end() && !q->second.empty()) {
      script = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = standing.find(method); s != standing.end()) {
      script = s->second;
    }
    switch (script.kind) {
      case SanScript::Kind::Silence: return std::nullopt;
      case SanScript::Kind::Hold:
        held.push_back({m, *script.then});
        lock.unlock();
        changed.notify_all();
        return std::nullopt;
      case SanScript::Kind::Success:
      case SanScript::Kind::Error: break;
    }
    return as_reply(script);
  }
};

SanController::SanController(std::unique_ptr<State> state) : state_(std::move(state)) {}
SanController::~SanController() {
  if (state_ && state_->sim) state_->sim->stop();
}

std::expected<std::unique_ptr<SanController>, std::string> SanController::start(SanControllerOptions options) {
  // The exchange on the host's pool when the suite has opened it (a reply stand), else on a pool
  // opened here once per process.
  if (!declare_exchange(kSanVhost, kExchange).empty()) {
    if (auto ready = agent_exchange_ready(kSanVhost, kExchange); !ready.empty()) return std::unexpected(ready);
  }
  auto login = broker_login(kSanVhost);
  if (!login) return std::unexpected(login.error());
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  const std::string key = "v4_pool_" + state->options.pool;
  auto sim = AgentSim::start({.login = *login,
                              .queue = unique_name("san_ctrl_" + state->options.pool),
                              .declare = true,
                              .bindings = {{kExchange, key}}});
  if (!sim) return std::unexpected(sim.error());
  State* raw = state.get();
  (*sim)->respond([](const AgentMessage&) { return true; },
                  [raw](const AgentMessage& m) { return raw->answer(m); });
  state->sim = std::move(*sim);
  return std::unique_ptr<SanController>(new SanController(std::move(state)));
}

SanController& SanController::script(const std::string& method, SanScript script) {
  std::lock_guard lock(state_->mutex);
  state_->standing.insert_or_assign(method, std::move(script));
  return *this;
}

SanController& SanController::script_once(const std::string& method, SanScript script) {
  std::lock_guard lock(state_->mutex);
  state_->once[method].push_back(std::move(script));
  return *this;
}

void SanController::reset() {
  std::lock_guard lock(state_->mutex);
  state_->standing.clear();
  state_->once.clear();
  state_->held.clear();
}

std::vector<AgentMessage> SanController::commands() const { return state_->sim->messages(); }

std::vector<AgentMessage> SanController::commands(const std::string& method) const {
  std::vector<AgentMessage> out;
  for (auto& m : state_->sim->messages())
    if (m.method() == method) out.push_back(std::move(m));
  return out;
}

std::expected<std::vector<AgentMessage>, std::string> SanController::settle() { return state_->sim->settle(); }

std::vector<AgentMessage> SanController::wait_for(std::size_t count) const { return state_->sim->wait_for(count, kBound); }

std::vector<AgentMessage> SanController::held() const {
  std::lock_guard lock(state_->mutex);
  std::vector<AgentMessage> out;
  for (const auto& h : state_->held) out.push_back(h.command);
  return out;
}

bool SanController::wait_held(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kBound, [&] { return state_->held.size() >= count; });
}

bool SanController::release(const std::string& rpc_id) { return take_and_answer(rpc_id, std::nullopt); }

bool SanController::answer_held(const std::string& rpc_id, const SanScript& reply) {
  return take_and_answer(rpc_id, std::optional<SanScript>(reply));
}

bool SanController::take_and_answer(const std::string& rpc_id, std::optional<SanScript> reply) {
  State::Held found;
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::ranges::find_if(state_->held, [&](const State::Held& h) { return h.command.rpc_id() == rpc_id; });
    if (it == state_->held.end()) return false;
    found = std::move(*it);
    state_->held.erase(it);
  }
  if (reply) found.then = std::move(*reply);
  if (found.then.kind == SanScript::Kind::Silence || found.then.kind == SanScript::Kind::Hold) return true;
  auto sent = state_->sim->answer(found.command, as_reply(found.then));
  return sent.has_value();
}

std::size_t SanController::release_all(bool reverse) {
  std::vector<std::string> ids;
  for (const auto& m : held()) ids.push_back(m.rpc_id());
  if (reverse) std::ranges::reverse(ids);
  std::size_t n = 0;
  for (const auto& id : ids) n += release(id) ? 1 : 0;
  return n;
}

const std::string& SanController::pool() const { return state_->options.pool; }
std::string SanController::routing_key() const { return "v4_pool_" + state_->options.pool; }

struct SanReplyPump::Seen {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::set<std::string> rpc_ids;
};

std::expected<std::unique_ptr<SanReplyPump>, std::string> SanReplyPump::start(std::string queue, Forward forward) {
  auto login = broker_login(kSanVhost);
  if (!login) return std::unexpected(login.error());
  auto sim = AgentSim::start({.login = *login, .queue = std::move(queue), .declare = true});
  if (!sim) return std::unexpected(sim.error());
  auto seen = std::make_shared<Seen>();
  (*sim)->respond([](const AgentMessage&) { return true; },
                  [forward = std::move(forward), seen](const AgentMessage& m) -> std::optional<AgentReply> {
                    const std::string rpc_id = m.properties.correlation_id.value_or(m.rpc_id());
                    forward(rpc_id, m.body);
                    {
                      std::lock_guard lock(seen->mutex);
                      seen->rpc_ids.insert(rpc_id);
                    }
                    seen->changed.notify_all();
                    return std::nullopt;
                  });
  return std::unique_ptr<SanReplyPump>(new SanReplyPump(std::move(*sim), std::move(seen)));
}

bool SanReplyPump::forwarded(const std::string& rpc_id) const {
  std::unique_lock lock(seen_->mutex);
  return seen_->changed.wait_for(lock, kBound, [&] { return seen_->rpc_ids.contains(rpc_id); });
}

std::vector<AgentMessage> SanReplyPump::replies() const { return sim_->messages(); }
std::expected<std::vector<AgentMessage>, std::string> SanReplyPump::settle() { return sim_->settle(); }

}  // namespace nivaro_test
