#include "host/read_buffer.h"

#include "common/file.h"

namespace agent::host {

namespace {

// The white space of SplitFields, tested without the per-character memchr of
// string_view::find_first_of.
bool IsFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view NextField(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && IsFieldSpace(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !IsFieldSpace(rest[end])) ++end;
  const std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

std::optional<StatText> SplitStatText(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  StatText split{.name = std::nullopt, .rest = stat.substr(close + 1)};
  if (const size_t open = stat.find('('); open < close) split.name = stat.substr(open + 1, close - open - 1);
  return split;
}

}  // namespace agent::host
