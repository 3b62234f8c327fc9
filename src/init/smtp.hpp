// The mail step of start-up: installs the SMTP mailer of the in-house mail library, or reports
// that e-mail notifications are disabled (SMTP_HOST empty). Opens no connection; never fails.
#pragma once

#include <optional>

#include "config/config.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace ndd::init {

// The installed mailer (copies share its connection pool), or nothing when mail is off.
std::optional<nivaro_smtp::Mailer> init_smtp(const config::Config& cfg);

}  // namespace ndd::init
