/*
 * Takes the name out of a status text the way a grep and awk pipeline would. StatusNameWord picks
 * the lines, SecondField cuts the word out of each, and ReadStatusNameWord feeds it the file.
 */
#include "host/status_name.h"

#include "absl/status/statusor.h"
#include "common/file.h"
#include "host/text_locale.h"

namespace agent::host {

namespace {

bool IsAwkBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// awk's $2 under the default field separator.
std::string_view SecondField(std::string_view line) {
  // Each round overwrites `field`, so the second one remains: "Name:\tWeb Content" gives "Name:",
  // then "Web". A line with a single field gives an empty result.
  std::string_view field;
  for (int i = 0; i < 2; ++i) {
    size_t start = 0;
    while (start < line.size() && IsAwkBlank(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !IsAwkBlank(line[end])) ++end;
    field = line.substr(start, end - start);
    line.remove_prefix(end);
  }
  return field;
}

}  // namespace

std::string StatusNameWord(std::string_view status) {
  if (status.find('\0') != std::string_view::npos) return "";
  std::string name;
  while (!status.empty()) {
    const size_t newline = status.find('\n');
    const std::string_view line = status.substr(0, newline);
    // A last line without a newline uses up the whole rest, which ends the loop.
    status.remove_prefix(newline == std::string_view::npos ? status.size() : newline + 1);
    if (line.find("Name:") == std::string_view::npos || !ValidInEnvironmentLocale(line)) continue;
    // Words from several matching lines are joined with nothing between them.
    name += SecondField(line);
  }
  return name;
}

std::string ReadStatusNameWord(const HostPaths& paths, uint32_t pid) {
  absl::StatusOr<std::string> status = ToString(paths.Proc(std::to_string(pid) + "/status"));
  return status.ok() ? StatusNameWord(*status) : "";
}

}  // namespace agent::host
