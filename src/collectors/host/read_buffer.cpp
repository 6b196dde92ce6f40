#include "collectors/host/read_buffer.h"

#include "common/file.h"

namespace agent::collectors::host {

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

}  // namespace agent::collectors::host
