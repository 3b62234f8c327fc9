// The rules every row of the error tables and of the kind list keeps, checked over all rows.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <set>

#include "error/auth.hpp"
#include "error/auth_security.hpp"
#include "error/cluster.hpp"
#include "error/dispatcher_error.hpp"
#include "error/edge.hpp"
#include "error/network.hpp"
#include "error/node.hpp"
#include "error/os_image.hpp"
#include "error/os_library.hpp"
#include "error/security_intent.hpp"
#include "error/security_log.hpp"
#include "error/storage.hpp"
#include "error/target.hpp"
#include "error/task.hpp"
#include "error/user.hpp"
#include "error/vdc.hpp"
#include "error/vdc_assignment.hpp"
#include "error/vm.hpp"

namespace {

using namespace ndd::error;

// One area as the kind list files it. The two names are views of string literals made by the macro
// below, so they stay valid for the whole run.
struct Area {
  std::string_view kind;
  std::string_view type;
  std::span<const VariantInfo> variants;
};

// Every area the kind list files, so a new area is checked without touching this file.
const Area kAreas[] = {
#define NDD_KIND_AREA(name, area) {#name, #area, area::variants()},
#include "error/kinds.def"
};

// Empty text gives no parts at all, which lets callers read an empty list as "nothing declared".
// Other text gives one part more than it has separators, empty parts included: "a,,b" gives "a",
// "" and "b".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  for (std::size_t start = 0;;) {
    const auto pos = text.find(sep, start);
    // For the last part pos is npos, and the oversized length is cut to the end of the text by
    // substr.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// Accepts only text that is a number from end to end: "12" gives 12, while "", "1x", "-1" and a
// value too large for size_t give nullopt.
std::optional<std::size_t> number(std::string_view digits) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check is what rejects "1x", for which from_chars reports success after reading the 1.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The kinds are joined by underscores, so "S_U32" gives "S" and "U32", and no kind name may itself
// hold an underscore. The word NONE stands for an empty list and must not be taken for a kind.
std::vector<std::string_view> carried_kinds(const VariantInfo& v) {
  return v.kinds == "NONE" ? std::vector<std::string_view>{} : split(v.kinds, '_');
}

// The carried positions a message template shows; a placeholder it cannot read is a failure.
std::vector<std::size_t> template_positions(const VariantInfo& v) {
  std::vector<std::size_t> positions;
  bool automatic = false;
  bool numbered = false;
  // The next position for an automatic placeholder: "{} of {}" gives 0 and 1, while "{1} of {0}"
  // gives 1 and 0 without touching this counter.
  std::size_t next = 0;
  const std::string_view m = v.message;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // The loop jumps over the closing brace of every placeholder it reads, so a brace met here has
    // no opening partner.
    if (m[i] == '}') ADD_FAILURE() << v.name << ": '}' outside a placeholder in \"" << m << '"';
    if (m[i] != '{') continue;
    const auto close = m.find('}', i);
    if (close == std::string_view::npos) {
      ADD_FAILURE() << v.name << ": unclosed '{' in \"" << m << '"';
      break;
    }
    const auto inside = m.substr(i + 1, close - i - 1);
    if (inside.empty()) {
      automatic = true;
      positions.push_back(next++);
    } else if (const auto n = number(inside)) {
      numbered = true;
      positions.push_back(*n);
    } else {
      ADD_FAILURE() << v.name << ": placeholder {" << inside << "} is neither {} nor {N}";
    }
    // Moves to the closing brace; the loop's own increment then steps past it.
    i = close;
  }
  // std::format also refuses a template that mixes the two styles.
  EXPECT_FALSE(automatic && numbered) << v.name << ": mixes {} and {N}";
  return positions;
}

// The carried positions the reply's data shows: "" none, "=N", or "key=N,...".
std::vector<std::size_t> data_positions(const VariantInfo& v) {
  std::vector<std::size_t> positions;
  const std::string_view shape = v.data;
  if (shape.empty()) return positions;
  const auto fields = split(v.fields, ',');
  std::set<std::string_view> keys;
  // A shape that starts with '=' is one entry without a key, so it is not split. "=0" gives
  // position 0, and "a=1,b=0" gives positions 1 and 0 under two keys.
  for (const auto entry : shape.front() == '=' ? std::vector<std::string_view>{shape} : split(shape, ',')) {
    const auto eq = entry.find('=');
    // The npos test must come first: npos + 1 wraps to 0, so an entry "3" without '=' would
    // otherwise pass as position 3.
    const auto n = eq == std::string_view::npos ? std::nullopt : number(entry.substr(eq + 1));
    if (!n) {
      ADD_FAILURE() << v.name << ": data entry '" << entry << "' is not key=N";
      continue;
    }
    positions.push_back(*n);
    // No key stands before the '=', so there is nothing to compare with the field names.
    if (eq == 0) continue;
    const auto key = entry.substr(0, eq);
    EXPECT_TRUE(keys.insert(key).second) << v.name << ": data key " << key << " twice";
    // A variant with named fields sends each value under its field name.
    if (!fields.empty() && *n < fields.size()) EXPECT_EQ(key, fields[*n]) << v.name;
  }
  return positions;
}

TEST(ErrorTables, NamesUniqueWithinAreaAndCodesNegative) {
  for (const auto& area : kAreas) {
    EXPECT_FALSE(area.variants.empty()) << area.type;
    std::set<std::string_view> names;
    for (const auto& v : area.variants) {
      EXPECT_TRUE(names.insert(v.name).second) << area.type << "::" << v.name << " declared twice";
      EXPECT_LT(v.code, 0) << area.type << "::" << v.name;
    }
  }
}

// Two areas derive their codes from the declaration order instead of storing them.
TEST(ErrorTables, DerivedCodesFollowDeclarationOrder) {
  struct Case {
    std::span<const VariantInfo> variants;
    std::int32_t first;
  };
  // The second number is the code of the variant at index 0, and each later one is lower by one:
  // index 4 of TaskError must have -9705. Inserting a variant anywhere but at the end therefore
  // shifts the codes after it.
  const Case cases[] = {{TaskError::variants(), -9701}, {OsImageError::variants(), -48001}};
  for (const auto& c : cases)
    for (std::size_t i = 0; i < c.variants.size(); ++i)
      EXPECT_EQ(c.variants[i].code, c.first - static_cast<std::int32_t>(i)) << c.variants[i].name;
}

// Each row's carried kinds, field names, message placeholders and data shape agree: every
// placeholder and data entry names a carried value, and every carried value reaches the client
// through the message or the data unless it is one of the few kept for logs only.
TEST(ErrorTables, TemplatesFieldsAndDataMatchCarriedValues) {
  // A carried value that is deliberately shown nowhere in the reply. The first three members
  // identify it; why is for the reader and takes no part in the check.
  struct LogOnly {
    std::string_view area;
    std::string_view variant;
    std::size_t position;
    const char* why;
  };
  const LogOnly log_only[] = {
      {"VmError", "ProfilesDbError", 0, "the database text stays out of the reply"},
      {"VmError", "StartOvercommit", 0, "the shortfall figure; the node's text is the message"},
      {"VmError", "RestartOvercommit", 0, "the shortfall figure; the node's text is the message"},
      {"VmError", "ResumeOvercommit", 0, "the shortfall figure; the node's text is the message"},
  };
  const std::set<std::string_view> known_kinds = {"S", "I32", "I64", "U32", "U64", "UUID", "J", "OI64", "SL"};
  // Counts matches over all areas, so that the final check can find entries in log_only that match
  // nothing.
  std::size_t log_only_seen = 0;

  for (const auto& area : kAreas) {
    for (const auto& v : area.variants) {
      SCOPED_TRACE(testing::Message() << area.type << "::" << v.name);
      const auto kinds = carried_kinds(v);
      for (const auto k : kinds) EXPECT_TRUE(known_kinds.contains(k)) << "unknown carried kind " << k;

      const auto fields = split(v.fields, ',');
      if (!fields.empty()) {
        EXPECT_EQ(fields.size(), kinds.size()) << "field names " << v.fields << " for kinds " << v.kinds;
        // Putting the names into a set drops repeats, so a smaller size means that a field name
        // occurs twice.
        EXPECT_EQ(std::set<std::string_view>(fields.begin(), fields.end()).size(), fields.size()) << v.fields;
      }

      // A set, because one value may appear in both the message and the data and still counts as
      // shown once.
      std::set<std::size_t> shown;
      for (const auto p : template_positions(v)) shown.insert(p);
      for (const auto p : data_positions(v)) shown.insert(p);
      for (const auto p : shown) EXPECT_LT(p, kinds.size()) << "position " << p << " is not carried";

      for (std::size_t p = 0; p < kinds.size(); ++p) {
        const bool kept_for_logs = std::ranges::any_of(log_only, [&](const LogOnly& l) {
          return l.area == area.type && l.variant == v.name && l.position == p;
        });
        log_only_seen += kept_for_logs;
        // Exactly one of the two must hold. A value neither shown nor listed is lost to the
        // client, and a value both shown and listed leaks what was meant for the logs.
        EXPECT_NE(shown.contains(p), kept_for_logs)
            << "carried value " << p << (kept_for_logs ? " is listed as log-only but shown" : " never reaches the client");
      }
    }
  }
  // Renaming or removing a variant named in log_only makes this count fall short, so the list
  // cannot go stale unnoticed.
  EXPECT_EQ(log_only_seen, std::size(log_only)) << "a log-only entry names no carried value";
}

// The kind list files every carried type under exactly one kind, and each area class reports
// the kind it is filed under.
TEST(ErrorKinds, EachKindCarriesOneTypeAndEachTypeOneKind) {
  struct Row {
    std::string_view kind;
    std::string_view carries;
    std::size_t position;
  };
  std::vector<Row> rows;
// Each macro turns one line of the kind list into a row, so they must be defined before the
// include. Area and denied rows take their position from KindOf, which ties the carried type to
// its kind; the other two carry no class and use the enumerator itself.
#define NDD_KIND_AREA(name, type) rows.push_back({#name, #type, static_cast<std::size_t>(KindOf<type>::value)});
#define NDD_KIND_DENIED(name, type) rows.push_back({#name, #type, static_cast<std::size_t>(KindOf<type>::value)});
#define NDD_KIND_TEXT(name, prefix, code) rows.push_back({#name, "text", static_cast<std::size_t>(ErrorKind::name)});
#define NDD_KIND_CONTROLLER(name) rows.push_back({#name, "controller", static_cast<std::size_t>(ErrorKind::name)});
#include "error/kinds.def"

  ASSERT_EQ(rows.size(), kErrorKindCount);
  std::map<std::string_view, std::string_view> kind_of_type;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Together with the size check above, this proves that the list order and the enum values are
    // the same run from 0 upwards, which makes the cast of i on the next line valid.
    EXPECT_EQ(rows[i].position, i) << rows[i].kind;
    EXPECT_EQ(kind_name(static_cast<ErrorKind>(i)), rows[i].kind);
    // Several kinds may carry plain text, so these two words are exempt from the one-kind rule.
    if (rows[i].carries == "text" || rows[i].carries == "controller") continue;
    // emplace leaves an existing entry alone, so on a repeat the iterator still points to the
    // first filing and the message can name both kinds.
    const auto [it, fresh] = kind_of_type.emplace(rows[i].carries, rows[i].kind);
    EXPECT_TRUE(fresh) << rows[i].carries << " filed under " << it->second << " and " << rows[i].kind;
  }

// A second pass over the same list, now turning each area line into a check of the constant in the
// class itself rather than of KindOf.
#define NDD_KIND_AREA(name, type) \
  EXPECT_EQ(type::kErrorKind, ErrorKind::name) << #type;
#include "error/kinds.def"
}

}  // namespace
