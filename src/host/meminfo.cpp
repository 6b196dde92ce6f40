#include "host/meminfo.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "common/file.h"

namespace agent::host {

namespace {

// The wanted keys (WANT), with the field each one fills.
constexpr std::array<std::pair<std::string_view, uint64_t Mem::*>, 7> kWant{{
    {"Buffers:", &Mem::buffers},
    {"Cached:", &Mem::cached},
    {"MemTotal:", &Mem::mem_total},
    {"MemFree:", &Mem::mem_free},
    {"MemAvailable:", &Mem::mem_available},
    {"SwapTotal:", &Mem::swap_total},
    {"SwapFree:", &Mem::swap_free},
}};

uint64_t Mem::*WantedField(std::string_view key) {
  for (const auto& [name, field] : kWant) {
    if (name == key) return field;
  }
  return nullptr;
}

// Decimal digits only, fitting in 64 bits.
bool ParseUnsigned(std::string_view text, uint64_t* value) {
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *value = parsed;
  return true;
}

void ApplyLine(std::string_view line, Mem& mem) {
  // Only the wanted keys are split: most of the file is skipped without allocating.
  const std::string_view trimmed = TrimSpace(line);
  if (!WantedField(trimmed.substr(0, trimmed.find_first_of(" \t")))) return;
  const std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() != 3) return;
  if (uint64_t Mem::*field = WantedField(fields[0])) ParseUnsigned(fields[1], &(mem.*field));
}

}  // namespace

Mem ParseMemInfo(std::string_view content) {
  Mem mem;
  std::string_view line;
  while (ReadLine(content, &line)) ApplyLine(line, mem);
  // Unsigned like the kernel's counters: a free figure above the total wraps around.
  mem.swap_used = mem.swap_total - mem.swap_free;
  return mem;
}

absl::StatusOr<Mem> MemInfo(const HostPaths& paths) {
  absl::StatusOr<std::string> content = ToString(paths.Proc("meminfo"));
  if (!content.ok()) return content.status();
  return ParseMemInfo(*content);
}

}  // namespace agent::host
