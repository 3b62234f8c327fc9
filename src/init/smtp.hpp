// The mail step of start-up: installs the SMTP mailer of the in-house mail library, or reports
// that e-mail notifications are disabled (SMTP_HOST empty). Opens no connection; never fails.
#pragma once

#include "config/config.hpp"

namespace ndd::init {

void init_smtp(const config::Config& cfg);

}  // namespace ndd::init
