// The pages of code and read-only data that only start-up ran.
//
// Configuration, the ZooKeeper session, gRPC's channels and protobuf's descriptor tables run
// once, yet the pages they ran from stay mapped, and the kernel maps the cached pages around
// each page touched (64 KiB at a time), so most of the binary stays resident for good.
// ReleaseFilePages asks the kernel to take back every such page that no other process maps:
// afterwards the resident code is about the code the agent keeps running. Nothing is lost: a
// page needed again is read back from its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct FileMapping {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  std::string path;

  bool operator==(const FileMapping&) const = default;
};

// The read-only mappings of files in an smaps text (/proc/PID/smaps) that hold no anonymous
// page: a mapping made read-only after start-up's relocations holds copies that exist nowhere
// else, and paging those out would send them to swap.
std::vector<FileMapping> ReadOnlyFileMappings(std::string_view smaps);

struct ReleasedPages {
  size_t mappings = 0;  // mappings the kernel took the advice for
  size_t bytes = 0;     // their size (what was resident of it is dropped)
};

// Drops the resident pages of `mappings` that this process alone maps (MADV_PAGEOUT), and
// turns off read-ahead on them (MADV_RANDOM), so that read-only data read again comes back a page
// at a time (kernels still read code ahead: what comes back of it is the 64 KiB around each page
// that runs, which is why the binary lays out the code that keeps running together). A kernel
// without MADV_PAGEOUT (before 5.4) refuses: nothing changes.
ReleasedPages ReleaseFilePages(const std::vector<FileMapping>& mappings);

// Drops the cached pages of the file at `path` that no process maps (POSIX_FADV_DONTNEED): pages
// read ahead at start-up but never run would otherwise be mapped again along with a neighbour
// that runs. False when the file cannot be opened.
bool DropUnmappedCachedPages(const std::string& path);

// Both for this process (/proc/self/smaps); the cached pages dropped are those of its own
// binary (/proc/self/exe), which no other program maps.
ReleasedPages ReleaseOwnFilePages();

}  // namespace agent
