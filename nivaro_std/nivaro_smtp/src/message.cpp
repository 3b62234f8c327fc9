/*
 * Turns an Email into the text of one mail message: headers, a blank line and a plain-text UTF-8
 * body. format_message checks the addresses and the subject first and returns an error before any
 * text is built. A body of short ASCII lines goes out readable, with its line ends normalized; any
 * other body goes out as wrapped base64. The one state kept between calls is a random generator
 * per thread, used for the Message-ID.
 */
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "internal.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace nivaro_smtp {

namespace {

constexpr std::size_t kMaxLine = 998;  // RFC 5322 line limit without CRLF

// Each three bytes form a 24-bit number that is read out as four 6-bit indexes. The cast to
// uint8_t comes first because a negative char would otherwise spread its sign over the high bits
// of n.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                   std::uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over and padded to a full group: "M" (0x4D) gives indexes 19 and 16,
  // so "TQ==", while "Ma" gives "TWE=".
  if (i < in.size()) {
    auto n = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || (c < 0x20 && c != '\t')) return false;
  return true;
}

// RFC 2047 encoded words of at most 75 characters, split on UTF-8 character boundaries.
std::string encode_header_text(std::string_view text) {
  // Short printable text, the empty string included, stays readable; 900 leaves room for the
  // header name within the line limit.
  if (plain_ascii(text) && text.size() <= 900) return std::string(text);
  constexpr std::size_t kChunk = 45;  // 60 base64 characters per word
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // If byte 45 is a UTF-8 continuation byte, the cut moves back to the start of that character:
    // a three-byte character at 44 to 46 makes this word end at 44. Stopping above pos + 1 keeps
    // at least one byte per word, so the loop advances even on malformed text.
    std::size_t end = std::min(pos + kChunk, text.size());
    while (end < text.size() && end > pos + 1 && (std::uint8_t(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

// Lines end in CRLF whatever the caller used.
std::string crlf_lines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 40);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A CR takes the LF behind it along, so "a\r\nb\rc\n" yields three line ends, not four.
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Counts bytes, not characters, between line breaks: a run of 998 passes, 999 does not.
bool long_lines(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = (c == '\n' || c == '\r') ? 0 : run + 1;
    if (run > kMaxLine) return true;
  }
  return false;
}

std::string wrapped_base64(std::string_view in) {
  std::string b = base64(in), out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// Takes the names from fixed tables so that the locale cannot change them. The epoch gives "Thu,
// 01 Jan 1970 00:00:00 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// An address goes into the envelope and a header as it stands, so nothing that could end or
// bend either is accepted.
std::expected<void, SmtpError> check_address(std::string_view address) {
  if (address.empty()) return std::unexpected(SmtpError{"empty mail address"});
  for (unsigned char c : address) {
    // The first test covers the space and all control characters, CR and LF among them; bytes from
    // 0x80 up pass.
    if (c < 0x21 || c == 0x7F || c == '<' || c == '>' || c == ',' || c == '"')
      return std::unexpected(SmtpError{fmt::format("invalid mail address {:?}", address)});
  }
  if (address.find('@') == std::string_view::npos)
    return std::unexpected(SmtpError{fmt::format("invalid mail address {:?}", address)});
  return {};
}

std::expected<std::string, SmtpError> format_message(const Email& email, std::chrono::system_clock::time_point date) {
  if (auto ok = check_address(email.from); !ok) return std::unexpected(ok.error());
  if (email.to.empty()) return std::unexpected(SmtpError{"no recipient"});
  for (const auto& to : email.to)
    if (auto ok = check_address(to); !ok) return std::unexpected(ok.error());
  if (email.subject.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(SmtpError{"line break in subject"});

  std::string to_header;
  for (const auto& to : email.to) to_header += (to_header.empty() ? "" : ", ") + to;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // check_address has already made sure there is an '@', so rfind finds one.
  const std::string domain = email.from.substr(email.from.rfind('@') + 1);

  std::string msg;
  msg += "Date: " + rfc5322_date(date) + "\r\n";
  msg += "From: " + email.from + "\r\n";
  msg += "To: " + to_header + "\r\n";
  msg += "Subject: " + encode_header_text(email.subject) + "\r\n";
  msg += fmt::format("Message-ID: <{:016x}{:016x}@{}>\r\n", rng(), rng(), domain);
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=utf-8\r\n";
  bool seven_bit = !long_lines(email.body);
  // Judged on the caller's body, before line ends are rewritten; CR and LF are allowed here
  // because crlf_lines turns them into CRLF.
  for (unsigned char c : email.body)
    if (c >= 0x80 || c == 0 || (c < 0x20 && c != '\t' && c != '\r' && c != '\n')) seven_bit = false;
  if (seven_bit) {
    msg += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    msg += crlf_lines(email.body);
  } else {
    msg += "Content-Transfer-Encoding: base64\r\n\r\n";
    msg += wrapped_base64(crlf_lines(email.body));
  }
  return msg;
}

}  // namespace nivaro_smtp
