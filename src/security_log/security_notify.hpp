// The e-mail notification of committed security events: the settings decide whether an event is
// severe enough, one plain-text message in Russian goes to every recipient. Committed events and
// composed mails wait in bounded queues; mails leave at most at the configured rate per minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/security/security_event.hpp"

namespace ndd::security_log {

inline constexpr std::string_view kNotifyLogTarget = "nivaro_dedezu_dispatcher::core::security::security_notify";

// "alice (uid=7)", "alice", "uid=7" or "-".
std::string format_event_actor(const SecurityEvent& event);
// "vm/42 (web)", "vm/42", "vm (web)", "vm" or "-" (no object type).
std::string format_event_object(const SecurityEvent& event);

struct SecurityMail {
  std::string subject;
  std::string body;
};

// The subject and body of one event's mail.
SecurityMail compose_security_email(std::string_view type_name, std::string_view severity_code,
                                    std::string_view severity_name, std::string_view time, const SecurityEvent& event);

// At most `per_minute` sends in any 60 seconds. `sent` holds the times of the recent sends.
// Returns none when a send may go now (and records it), else the time the next one may.
std::optional<std::chrono::system_clock::time_point> take_mail_slot(std::deque<std::chrono::system_clock::time_point>& sent,
                                                                    std::uint32_t per_minute,
                                                                    std::chrono::system_clock::time_point now);

// The severity codes a notification threshold may name, most severe first.
inline constexpr std::string_view kSeverityCodes[] = {"emergency", "alert", "critical", "error",
                                                      "warning",   "notice", "info"};
bool is_severity_code(std::string_view code) noexcept;

// An e-mail address as the notification settings accept it: a user part of 1 to 64 characters
// (letters, digits and .!#$%&'*+/=?^_`{|}~-) before the last "@", and a domain of at most 255
// characters that is a host name (labels of 1 to 63 letters, digits and hyphens, not starting
// or ending with a hyphen; non-ASCII letters count as letters) or an address literal
// "[1.2.3.4]" / "[IPv6:…]".
bool is_valid_email(std::string_view address);

}  // namespace ndd::security_log
