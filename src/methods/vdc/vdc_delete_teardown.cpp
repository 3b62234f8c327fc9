// The storage teardown of vdc-delete: the tenant's target, the portal groups only it mapped, its
// initiator and auth groups on the SAN controller of its pool, and last its root dataset on the
// storage agent of the pool's node; each object's rows go once its agent confirmed it gone.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/uuid.hpp"
#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/vdc/deletion.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "error/target.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "methods/vdc/vdc_delete.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"

namespace ndd::methods::vdc {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_delete";

namespace vdcdb = db::entities::vdc;
namespace tgt = db::entities::target;
using error::DispatcherError;
using error::TargetError;
using Done = Result<void, DispatcherError>;

constexpr std::string_view kStepTarget = "destroy target";
constexpr std::string_view kStepPortalGroup = "delete portal group";
constexpr std::string_view kStepInitiatorGroup = "delete initiator group";
constexpr std::string_view kStepAuthGroup = "delete auth group";
constexpr std::string_view kStepDataset = "remove dataset";

// The markers of an "already gone" answer, in the order they are looked for.
constexpr std::string_view kGoneMarkers[] = {"does not exist", "doesn't exist", "not found", "no such", "no dataset"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '_';
}

// `word` occurs in `text` with no name character right before or after it.
bool has_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool open = at == 0 || !name_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool close = end == text.size() || !name_char(text[end]);
    if (open && close) return true;
  }
  return false;
}

// How an answer may name a group by its number: with the kind of group before it, or as its tag.
// A number alone names nothing ("initiator group 12: portal 3 not found" is not about portal
// group 3).
std::vector<std::string> numbered(std::string_view kind, std::int32_t id) {
  return {fmt::format("{} {}", kind, id), fmt::format("tag {}", id), fmt::format("tag={}", id),
          fmt::format("tag: {}", id)};
}

// A group's names in an answer: its numbered forms and, when it has one, its own name.
std::vector<std::string> group_names(std::string_view kind, std::int32_t id, const std::optional<std::string>& name) {
  auto names = numbered(kind, id);
  if (name) names.push_back(*name);
  return names;
}

std::int64_t error_code(const nlohmann::json& reply) {
  const auto* code = reply.contains("error") && reply["error"].is_object() && reply["error"].contains("code")
                         ? &reply["error"]["code"]
                         : nullptr;
  if (code == nullptr || !code->is_number_integer()) return 0;
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return code->get<std::int64_t>();
}

DispatcherError call_error(std::string_view step, const DispatcherError& e) {
  if (e.kind() == DispatcherError::Kind::WaitTimeout || e.kind() == DispatcherError::Kind::WaitClosed)
    return TargetError::TeardownTimeout(std::string(step));
  return TargetError::TeardownFailed(fmt::format("{}: {}", step, e.to_string()));
}

DispatcherError reply_error(std::string_view step, const nlohmann::json& reply) {
  std::string message = "controller error";
  if (reply.contains("error") && reply["error"].is_object() && reply["error"].contains("message") &&
      reply["error"]["message"].is_string())
    message = reply["error"]["message"].get<std::string>();
  return TargetError::TeardownFailed(fmt::format("{}: {}", step, message));
}

// One command and its reply. The job row and the waiter are gone when it returns (the frame's
// call owns them), whatever the outcome.
struct Step {
  std::string_view label;
  std::string method;
  nlohmann::json params;
  std::vector<std::string> names;  // what an "already gone" answer must name
};

class Teardown {
 public:
  Teardown(frame::RouteContext& ctx, const VdcTeardownPlan& plan, std::int32_t vdc)
      : ctx_(ctx), plan_(plan), vdc_(vdc) {}

  boost::asio::awaitable<Done> run_san(Step step) { co_return co_await run(std::move(step), false); }
  boost::asio::awaitable<Done> run_storage(Step step) { co_return co_await run(std::move(step), true); }

  // A database step of the teardown; its failure is the error's text.
  template <class F>
  boost::asio::awaitable<Done> db(F body) {
    auto r = co_await frame::method_tx(
        ctx_.db, [&](const db::DbError& e) -> error::DispatcherError { return TargetError::Db(e.text()); },
        [&](db::Tx& tx) -> Result<void, db::DbError> { return body(tx); });
    if (!r) co_return unexpected(std::move(r.error()));
    co_return Done{};
  }

 private:
  boost::asio::awaitable<Done> run(Step step, bool storage) {
    auto outcome = storage ? co_await call_storage(step) : co_await domain::unified_storage::call_san_and_wait(
                                                               ctx_, plan_.pool_name, step.method, vdc_, step_wait(),
                                                               [&](const std::string& rpc_id) {
                                                                 return publish::agent_request_body(rpc_id, step.method,
                                                                                                    step.params);
                                                               });
    if (!outcome) co_return unexpected(call_error(step.label, outcome.error()));
    if (!teardown_step_done(*outcome, step.label, step.names, vdc_))
      co_return unexpected(reply_error(step.label, outcome->reply));
    co_return Done{};
  }

  // The storage agent's command through the frame, which owns its job row and waiter.
  boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> call_storage(const Step& step) {
    const std::string rpc_id = core::Uuid::random_v4().to_string();
    const nlohmann::json body = publish::agent_request_body(rpc_id, step.method, step.params);
    auto message = publish::build_storage_command(ctx_.config(), plan_.node_id, rpc_id, body);
    if (!message) co_return unexpected(std::move(message.error()));
    stores::JobRecord job{.rpc_id = rpc_id, .method = step.method, .reply_to = "", .sync = false, .required = 1};
    job.vdc_id = vdc_;
    co_return co_await ctx_.call(frame::Pending{std::move(job)},
                                 frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)},
                                 step_wait());
  }

  // 60 seconds, but never past the request's deadline: after it the rows of a removed object
  // could not be deleted any more, and the client has stopped waiting.
  std::chrono::milliseconds step_wait() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTeardownStepWait);
    if (ctx_.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx_.deadline -
                                                                              std::chrono::steady_clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  frame::RouteContext& ctx_;
  const VdcTeardownPlan& plan_;
  std::int32_t vdc_;
};

}  // namespace

bool teardown_step_done(const stores::CallbackOutcome& outcome, std::string_view step,
                        const std::vector<std::string>& names, std::int32_t vdc) {
  if (outcome.ok) return true;
  const nlohmann::json& reply = outcome.reply;
  if (!reply.is_object() || !reply.contains("error")) return false;
  if (step == kStepDataset) return error_code(reply) == -52;
  const nlohmann::json& error = reply["error"];
  if (!error.is_object() || !error.contains("message") || !error["message"].is_string()) return false;
  const std::string message = ascii_lower(error["message"].get<std::string>());
  for (const auto marker : kGoneMarkers) {
    if (message.find(marker) == std::string::npos) continue;
    // An answer about some other object (its pool, a LUN, a portal) does not make this one gone.
    const bool named =
        std::ranges::any_of(names, [&](const std::string& name) { return has_word(message, ascii_lower(name)); });
    if (!named) {
      NLOG_WARN(kLogTarget, "TEARDOWN_DRIFT_UNNAMED: vdc={} step={} marker={} — the answer does not name the object",
                vdc, step, marker);
      return false;
    }
    NLOG_WARN(kLogTarget,
              "TEARDOWN_DRIFT_BY_TEXT: vdc={} step={} code={} marker={} — controller has no typed code for «already "
              "gone», drift recognised by message",
              vdc, step, error_code(reply), marker);
    return true;
  }
  return false;
}

boost::asio::awaitable<Result<void, DispatcherError>> teardown_vdc_storage(frame::RouteContext& ctx,
                                                                         const VdcTeardownPlan& plan,
                                                                         std::int32_t vdc) {
  Teardown t(ctx, plan, vdc);

  // 1. The portal groups the target is exported through were read, and recorded, with the mark.
  if (plan.target_qn) {
    // 2. The target; then its maps, assignments and row.
    const std::string& qn = *plan.target_qn;
    if (auto r = co_await t.run_san({kStepTarget, "iscsi-destroy-target", {{"target_iqn", qn}}, {qn}}); !r)
      co_return r;
    if (auto r = co_await t.db([&](db::Tx& tx) { return vdcdb::delete_target_rows(tx, qn); }); !r) co_return r;
  }

  // 3. The portal groups no other target still exports through; each is struck off the recorded
  //    ones once it is removed or kept.
  for (const std::int32_t pg : plan.portal_groups) {
    auto mapped = co_await frame::method_tx(
        ctx.db, frame::text_as<&TargetError::Db>, [&](db::Tx& tx) { return vdcdb::portal_group_mapped(tx, pg); },
        frame::TxMode::Connection);
    if (!mapped) co_return unexpected(std::move(mapped.error()));
    if (*mapped) {
      NLOG_INFO(kLogTarget, "vdc-delete: portal group {} of vdc={} is still mapped by another target; kept", pg, vdc);
      if (auto r = co_await t.db([&](db::Tx& tx) -> Result<void, db::DbError> {
            auto n = tgt::forget_teardown_portal_group(tx, vdc, pg);
            if (!n) return unexpected(std::move(n.error()));
            return {};
          });
          !r)
        co_return r;
      continue;
    }
    if (auto r = co_await t.run_san({kStepPortalGroup, "iscsi-delete-portal-group", {{"tag", pg}}, numbered("portal group", pg)});
        !r)
      co_return r;
    if (auto r = co_await t.db([&](db::Tx& tx) -> Result<void, db::DbError> {
          auto n = tgt::delete_portal_group_cascade(tx, pg);
          if (!n) return unexpected(std::move(n.error()));
          auto forgotten = tgt::forget_teardown_portal_group(tx, vdc, pg);
          if (!forgotten) return unexpected(std::move(forgotten.error()));
          return {};
        });
        !r)
      co_return r;
  }

  // 4. Initiator groups, by id.
  auto initiator_groups = co_await frame::method_tx(
      ctx.db, frame::text_as<&TargetError::Db>, [&](db::Tx& tx) { return tgt::list_initiator_groups_of_vdc(tx, vdc); },
      frame::TxMode::Connection);
  if (!initiator_groups) co_return unexpected(std::move(initiator_groups.error()));
  for (const auto& g : *initiator_groups) {
    if (auto r = co_await t.run_san({kStepInitiatorGroup, "iscsi-delete-initiator-group", {{"tag", g.id}},
                                     group_names("initiator group", g.id, g.name)});
        !r)
      co_return r;
    if (auto r = co_await t.db([&](db::Tx& tx) { return vdcdb::delete_initiator_group_rows(tx, g.id); }); !r)
      co_return r;
  }

  // 5. Auth groups, by id.
  auto auth_groups = co_await frame::method_tx(
      ctx.db, frame::text_as<&TargetError::Db>, [&](db::Tx& tx) { return tgt::list_auth_groups_by_vdc(tx, vdc); },
      frame::TxMode::Connection);
  if (!auth_groups) co_return unexpected(std::move(auth_groups.error()));
  for (const auto& g : *auth_groups) {
    if (auto r = co_await t.run_san({kStepAuthGroup, "iscsi-delete-auth-group", {{"tag", g.id}},
                                     group_names("auth group", g.id, g.name)});
        !r)
      co_return r;
    if (auto r = co_await t.db([&](db::Tx& tx) { return vdcdb::delete_auth_group_rows(tx, g.id); }); !r) co_return r;
  }

  // 6. The root dataset.
  if (auto r = co_await t.run_storage({kStepDataset, "filesystems-remove", {{"fs_name", plan.fs_name}}, {plan.fs_name}});
      !r)
    co_return r;

  // 7. Its rows, together.
  bool ran = false, finished = false;
  auto last = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        if (!ran) return TargetError::Db(fmt::format("teardown txn begin: {}", e.text()));
        if (finished) return TargetError::Db(fmt::format("teardown txn commit: {}", e.text()));
        return TargetError::Db(e.text());
      },
      [&](db::Tx& tx) -> Result<void, db::DbError> {
        ran = true;
        if (auto n = tgt::delete_root_dataset_assignment(tx, vdc); !n) return unexpected(std::move(n.error()));
        if (auto n = vdcdb::delete_dataset_by_guid(tx, plan.root_dataset_guid); !n)
          return unexpected(std::move(n.error()));
        finished = true;
        return {};
      });
  if (!last) co_return unexpected(std::move(last.error()));
  NLOG_INFO(kLogTarget, "vdc-delete: storage teardown completed for vdc={}", vdc);
  co_return Done{};
}

}  // namespace ndd::methods::vdc
