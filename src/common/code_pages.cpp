/*
 * Finds the process's read-only file mappings in smaps text and advises the kernel to page them
 * out. The parser holds one mapping as a candidate while it reads that mapping's attribute lines,
 * and the address ranges that survive go straight to madvise. The binary's cached pages are
 * dropped last, because that advice passes over pages still mapped.
 */
#include "common/code_pages.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <optional>

#include "common/fd.h"
#include "common/file.h"
#include "common/numeric.h"

namespace agent {
namespace {

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

// "begin-end perms offset dev inode [path]"; false for the "Key: value kB" lines.
bool ParseHeader(const std::vector<std::string_view>& fields, FileMapping& mapping, bool& read_only) {
  // An attribute line such as "Rss: 4 kB" has too few fields; a longer one such as VmFlags is
  // turned away below, as its first field has no dash.
  if (fields.size() < 5) return false;
  const size_t dash = fields[0].find('-');
  if (dash == std::string_view::npos) return false;
  const std::optional<uintptr_t> begin = ParseWhole<uintptr_t>(fields[0].substr(0, dash), 16);
  const std::optional<uintptr_t> end = ParseWhole<uintptr_t>(fields[0].substr(dash + 1), 16);
  if (!begin || !end) return false;
  mapping.begin = *begin;
  mapping.end = *end;
  // "r-xp" and "r--p" pass; "rw-p" and "---p" do not.
  read_only = fields[1].size() == 4 && fields[1][0] == 'r' && fields[1][1] == '-';
  mapping.path = fields.size() > 5 ? std::string(fields[5]) : std::string();
  return true;
}

bool HoldsAnonymousPages(const std::vector<std::string_view>& fields) {
  return fields.size() >= 2 && fields[0] == "Anonymous:" && fields[1] != "0";
}

}  // namespace

std::vector<FileMapping> ReadOnlyFileMappings(std::string_view smaps) {
  std::vector<FileMapping> found;
  FileMapping current;
  bool candidate = false;
  auto close_current = [&] {
    if (candidate) found.push_back(current);
    candidate = false;
  };
  std::string_view line;
  while (ReadLine(smaps, &line)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    FileMapping mapping;
    bool read_only = false;
    if (ParseHeader(fields, mapping, read_only)) {
      // A new header is the only sign that the previous mapping's attributes are complete, so that
      // one is settled before `current` is overwritten.
      close_current();
      current = std::move(mapping);
      candidate = read_only && current.path.starts_with('/') && current.end > current.begin;
    } else if (HoldsAnonymousPages(fields)) {
      // Attributes come after their header, so this rules out the mapping opened last, and a later
      // line cannot make it a candidate again.
      candidate = false;
    }
  }
  // No header follows the last mapping, so it is settled here.
  close_current();
  return found;
}

ReleasedPages ReleaseFilePages(const std::vector<FileMapping>& mappings) {
  ReleasedPages released;
  for (const FileMapping& mapping : mappings) {
    void* start = reinterpret_cast<void*>(mapping.begin);
    const size_t length = mapping.end - mapping.begin;
    // Read-ahead goes first, so that no page faulted in after the page-out brings its
    // neighbours back; a kernel that refuses the page-out gets read-ahead back.
    if (::madvise(start, length, MADV_RANDOM) != 0) continue;
    if (::madvise(start, length, MADV_PAGEOUT) != 0) {
      (void)::madvise(start, length, MADV_NORMAL);
      continue;
    }
    ++released.mappings;
    released.bytes += length;
  }
  return released;
}

bool DropUnmappedCachedPages(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  return true;
}

ReleasedPages ReleaseOwnFilePages() {
  const absl::StatusOr<std::string> smaps = ToString("/proc/self/smaps");
  if (!smaps.ok()) return {};
  const ReleasedPages released = ReleaseFilePages(ReadOnlyFileMappings(*smaps));
  // Must come after the page-out, which unmaps the pages this call can then drop from the cache.
  if (released.mappings > 0) (void)DropUnmappedCachedPages("/proc/self/exe");
  return released;
}

}  // namespace agent
