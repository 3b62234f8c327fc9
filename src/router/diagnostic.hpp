// Diagnostic forms of the tenant and authentication errors and of a verification outcome, as log
// lines show them: SetInvalidName, Success(42), ChainBroken(40, 17),
// SetQuotaSpaceBelowUsed { requested_gb: 10, used_gb: 25 }, DeleteVdcHasImages(Array []).
#pragma once

#include <string>

namespace ndd::error {
class VdcError;
class AuthError;
class DispatcherError;
}  // namespace ndd::error
namespace ndd::security_log {
struct VerificationOutcome;
}

namespace ndd::router {

// Each appends the value's form to `sink`.
void diagnostic_form(const error::VdcError& value, std::string& sink);
void diagnostic_form(const error::AuthError& value, std::string& sink);
void diagnostic_form(const security_log::VerificationOutcome& value, std::string& sink);
// Vdc(<form>) and Auth(<form>) for those two kinds; other kinds as their debug rendering.
void diagnostic_form(const error::DispatcherError& value, std::string& sink);

}  // namespace ndd::router
