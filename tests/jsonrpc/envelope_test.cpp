// Client request bodies in, reply bytes out.
#include <gtest/gtest.h>

#include "jsonrpc/jsonrpc.hpp"

namespace {

using namespace ndd::jsonrpc;
using ndd::core::Uuid;
using nlohmann::json;

// The canonical spelling: lower case with hyphens. Bare hex, braced and urn forms of the same id
// are compared with this text after decoding, so they must all be normalised to it.
constexpr const char* kId = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

// Gives balanced brackets around nothing: depth 3 yields "[[[]]]". The depth must not be negative,
// since it is converted to a string length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Pastes `params` into the body as raw text, without quoting or checking it. That lets callers
// supply invalid JSON, bad UTF-8 or embedded NUL bytes as well as proper values.
std::string with_params(const std::string& params) {
  return std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","method":"vms-start","params":)" + params + "}";
}

// One body and what decoding must make of it. `has_params` is looked at only when the body
// decodes; its default lets error cases and requests without params leave it out.
struct DecodeCase {
  const char* label;
  std::string body;
  std::optional<DecodeError::Kind> error;  // nullopt: decodes
  bool has_params = false;
};

// The request object counts as a nesting level itself, so 127 arrays inside it make 128 levels and
// pass, while 128 arrays make 129 and fail. A repeated known member is an error but a repeated
// unknown one is not. The array form needs exactly four elements. Bodies containing NUL are built
// with an explicit length, such as 8 for the NUL plus the seven characters of {"x":1}, because a
// plain literal would end at the NUL.
const DecodeCase kDecodeCases[] = {
    {"plain", R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"vms-start","params":{"vm_id":1}})",
     std::nullopt, true},
    {"no params", R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"vms-start"})", std::nullopt},
    {"null params", with_params("null"), std::nullopt},
    {"params any value", with_params("[1,2]"), std::nullopt, true},
    {"members in other order", R"({"method":"vms-start","params":0,"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","jsonrpc":"2.0"})",
     std::nullopt, true},
    {"extra member", R"({"jsonrpc":"2.0","x":[{}],"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"vms-start"})",
     std::nullopt},
    {"extra member twice", R"({"x":1,"x":2,"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m"})",
     std::nullopt},
    {"blanks around", " \t\r\n" + with_params("{}") + "\n\r\t ", std::nullopt, true},
    {"id bare hex", R"({"jsonrpc":"2.0","id":"6F9619FF8B864D01B42D00CF4FC964FF","method":"m"})", std::nullopt},
    {"id braces", R"({"jsonrpc":"2.0","id":"{6f9619ff-8b86-4d01-b42d-00cf4fc964ff}","method":"m"})", std::nullopt},
    {"id urn", R"({"jsonrpc":"2.0","id":"urn:uuid:6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m"})", std::nullopt},
    {"array form", R"(["2.0","6f9619ff-8b86-4d01-b42d-00cf4fc964ff","vms-start",{"vm_id":1}])", std::nullopt, true},
    {"array form null params", R"(["2.0","6f9619ff-8b86-4d01-b42d-00cf4fc964ff","vms-start",null])", std::nullopt},
    {"nesting at the limit", with_params(nested_arrays(127)), std::nullopt, true},
    {"other version decodes", R"({"jsonrpc":"1.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m"})",
     std::nullopt},
    // Not JSON at all
    {"empty body", "", DecodeError::Kind::Parse},
    {"blanks only", "  \n", DecodeError::Kind::Parse},
    {"not json", "hello", DecodeError::Kind::Parse},
    {"truncated", R"({"jsonrpc":"2.0","id":)", DecodeError::Kind::Parse},
    {"trailing characters", with_params("{}") + " x", DecodeError::Kind::Parse},
    {"two values", with_params("{}") + with_params("{}"), DecodeError::Kind::Parse},
    {"byte order mark", "\xEF\xBB\xBF" + with_params("{}"), DecodeError::Kind::Parse},
    {"form feed around", "\f" + with_params("{}"), DecodeError::Kind::Parse},
    {"invalid utf-8", with_params("\"\xC3\x28\""), DecodeError::Kind::Parse},
    {"NUL and more text after the value", with_params("{}") + std::string("\0{\"x\":1}", 8), DecodeError::Kind::Parse},
    {"NUL right after the value", with_params("{}") + std::string(1, '\0'), DecodeError::Kind::Parse},
    {"NUL inside a string", with_params(std::string("\"a\0b\"", 5)), DecodeError::Kind::Parse},
    // JSON, but not a usable request
    {"string body", R"("vms-start")", DecodeError::Kind::InvalidRequest},
    {"number body", "42", DecodeError::Kind::InvalidRequest},
    {"missing jsonrpc", R"({"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m"})", DecodeError::Kind::InvalidRequest},
    {"missing id", R"({"jsonrpc":"2.0","method":"m"})", DecodeError::Kind::InvalidRequest},
    {"missing method", R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff"})", DecodeError::Kind::InvalidRequest},
    {"numeric version", R"({"jsonrpc":2.0,"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m"})",
     DecodeError::Kind::InvalidRequest},
    {"numeric id", R"({"jsonrpc":"2.0","id":7,"method":"m"})", DecodeError::Kind::InvalidRequest},
    {"empty id", R"({"jsonrpc":"2.0","id":"","method":"m"})", DecodeError::Kind::InvalidRequest},
    {"id not a uuid", R"({"jsonrpc":"2.0","id":"req-1","method":"m"})", DecodeError::Kind::InvalidRequest},
    {"null id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", DecodeError::Kind::InvalidRequest},
    {"numeric method", R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":1})",
     DecodeError::Kind::InvalidRequest},
    {"id twice", R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m"})",
     DecodeError::Kind::InvalidRequest},
    {"params twice", R"({"jsonrpc":"2.0","params":1,"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"m","params":2})",
     DecodeError::Kind::InvalidRequest},
    {"array of three", R"(["2.0","6f9619ff-8b86-4d01-b42d-00cf4fc964ff","m"])", DecodeError::Kind::InvalidRequest},
    {"array of five", R"(["2.0","6f9619ff-8b86-4d01-b42d-00cf4fc964ff","m",null,1])", DecodeError::Kind::InvalidRequest},
    {"array with numeric id", R"(["2.0",1,"m",null])", DecodeError::Kind::InvalidRequest},
    {"nesting beyond the limit", with_params(nested_arrays(128)), DecodeError::Kind::InvalidRequest},
    {"very deep nesting", nested_arrays(100000), DecodeError::Kind::InvalidRequest},
};

// Runs the table through `decode_request`. Accepted bodies must all carry `kId`, because the id
// check is the same for each of them. A failed ASSERT leaves the whole test, so the cases after it
// don't run; the trace label tells which one stopped it.
TEST(JsonRpcDecode, Cases) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.label);
    const auto r = decode_request(c.body);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->id.to_string(), kId);
      // Params given as null count as absent, so "null params" and the array form ending in null
      // expect false here, whereas 0 or an empty object counts as present.
      EXPECT_EQ(r->params.has_value(), c.has_params);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error) << r.error().text;
      EXPECT_FALSE(r.error().text.empty());
      // The text must say something, yet stay within 300 bytes even for a body of 200,000
      // brackets.
      EXPECT_LE(r.error().text.size(), 300u);
    }
  }
}

// The body has its members shuffled, an unknown "x" and an upper-case id without hyphens, so the
// output shows what is normalised: the id's spelling, the order of members and the loss of "x".
TEST(JsonRpcDecode, FieldsAndRoundTrip) {
  const auto r = decode_request(R"({"params":{"b":1,"a":[true]},"x":0,"method":"vms-start","id":"6F9619FF8B864D01B42D00CF4FC964FF","jsonrpc":"2.0"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->jsonrpc, "2.0");
  EXPECT_EQ(r->method, "vms-start");
  // `to_json_text` writes the envelope in the fixed order jsonrpc, id, method, params, while the
  // keys inside params come out sorted.
  EXPECT_EQ(r->to_json_text(),
            R"({"jsonrpc":"2.0","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","method":"vms-start","params":{"a":[true],"b":1}})");
  // `to_json` builds an ordinary nlohmann object, whose keys are kept sorted, so here "id" comes
  // before "jsonrpc". Code that needs the fixed order of the envelope has to use `to_json_text`.
  EXPECT_EQ(r->to_json().dump(),
            R"({"id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","jsonrpc":"2.0","method":"vms-start","params":{"a":[true],"b":1}})");

  // A null params is dropped on decoding and is not written back as null, so the member is missing
  // from both output forms.
  const auto bare = decode_request(with_params("null"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->to_json_text(), std::string(R"({"jsonrpc":"2.0","id":")") + kId + R"(","method":"vms-start"})");
  EXPECT_FALSE(bare->to_json().contains("params"));
}

TEST(JsonRpcDecode, ErrorTextsNameTheProblemWithoutEchoingValues) {
  // 509 characters with a recognisable beginning. The id is rejected as not being a UUID, and the
  // search for "password" shows that the rejected value was not copied into the error text.
  const std::string secret = "password-" + std::string(500, 'z');
  const auto bad_id = decode_request(R"({"jsonrpc":"2.0","id":")" + secret + R"(","method":"m"})");
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().text.find("password"), std::string::npos);
  const auto not_struct = decode_request(R"("x")");
  ASSERT_FALSE(not_struct.has_value());
  EXPECT_NE(not_struct.error().text.find("expected struct JsonRpcRequest"), std::string::npos);
  const auto dup = decode_request(R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":")" + std::string(kId) + R"(","method":"m"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text, "duplicate field `jsonrpc`");
  // A parser message quoting a huge token stays short in the log.
  const auto long_token = decode_request("{\"" + std::string(5000, 'a'));
  ASSERT_FALSE(long_token.has_value());
  EXPECT_LE(long_token.error().text.size(), 300u);
}

// A key given twice inside the params keeps its last value and is noted with the object it is
// in (a JSON pointer into the params); the request object's own unknown members are not noted.
TEST(JsonRpcDecode, KeysRepeatedInsideParamsAreNoted) {
  using Repeats = std::vector<std::pair<std::string, std::string>>;
  // Flattens the noted keys into pairs of containing object and key, so that one comparison covers
  // their content, number and order.
  const auto repeats = [](const JsonRpcRequest& r) {
    Repeats out;
    for (const auto& k : r.repeated_keys) out.emplace_back(k.object, k.key);
    return out;
  };
  const std::string id = std::string(kId);
  // An empty pointer means the params value itself, and "/l/1" means the second element of the
  // array "l". In a JSON pointer "~" is written "~0" and "/" is written "~1", so the key "s/t~"
  // becomes "s~1t~0". The repeated "q" has equal values and is noted all the same.
  const auto keyed = decode_request(
      R"({"jsonrpc":"2.0","x":1,"x":2,"id":")" + id +
      R"(","method":"m","params":{"a":1,"a":2,"b":1,"n":{"k":1,"k":2},"l":[1,{"c":1,"c":2}],"s/t~":{"q":0,"q":0}}})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().text;
  EXPECT_EQ(keyed->params->at("a"), 2);
  EXPECT_EQ(keyed->params->at("n").at("k"), 2);
  EXPECT_EQ(repeats(*keyed), (Repeats{{"", "a"}, {"/n", "k"}, {"/l/1", "c"}, {"/s~1t~0", "q"}}));

  // The array form is covered too. Pointers still begin at the params value and not at the outer
  // array, so the first object in params is "/0" and not "/3/0".
  const auto positional = decode_request(R"(["2.0",")" + id + R"(","m",[{"v":1,"v":2},{"w":0}]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().text;
  EXPECT_EQ(repeats(*positional), (Repeats{{"/0", "v"}}));

  // The same key in two different objects is not a repeat: "a" occurs once in params and once in
  // "b".
  const auto plain = decode_request(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"m","params":{"a":1,"b":{"a":1}}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->repeated_keys.empty());
  // A request built by `create` has not been through the decoder, and its repeat list is empty.
  EXPECT_TRUE(JsonRpcRequest::create("m", nlohmann::json{{"a", 1}}).repeated_keys.empty());
}

// Decoding accepts any version string, so this separate check is what turns down "1.0". The
// comparison is exact: neither surrounding blanks nor other ways of writing the number are
// tolerated.
TEST(JsonRpcVersion, OnlyExactlyTwoPointZero) {
  const std::pair<const char*, bool> cases[] = {
      {"2.0", true}, {"2.0 ", false}, {" 2.0", false}, {"2", false}, {"2.00", false}, {"1.0", false}, {"", false},
  };
  JsonRpcRequest request = JsonRpcRequest::create("vms-start");
  for (const auto& [version, ok] : cases) {
    // The same request is reused with only its version changed, so its id stays constant and can
    // be compared with the id in each error.
    request.jsonrpc = version;
    const auto r = validate_jsonrpc_version(request);
    EXPECT_EQ(r.has_value(), ok) << version;
    if (!r) {
      EXPECT_EQ(r.error().code, -32600);
      EXPECT_EQ(r.error().message, "Invalid 'jsonrpc' version");
      EXPECT_EQ(r.error().id, request.id);
      EXPECT_FALSE(r.error().data.has_value());
    }
  }
}

TEST(JsonRpcError, TenLineDisplay) {
  JsonRpcRequest request = JsonRpcRequest::create("m");
  // The fixed id makes the printed text predictable; `create` would otherwise leave a random one
  // in it.
  request.id = *Uuid::parse(kId);
  request.jsonrpc = "1.0";
  const auto err = validate_jsonrpc_version(request).error();
  // A present message or id takes three lines and an absent field takes one. With the code, the
  // data and the two braces that makes ten lines. The message is printed in quotes and the id is
  // not.
  EXPECT_EQ(err.to_string(),
            "JsonRpcError {\n"
            "    code: -32600,\n"
            "    message: Some(\n"
            "        \"Invalid 'jsonrpc' version\",\n"
            "    ),\n"
            "    id: Some(\n"
            "        6f9619ff-8b86-4d01-b42d-00cf4fc964ff,\n"
            "    ),\n"
            "    data: None,\n"
            "}");
  // Quotes, backslashes, tabs, carriage returns and newlines inside the message are printed as
  // escapes, so a message with line breaks can't disturb the layout.
  const JsonRpcError bare{-1, "a\"b\\c\td\re\nf", std::nullopt, std::nullopt};
  EXPECT_EQ(bare.to_string(),
            "JsonRpcError {\n    code: -1,\n    message: Some(\n        \"a\\\"b\\\\c\\td\\re\\nf\",\n    ),\n"
            "    id: None,\n    data: None,\n}");
  const JsonRpcError none{7, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(none.to_string(), "JsonRpcError {\n    code: 7,\n    message: None,\n    id: None,\n    data: None,\n}");
}

TEST(JsonRpcResponse, WireBytes) {
  const Uuid id = *Uuid::parse(kId);
  const std::string qid = std::string("\"") + kId + "\"";
  // The envelope keeps the order jsonrpc, id, error or result, while the keys within error and
  // data are sorted. Absent data is left out, but data holding a JSON null is written as null. An
  // absent id is left out as well. The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the
  // bytes EF BF BD, where nlohmann's default strict `dump` would throw.
  const std::pair<JsonRpcResponse, std::string> cases[] = {
      {JsonRpcResponse::error({-32602, "x", id, std::nullopt}),
       R"({"jsonrpc":"2.0","id":)" + qid + R"(,"error":{"code":-32602,"message":"x"}})"},
      {JsonRpcResponse::error({-5, "m", id, json(nullptr)}),
       R"({"jsonrpc":"2.0","id":)" + qid + R"(,"error":{"code":-5,"data":null,"message":"m"}})"},
      {JsonRpcResponse::error({-5, std::nullopt, id, json{{"z", 1}, {"a", 2}}}),
       R"({"jsonrpc":"2.0","id":)" + qid + R"(,"error":{"code":-5,"data":{"a":2,"z":1}}})"},
      {JsonRpcResponse::error({-5, "no id", std::nullopt, std::nullopt}),
       R"({"jsonrpc":"2.0","error":{"code":-5,"message":"no id"}})"},
      {JsonRpcResponse::success(id, json{{"code", 1}, {"data", nullptr}}),
       R"({"jsonrpc":"2.0","id":)" + qid + R"(,"result":{"code":1,"data":null}})"},
      {JsonRpcResponse::error({-1, std::string("bad \xFF byte"), id, std::nullopt}),
       R"({"jsonrpc":"2.0","id":)" + qid + "," + R"("error":{"code":-1,"message":"bad )" + "\xEF\xBF\xBD" +
           R"( byte"}})"},
  };
  for (const auto& [response, bytes] : cases) EXPECT_EQ(response.to_json_text(), bytes);
}

// Bodies that never became a request are still answered when the message asks for a reply.
TEST(JsonRpcResponse, DecodeFailureReplies) {
  const auto parse = decode_request("{nope");
  ASSERT_FALSE(parse.has_value());
  // A reply to an undecodable body carries an explicit null id, unlike `JsonRpcResponse::error`
  // without an id, which omits the member. A parse failure gets the general message only, with no
  // data.
  EXPECT_EQ(decode_error_response(parse.error()).to_json_text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");

  const auto invalid = decode_request(R"({"jsonrpc":"2.0","id":7,"method":"m"})");
  ASSERT_FALSE(invalid.has_value());
  // For JSON that is not a usable request, the decoder's text goes into data. The expected string
  // inserts that text unescaped, so it matches only while the text contains nothing that JSON
  // would escape.
  EXPECT_EQ(decode_error_response(invalid.error()).to_json_text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":")" + invalid.error().text +
                R"(","message":"Invalid Request"}})");
}

// Two ids that differ and both report version 4 show that each call makes its own random id.
TEST(JsonRpcRequest, CreateGivesFreshV4Ids) {
  const auto a = JsonRpcRequest::create("vms-create", json{{"name", "x"}});
  const auto b = JsonRpcRequest::create("vms-create");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.version(), 4);
  EXPECT_EQ(b.id.version(), 4);
  EXPECT_EQ(a.jsonrpc, "2.0");
  EXPECT_EQ(a.method, "vms-create");
  EXPECT_FALSE(b.params.has_value());
  // Passing a JSON null gives the same result as passing no params, which agrees with how null is
  // treated on decoding.
  EXPECT_FALSE(JsonRpcRequest::create("m", json(nullptr)).params.has_value());
  // What `to_json_text` writes must be readable by `decode_request`, with the id and params
  // unchanged.
  const auto round = decode_request(a.to_json_text());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->id, a.id);
  EXPECT_EQ(round->params, a.params);
}

}  // namespace

// Here the id is a plain string that is copied as given and need not be a UUID. The function
// returns a JSON value, so `dump` sorts the members and "error" comes first, unlike the replies
// written by `to_json_text`.
TEST(JsonRpcErrorValue, WritesErrorIdAndVersionInKeyOrder) {
  EXPECT_EQ(ndd::jsonrpc::json_rpc_error_value("3f1c", -9706, "Async operation timed out: no agent reply").dump(),
            R"({"error":{"code":-9706,"message":"Async operation timed out: no agent reply"},"id":"3f1c","jsonrpc":"2.0"})");
}
