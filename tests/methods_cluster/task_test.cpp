// task through the router against journal rows of the suite's own: who may read which request,
// the row as the answer shows it (an unanswered request shows no outcome), secrets of the
// journalled params and the stored outcome masked, and the refusals of its params.
#include "methods_cluster/views_stand.hpp"

namespace cluster_test {
namespace {

using nlohmann::json;

constexpr const char* kOwn = "6f1d2a7e-0000-4000-8000-000000000001";         // user 901's, answered
constexpr const char* kOthers = "6f1d2a7e-0000-4000-8000-000000000002";      // user 902's
constexpr const char* kPending = "6f1d2a7e-0000-4000-8000-000000000003";     // user 901's, not answered
constexpr const char* kLegacy = "6f1d2a7e-0000-4000-8000-000000000004";      // user 901's, secrets in clear
constexpr const char* kPositional = "6f1d2a7e-0000-4000-8000-000000000005";  // user 901's, secrets by position
// A well-formed UUID without a row, so it is the lookup that misses; a malformed id fails earlier,
// when the params are decoded.
constexpr const char* kUnknown = "6f1d2a7e-0000-4000-8000-0000000000ff";

class Task : public ViewsStand {
 protected:
  // The base stand comes first, since it creates the database the rows go into. Braces are doubled
  // in the statement because fmt::format fills in the ids; kOwn, kLegacy and kPositional are
  // passed twice, once for the id column and once for the id inside the journalled request.
  static void SetUpTestSuite() {
    ViewsStand::SetUpTestSuite();
    // Rows as the journal writes them (the whole request), and two written before secrets were masked.
    exec(fmt::format(R"(
      INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, reply_time,
                                          sync_req, an_user) VALUES
        ('{}', '2024-01-02 03:04:05.678+00', 'vm-get',
         '{{"jsonrpc":"2.0","id":"{}","method":"vm-get","params":{{"id":41}}}}', true, 1,
         '{{"jsonrpc":"2.0","result":{{"code":1,"data":{{"id":41}}}}}}', '2024-01-02 03:04:07.9+00', true, 901),
        ('{}', '2024-01-02 03:04:05+00', 'vm-list', NULL, true, 1, '{{"result":1}}', '2024-01-02 03:04:06+00',
         false, 902),
        ('{}', '2024-01-02 03:04:05+00', 'vms-start', '{{"params":[41]}}', false, NULL, '{{"partial":true}}', NULL,
         true, 901),
        ('{}', '2024-01-02 03:04:05+00', 'user-create',
         '{{"jsonrpc":"2.0","id":"{}","method":"user-create","params":{{"name":"u","password":"hunter2",
           "guest":{{"users":{{"root":{{"password":"pw","ssh_key":"k"}}}}}},
           "base_url":"https://repo:pw@mirror.example/os?password=pw2&x=1"}}}}',
         true, 1, '{{"result":{{"code":1,"data":{{"secret":"s3","chap_secret":"c","user":"u",
           "src":"ftp://me:pw@h/f"}}}}}}',
         '2024-01-02 03:04:06+00', true, 901),
        ('{}', '2024-01-02 03:04:05+00', 'iscsi-auth-group-create',
         '{{"jsonrpc":"2.0","id":"{}","method":"iscsi-auth-group-create","params":[5,"g",[["u","sec","mu","msec"]]]}}',
         false, NULL, NULL, NULL, true, 901);
    )",
                     kOwn, kOwn, kOthers, kPending, kLegacy, kLegacy, kPositional, kPositional));
  }

  // By default the caller is user 901, who owns every row above except that of kOthers.
  static Routed task(std::optional<json> params, std::set<std::int32_t> privileges, std::int32_t uid = 901) {
    return call("task", std::move(params), grants(std::move(privileges)), uid);
  }
};

TEST_F(Task, TheJournalRowOfARequest) {
  // Times come out as whole Unix seconds with the fraction cut off, not rounded: 03:04:05.678
  // gives 1704164645 and 03:04:07.9 gives 1704164647. The booleans replied and sync_req become 1
  // or 0. The whole object is compared, so an added key such as process_result would fail here.
  EXPECT_EQ(data(task(json{{"id", kOwn}}, {8000})), json::parse(fmt::format(R"({{
    "method": "vm-get", "replied": 1, "reply_time": 1704164647, "sync_req": 1, "ts": 1704164645,
    "request": {{"jsonrpc": "2.0", "id": "{}", "method": "vm-get", "params": {{"id": 41}}}},
    "response": {{"jsonrpc": "2.0", "result": {{"code": 1, "data": {{"id": 41}}}}}}}})",
                                                                            kOwn)));
  // The same id by position, in upper case, with other keys beside it.
  const json own = data(task(json{{"id", kOwn}}, {8000}));
  EXPECT_EQ(data(task(json::array({kOwn}), {8000})), own);
  EXPECT_EQ(data(task(json{{"id", "6F1D2A7E-0000-4000-8000-000000000001"}, {"extra", 1}}, {8000})), own);

  // User 1 reads a row of user 901 here: 8002 opens other users' requests, where 8000 is limited
  // to the caller's own.
  const json pending = data(task(json{{"id", kPending}}, {8002}, 1));
  EXPECT_EQ(pending["replied"], 0);
  // The row does hold {"partial":true} as its response, but replied is false, and that flag
  // decides.
  EXPECT_EQ(pending["response"], nullptr) << "no outcome before the answer, whatever the column holds";
  EXPECT_EQ(pending["reply_time"], nullptr);
  EXPECT_EQ(pending["request"], json::parse(R"({"params":[41]})"));

  const json others = data(task(json{{"id", kOthers}}, {8002}));
  // A NULL params column gives a null request, not an empty object.
  EXPECT_EQ(others["request"], nullptr);
  EXPECT_EQ(others["sync_req"], 0);
}

// Both rows hold their secrets in clear, so the masking has to happen when the answer is built and
// cannot be left to the writing of the journal.
TEST_F(Task, SecretsStayMasked) {
  const json legacy = data(task(json{{"id", kLegacy}}, {8000}));
  // password is masked at the top level and deep inside guest.users.root, while name and ssh_key
  // stay. In the URL both the login before the @ and the password in the query are replaced, and
  // x=1 is left.
  EXPECT_EQ(legacy["request"]["params"], json::parse(R"({"name": "u", "password": "***",
    "guest": {"users": {"root": {"password": "***", "ssh_key": "k"}}},
    "base_url": "https://***@mirror.example/os?password=***&x=1"})"));
  // The outcome is masked like the request: secret and chap_secret by their keys, and the login
  // inside the URL of src although src is no secret key.
  EXPECT_EQ(legacy["response"], json::parse(R"({"result": {"code": 1, "data": {"secret": "***", "chap_secret": "***",
    "user": "u", "src": "ftp://***@h/f"}}})"));
  const json positional = data(task(json{{"id", kPositional}}, {8000}));
  // Positional params have no key to name a secret, so the position decides: of "u", "sec", "mu",
  // "msec" the second and fourth are hidden and the names beside them stay.
  EXPECT_EQ(positional["request"]["params"], json::parse(R"([5, "g", [["u", "***", "mu", "***"]]])"));
}

// Another user's request and one that does not exist give the same -9704, so a caller with 8000
// alone cannot tell which ids are in use. Absent and null params give -9701, malformed ones
// -32602. The params cases run with 8002, so a missing privilege cannot be the cause of their
// refusal.
TEST_F(Task, Refusals) {
  const struct {
    const char* name;
    std::optional<json> params;
    std::set<std::int32_t> privileges;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {"another user's request with 8000 alone", json{{"id", kOthers}}, {8000}, -9704, "Task not found"},
      {"no such request", json{{"id", kUnknown}}, {8002}, -9704, "Task not found"},
      {"neither privilege", json{{"id", kOwn}}, {}, -403, "Access denied"},
      {"another privilege", json{{"id", kOwn}}, {8001}, -403, "Access denied"},
      {"params absent", std::nullopt, {8002}, -9701, "No params at all"},
      {"params null", json(nullptr), {8002}, -9701, "No params at all"},
      {"no id", json::object(), {8002}, -32602, "missing field `id`"},
      {"an empty array", json::array(), {8002}, -32602, "invalid length 0, expected struct Params with 1 element"},
      {"two elements", json::array({kOwn, kOwn}), {8002}, -32602, "invalid length 2, expected fewer elements in array"},
      {"a string",
       json(kOwn),
       {8002},
       -32602,
       fmt::format(R"(invalid type: string "{}", expected struct Params)", kOwn)},
      {"an id that is a number",
       json{{"id", 5}},
       {8002},
       -32602,
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"an id that is no UUID",
       json{{"id", "abc"}},
       {8002},
       -32602,
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(task(c.params, c.privileges)), (std::pair<std::int32_t, std::string>{c.code, c.message}));
  }
}

// A journal that cannot be read answers with the database's text, not as an unknown request.
TEST_F(Task, AFailedReadIsADatabaseError) {
  exec("ALTER TABLE management.api_request RENAME TO api_request_away");
  const auto failed = refusal(task(json{{"id", kOwn}}, {8002}));
  // Put back before the checks, because the other tests of the suite read the journal too.
  exec("ALTER TABLE management.api_request_away RENAME TO api_request");
  EXPECT_EQ(failed.first, -9705);
  EXPECT_TRUE(failed.second.starts_with("Database error: ")) << failed.second;
  // The text names the table that failed, unlike get-statusmap, which answers with a general
  // database error.
  EXPECT_NE(failed.second.find("api_request"), std::string::npos) << failed.second;
}

}  // namespace
}  // namespace cluster_test
