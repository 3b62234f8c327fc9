/*
 * Runs tables of sample texts through the CIDR, UUID and identifier patterns and checks for each
 * text whether the whole of it matches. The three table tests share one helper, which first makes
 * sure the pattern compiled. A last test calls one accessor from eight threads and expects the
 * same object from all of them.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/types/patterns.hpp"

namespace {

namespace types = ndd::core::types;

struct Case {
  const char* name;
  std::string text;
  bool matches;
};

// Arabic-Indic digits: U+0661 (one), U+0660 (zero), U+0662 (two), U+0664 (four).
const std::string kAr1 = "\xD9\xA1", kAr0 = "\xD9\xA0", kAr2 = "\xD9\xA2", kAr4 = "\xD9\xA4";

// The pattern limits how many digits a part has, not their value: 999 and 99 pass, while 1000 and
// 240 fail for one digit too many.
const Case kCidrCases[] = {
    {"network", "10.0.0.0/24", true},
    {"unbounded octets and prefix", "999.999.999.999/99", true},
    {"no prefix", "10.0.0.0", false},
    {"slash alone", "10.0.0.0/", false},
    {"trailing space", "10.0.0.0/24 ", false},
    {"trailing line feed", "10.0.0.0/24\n", false},
    {"leading line feed", "\n10.0.0.0/24", false},
    {"three-digit prefix", "10.0.0.0/240", false},
    {"four-digit octet", "1000.0.0.0/8", false},
    {"other script digits", kAr1 + kAr0 + "." + kAr0 + "." + kAr0 + "." + kAr0 + "/" + kAr2 + kAr4, true},
};

const Case kUuidCases[] = {
    {"canonical", "0a1b2c3d-0000-4000-8000-00000000abcd", true},
    {"upper-case hex", "0A1B2C3D-0000-4000-8000-00000000ABCD", false},
    {"no hyphens", "0a1b2c3d00004000800000000000abcd", false},
    {"braces", "{0a1b2c3d-0000-4000-8000-00000000abcd}", false},
    {"trailing line feed", "0a1b2c3d-0000-4000-8000-00000000abcd\n", false},
};

// The split literal in the non-ASCII case is needed: a hex escape takes every hex digit after it,
// so \xB6de would be read as one escape.
const Case kIdentCases[] = {
    {"identifier", "node_1", true},
    {"empty", "", false},
    {"hyphen", "node-1", false},
    {"space", "node 1", false},
    {"non-ASCII letter", "n\xC3\xB6" "de", false},
    {"trailing line feed", "node_1\n", false},
};

void check(const re2::RE2& pattern, const Case* begin, const Case* end) {
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  for (const Case* c = begin; c != end; ++c)
    EXPECT_EQ(types::matches(pattern, c->text), c->matches) << c->name;
}

TEST(Patterns, Cidr) { check(types::cidr_pattern(), std::begin(kCidrCases), std::end(kCidrCases)); }
TEST(Patterns, Uuid) { check(types::uuid_pattern(), std::begin(kUuidCases), std::end(kUuidCases)); }
TEST(Patterns, Ident) { check(types::ident_pattern(), std::begin(kIdentCases), std::end(kIdentCases)); }

TEST(Patterns, ConcurrentFirstUseSharesOneCompiledPattern) {
  // Sized before the threads start, so each writes its own element and nothing moves; the joins
  // must finish before the pointers are read.
  std::vector<const re2::RE2*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &types::ident_pattern(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
