/*
 * Checks which mappings are picked from smaps text and that releasing their pages never changes
 * what is read. One test parses a fixed listing. The other maps a temporary file, releases its
 * pages and compares the content again, with the process's own smaps showing whether resident
 * memory shrank.
 */
#include "common/code_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/file.h"
#include "gtest/gtest.h"
#include "support/temp_tree.h"

namespace agent {
namespace {

TEST(CodePagesTest, OnlyReadOnlyFileMappingsWithoutAnonymousPagesAreTaken) {
  const std::string smaps =
      "55d0a0000000-55d0a0100000 r--p 00000000 fd:01 1234 /usr/bin/agent\n"
      "Rss:                 400 kB\n"
      "Anonymous:             0 kB\n"
      "55d0a0100000-55d0a0900000 r-xp 00100000 fd:01 1234 /usr/bin/agent\n"
      "Anonymous:             0 kB\n"
      // made read-only after relocations: its pages are copies
      "55d0a0900000-55d0a0930000 r--p 00900000 fd:01 1234 /usr/bin/agent\n"
      "Anonymous:           192 kB\n"
      "55d0a0930000-55d0a0938000 rw-p 00930000 fd:01 1234 /usr/bin/agent\n"
      "Anonymous:             0 kB\n"
      "55d0a1000000-55d0a1200000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000001000 r--p 00000000 00:00 0 \n"
      "7f0000100000-7f0000200000 r-xp 00028000 fd:01 99 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "VmFlags: rd ex mr mw me sd\n"
      "7f0000300000-7f0000301000 r--s 00000000 fd:01 98 /old agent (deleted)\n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]\n";
  // The writable mappings, the one with 192 kB of anonymous pages and those without a file path
  // are left out. The libc entry has no Anonymous line and still counts. "/old agent (deleted)"
  // becomes "/old" because the path ends at the first space.
  const std::vector<FileMapping> expected = {
      {0x55d0a0000000, 0x55d0a0100000, "/usr/bin/agent"},
      {0x55d0a0100000, 0x55d0a0900000, "/usr/bin/agent"},
      {0x7f0000100000, 0x7f0000200000, "/usr/lib/x86_64-linux-gnu/libc.so.6"},
      {0x7f0000300000, 0x7f0000301000, "/old"},
  };
  EXPECT_EQ(ReadOnlyFileMappings(smaps), expected);
  EXPECT_TRUE(ReadOnlyFileMappings("").empty());
  // The first line has no dash in its range and the second has a start that is not hexadecimal;
  // both are skipped without an error.
  EXPECT_TRUE(ReadOnlyFileMappings("not-a-range r--p 0 0 0 /x\nzz-10 r--p 0 0 0 /y\n").empty());
}

// Resident KiB of the mapping that starts at `begin`, from this process's smaps.
long ResidentKiB(uintptr_t begin) {
  const std::string smaps = ToString("/proc/self/smaps").value();
  std::string_view rest = smaps, line;
  bool in_mapping = false;
  while (ReadLine(rest, &line)) {
    const auto fields = SplitFields(line);
    // A header has at least five fields and a dash in the first, as in "55d0a0000000-55d0a0100000
    // r--p ...". "Rss: 400 kB" has three, and a long VmFlags line has no dash in its first field.
    if (fields.size() >= 5 && fields[0].find('-') != std::string_view::npos)
      in_mapping = std::stoull(std::string(fields[0].substr(0, fields[0].find('-'))), nullptr, 16) == begin;
    else if (in_mapping && fields.size() >= 2 && fields[0] == "Rss:")
      return std::stol(std::string(fields[1]));
  }
  return -1;
}

TEST(CodePagesTest, ReleasedPagesReadBackTheSame) {
  testing_support::TempTree tree;
  std::string content;
  for (int i = 0; content.size() < 256 * 1024; ++i) content += "page text " + std::to_string(i) + "\n";
  tree.Write("code", content);
  const int fd = ::open((tree / "code").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Dirty pages cannot be dropped from the page cache, so the content is written to disk first.
  ASSERT_EQ(::fsync(fd), 0);
  void* mapped = ::mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto begin = reinterpret_cast<uintptr_t>(mapped);
  const std::string_view view(static_cast<const char*>(mapped), content.size());
  ASSERT_EQ(view, content);  // every page is now resident
  const long before = ResidentKiB(begin);
  ASSERT_GT(before, 0);

  const ReleasedPages released = ReleaseFilePages({{begin, begin + content.size(), tree / "code"}});

  if (released.mappings == 1) {
    // The count is the length of the range passed in, neither rounded up to whole pages nor
    // limited to what was resident.
    EXPECT_EQ(released.bytes, content.size());
    EXPECT_LT(ResidentKiB(begin), before);
  }  // else: a kernel without page-out, which must leave the mapping as it was
  EXPECT_EQ(view, content);
  // The file is still mapped here, so the call must succeed and leave the mapping readable with
  // the same content.
  EXPECT_TRUE(DropUnmappedCachedPages(tree / "code"));
  EXPECT_EQ(view, content);
  EXPECT_FALSE(DropUnmappedCachedPages(tree / "missing"));
  ::munmap(mapped, content.size());
}

}  // namespace
}  // namespace agent
