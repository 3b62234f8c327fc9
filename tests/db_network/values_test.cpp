// The network store's computations that need no database: inet and timestamptz texts, IPv6
// numbers and their gap selection, the MAC prefix and pattern, the address-family rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/entities/network/admission.hpp"
#include "db/entities/network/ipv6_gap.hpp"
#include "db/entities/network/models.hpp"
#include "db/entities/network/values.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

namespace net = ndd::db::entities::network;
namespace obs = ::nivaro_observability;
using net::Ipv6Number;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A bad literal is
// reported and the test goes on with 0, the address "::".
Ipv6Number v6(const char* text) {
  auto n = net::parse_ipv6(text);
  EXPECT_TRUE(n) << text;
  return n.value_or(0);
}

// Converts to text so that a failed comparison prints readable addresses instead of 128-bit
// numbers.
std::vector<std::string> texts(const std::vector<Ipv6Number>& numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) out.push_back(net::format_ipv6(n));
  return out;
}

TEST(InetValue, ReadsAddressFamilyAndPrefixLength) {
  struct Case {
    const char* text;
    std::optional<net::InetValue> want;
  };
  // Without a prefix the length is that of a single host, 32 or 128. A length beyond the family's
  // maximum, or a slash with nothing after it, makes the whole text invalid.
  const Case cases[] = {
      {"10.1.0.5", net::InetValue{"10.1.0.5", 32, false}},
      {"10.1.0.0/24", net::InetValue{"10.1.0.0", 24, false}},
      {"2001:db8::1", net::InetValue{"2001:db8::1", 128, true}},
      {"2001:db8::/64", net::InetValue{"2001:db8::", 64, true}},
      {"10.1.0.0/33", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"not an address", std::nullopt},
      {"10.1.0.0/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::InetValue::parse(c.text), c.want) << c.text;
  // The length is written even for a single host, so the output can differ from the text that was
  // read.
  EXPECT_EQ(net::InetValue::parse("10.1.0.5")->to_string(), "10.1.0.5/32");
}

TEST(Timestamptz, ReadsEveryOffsetAndWritesUtc) {
  using namespace std::chrono;
  // The one instant that the differing offsets below must all lead to.
  const ndd::db::entities::Timestamp noon = sys_days(year{2026} / 12 / 17) + hours(12);
  struct Case {
    const char* text;
    std::optional<ndd::db::entities::Timestamp> want;
  };
  // The local time minus its offset gives UTC: 17:30 less 05:30 is 12:00, and 06:59:30 plus
  // 05:00:30 is 12:00:00, so offsets may carry seconds. Fraction digits count by position, so .5
  // is 500 milliseconds and .000250 is 250 microseconds. A text without an offset is refused, not
  // taken as UTC, and so are infinity and a day that does not exist.
  const Case cases[] = {
      {"2026-12-17 12:00:00+00", noon},
      {"2026-12-17 13:00:00+01", noon},
      {"2026-12-17 17:30:00+05:30", noon},
      {"2026-12-17 06:59:30-05:00:30", noon},
      {"2026-12-17 12:00:00.000250+00", noon + microseconds(250)},
      {"2026-12-17 12:00:00.5+00", noon + milliseconds(500)},
      {"infinity", std::nullopt},
      {"2026-12-17 12:00:00", std::nullopt},
      {"2026-02-30 12:00:00+00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parse_timestamptz(c.text), c.want) << c.text;
  // The writer gives six fraction digits and the offset as +00:00, a longer form than the +00 in
  // the texts above. The next line shows that the reader accepts it without losing a microsecond.
  EXPECT_EQ(net::format_timestamptz(noon + microseconds(500)), "2026-12-17 12:00:00.000500+00:00");
  EXPECT_EQ(net::parse_timestamptz(net::format_timestamptz(noon + microseconds(7))), noon + microseconds(7));
}

TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(net::trim_unicode_space("  10.1.0.15\t\n"), "10.1.0.15");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR around; a blank inside stays.
  EXPECT_EQ(net::trim_unicode_space("\u00a0\u300010.1.0.15 x\u2028"), "10.1.0.15 x");
  // With nothing but white space the two ends meet, and the result is the empty string.
  EXPECT_EQ(net::trim_unicode_space(" \u2003 "), "");
  // Neither ZERO WIDTH SPACE nor a broken sequence is white space.
  EXPECT_EQ(net::trim_unicode_space("\u200b10.1.0.1"), "\u200b10.1.0.1");
  // The last byte opens a two-byte sequence that never ends, so it is kept as it stands.
  EXPECT_EQ(net::trim_unicode_space("10.1.0.1\xc2"), "10.1.0.1\xc2");
  // Overlong forms of a blank are read for what they spell and trimmed; a surrogate is no blank.
  EXPECT_EQ(net::trim_unicode_space("\xc0\xa0" "10.1.0.1\xe0\x80\xa0"), "10.1.0.1");
  // The bytes ED A0 80 spell U+D800. The literal is split because a hex escape takes in every hex
  // digit that follows, and would swallow the leading "10" of the address.
  EXPECT_EQ(net::trim_unicode_space("\xed\xa0\x80" "10.1.0.1"), "\xed\xa0\x80" "10.1.0.1");
}

TEST(Ipv6Text, ParsesTheStandardFormOnlyAndPrintsRfc5952) {
  // A prefix length, brackets, a zone, surrounding blanks, an IPv4 address, two "::", an empty
  // text and nine groups are each refused. Callers must therefore trim and strip before parsing.
  for (const char* bad : {"2001:db8::1/64", "[2001:db8::1]", "fe80::1%eth0", " 2001:db8::1", "2001:db8::1 ",
                          "10.1.0.1", "1::2::3", "", "2001:db8:0:0:0:0:0:0:1"})
    EXPECT_FALSE(net::parse_ipv6(bad)) << bad;
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longest run, not the first
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:0:1:2", "::1:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::format_ipv6(v6(c.in)), c.out) << c.in;
  // The largest 128-bit value, 2^128 - 1, would show a cut to 64 bits. Zero is checked as well,
  // since it must still give one digit.
  EXPECT_EQ(net::u128_decimal(~Ipv6Number{0}), "340282366920938463463374607431768211455");
  EXPECT_EQ(net::u128_decimal(0), "0");
}

TEST(Ipv6GapFill, FillsGapsFromTheBottomThenTheTail) {
  // The range has ten addresses and the avoid list takes three, which leaves seven to hand out.
  // Both ends of the range can be used.
  const auto start = v6("2001:db8::1"), end = v6("2001:db8::a");
  const std::vector<Ipv6Number> avoid{v6("2001:db8::3"), v6("2001:db8::4"), v6("2001:db8::8")};
  struct Case {
    std::size_t requested;
    std::optional<std::vector<std::string>> want;
    const char* last_debug;
  };
  // A request for 4 is met by ::1 and ::2 below the first avoid, then ::5 and ::6, so the tail is
  // never reached. For 7 it also needs ::9 and ::a behind the last avoid. For 8 the result is
  // nothing at all, not the seven that were found. A request for 0 succeeds with an empty list.
  const Case cases[] = {
      {4, std::vector<std::string>{"2001:db8::1", "2001:db8::2", "2001:db8::5", "2001:db8::6"},
       "required ipv6 addresses selected from gaps"},
      {7,
       std::vector<std::string>{"2001:db8::1", "2001:db8::2", "2001:db8::5", "2001:db8::6", "2001:db8::7",
                                "2001:db8::9", "2001:db8::a"},
       "ipv6 allocation completed successfully"},
      {8, std::nullopt, nullptr},
      {0, std::vector<std::string>{}, "required ipv6 addresses selected from gaps"},
  };
  for (const auto& c : cases) {
    obs::testing::ScopedCapture capture;
    auto got = net::select_ipv6_gap_fill(start, end, avoid, c.requested);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.requested;
    if (got) EXPECT_EQ(texts(*got), *c.want) << c.requested;
    if (c.last_debug) {
      EXPECT_EQ(capture.with_message(c.last_debug).size(), 1u) << c.requested;
    } else {
      // A null last_debug marks the case that runs out. The warning gives both counts, so the
      // shortfall of one can be read from the log.
      auto warn = capture.with_message("ipv6 pool exhausted");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].level, obs::Level::Warn);
      EXPECT_EQ(obs::testing::value_as<std::uint64_t>(warn[0].field("selected")), 7u);
      EXPECT_EQ(obs::testing::value_as<std::uint64_t>(warn[0].field("requested")), 8u);
    }
  }
}

TEST(Ipv6GapFill, SkipsDuplicatesAndOutOfRangeAvoidsAndLogsEmptyGaps) {
  const auto start = v6("2001:db8::1"), end = v6("2001:db8::5");
  // The list is in ascending order but holds a duplicate and addresses on both sides of the range.
  // After ::1 and ::2 are taken out, exactly ::3, ::4 and ::5 are free.
  const std::vector<Ipv6Number> avoid{v6("2001:db8::"), v6("2001:db8::1"), v6("2001:db8::2"), v6("2001:db8::2"),
                                      v6("2001:db8::9")};
  obs::testing::ScopedCapture capture;
  auto got = net::select_ipv6_gap_fill(start, end, avoid, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"2001:db8::3", "2001:db8::4", "2001:db8::5"}));
  // below the range, the duplicate ::2 and ::9 above it
  EXPECT_EQ(capture.with_message("skipping avoid address").size(), 3u);
  // ::1 (equal to the start) and ::2 (adjacent) open empty gaps
  auto gaps = capture.with_message("found allocation gap");
  ASSERT_EQ(gaps.size(), 2u);
  // Once ::1 is passed the next possible address is ::2, which is itself avoided. The gap thus
  // runs from ::2 to ::1, and a start above its end means that it is empty.
  EXPECT_EQ(obs::testing::value_as<std::string>(gaps[1].field("gap_start")), "2001:db8::2");
  EXPECT_EQ(obs::testing::value_as<std::string>(gaps[1].field("gap_end")), "2001:db8::1");
  EXPECT_TRUE(capture.with_message("selecting ipv6 candidate").empty());
  // Both gaps were empty, so all three addresses come from the stretch behind the last avoid.
  EXPECT_EQ(capture.with_message("selecting trailing ipv6 candidate").size(), 3u);
}

TEST(Ipv6GapFill, AvoidAtTheEndLeavesNoTailAndAHugeRangeCostsNothing) {
  const auto start = v6("2001:db8::1"), end = v6("2001:db8::3");
  // The avoided address is the end of the range itself, so nothing follows it. Only ::1 and ::2
  // are free, and a request for three must fail.
  EXPECT_FALSE(net::select_ipv6_gap_fill(start, end, std::vector<Ipv6Number>{v6("2001:db8::3")}, 3));
  auto all = net::select_ipv6_gap_fill(start, end, std::vector<Ipv6Number>{v6("2001:db8::3")}, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
  // A /64 with an avoid near its top: only the chosen addresses are walked.
  const auto wide = net::select_ipv6_gap_fill(v6("2001:db8::1"), v6("2001:db8::ffff:ffff:ffff:fffe"),
                                              std::vector<Ipv6Number>{v6("2001:db8::ffff:0:0:0")}, 2);
  ASSERT_TRUE(wide);
  EXPECT_EQ(texts(*wide), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
}

TEST(MacPrefix, FollowsTheClusterId) {
  struct Case {
    std::uint16_t id;
    std::optional<std::string> want;
  };
  // The expected values fit a split by 255: the quotient moves the first byte up from ca in steps
  // of four, and the remainder is the second byte. 255 gives 1 and 0, so ce:00. 3314 gives 12 and
  // 254, so ca plus 48 is fa, followed by fe. 0 and everything from 3315 up have no prefix.
  const Case cases[] = {{1, "ca:01:"},   {127, "ca:7f:"},         {254, "ca:fe:"},        {255, "ce:00:"},
                        {3314, "fa:fe:"}, {0, std::nullopt},      {3315, std::nullopt},   {65535, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(net::mac_prefix(c.id), c.want) << c.id;
}

TEST(MacPattern, SixHexPairsWithColonsAndNothingElse) {
  for (const char* ok : {"AA:bb:0C:dd:EE:0f", "aa:bb:cc:dd:ee:ff", "00:00:00:00:00:00"})
    EXPECT_TRUE(net::matches_mac_pattern(ok)) << ok;
  // The whole text must match. The case with a trailing newline matters because an end-of-line
  // anchor in some regex dialects would let it through.
  for (const char* bad : {"aa-bb-cc-dd-ee-ff", "aabbccddeeff", "aa:bb:cc:dd:ee:ff ", " aa:bb:cc:dd:ee:ff",
                          "aa:bb:cc:dd:ee:ff\n", "", "aa:bb:cc:dd:ee:fg", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00"})
    EXPECT_FALSE(net::matches_mac_pattern(bad)) << bad;
}

// A family is skipped when the port asks for it or when the network has no prefix for it. Giving
// an address for a skipped family is an error.
TEST(AddressFamilies, EffectiveSkipsAndTheFirstBrokenRule) {
  const auto inet = [](const char* t) { return net::InetValue::parse(t); };
  net::NetworkNetworkInstanceRow dual;
  dual.net_cidr = inet("10.0.0.0/24");
  dual.net_cidr_v6 = inet("2001:db8::/64");
  net::NetworkNetworkInstanceRow v4_only;
  v4_only.net_cidr = inet("10.0.0.0/24");
  net::NetworkNetworkInstanceRow v6_only;
  v6_only.net_cidr_v6 = inet("2001:db8::/64");
  const std::string v4_rule =
      "IPv4 address is set but IPv4 is disabled for this port (skip_v4 or network has no IPv4 CIDR)";
  const std::string v6_rule =
      "IPv6 addresses are set but IPv6 is disabled for this port (skip_v6 or network has no IPv6 CIDR)";
  // Each case sets either skips, the effective pair for IPv4 and IPv6, or the error text. The
  // network is a pointer so that the cases can share the three rows above.
  struct Case {
    const char* name;
    net::NetworkPortInput port;
    const net::NetworkNetworkInstanceRow* network;
    std::optional<std::pair<bool, bool>> skips;
    std::string error;
  };
  using Strings = std::vector<std::string>;
  // An address of only blanks and an empty IPv6 list count as not set, so they do not clash with a
  // skip. When both rules are broken the IPv4 one is reported, as only the first is returned. The
  // last case sets no flag, yet IPv6 comes out as skipped because v4_only has no IPv6 prefix.
  const Case cases[] = {
      {"dual stack", {.address = "10.0.0.5"}, &dual, std::pair{false, false}, ""},
      {"blank address with skip_v4", {.address = " \t", .skip_v4 = true}, &dual, std::pair{true, false}, ""},
      {"address on a network without IPv4", {.address = "10.0.0.5"}, &v6_only, std::nullopt, v4_rule},
      {"address with skip_v4", {.address = "10.0.0.5", .skip_v4 = true}, &dual, std::nullopt, v4_rule},
      {"empty IPv6 list with skip_v6", {.address_v6 = Strings{}, .skip_v6 = true}, &dual, std::pair{false, true}, ""},
      {"IPv6 on a network without IPv6", {.address_v6 = Strings{"2001:db8::5"}}, &v4_only, std::nullopt, v6_rule},
      {"both rules broken", {.address = "10.0.0.5", .address_v6 = Strings{"2001:db8::5"}, .skip_v4 = true, .skip_v6 = true},
       &dual, std::nullopt, v4_rule},
      {"no IPv6 prefix skips IPv6", {}, &v4_only, std::pair{false, true}, ""},
  };
  for (const auto& c : cases) {
    auto got = net::check_port_address_families(c.port, *c.network);
    if (c.skips) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(std::pair(got->skip_v4, got->skip_v6), *c.skips) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

}  // namespace
