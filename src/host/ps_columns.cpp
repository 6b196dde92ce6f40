/*
 * Builds the USER, PID and COMMAND parts of a ps-style listing together with its header line.
 * ReadPsTable takes the pids in ascending order, derives the layout from the kernel's pid_max and
 * calls ReadPsRow for each pid, which formats through PsUser and PsCommand. Both rely on PsEscape,
 * which replaces unprintable characters and measures the display width. Header and command width
 * come from the same layout, so a wider PID column leaves less room for the command.
 */
#include "host/ps_columns.h"

#include <algorithm>
#include <charconv>
#include <cwchar>
#include <cwctype>
#include <optional>

#include "common/file.h"
#include "host/process_info.h"
#include "host/read_buffer.h"
#include "host/text_locale.h"

namespace agent::host {

namespace {

// The columns before COMMAND without PID's: USER, %CPU, %MEM, VSZ, RSS, TTY, STAT,
// START and TIME with the blank after each, and the blank after PID.
constexpr size_t kColumnsBeforeCommand = 60;

// The bytes of a C string: up to the first NUL.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// Works on single bytes: control bytes become '.', bytes above 127 become '?', and each byte takes
// one column.
char ShownByte(unsigned char byte) {
  if (byte < 0x20 || byte == 0x7f) return '.';
  return byte > 0x7f ? '?' : static_cast<char>(byte);
}

void AppendBytes(std::string_view text, std::string& shown, size_t& columns) {
  for (const char c : text) shown += ShownByte(static_cast<unsigned char>(c));
  columns += text.size();
}

void AppendUtf8(std::string_view text, std::string& shown, size_t& columns) {
  ScopedUtf8Locale in_utf8;
  std::mbstate_t state{};
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      // ASCII needs no decoding; a control byte shows as '?' here, unlike the '.' of ShownByte.
      shown += byte < 0x20 || byte == 0x7f ? '?' : static_cast<char>(byte);
      ++columns;
      text.remove_prefix(1);
      continue;
    }
    wchar_t wide = 0;
    const size_t length = std::mbrtowc(&wide, text.data(), text.size(), &state);
    if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) {
      AppendBytes(text, shown, columns);
      return;
    }
    if (std::iswprint(static_cast<wint_t>(wide))) {
      shown.append(text.substr(0, length));
      // wcwidth can return -1, which must not reach the unsigned sum. Wide characters add 2
      // columns and combining marks 0.
      columns += static_cast<size_t>(std::max(0, ::wcwidth(wide)));
    } else {
      shown += '?';
      ++columns;
    }
    text.remove_prefix(length);
  }
}

// The files of one process, read into buffers kept over a pass.
struct ProcessFiles {
  std::string cmdline, status, stat;
};

// The row of `pid`; nothing when the process has gone (or its files make no sense).
std::optional<PsRow> ReadPsRow(const HostPaths& paths, const std::string& pid, int32_t number, const UserTable& users,
                               PsCharset charset, size_t command_width, ProcessFiles& files) {
  if (!ReadFileInto(paths.Proc(pid + "/cmdline"), files.cmdline).ok()) return std::nullopt;
  if (!ReadFileInto(paths.Proc(pid + "/status"), files.status).ok()) return std::nullopt;
  const std::optional<uint32_t> uid = ParseEffectiveUid(files.status);
  if (!uid) return std::nullopt;
  std::string_view comm;
  char state = 0;
  // The name and state stay unset when there is a command line, as PsCommand looks at them only
  // when it is empty.
  if (files.cmdline.empty()) {  // only then does ps show the name from the stat file
    if (!ReadFileInto(paths.Proc(pid + "/stat"), files.stat).ok()) return std::nullopt;
    const std::optional<StatText> split = SplitStatText(files.stat);
    if (!split || !split->name || split->rest.size() < 2) return std::nullopt;
    comm = *split->name;
    state = split->rest[1];
  }
  return PsRow{.pid = number,
               .user = PsUser(users.Name(*uid), *uid, charset),
               .command = PsCommand(files.cmdline, comm, state, charset, command_width)};
}

}  // namespace

PsCharset EnvironmentPsCharset() { return EnvironmentLocaleIsUtf8() ? PsCharset::kUtf8 : PsCharset::kBytes; }

std::string PsEscape(std::string_view text, PsCharset charset, size_t* columns) {
  text = UpToNul(text);
  std::string shown;
  shown.reserve(text.size());
  size_t width = 0;
  if (charset == PsCharset::kUtf8) {
    AppendUtf8(text, shown, width);
  } else {
    AppendBytes(text, shown, width);
  }
  if (columns != nullptr) *columns = width;
  return shown;
}

std::string PsUser(std::string_view name, uint32_t uid, PsCharset charset) {
  size_t columns = 0;
  const std::string shown = PsEscape(name, charset, &columns);
  if (columns <= kUserColumns) return shown;
  // A name too wide for the column is normally cut, but if the last byte that would fit belongs to
  // a multibyte character, the numeric uid is shown instead. The size test keeps the index within
  // the string.
  if (charset == PsCharset::kUtf8 && shown.size() >= kUserColumns &&
      static_cast<unsigned char>(shown[kUserColumns - 1]) > 0x7f) {
    return CutToColumns(std::to_string(uid));
  }
  return CutToColumns(shown);
}

std::string PsCommand(std::string_view cmdline, std::string_view comm, char state, PsCharset charset, size_t width) {
  std::string shown;
  if (!cmdline.empty()) {
    std::string text(cmdline.substr(0, kPsCmdlineLimit));
    const size_t last = text.find_last_not_of('\0');
    // Only the part before the trailing NULs is rewritten: "ls\0-l\0" has 5 such bytes and becomes
    // "ls -l\0", which PsEscape then ends at the NUL.
    const size_t kept = last == std::string::npos ? 0 : last + 1;
    std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept), '\0', ' ');
    std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept), '\n', ' ');
    if (kept == text.size() && text.back() == ' ') text.pop_back();  // only without trailing NULs
    shown = PsEscape(text, charset);
    // Reached for instance when the command line consists of NULs only, so that the column is
    // never blank.
    if (shown.empty()) shown = "?";
  } else {
    shown = "[" + PsEscape(comm, charset) + "]";
    if (state == 'Z') shown += " <defunct>";
  }
  // The limit counts bytes, not display columns, and includes the brackets and the <defunct> mark.
  if (shown.size() > width) shown.resize(width);
  return shown;
}

std::string PsLayout::Header() const {
  const std::string pid = "PID";
  // Right-aligns "PID" in its column: a width of 7 puts four blanks before it. The comparison
  // prevents the unsigned subtraction from wrapping for widths below 3.
  return "USER     " + std::string(pid_width > pid.size() ? pid_width - pid.size() : 0, ' ') + pid +
         " %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND";
}

// The arithmetic is unsigned, so the fixed columns and the PID width together must not exceed
// kPsLineLimit.
size_t PsLayout::CommandWidth() const { return kPsLineLimit - kColumnsBeforeCommand - pid_width; }

PsLayout PsLayoutOf(std::string_view pid_max) {
  pid_max = TrimSpace(pid_max);
  // The width is the number of characters in the text: "4194304" gives 7. Blank text keeps the
  // default width.
  return PsLayout{.pid_width = pid_max.empty() ? PsLayout().pid_width : pid_max.size()};
}

absl::StatusOr<PsTable> ReadPsTable(const HostPaths& paths, const UserTable& users, PsCharset charset) {
  absl::StatusOr<std::vector<int32_t>> pids = collectors::ProcessFacts(paths).Pids();
  if (!pids.ok()) return pids.status();
  // A failed read of pid_max is no error; it counts as empty text and leads to the default width.
  const PsLayout layout = PsLayoutOf(ToString(paths.Proc("sys/kernel/pid_max")).value_or(""));
  PsTable table{.header = layout.Header(), .rows = {}};
  ProcessFiles files;
  for (const int32_t pid : *pids) {
    std::optional<PsRow> row = ReadPsRow(paths, std::to_string(pid), pid, users, charset, layout.CommandWidth(), files);
    // A process that exits between the listing and this read yields no row, and the rest of the
    // table is still built.
    if (row) table.rows.push_back(std::move(*row));
  }
  return table;
}

}  // namespace agent::host
