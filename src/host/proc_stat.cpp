/*
 * Splits the text of the kernel's stat file into per-CPU counters and four scheduler totals.
 * ParseProcStatInto walks the lines, drops unwanted ones by their first word, and sends the rest
 * either to ParseCpuColumns and SetCpu or to the field that TotalField picks. The map nodes of the
 * previous reading pass through a spare map so that repeated parses can reuse them. ParseProcStat
 * and ReadProcStat are wrappers that start from an empty reading.
 */
#include "host/proc_stat.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/file.h"
#include "host/read_buffer.h"
#include "log/log.h"

namespace agent::host {

namespace {

constexpr int kGuestColumn = 9;

// A decimal number without sign, the whole text.
absl::StatusOr<uint64_t> ParseUint(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Overflow is tested first because from_chars reports it with its own code; the next test covers
  // text without digits, trailing characters and signs.
  if (ec == std::errc::result_out_of_range)
    return absl::OutOfRangeError(fmt::format("parse \"{}\": value out of range", text));
  if (ec != std::errc() || ptr != end || text.empty())
    return absl::InvalidArgumentError(fmt::format("parse \"{}\": invalid syntax", text));
  return value;
}

// Maps a column number, counted from 1, to the matching counter inside `usage`; the pointer is
// valid only as long as `usage` is.
uint64_t* CpuField(CpuUsage& usage, int column) {
  switch (column) {
    case 1:
      return &usage.user;
    case 2:
      return &usage.nice;
    case 3:
      return &usage.system;
    case 4:
      return &usage.idle;
    case 5:
      return &usage.iowait;
    case 6:
      return &usage.irq;
    case 7:
      return &usage.soft_irq;
    case 8:
      return &usage.steal;
    case kGuestColumn:
      return &usage.guest;
    default:
      return nullptr;  // guest_nice and later: counted in the total only
  }
}

// The columns after a cpu line's name, numbered from 1.
CpuUsage ParseCpuColumns(std::string_view columns) {
  CpuUsage usage;
  int column = 0;
  for (std::string_view field = NextField(columns); !field.empty(); field = NextField(columns)) {
    // The column advances before the value is checked, so a bad number does not shift the ones
    // after it into the wrong fields.
    ++column;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) {
      // ParseUint runs again only on this failure path, to build the error text for the log.
      log::Warn("[funcs][parseCpuFields]", ParseUint(field).status());
      continue;
    }
    if (uint64_t* counter = CpuField(usage, column)) *counter = value;
    // For the columns 1 2 3 4 5 6 7 8 9 10 the total is 46: the sum 55 less the 9 of the guest
    // column, with the tenth column counted though it has no field.
    if (column != kGuestColumn) usage.total += value;
  }
  return usage;
}

// Sets the entry `name` of `cpus`, taking a node from `spare` for a new name.
void SetCpu(std::map<std::string, CpuUsage>& cpus, std::map<std::string, CpuUsage>& spare, std::string_view name,
            const CpuUsage& usage) {
  std::string key(name);  // cpu names fit the string's own storage: no allocation
  // A name that occurs twice in one text keeps the values of its last line.
  if (const auto it = cpus.find(key); it != cpus.end()) {
    it->second = usage;
  } else if (!spare.empty()) {
    // Whichever node comes first will do, since both its key and its value are overwritten; a map
    // key may be changed only while its node is outside the map.
    auto node = spare.extract(spare.begin());
    node.key() = std::move(key);
    node.mapped() = usage;
    cpus.insert(std::move(node));
  } else {
    cpus.emplace(std::move(key), usage);
  }
}

// Serves both as the test whether a line is wanted and as the place where its value goes.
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
  ParseProcStatInto(text, stat);
  return stat;
}

void ParseProcStatInto(std::string_view text, ProcStat& stat) {
  // The old entries must be moved out before the reset below, which would free their nodes.
  // Entries still in `spare` at the end belong to CPUs absent from this text and are freed with
  // it.
  std::map<std::string, CpuUsage> spare = std::move(stat.cpus);
  stat = ProcStat{};
  std::string_view line;
  while (ReadLine(text, &line)) {
    // Lines such as "intr" carry thousands of columns on large hosts: look at the name first.
    const std::string_view trimmed = TrimSpace(line);
    const std::string_view name = trimmed.substr(0, trimmed.find_first_of(" \t"));
    if (!name.starts_with("cpu") && TotalField(stat, name) == nullptr) continue;
    std::string_view rest = line;
    const std::string_view first = NextField(rest);
    std::string_view after_first = rest;
    // The probe runs on a copy, so `rest` still starts at the second field for the parsing below.
    if (NextField(after_first).empty()) continue;  // fewer than two fields
    if (first.starts_with("cpu")) {
      SetCpu(stat.cpus, spare, first, ParseCpuColumns(rest));
    } else if (uint64_t* total = TotalField(stat, first)) {
      std::string_view second = rest;
      *total = ParseUint(NextField(second)).value_or(0);
    }
  }
}

absl::StatusOr<ProcStat> ReadProcStat(const HostPaths& paths) {
  auto text = ToString(paths.Proc("stat"));
  if (!text.ok()) return text.status();
  return ParseProcStat(*text);
}

}  // namespace agent::host
