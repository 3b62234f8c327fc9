// The SAN controller exchange on the real broker: the pool of a tenant, a waiting exchange and
// what it leaves behind on each outcome, the LUN removal's two steps, and the volume query's
// order, bound and figures. The controller is played by the test; its replies come back through
// the SAN reply area.
#include <future>
#include <thread>

#include "fixture.hpp"
#include "error/target.hpp"
#include "domain/unified_storage/lun_removal.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/volume_used_space.hpp"

namespace us_test {
namespace {

namespace us = ndd::domain::unified_storage;
namespace asio = boost::asio;
using ndd::error::DispatcherError;
using nivaro_test::SanScript;
using Outcome = ndd::Result<ndd::stores::CallbackOutcome, DispatcherError>;
using Void = ndd::Result<void, DispatcherError>;

// Calls the SAN helpers directly on a route context instead of through a method. A test scripts
// the controller first, runs the helper to its end, then settles the controller before it reads
// the recorded commands, since a command still under way would otherwise be missed. The reply pump
// of the stand carries the controller's answers back to the waiting call.
class SanExchange : public UnifiedStorageTest {};

TEST_F(SanExchange, ThePoolOfATenantIsTheOneHoldingItsRootDataset) {
  // The failing tenants each break the chain at another point: 4103 has no assignment, 4104 one
  // without a guid, 4105 a guid with no dataset, 4106 a dataset without a pool, and 4107 a pool
  // without a name. The first two give the same error.
  const struct {
    std::int32_t vdc;
    std::optional<std::string> pool;
    const char* error;
  } kCases[] = {
      {kVdc, kPool, ""},
      {kDeafVdc, kDeafPool, ""},
      {4103, std::nullopt, "Storage is not enabled for VDC: 4103"},
      {4104, std::nullopt, "Storage is not enabled for VDC: 4104"},
      {4105, std::nullopt, "root dataset 410099 not found"},
      {4106, std::nullopt, "root dataset has no pool"},
      {4107, std::nullopt, "Unknown pool: 4100000000000000043"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.vdc);
    auto found = with_ctx<ndd::Result<std::string, DispatcherError>>(
        [&](ndd::frame::RouteContext& ctx) { return us::find_vdc_root_dataset_pool(ctx, c.vdc); });
    if (c.pool) {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(*found, *c.pool);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().to_string(), c.error);
    }
  }
}

// Runs one volume-prop-get exchange to its end. The message is built from the rpc_id that the
// exchange hands to the callback, and the captured references hold because with_ctx returns after
// the body has finished.
Outcome prop_get(std::string pool, std::chrono::milliseconds timeout = us::kSanCallTimeout) {
  return UnifiedStorageTest::with_ctx<Outcome>([&](ndd::frame::RouteContext& ctx) {
    return us::call_san_and_wait(ctx, pool, "volume-prop-get", kVdc, timeout,
                                 [](const std::string& rpc_id) { return us::build_volume_prop_get(rpc_id, "v/.vol/a"); });
  });
}

TEST_F(SanExchange, AnExchangeGivesTheReplyAndLeavesNothingBehind) {
  // The two one-time scripts are used up in order: the first call succeeds and the second gets the
  // controller's error.
  controller_->script_once("volume-prop-get", SanScript::success({{"code", 0}, {"data", {{"x", 1}}}}));
  controller_->script_once("volume-prop-get", SanScript::error(-77, "volume busy", {{"why", "scrub"}}));
  const auto ok = prop_get(kPool);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->reply["result"], json({{"code", 0}, {"data", {{"x", 1}}}}));
  const auto refused = prop_get(kPool);
  ASSERT_TRUE(refused) << "an error reply is an outcome, not a failed exchange";
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->reply["error"]["message"], "volume busy");

  ASSERT_TRUE(controller_->settle());
  const auto sent = controller_->commands("volume-prop-get");
  // The controller's record can hold commands of earlier tests, so the last two are taken rather
  // than a fixed position.
  ASSERT_GE(sent.size(), 2u);
  const auto& first = sent[sent.size() - 2];
  const auto& second = sent.back();
  EXPECT_NE(first.rpc_id(), second.rpc_id());
  // The rpc_id must agree in the correlation id, the header and the JSON-RPC id. The reply queue
  // is the one the stand's pump reads, and delivery mode 2 marks the message as persistent.
  for (const auto& m : {first, second}) {
    EXPECT_EQ(m.exchange, "ctrl");
    EXPECT_EQ(m.routing_key, std::string("v4_pool_") + kPool);
    EXPECT_EQ(m.properties.correlation_id, m.rpc_id());
    EXPECT_EQ(m.header("rpc_id"), m.rpc_id());
    EXPECT_EQ(m.header("pool"), kPool);
    EXPECT_EQ(m.properties.reply_to, services().config.amqp_queue_prefix + "reply_queue");
    EXPECT_EQ(m.properties.content_type, "application/json");
    EXPECT_EQ(m.properties.delivery_mode, 2);
    EXPECT_EQ(m.json, json({{"id", m.rpc_id()}, {"jsonrpc", "2.0"}, {"method", "volume-prop-get"},
                            {"params", {{"volname", "v/.vol/a"}}}}));
    // The job row is gone after the success and after the error reply alike.
    EXPECT_FALSE(job_exists(m.rpc_id()));
  }
}

// Silence ends with the wait's time-out, a pool nobody serves with the publish's failure; either
// way the job row is gone and a late reply finds nothing.
TEST_F(SanExchange, AFailedExchangeRemovesItsJob) {
  // The controller takes the command but does not answer; the short time-out below keeps the wait
  // to 300 ms.
  controller_->script("volume-prop-get", SanScript::silence());
  const auto silent = prop_get(kPool, std::chrono::milliseconds(300));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), DispatcherError::Kind::WaitTimeout);
  EXPECT_EQ(silent.error().to_string(), "Callback wait timeout: callback wait timeout");
  ASSERT_TRUE(controller_->settle());
  const auto unanswered = controller_->commands("volume-prop-get").back();
  EXPECT_FALSE(job_exists(unanswered.rpc_id()));

  // No queue serves this pool, so the exchange fails as an AMQP error and not as a time-out.
  const auto deaf = prop_get(kDeafPool);
  ASSERT_FALSE(deaf);
  EXPECT_EQ(deaf.error().kind(), DispatcherError::Kind::AmqpError);
  // Just the start of the text is compared, because the publish failure's own text follows the
  // colon.
  EXPECT_TRUE(deaf.error().to_string().starts_with(
      std::string("AMQP error: Failed to publish to SAN pool queue v4_pool_") + kDeafPool + ": "))
      << deaf.error().to_string();
}

// Removes one fixed LUN. The caller's name ends up in the time-out message, and the last argument,
// 12, is sent as ig_tag in the mask command.
Void remove_lun(const char* caller = "vdc-volume-unmap", std::chrono::milliseconds timeout = us::kSanCallTimeout) {
  return UnifiedStorageTest::with_ctx<Void>([&](ndd::frame::RouteContext& ctx) {
    return us::remove_volume_lun(ctx, timeout, kPool, "usan41/.vol/v9", "iqn.2024-01.test:t9", caller, kVdc, 12);
  });
}

TEST_F(SanExchange, LunRemovalTakesTheMaskThenTheLun) {
  // An object that is already gone counts as removed, so the second case succeeds and still sends
  // the LUN command. A real refusal of the mask stops before the LUN, while a refusal of the LUN
  // comes after both commands went out. Either refusal passes on the controller's text and code.
  const struct {
    const char* name;
    SanScript mask;
    SanScript lun;
    bool lun_sent;
    const char* error;  // "" for success
    std::int32_t code;
  } kCases[] = {
      {"both removed", SanScript::success(), SanScript::success(), true, "", 0},
      {"both already gone", SanScript::error(-1, "No LUN mask for ig 12"), SanScript::gone("lun"), true, "", 0},
      {"mask refused", SanScript::error(-31, "controller busy"), SanScript::success(), false, "controller busy", -31},
      {"lun refused", SanScript::gone("mask"), SanScript::error(-32, "lun in use"), true, "lun in use", -32},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The scripts stay in force for later commands, so those of the previous case are cleared
    // first.
    controller_->reset();
    controller_->script("iscsi-remove-target-lun-mask", c.mask).script("iscsi-remove-target-lun", c.lun);
    // The recorded commands add up over the cases, so each case counts from where it began.
    const auto before_mask = controller_->commands("iscsi-remove-target-lun-mask").size();
    const auto before_lun = controller_->commands("iscsi-remove-target-lun").size();
    const auto removed = remove_lun();
    if (*c.error == '\0') {
      EXPECT_TRUE(removed) << removed.error().to_string();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().to_string(), c.error);
      EXPECT_EQ(removed.error().to_jsonrpc_response(std::nullopt).code, c.code);
    }
    // Settling before the count lets a LUN command sent by mistake after a refused mask show up.
    auto settled = controller_->settle();
    ASSERT_TRUE(settled);
    const auto masks = controller_->commands("iscsi-remove-target-lun-mask");
    const auto luns = controller_->commands("iscsi-remove-target-lun");
    ASSERT_EQ(masks.size(), before_mask + 1);
    ASSERT_EQ(luns.size(), before_lun + (c.lun_sent ? 1 : 0));
    EXPECT_EQ(masks.back().json["params"],
              json({{"ig_tag", 12}, {"target_iqn", "iqn.2024-01.test:t9"}, {"volname", "usan41/.vol/v9"}}));
    // The LUN command is an exchange of its own with a new rpc_id, and it carries no ig_tag.
    if (c.lun_sent) {
      EXPECT_NE(luns.back().rpc_id(), masks.back().rpc_id());
      EXPECT_EQ(luns.back().json["params"], json({{"target_iqn", "iqn.2024-01.test:t9"}, {"volname", "usan41/.vol/v9"}}));
      EXPECT_FALSE(job_exists(luns.back().rpc_id()));
    }
    EXPECT_FALSE(job_exists(masks.back().rpc_id()));
  }
}

TEST_F(SanExchange, ASilentControllerStopsTheLunRemovalAtTheMask) {
  controller_->script("iscsi-remove-target-lun-mask", SanScript::silence());
  const auto before_lun = controller_->commands("iscsi-remove-target-lun").size();
  const auto removed = remove_lun("vdc-volume-delete", std::chrono::milliseconds(300));
  ASSERT_FALSE(removed);
  // The message names the calling method and the step that got no answer, here the mask.
  EXPECT_EQ(removed.error().to_string(), "Storage teardown timed out: vdc-volume-delete: remove-target-lun-mask");
  ASSERT_TRUE(controller_->settle());
  EXPECT_EQ(controller_->commands("iscsi-remove-target-lun").size(), before_lun);
}

// Asks for the used space of the named volumes, all in one pool and tenant, and blocks until the
// whole batch is answered or given up.
std::vector<std::optional<double>> query_volumes(std::vector<std::string> names) {
  std::vector<us::VolumeSpaceQuery> volumes;
  for (auto& n : names) volumes.push_back({kPool, std::move(n), kVdc});
  return UnifiedStorageTest::with_ctx<std::vector<std::optional<double>>>([&](ndd::frame::RouteContext& ctx) {
    return us::query_volumes_used_gib(ctx, std::move(volumes));
  });
}

// Builds a success reply with the figure where the query looks for it, under data, properties,
// used. It takes any JSON value, so a test can send a number or a string.
SanScript used(json figure) {
  return SanScript::success({{"code", 0}, {"data", {{"properties", {{"used", std::move(figure)}}}}}});
}

TEST_F(SanExchange, VolumeFiguresComeInInputOrder) {
  // The replies are released in reverse order of arrival; each volume is told apart by its name.
  controller_->script("volume-prop-get", SanScript::hold(SanScript::success()));
  // The query blocks until its replies come, so it runs on another thread while this one holds and
  // releases them.
  auto batch = std::async(std::launch::async, [] { return query_volumes({"q/.vol/a", "q/.vol/b", "q/.vol/c", "q/.vol/d", "q/.vol/e"}); });
  // Five are within the limit of eight, so they can all be outstanding together; without that the
  // replies could not be reversed.
  ASSERT_TRUE(controller_->wait_held(5));
  // Bytes are divided by 1073741824: a string with blanks around the number gives 1.0 and
  // 536870912 gives 0.5. A missing figure, an error reply and text with a unit give no value.
  const std::map<std::string, SanScript> figures = {
      {"q/.vol/a", used(" 1073741824 ")},
      {"q/.vol/b", used(536870912)},
      {"q/.vol/c", SanScript::success({{"code", 0}, {"data", {{"properties", json::object()}}}})},
      {"q/.vol/d", SanScript::error(-1, "no access", {{"properties", {{"used", 5}}}})},
      {"q/.vol/e", used("12 GB")},
  };
  auto held = controller_->held();
  std::ranges::reverse(held);
  for (const auto& m : held) {
    // The answer is chosen by the volume name inside the command, so each figure belongs to its
    // volume whatever the order of arrival.
    ASSERT_TRUE(controller_->answer_held(m.rpc_id(), figures.at(m.json["params"]["volname"])));
  }
  const auto got = batch.get();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], 1.0);
  EXPECT_EQ(got[1], 0.5);
  EXPECT_EQ(got[2], std::nullopt);
  EXPECT_EQ(got[3], std::nullopt) << "an error reply gives no figure, even with one inside";
  EXPECT_EQ(got[4], std::nullopt);
  EXPECT_TRUE(query_volumes({}).empty());
}

TEST_F(SanExchange, ASpentBudgetAsksNothing) {
  const auto before = controller_->commands("volume-prop-get").size();
  const auto got = with_ctx<std::vector<std::optional<double>>>([](ndd::frame::RouteContext& ctx) {
    // With no time left, each volume still gets its own empty slot, so the result keeps the length
    // of the input.
    return us::query_volumes_used_gib(ctx, {{kPool, "q/.vol/x", kVdc}, {kPool, "q/.vol/y", kVdc}},
                                      std::chrono::milliseconds(0));
  });
  EXPECT_EQ(got, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  ASSERT_TRUE(controller_->settle());
  EXPECT_EQ(controller_->commands("volume-prop-get").size(), before);
}

TEST_F(SanExchange, AtMostEightVolumeQueriesAreInFlight) {
  controller_->script("volume-prop-get", SanScript::hold(used(1073741824)));
  std::vector<std::string> names;
  // Eleven names are three more than the limit, so the batch cannot finish unless finished queries
  // make room for new ones.
  for (int i = 0; i < 11; ++i) names.push_back(fmt::format("q/.vol/n{}", i));
  auto batch = std::async(std::launch::async, [names] { return query_volumes(names); });
  ASSERT_TRUE(controller_->wait_held(8));
  // Eight held commands alone do not prove the bound; settling gives a ninth the chance to arrive
  // before the count.
  ASSERT_TRUE(controller_->settle());
  EXPECT_EQ(controller_->held().size(), 8u) << "a ninth query went out before one came back";
  std::size_t released = 0;
  // Releases go on until eleven are counted. They may come as eight and then three, or in smaller
  // groups, because new queries arrive as earlier ones finish.
  while (released < names.size()) {
    const auto held = controller_->held();
    ASSERT_LE(held.size(), 8u);
    // Nothing held means the next queries are still on their way, so the loop waits for one
    // instead of spinning.
    if (held.empty()) {
      ASSERT_TRUE(controller_->wait_held(1));
      continue;
    }
    released += controller_->release_all();
  }
  const auto got = batch.get();
  ASSERT_EQ(got.size(), names.size());
  // Each volume must have its figure, 1073741824 bytes or 1.0, including those that had to wait
  // for room.
  for (const auto& figure : got) EXPECT_EQ(figure, 1.0);
}

}  // namespace
}  // namespace us_test
