// A file tailer on inotify: follows one path from the start of the file, as it
// grows, and across truncation, deletion and rename-and-recreate.
//
//   - Lines are delivered without their "\n", however long, each with its number
//     counted from 1 since the file was last opened. A last line without "\n" is
//     held until its end arrives, or delivered when the file is left.
//   - A file moved away or deleted is kept open (its writer may still append to
//     it) until a new file appears under the path; the rest of the old file is then
//     read and the new one opened. A missing file is waited for.
//   - A file that became shorter than what was read is opened again from the start.
//   - Changes are learnt from inotify watches on the file's directory (for the
//     name) and on the open file (for the file moved away); nothing is polled.
//     When the directory itself is missing, it is looked for again every second.
//
// Threads: Run() is the body of one task and calls the handler on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "common/clock.h"

namespace agent::klog {

// One delivered line and its number (1 for the first line of an opened file).
using LineHandler = std::function<void(std::string_view text, int64_t number)>;

class FileTailer {
 public:
  static constexpr std::chrono::seconds kDirectoryRetry{1};

  FileTailer(std::string path, Clock& clock);

  // Follows the file until `stop`. An error (at once) when the change
  // notification cannot be set up.
  absl::Status Run(const LineHandler& handler, std::stop_token stop);

 private:
  std::string path_;
  Clock& clock_;
};

}  // namespace agent::klog
