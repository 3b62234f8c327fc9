// The pending-context codec: the texts jobs already hold read back as their records and are
// written again byte for byte, and a text that is not a record is refused with what is wrong.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stores/contexts/san.hpp"
#include "stores/contexts/storage.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/pending_context.hpp"

namespace {

using namespace ndd::stores::contexts;
namespace pending = ndd::stores::pending;

// Written by a running instance in the canonical form: read, then written again unchanged.
TEST(PendingContext, StoredTextsReadBackAndAreWrittenAgainUnchanged) {
  // Members stand in the order the encoder writes them, with no spaces, because the comparison
  // below is on the exact text.
  const std::string volume = R"({"vdc":1,"volume_id":7001,"pool_name":"p1","name":"v","volname":"pool/v"})";
  auto v = pending::decode_context<VolumeCreateContext>(volume);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->volume_id, 7001);
  EXPECT_EQ(v->volname, "pool/v");
  EXPECT_EQ(pending::encode_context(*v), volume);

  // The null reads as an absent value and must come back as null, not vanish from the text. The
  // pool guid is quoted: 123456789012345678 is beyond 2^53, so a JSON reader that keeps numbers as
  // doubles could not hold each such value exactly.
  const std::string iscsi =
      R"({"vdc":1,"qn":"iqn.t1","pool_name":"p1","pool_guid":"123456789012345678","auth_group":null})";
  auto i = pending::decode_context<IscsiConfigureContext>(iscsi);
  ASSERT_TRUE(i) << i.error().message;
  EXPECT_EQ(i->auth_group, std::nullopt);
  EXPECT_EQ(pending::encode_context(*i), iscsi);

  // One entry has both optional members null and the other has both set, so the nested records are
  // tried in each state.
  const std::string auth =
      R"({"vdc":1,"id":8401,"pool_name":"p1","name":"ag1","secrets":[{"user":"u1","secret":"s1","muser":null,)"
      R"("msecret":null},{"user":"u2","secret":"s2","muser":"m","msecret":"ms"}]})";
  auto a = pending::decode_context<AuthGroupCreateContext>(auth);
  ASSERT_TRUE(a) << a.error().message;
  // Stops the test on a wrong count, since the next check indexes the second entry.
  ASSERT_EQ(a->secrets.size(), 2u);
  EXPECT_EQ(a->secrets[1].muser, "m");
  EXPECT_EQ(pending::encode_context(*a), auth);
}

// The other forms a job may hold: members by position, absent optional members, the order and
// spacing of another writer, members the record does not know.
TEST(PendingContext, OtherStoredFormsReadAsTheSameRecord) {
  // The first form gives four values for a record of five, which leaves the last member,
  // auth_group, absent. The third carries a member the record lacks, and it is skipped and not
  // written back.
  const char* const kForms[] = {
      R"([1, "iqn.t2", "p1", "42"])",
      R"({"auth_group":null,"pool_guid":"42","pool_name":"p1","qn":"iqn.t2","vdc":1})",
      R"(  {"vdc":1,"qn":"iqn.t2","pool_name":"p1","pool_guid":"42","extra":[1,2]}  )",
  };
  for (const char* text : kForms) {
    SCOPED_TRACE(text);
    auto c = pending::decode_context<IscsiConfigureContext>(std::string(text));
    ASSERT_TRUE(c) << c.error().message;
    // Comparing the re-encoded text checks all members at once and shows that every form ends in
    // the same canonical one, with auth_group written out as null.
    EXPECT_EQ(pending::encode_context(*c),
              R"({"vdc":1,"qn":"iqn.t2","pool_name":"p1","pool_guid":"42","auth_group":null})");
  }
  // Reading by position also works for records inside a list, and both forms may be mixed there:
  // ["b",2] is taken as ip and port.
  auto portals = pending::decode_context<PortalGroupCreateContext>(
      std::string(R"({"group_id":1,"pool_name":"p","name":"n","pool_guid":"4",)"
                  R"("portals":[{"ip":"a","port":1},["b",2]]})"));
  ASSERT_TRUE(portals) << portals.error().message;
  EXPECT_EQ(portals->portals[1].ip, "b");
  EXPECT_EQ(portals->portals[1].port, 2);
}

TEST(PendingContext, TextThatIsNoRecordIsRefusedWithWhatIsWrong) {
  // Each text breaks one rule. Surplus values are refused in an array, where position is the only
  // meaning, though surplus named members are skipped. 2147483648 is one above the largest 32-bit
  // integer, and 1.0 is refused although its value is whole. A missing required member gives the
  // same message as one of the wrong type, as with qn. An optional member may be missing or null,
  // but "7" is not converted to a number.
  const struct {
    std::optional<std::string> text;
    const char* message;
  } kCases[] = {
      {std::nullopt, "no pending context"},
      {R"({"vdc":1}x)", "not one JSON value"},
      {"7", "neither an object nor an array"},
      {R"({"vdc":1,"vdc":2,"qn":"q","pool_name":"p","pool_guid":"1"})", "an object names a member twice"},
      {R"([1,"q","p","1",null,6])", "an array of 6 members for a record of 5"},
      {R"({"vdc":2147483648,"qn":"q","pool_name":"p","pool_guid":"1"})", "member \"vdc\": not a 32-bit integer"},
      {R"({"vdc":1.0,"qn":"q","pool_name":"p","pool_guid":"1"})", "member \"vdc\": not a 32-bit integer"},
      {R"({"vdc":1,"pool_name":"p","pool_guid":"1"})", "member \"qn\": not a text"},
      {R"({"vdc":1,"qn":"q","pool_name":"p","pool_guid":"12ab"})", "member \"pool_guid\": refused by its check"},
      {R"({"vdc":1,"qn":"q","pool_name":"p","pool_guid":"1","auth_group":"7"})",
       "member \"auth_group\": not a 32-bit integer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto read = pending::decode_context<IscsiConfigureContext>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
  // The message gives the path to the fault, and items count from 0, so item 1 is the second
  // entry. The first passes without muser and msecret, which are optional.
  auto nested = pending::decode_context<AuthGroupCreateContext>(
      std::string(R"({"vdc":1,"id":2,"pool_name":"p","name":"n","secrets":[{"user":"u","secret":"s"},{"user":"u"}]})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "member \"secrets\": item 1: member \"secret\": not a text");
}

// The contexts of commands whose methods come later, written in their members' order.
TEST(PendingContext, RecordsAreWrittenInTheirMembersOrder) {
  // Filled by position, so the expected text also fixes the order in which the members are
  // declared. The guid has 20 digits, too many for a signed 64-bit integer, and survives because
  // it stays a text.
  const SanEnableContext san{"12345678901234567890", "tank", "vdc_7"};
  EXPECT_EQ(pending::encode_context(san), R"({"pool_guid":"12345678901234567890","pool_name":"tank","fs_name":"vdc_7"})");
  auto san_back = pending::decode_context<SanEnableContext>(pending::encode_context(san));
  ASSERT_TRUE(san_back) << san_back.error().message;
  EXPECT_EQ(san_back->fs_name, "vdc_7");
  // Neither pool_name nor fs_name is optional, so a guid alone is refused.
  EXPECT_FALSE(pending::decode_context<SanEnableContext>(std::string(R"({"pool_guid":"1"})")));

  const InitiatorGroupCreateContext ig{7, 12, "tank", "ig1", {"iqn.2020-01.a:b"}, {"10.0.0.0/24", "fd00::/64"}};
  EXPECT_EQ(pending::encode_context(ig),
            R"({"vdc":7,"ig_id":12,"pool_name":"tank","name":"ig1","iqns":["iqn.2020-01.a:b"],)"
            R"("netmasks":["10.0.0.0/24","fd00::/64"]})");
  // Empty lists are written as [] and are neither left out nor turned into null, and a negative id
  // keeps its sign.
  EXPECT_EQ(pending::encode_context(InitiatorGroupCreateContext{-1, 0, "p", "n", {}, {}}),
            R"({"vdc":-1,"ig_id":0,"pool_name":"p","name":"n","iqns":[],"netmasks":[]})");
}

// Ids come back exactly or not at all: a fraction is not cut off, a large value not wrapped, and
// a number beyond every integer is refused rather than converted.
TEST(PendingContext, IdsAreWhole32BitIntegers) {
  // Pastes the numbers in as raw text, so a case can use spellings an integer argument could not
  // carry, such as 1e300 or a quoted "12".
  const auto text = [](std::string_view vdc, std::string_view ig_id) {
    return std::string(R"({"vdc":)") + std::string(vdc) + R"(,"ig_id":)" + std::string(ig_id) +
           R"(,"pool_name":"p","name":"n","iqns":[],"netmasks":[]})";
  };
  // The lowest and highest 32-bit values, both of which must be accepted; one step below the
  // lowest is among the refused cases.
  auto read = pending::decode_context<InitiatorGroupCreateContext>(text("-2147483648", "2147483647"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->vdc, -2147483648);
  EXPECT_EQ(read->ig_id, 2147483647);
  // Cut off, 3.5 would become 3, and 4294967297, which is 2^32 + 1, would wrap to 1: both would be
  // plausible ids of something else. Converting 1e300 to an integer type is undefined in C++, so
  // the range has to be tested first. The other id in each row is a valid 1, so the message must
  // name the member at fault.
  const struct {
    const char* vdc;
    const char* ig_id;
    const char* message;
  } kRefused[] = {
      {"1e300", "1", "member \"vdc\": not a 32-bit integer"},
      {"3.5", "1", "member \"vdc\": not a 32-bit integer"},
      {"-2147483649", "1", "member \"vdc\": not a 32-bit integer"},
      {"1", "4294967297", "member \"ig_id\": not a 32-bit integer"},
      {"1", "\"12\"", "member \"ig_id\": not a 32-bit integer"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.vdc) + " " + c.ig_id);
    auto r = pending::decode_context<InitiatorGroupCreateContext>(text(c.vdc, c.ig_id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The saved wanted state of a power command: written with its node binding or without, read back
// only when it holds a status a VM can be put back to.
TEST(PendingContext, SavedWantedStatesReadBackOnlyWhenRestorable) {
  using ndd::stores::contexts::PrevAdminStatusContext;
  using ndd::stores::contexts::PrevNodeBinding;
  using ndd::stores::contexts::parse_prev_admin_status_context;
  // Two different absences: here a binding exists with its rhost unset, so null appears inside the
  // object. In the next case there is no binding and prev_node itself is null.
  EXPECT_EQ(pending::encode_context(PrevAdminStatusContext{1, PrevNodeBinding{.last_node = 2}}),
            R"({"prev_admin_status":1,"prev_node":{"rhost":null,"last_node":2}})");
  EXPECT_EQ(pending::encode_context(PrevAdminStatusContext{11, std::nullopt}),
            R"({"prev_admin_status":11,"prev_node":null})");
  // The statuses 3, 101 and 21 are accepted, while 0, 22 and 99 are refused although they are
  // integers. A missing prev_node reads as no binding, but a missing status refuses the whole text
  // even with a binding present. A bare JSON string, an empty text and no text all give the same
  // empty result and not an error.
  const struct {
    std::optional<std::string> text;
    std::optional<PrevAdminStatusContext> read;
  } kCases[] = {
      {R"({"prev_admin_status":3,"prev_node":{"last_node":2,"rhost":4}})", PrevAdminStatusContext{3, {{.rhost = 4, .last_node = 2}}}},
      {R"({"prev_admin_status":101})", PrevAdminStatusContext{101, std::nullopt}},
      {R"({"prev_admin_status":21,"prev_node":null,"other":1})", PrevAdminStatusContext{21, std::nullopt}},
      {R"({"prev_admin_status":0})", std::nullopt},
      {R"({"prev_admin_status":22})", std::nullopt},
      {R"({"prev_admin_status":99})", std::nullopt},
      {R"({"prev_node":{"last_node":2}})", std::nullopt},
      {R"("vms-stop")", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Compares whole optionals, so a refused text must yield nothing, and an accepted one must match
  // in both status and binding.
  for (const auto& c : kCases)
    EXPECT_EQ(parse_prev_admin_status_context(c.text), c.read) << c.text.value_or("<none>");
}

}  // namespace
