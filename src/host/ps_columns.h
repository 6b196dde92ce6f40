// The USER and COMMAND columns of `ps aux` (procps-ng 4.0) and its header line,
// built from /proc, as ps prints them when its output is not a terminal and
// COLUMNS is unset (the agent's case):
//  - USER: the name of the effective uid (the second of the status file's "Uid:"
//    numbers) from UserTable, shown through PsEscape; wider than 8 columns, its
//    first 7 bytes and "+" (PsUser);
//  - COMMAND: the argument list, or "[comm]" without one (PsCommand);
//  - the header: its PID column as wide as pid_max has digits (PsLayout).
// How bytes outside printable ASCII show depends on the locale ps would run in:
// byte by byte, or, in a UTF-8 locale, by character (PsCharset). The agent takes
// its environment's, as the `ps aux` it used to start did: under systemd that is
// the system locale (/etc/locale.conf, or none: the C locale).
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"
#include "host/user_names.h"

namespace agent::host {

// How ps shows bytes outside printable ASCII: one by one (the C locale and any
// other locale that is not UTF-8) or by UTF-8 character.
enum class PsCharset { kBytes, kUtf8 };

// The charset of the environment's locale.
PsCharset EnvironmentPsCharset();

// `text` (up to a NUL) as ps shows it; `columns`, when given, receives its width.
//  kBytes: the bytes 0x01-0x1f and 0x7f as ".", those above 0x7f as "?".
//  kUtf8: character by character: ASCII control bytes as "?"; a character that is
//    not printable (iswprint) as one "?"; printable ones as they are (wcwidth
//    columns each). From the first invalid or incomplete sequence on, the rest of
//    the text shows as with kBytes.
std::string PsEscape(std::string_view text, PsCharset charset, size_t* columns = nullptr);

// The USER column of a process whose effective uid `uid` has the user name `name`
// (UserTable::Name): escaped, and when wider than kUserColumns, its first 7 bytes
// and "+" (CutToColumns). In UTF-8, when the 8th byte is part of a character of
// several bytes, ps prints the uid instead.
std::string PsUser(std::string_view name, uint32_t uid, PsCharset charset);

// The bytes of /proc/<pid>/cmdline that ps reads.
inline constexpr size_t kPsCmdlineLimit = 131071;
// The bytes of a line ps prints.
inline constexpr size_t kPsLineLimit = 131072;

// The COMMAND column: the first kPsCmdlineLimit bytes of `cmdline` without its
// trailing NULs, NULs and newlines as blanks, one blank or newline at the very end
// dropped, escaped ("?" when nothing is left). An empty `cmdline` (kernel threads,
// zombies) gives "[comm]", followed by " <defunct>" for a zombie (`state` 'Z').
// Cut to `width` bytes, what the line leaves for it (PsLayout::CommandWidth).
std::string PsCommand(std::string_view cmdline, std::string_view comm, char state, PsCharset charset, size_t width);

// The widths of ps's columns that depend on the host.
struct PsLayout {
  size_t pid_width = 5;

  // "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"
  // (pid_width 7).
  std::string Header() const;
  // What a line leaves for COMMAND when the columns before it keep their widths
  // (a value wider than its column, such as a VSZ of 10 GB, takes some more).
  size_t CommandWidth() const;
};

// The layout of a host whose pid_max reads `pid_max`: as many PID columns as it
// has characters; the default 5 when it is empty.
PsLayout PsLayoutOf(std::string_view pid_max);

// One process's line, as far as the watched-process loop reads it.
struct PsRow {
  int32_t pid = 0;
  std::string user;
  std::string command;
};

struct PsTable {
  std::string header;
  std::vector<PsRow> rows;  // in pid order
};

// Every process of /proc with its USER and COMMAND texts; a process that ends
// while it is read is left out. The error when /proc cannot be listed.
absl::StatusOr<PsTable> ReadPsTable(const HostPaths& paths, const UserTable& users, PsCharset charset);

}  // namespace agent::host
