// The reply a failed login is answered with: the code, the text and the data of each kind of
// authentication error, and one masked reply for every other failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "road/login.hpp"
#include "error/auth.hpp"

namespace {

using ndd::error::AuthError;
using ndd::error::DispatcherError;

// The expected texts are compared as dumped strings, and the JSON library writes object keys in
// sorted order. That is why data stands between code and message, and failed_attempts comes before
// first_failed_at.
TEST(AuthErrorReply, EachKindHasItsCodeTextAndData) {
  const struct {
    // Authentication errors keep their own code and text. The database and internal errors both
    // come out as -119 with a lower-case text, so "connection refused" must not reach the client.
    DispatcherError error;
    const char* error_json;
  } cases[] = {
      {AuthError::NoSessionToken(), R"({"code":-9494,"message":"No session token"})"},
      {AuthError::InvalidAuthToken(), R"({"code":-11000,"message":"Invalid auth token"})"},
      {AuthError::AuthenticationFailure(), R"({"code":-119,"message":"Authentication failure"})"},
      {AuthError::AuthenticationFailureWithDetails(2, 5, 1700000000),
       R"({"code":-119,"data":{"failed_attempts":2,"first_failed_at":1700000000,"max_attempts":5},"message":"Authentication failure"})"},
      {AuthError::InvalidEndpoint(), R"({"code":-94,"message":"Invalid endpoint"})"},
      {AuthError::AccountLocked(), R"({"code":-123,"message":"Account is permanently locked. Contact administrator."})"},
      {AuthError::AccountLockedUntil(5, 1700000300),
       R"({"code":-124,"data":{"locked_until":1700000300},"message":"Account is temporarily locked. Try again in 5 minute(s)."})"},
      {AuthError::TempTokenExpired(), R"({"code":-125,"message":"Temp token expired or invalid"})"},
      {AuthError::TempTokenMethodNotAllowed(), R"({"code":-126,"message":"Method not allowed with temp token"})"},
      {AuthError::TempTokenSelfOnly(), R"({"code":-127,"message":"Temp token allows changing own password only"})"},
      {DispatcherError::DatabaseError("connection refused"), R"({"code":-119,"message":"authentication failure"})"},
      {DispatcherError::InternalError("x"), R"({"code":-119,"message":"authentication failure"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    // The whole reply is compared, so a stray extra member such as data on an error that has none
    // would fail the case.
    EXPECT_EQ(ndd::road::auth_error_reply(std::string("r-1"), c.error).dump(),
              std::string(R"({"error":)") + c.error_json + R"(,"id":"r-1","jsonrpc":"2.0"})");
  }
  // A request without an id still gets the id member, holding null; at() would throw if it were
  // left out.
  EXPECT_EQ(ndd::road::auth_error_reply(std::nullopt, AuthError::AccountLocked()).at("id"), nullptr);
}

}  // namespace
