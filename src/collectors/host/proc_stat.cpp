/*
 * Parses the kernel's stat file into per-CPU tick counts and a few system-wide totals.
 * ReadProcStat loads the text and ParseProcStat walks its lines, sending "cpu" lines to
 * ParseCpuFields and the named totals to the field that TotalField points at. Numbers that cannot
 * be parsed do not fail the parse; an error comes only from reading the file.
 */
#include "collectors/host/proc_stat.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "log/log.h"

namespace agent::collectors::host {

namespace {

// The kernel already includes guest time in user time, so this column is stored but kept out of
// the total. For "cpu 10 0 5 100 0 0 0 0 4" the total is 115, not 119.
constexpr int kGuestColumn = 9;


// A decimal number without sign, the whole text.
absl::StatusOr<uint64_t> ParseUint(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range)
    return absl::OutOfRangeError(fmt::format("parse \"{}\": value out of range", text));
  // from_chars stops at the first character that is not a digit, so comparing ptr with end is what
  // rejects text such as "12x".
  if (ec != std::errc() || ptr != end || text.empty())
    return absl::InvalidArgumentError(fmt::format("parse \"{}\": invalid syntax", text));
  return value;
}

uint64_t* CpuField(CpuUsage& usage, int column) {
  switch (column) {
    case 1: return &usage.user;
    case 2: return &usage.nice;
    case 3: return &usage.system;
    case 4: return &usage.idle;
    case 5: return &usage.iowait;
    case 6: return &usage.irq;
    case 7: return &usage.soft_irq;
    case 8: return &usage.steal;
    case kGuestColumn: return &usage.guest;
    default: return nullptr;  // guest_nice and later: counted in the total only
  }
}

// fields[0] is the line name; columns are numbered from 1 after it.
CpuUsage ParseCpuFields(const std::vector<std::string_view>& fields) {
  CpuUsage usage;
  for (size_t column = 1; column < fields.size(); ++column) {
    const auto value = ParseUint(fields[column]);
    // A bad column is logged and skipped: it neither sets its field nor adds to the total, and the
    // columns after it keep their numbers.
    if (!value.ok()) {
      log::Warn("[funcs][parseCpuFields]", value.status());
      continue;
    }
    if (uint64_t* field = CpuField(usage, static_cast<int>(column))) *field = *value;
    if (column != kGuestColumn) usage.total += *value;
  }
  return usage;
}

// Serves ParseProcStat twice: a null result filters out unwanted lines early, and otherwise the
// pointer is where the value is stored.
uint64_t* TotalField(ProcStat& stat, std::string_view name) {
  if (name == "ctxt") return &stat.ctxt;
  if (name == "processes") return &stat.processes;
  if (name == "procs_running") return &stat.procs_running;
  if (name == "procs_blocked") return &stat.procs_blocked;
  return nullptr;
}

}  // namespace

std::string CpuUsage::ToString() const {
  return fmt::format(
      "{{User:{}, Nice:{}, System:{}, Idle:{}, Iowait:{}, Irq:{}, SoftIrq:{}, Steal:{}, Guest:{}, Total:{}}}", user,
      nice, system, idle, iowait, irq, soft_irq, steal, guest, total);
}

std::string ProcStat::ToString() const {
  std::string cpu_text;
  for (const auto& [name, usage] : cpus) {
    if (!cpu_text.empty()) cpu_text += ' ';
    cpu_text += name + ":" + usage.ToString();
  }
  return fmt::format("{{Cpus:map[{}], Ctxt:{}, Processes:{}, ProcsRunning:{}, ProcsBlocking:{}}}", cpu_text, ctxt,
                     processes, procs_running, procs_blocked);
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  std::string_view line;
  while (ReadLine(text, &line)) {
    // Lines such as "intr" carry thousands of columns on large hosts: look at the name first.
    const std::string_view name = TrimSpace(line).substr(0, TrimSpace(line).find_first_of(" \t"));
    // The prefix matches both the aggregate "cpu" line and the per-core ones such as "cpu0"; each
    // gets its own entry, keyed by that name.
    if (!name.starts_with("cpu") && TotalField(stat, name) == nullptr) continue;
    const auto fields = SplitFields(line);
    // A name without a value is ignored; the code below reads fields[1].
    if (fields.size() < 2) continue;
    if (fields[0].starts_with("cpu")) {
      stat.cpus[std::string(fields[0])] = ParseCpuFields(fields);
    } else if (uint64_t* total = TotalField(stat, fields[0])) {
      *total = ParseUint(fields[1]).value_or(0);
    }
  }
  return stat;
}

absl::StatusOr<ProcStat> ReadProcStat(const HostPaths& paths) {
  auto text = ToString(paths.Proc("stat"));
  if (!text.ok()) return text.status();
  return ParseProcStat(*text);
}

}  // namespace agent::collectors::host
