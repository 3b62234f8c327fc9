// Line formats: JSON member order and escaping, compact and pretty layout, timestamps.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal.hpp"

namespace nivaro_observability::detail {
namespace {

using namespace std::chrono;

// 2024-02-29T23:59:59.000123Z
const Clock::time_point kAt = sys_days{year{2024} / February / 29} + 23h + 59min + 59s + 123us;

// Compares the whole text, since parsing would hide member order, number spelling and the closing
// newline. The event's fields sit between message and target, and numbers and booleans are
// unquoted while the thread id is a string.
TEST(LogFormatJson, WritesMembersInFixedOrderWithFieldsAtTopLevel) {
  const Field fields[] = {{"db_error", std::string("conn lost")}, {"count", std::int64_t{-3}},
                          {"size", std::uint64_t{7}}, {"ratio", 0.5}, {"ok", true}};
  const EventView ev{Level::Warn, "nivaro_dedezu_dispatcher::config", "Loading configuration", fields,
                     "src/config/config.cpp", 42};
  EXPECT_EQ(format_json(ev, kAt, "4711"),
            R"({"timestamp":"2024-02-29T23:59:59.000123Z","level":"WARN","message":"Loading configuration",)"
            R"("db_error":"conn lost","count":-3,"size":7,"ratio":0.5,"ok":true,)"
            R"("target":"nivaro_dedezu_dispatcher::config","filename":"src/config/config.cpp",)"
            R"("line_number":42,"threadId":"4711"})"
            "\n");
}

TEST(LogFormatJson, OmitsUnknownLocationAndStaysValidJsonForAnyText) {
  // Neither value has a direct JSON form: 0xff is not valid UTF-8 and JSON has no NaN.
  const Field fields[] = {{"raw", std::string("bad \xff byte")}, {"nan", std::nan("")}};
  const EventView ev{Level::Error, "t", "quote \" backslash \\ newline \n tab \t bell \x07 \xc3\xa9", fields,
                     nullptr, 0};
  const std::string line = format_json(ev, kAt, "1");
  ASSERT_EQ(line.back(), '\n');
  // The newline inside the message has to be escaped, or a reader working line by line would see
  // two broken records.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one event, one line";
  // ordered_json keeps members as they stand in the text; the plain json type would sort them and
  // the key check would prove nothing.
  const auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // A null file name leaves out both filename and line_number; the other members keep their
  // places.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "raw", "nan", "target", "threadId"}));
  EXPECT_EQ(j["message"], "quote \" backslash \\ newline \n tab \t bell \x07 \xc3\xa9");
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the text around it is kept.
  EXPECT_EQ(j["raw"], "bad \xef\xbf\xbd byte");
  EXPECT_TRUE(j["nan"].is_null());
}

TEST(LogFormatText, CompactAndPrettyShowTheEventAndColourOnlyWhenAsked) {
  const Field fields[] = {{"error", std::string("Permission denied")}};
  const EventView ev{Level::Info, "svc::mod", "hello", fields, "a.cpp", 7};
  // Level names are padded to five characters, hence two spaces before INFO. Values are written
  // without quotes even when they contain spaces.
  EXPECT_EQ(format_compact(ev, kAt, false), "2024-02-29T23:59:59.000123Z  INFO svc::mod: hello error=Permission denied\n");
  EXPECT_EQ(format_pretty(ev, kAt, false),
            "  2024-02-29T23:59:59.000123Z  INFO svc::mod: hello\n"
            "    with error: Permission denied\n"
            "    at a.cpp:7\n\n");
  // Both formatters share one signature, so the colour checks run over pointers to them.
  for (auto format : {&format_compact, &format_pretty}) {
    EXPECT_EQ(format(ev, kAt, false).find('\x1b'), std::string::npos);
    const std::string coloured = format(ev, kAt, true);
    // The padding lies inside the colour codes, so the match needs the space before INFO.
    EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  }
}

// The span's own fields come first and its name last, all in one object between the location and
// the thread id.
TEST(LogFormatJson, WritesTheEventSpanWithItsFieldsAndNameBetweenLocationAndThread) {
  const Span request = Span::root("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
  // The quote, newline and backslash in "sql" check that span fields are escaped like the event's
  // own.
  const Span db = Span::child_of(request, "db", {{"sql", std::string("say \"hi\"\n\\")}, {"ok", false}});
  const Field fields[] = {{"rows", std::uint64_t{2}}};
  const EventView ev{Level::Info, "svc::db", "query done", fields, "db.cpp", 9, &db};
  // Only the event's own span: the spans it was opened in are not written.
  EXPECT_EQ(format_json(ev, kAt, "12"),
            R"({"timestamp":"2024-02-29T23:59:59.000123Z","level":"INFO","message":"query done","rows":2,)"
            R"("target":"svc::db","filename":"db.cpp","line_number":9,)"
            R"("span":{"sql":"say \"hi\"\n\\","ok":false,"name":"db"},"threadId":"12"})"
            "\n");

  // The tab checks that span names are escaped too.
  const Span bare = Span::root("call\tback");
  // A default-made span is empty and has to be treated like a null pointer: no "span" member.
  const Span none;
  const struct {
    const char* name;
    const Span* span;
    const char* file;
    std::vector<std::string> keys;
  } cases[] = {
      {"span, no location", &bare, nullptr, {"timestamp", "level", "message", "target", "span", "threadId"}},
      {"no span", &none, "a.cpp", {"timestamp", "level", "message", "target", "filename", "line_number", "threadId"}},
      {"null span", nullptr, "a.cpp", {"timestamp", "level", "message", "target", "filename", "line_number", "threadId"}},
  };
  for (const auto& c : cases) {
    const auto j = nlohmann::ordered_json::parse(format_json({Level::Warn, "t", "m", {}, c.file, 3, c.span}, kAt, "1"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
    // A span without fields still gets an object, with the name as its one member.
    if (c.span == &bare) EXPECT_EQ(j["span"], nlohmann::json({{"name", "call\tback"}})) << c.name;
  }
}

// Three nested spans show the two orders: compact runs from the outermost inwards, joined by
// colons, and pretty lists the innermost first. "callback" has no fields, so it gets neither
// braces nor a "with" part.
TEST(LogFormatText, CompactAndPrettyShowTheOpenSpans) {
  const Span request = Span::root("request", {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}});
  const Span callback = Span::child_of(request, "callback");
  const Span db = Span::child_of(callback, "db", {{"table", std::string("vm")}});
  const Field fields[] = {{"rows", std::uint64_t{2}}};
  const EventView ev{Level::Info, "svc::db", "query done", fields, "db.cpp", 9, &db};
  EXPECT_EQ(format_compact(ev, kAt, false),
            "2024-02-29T23:59:59.000123Z  INFO request{method=vm-list uid=7}:callback:db{table=vm}: svc::db: "
            "query done rows=2\n");
  EXPECT_EQ(format_pretty(ev, kAt, false),
            "  2024-02-29T23:59:59.000123Z  INFO svc::db: query done\n"
            "    with rows: 2\n"
            "    at db.cpp:9\n"
            "    in db with table: vm\n"
            "    in callback\n"
            "    in request with method: vm-list, uid: 7\n\n");
  // Without a location the spans follow the fields.
  EXPECT_EQ(format_pretty({Level::Warn, "t", "m", {}, nullptr, 0, &callback}, kAt, false),
            "  2024-02-29T23:59:59.000123Z  WARN t: m\n"
            "    in callback\n"
            "    in request with method: vm-list, uid: 7\n\n");
  // Span names are bold in both layouts when colour is on, and no escape byte may appear when it
  // is off.
  for (auto format : {&format_compact, &format_pretty}) {
    EXPECT_EQ(format(ev, kAt, false).find('\x1b'), std::string::npos);
    const std::string coloured = format(ev, kAt, true);
    EXPECT_NE(coloured.find("\x1b[1mrequest\x1b[0m"), std::string::npos) << coloured;
  }
}

// Control characters in a message, a field or a span field are visible escapes: a value can
// neither end the event's line nor start a forged one, nor steer the terminal.
TEST(LogFormatText, CompactAndPrettyEscapeControlCharacters) {
  const struct {
    const char* name;
    // A std::string because one case contains a NUL, at which a plain C string would end.
    std::string raw;
    const char* shown;
  } cases[] = {
      {"newline", "a\n2024-01-01T00:00:00.000000Z ERROR forged", "a\\n2024-01-01T00:00:00.000000Z ERROR forged"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"escape", "\x1b[31mred", "\\u001b[31mred"},
      {"other C0", "\x01\x1f", "\\u0001\\u001f"},
      {"DEL", "a\x7f", "a\\u007f"},
      {"printable and UTF-8 as they are", "a \\n \xc3\xa9 ~", "a \\n \xc3\xa9 ~"},
  };
  // One raw value is put in three places, the message, an event field and a span field, so that no
  // path to the output misses the escaping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = c.shown;
    const Span request = Span::root("request", {{"remote", c.raw}});
    const Field fields[] = {{"method", c.raw}};
    // Without a file name pretty has no "at" line, and the span follows the field directly.
    const EventView ev{Level::Info, "svc", c.raw, fields, nullptr, 0, &request};
    EXPECT_EQ(format_compact(ev, kAt, false), "2024-02-29T23:59:59.000123Z  INFO request{remote=" + shown + "}: svc: " +
                                                  shown + " method=" + shown + "\n");
    EXPECT_EQ(format_pretty(ev, kAt, false), "  2024-02-29T23:59:59.000123Z  INFO svc: " + shown + "\n" +
                                                 "    with method: " + shown + "\n" +
                                                 "    in request with remote: " + shown + "\n\n");
    // Colour adds escape bytes of its own, so this pass can check just the line count, not the
    // absence of 0x1b.
    const std::string coloured = format_compact(ev, kAt, true);
    EXPECT_EQ(coloured.find('\n'), coloured.size() - 1) << "one event, one line";
  }
}

// Recording a known name replaces its value where it stands, and a new name goes to the end. Each
// case compares a span changed by record with one made from the expected fields, so the result
// must not depend on how the fields got there.
TEST(LogFormat, RecordedFieldsAreWrittenAsIfTheSpanHadBeenMadeWithThem) {
  const std::vector<Field> given{{"rpc_id", std::string("r1")}, {"sync", true}, {"vhost", std::string("mgmt_vhost")},
                                 {"remote", std::string("10.0.0.1")}};
  // In "set in place", uid 7 is appended, sync changes in second position, and uid 8 overwrites
  // the 7, leaving one uid at the end.
  const struct {
    const char* name;
    std::vector<Field> records;  // in order
    std::vector<Field> as_made;  // the fields of a span made alike
  } cases[] = {
      {"none", {}, given},
      {"appended in order",
       {{"method", std::string("vm-list")}, {"uid", std::int64_t{7}}},
       {given[0], given[1], given[2], given[3], {"method", std::string("vm-list")}, {"uid", std::int64_t{7}}}},
      {"set in place",
       {{"uid", std::int64_t{7}}, {"sync", false}, {"uid", std::int64_t{8}}},
       {given[0], {"sync", false}, given[2], given[3], {"uid", std::int64_t{8}}}},
      {"to another type", {{"vhost", std::uint64_t{3}}}, {given[0], given[1], {"vhost", std::uint64_t{3}}, given[3]}},
  };
  const Field fields[] = {{"rows", std::uint64_t{2}}};
  for (const auto& c : cases) {
    const Span recorded(std::string("request"), given);  // made outside any span: a root
    // Applied one by one in order, as a later record may overwrite an earlier one. The span is
    // const: recording changes its data, not the handle.
    for (const auto& r : c.records) recorded.record(r.name, r.value);
    const Span made(std::string("request"), c.as_made);
    // JSON writes just the event's own span, while the text formats also show its parents; the
    // children let them be checked with the recorded span as a parent.
    const Span db = Span::child_of(recorded, "db"), made_db = Span::child_of(made, "db");
    const EventView in_recorded{Level::Info, "svc", "m", fields, "a.cpp", 3, &recorded};
    const EventView in_made{Level::Info, "svc", "m", fields, "a.cpp", 3, &made};
    const EventView in_db{Level::Info, "svc", "m", fields, "a.cpp", 3, &db};
    const EventView in_made_db{Level::Info, "svc", "m", fields, "a.cpp", 3, &made_db};
    // JSON gets the changed span directly, since through a child its fields would not appear.
    EXPECT_EQ(format_json(in_recorded, kAt, "1"), format_json(in_made, kAt, "1")) << c.name;
    EXPECT_EQ(format_compact(in_db, kAt, false), format_compact(in_made_db, kAt, false)) << c.name;
    // Coloured here, so the styling around recorded fields is compared as well.
    EXPECT_EQ(format_pretty(in_db, kAt, true), format_pretty(in_made_db, kAt, true)) << c.name;
  }
  // The request road's span once its method and caller are known, as the daily file shows it.
  const Span request(std::string("request"), given);
  // Both names are new, so they follow the four given fields and stand before the closing name.
  request.record("method", std::string("vm-list"));
  request.record("uid", std::int64_t{7});
  EXPECT_EQ(format_json({Level::Info, "svc", "m", {}, nullptr, 0, &request}, kAt, "1"),
            R"({"timestamp":"2024-02-29T23:59:59.000123Z","level":"INFO","message":"m","target":"svc",)"
            R"("span":{"rpc_id":"r1","sync":true,"vhost":"mgmt_vhost","remote":"10.0.0.1","method":"vm-list",)"
            R"("uid":7,"name":"request"},"threadId":"1"})"
            "\n");
}

// The name test matters beyond formatting: pruning deletes the files it accepts, so near misses
// must be refused.
TEST(LogFormat, TimestampsAndDailyNamesAreUtc) {
  // Six fraction digits are written even when they are all zero, which keeps timestamps equally
  // long.
  EXPECT_EQ(utc_timestamp(sys_days{year{1999} / December / 31}), "1999-12-31T00:00:00.000000Z");
  EXPECT_EQ(daily_file_name(kAt), "2024-02-29.log");
  // One second later it is past midnight, and as 2024 is a leap year the 29th is followed by 1
  // March.
  EXPECT_EQ(daily_file_name(kAt + 1s), "2024-03-01.log");
  // Month 13 has the right shape but is no date, and the one-digit month, the leading "x" and the
  // trailing ".1" show that the whole name must match.
  const struct {
    const char* name;
    bool expected;
  } cases[] = {{"2024-02-29.log", true}, {"2024-13-01.log", false}, {"2024-2-29.log", false},
               {"notes.log", false},     {"2024-02-29.txt", false}, {"x2024-02-29.log", false},
               {"2024-02-29.log.1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_daily_file_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace nivaro_observability::detail
