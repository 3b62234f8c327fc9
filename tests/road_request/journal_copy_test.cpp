// A reply whose journal copy masks a secret: the client gets the secret, the journal never holds
// it, and a repeat of the request is answered from the journal's copy.
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "fixture.hpp"

namespace {

using request_test::request;
using request_test::Road;

class JournalCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road_ = std::make_unique<Road>();
    reason_ = Road::open(*road_, "req_jcopy");
    if (reason_.empty()) request_test::seed_session_user(road_->db(), "erin");
  }
  static void TearDownTestSuite() { road_.reset(); }
  void SetUp() override { ASSERT_EQ(reason_, ""); }

  static inline std::unique_ptr<Road> road_;
  static inline std::string reason_;
};

TEST_F(JournalCopy, TheSecretReachesTheClientButNeverTheJournal) {
  const nlohmann::json clear = {{"id", 5}, {"wss", "https://c.example/wss11_22_33"}};
  const nlohmann::json masked = {{"id", 5}, {"wss", "https://c.example/***"}};
  road_->answer("vm-console", ndd::frame::MethodValue::with_journal(clear, masked));
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  nlohmann::json params;
  params["auth"]["cookie"] = "cookie-erin";
  params["id"] = 5;
  const auto body = request("vm-console", params, id).dump();

  ASSERT_TRUE(road_->process(road_->delivery(body), "jcopy-1"));
  auto first = road_->replies("jcopy-1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["result"]["data"], clear);

  const std::string stored =
      road_->db().scalar("SELECT response::text FROM management.api_request WHERE id = '" + id + "'");
  EXPECT_EQ(stored.find("wss11_22_33"), std::string::npos) << stored;
  EXPECT_EQ(nlohmann::json::parse(stored)["result"]["data"], masked);

  // The repeat is the journal's answer: no second token, and never the first in clear.
  ASSERT_TRUE(road_->process(road_->delivery(body), "jcopy-2"));
  auto replay = road_->replies("jcopy-2");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0]["result"]["data"], masked);
}

}  // namespace
