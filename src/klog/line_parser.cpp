/*
 * Decides whether a system-log line came from the kernel and extracts its message.
 * AnalysisKlogString splits the line into views, checks the field count and the tag before the
 * costlier date check, then joins the remaining fields. The views point into the caller's line, so
 * the text is copied only when the result is built.
 */
#include "klog/line_parser.h"

#include <array>
#include <cstddef>
#include <vector>

#include "klog/pattern.h"

namespace agent::klog {

namespace {

// The position in this table is the zero-based month that DaysIn expects. Names are compared with
// exact case, so "mar" is not a month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Yields one field more than there are spaces, empty ones included: "a  b" gives "a", "" and "b".
// An empty line gives one empty field.
std::vector<std::string_view> SplitAtSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t space = line.find(' '); space != std::string_view::npos; space = line.find(' ')) {
    fields.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  fields.push_back(line);
  return fields;
}

// A number of `min_digits` to `max_digits` decimal digits, or -1.
int ReadNumber(std::string_view text, size_t min_digits, size_t max_digits) {
  // The length limit also keeps `value` from overflowing, so `max_digits` must stay small enough
  // for an int.
  if (text.size() < min_digits || text.size() > max_digits) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` is zero-based, so 1 is February; it must be 0 to 11, as it indexes the table unchecked.
int DaysIn(int month, int year) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeapYear(year) ? 29 : kDays[month];
}

bool IsClockTime(std::string_view time) {
  const size_t first = time.find(':');
  // Without a first colon, npos is carried over; searching from npos + 1 would wrap round to the
  // start of the text.
  const size_t second = first == std::string_view::npos ? first : time.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  // "4:05:06" passes, "04:5:06" fails on its one-digit minutes. A third colon ends up in the
  // seconds and fails there.
  const int hours = ReadNumber(time.substr(0, first), 1, 2);
  const int minutes = ReadNumber(time.substr(first + 1, second - first - 1), 2, 2);
  const int seconds = ReadNumber(time.substr(second + 1), 2, 2);
  return hours >= 0 && hours < 24 && minutes >= 0 && minutes < 60 && seconds >= 0 && seconds < 60;
}

// The kernel's time since boot, e.g. "[12345.678901]".
bool HasMachineTime(std::string_view field) {
  // Compiled once, on first use, and never destroyed, so it stays usable during process exit.
  // Dereferencing the result unchecked relies on this constant being a valid pattern.
  static const Pattern* const kMachineTime = new Pattern(*Pattern::Compile(R"(\[\d+\.\d+\])"));
  absl::StatusOr<bool> found = kMachineTime->Search(field);
  // A failed search counts as no machine time, so the field stays in the message.
  return found.ok() && *found;
}

std::string JoinWithSpaces(const std::vector<std::string_view>& fields, size_t from) {
  std::string out;
  for (size_t i = from; i < fields.size(); ++i) {
    // Empty fields get their separator too, which restores runs of spaces exactly as they were in
    // the line.
    if (i > from) out += ' ';
    out += fields[i];
  }
  return out;
}

}  // namespace

bool IsSyslogDate(std::string_view month, std::string_view day, std::string_view time, int year) {
  int month_index = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (month == kMonths[i]) month_index = static_cast<int>(i);
  }
  if (month_index < 0) return false;
  const int day_of_month = ReadNumber(day, 1, 2);
  // The lower bound also rejects the -1 of an unreadable number. "Feb 29" passes for 2024 and
  // fails for 2023.
  if (day_of_month < 1 || day_of_month > DaysIn(month_index, year)) return false;
  return IsClockTime(time);
}

std::optional<std::string> AnalysisKlogString(std::string_view line, int year) {
  const std::vector<std::string_view> fields = SplitAtSpaces(line);
  if (fields.size() < 6) return std::nullopt;
  // "Mar  7" splits into "Mar", "" and "7", so the day moves to index 2 and the tag to index 5.
  // The size check above makes fields[1] readable, and the one below covers the shifted indexes up
  // to 5 + s.
  const size_t s = fields[1].empty() ? 1 : 0;
  if (fields.size() < 6 + s) return std::nullopt;
  const std::string_view tag = fields[4 + s];
  // Without a colon, find returns npos and the whole tag is compared.
  if (tag.substr(0, tag.find(':')) != "kernel") return std::nullopt;
  if (!IsSyslogDate(fields[0], fields[1 + s], fields[2 + s], year)) return std::nullopt;
  // When the machine time is the last field, the start equals the field count and the message is
  // an empty string, not nullopt.
  const size_t message_start = HasMachineTime(fields[5 + s]) ? 6 + s : 5 + s;
  return JoinWithSpaces(fields, message_start);
}

}  // namespace agent::klog
