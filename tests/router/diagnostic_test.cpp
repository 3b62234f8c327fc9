// Diagnostic forms of the tenant and authentication errors and of verification outcomes; the
// name-list filters of the security event methods.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security_log/security_verify.hpp"
#include "router/diagnostic.hpp"
#include "error/auth.hpp"
#include "error/dispatcher_error.hpp"
#include "error/vdc.hpp"
#include "params/name_list.hpp"

namespace router_test {
namespace {

using ndd::security_log::VerificationOutcome;
using ndd::error::AuthError;
using ndd::error::DispatcherError;
using ndd::error::VdcError;
using nlohmann::json;

template <class T>
std::string form(const T& value) {
  std::string out = "prefix:";
  ndd::router::diagnostic_form(value, out);
  return out.substr(7);
}

TEST(DiagnosticForms, ErrorKinds) {
  const std::pair<DispatcherError, std::string> cases[] = {
      {VdcError::SetInvalidName(), "Vdc(SetInvalidName)"},
      {VdcError::SetQuotaSpaceBelowUsed(10, 25), "Vdc(SetQuotaSpaceBelowUsed { requested_gb: 10, used_gb: 25 })"},
      {VdcError::SetQuotaSpaceBelowUsed(-3, 0), "Vdc(SetQuotaSpaceBelowUsed { requested_gb: -3, used_gb: 0 })"},
      {VdcError::CreateDbError("say \"no\"\\\n\t\r"), R"(Vdc(CreateDbError("say \"no\"\\\n\t\r")))"},
      {VdcError::DeleteVdcHasImages(json(nullptr)), "Vdc(DeleteVdcHasImages(Null))"},
      {VdcError::DeleteVdcHasImages(json::array()), "Vdc(DeleteVdcHasImages(Array []))"},
      {VdcError::DeleteVdcHasImages(json::object()), "Vdc(DeleteVdcHasImages(Object {}))"},
      {VdcError::DeleteVdcHasImages(json{{"a", {1, "x", true, 2.5}}, {"b", json::object({{"c", nullptr}})}}),
       R"(Vdc(DeleteVdcHasImages(Object {"a": Array [Number(1), String("x"), Bool(true), Number(2.5)], "b": Object {"c": Null}})))"},
      {AuthError::AccountLockedUntil(5, 1700000000), "Auth(AccountLockedUntil { remaining_minutes: 5, locked_until: 1700000000 })"},
      {AuthError::AuthenticationFailureWithDetails(3, 5, -1),
       "Auth(AuthenticationFailureWithDetails { failed_attempts: 3, max_attempts: 5, first_failed_at: -1 })"},
      {AuthError::TempTokenSelfOnly(), "Auth(TempTokenSelfOnly)"},
      {DispatcherError::RouterError("Method 'x' not found"), R"(RouterError("Method 'x' not found"))"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(form(error), text);
}

TEST(DiagnosticForms, VerificationOutcomes) {
  using K = VerificationOutcome::Kind;
  const std::pair<VerificationOutcome, std::string> cases[] = {
      {{K::Success, 0, 0, ""}, "Success(0)"},
      {{K::Success, 42, 0, ""}, "Success(42)"},
      {{K::ChainBroken, 0, 1, ""}, "ChainBroken(0, 1)"},
      {{K::ChainBroken, 40, 17, ""}, "ChainBroken(40, 17)"},
      {{K::Cancelled, 0, 0, ""}, "Cancelled"},
      {{K::Error, 0, 0, "bad \"row\""}, R"(Error("bad \"row\""))"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(form(outcome), text);
}

TEST(NameFilters, OneNameOrAnArrayOfNames) {
  using ndd::params::kEventCategoryNames;
  using ndd::params::kEventSeverityNames;
  constexpr const char* kNoVariant = "data did not match any variant of untagged enum OneOrMany";
  const struct {
    const char* name;
    json value;
    bool severity;
    std::vector<std::size_t> list;  // empty with `fails`
    bool fails;
  } cases[] = {
      {"one name", "auth", false, {0}, false},
      {"array in request order", json::array({"auth", "vm"}), false, {0, 1}, false},
      {"repeats kept", json::array({"vm", "vm"}), false, {1, 1}, false},
      {"empty array", json::array(), true, {}, false},
      {"one-entry object with null", json::array({{{"error", nullptr}}}), true, {3}, false},
      {"one-entry object alone", json{{"info", nullptr}}, true, {6}, false},
      {"one bad name fails the array", json::array({"auth", "nope"}), false, {}, true},
      {"capitalised name", "Auth", false, {}, true},
      {"object entry not null", json::array({{{"error", 1}}}), true, {}, true},
      {"object of two entries", json{{"error", nullptr}, {"info", nullptr}}, true, {}, true},
      {"number", 3, true, {}, true},
      {"null element", json::array({nullptr}), true, {}, true},
      {"nested array", json::array({json::array({"vm"})}), false, {}, true},
  };
  for (const auto& c : cases) {
    const std::span<const std::string_view> names =
        c.severity ? std::span<const std::string_view>(kEventSeverityNames) : std::span<const std::string_view>(kEventCategoryNames);
    auto r = ndd::params::read_name_filter(c.value, names);
    if (c.fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), kNoVariant) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.list) << c.name;
    }
  }
}

}  // namespace
}  // namespace router_test
