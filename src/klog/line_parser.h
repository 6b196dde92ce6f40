// Recognises the kernel's lines in the system log and takes out their message.
//
// The expected form is the classic system-log line: month, day, time, host, tag,
// then the message, e.g. "Mar  7 04:05:06 host1 kernel: [12345.678901] Out of memory".
// Fields are split at every single space (a day of one digit is padded with a
// space, which gives an empty field and shifts the rest by one). A line is a kernel
// line when its tag, up to the first ":", is "kernel" and its month, day and time
// read as a date of `year`. The message is what follows the tag, without the
// kernel's machine time ("[seconds.micros]") when that is the first field.
//
// Threads: stateless; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::klog {

// The message of a kernel line, or nothing when `line` is not one.
std::optional<std::string> AnalysisKlogString(std::string_view line, int year);

// True when "<month> <day> <time>" reads as an English three-letter month, a valid
// day of that month in `year` (one or two digits) and a 24-hour time h:mm:ss.
bool IsSyslogDate(std::string_view month, std::string_view day, std::string_view time, int year);

}  // namespace agent::klog
