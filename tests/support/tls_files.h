// Test certificates (see make_tls_files beside this file), made in a temp tree of
// their own: a CA with a server and a client certificate, and an impostor server
// certificate with the same names signed by another CA. Removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_tree.h"

namespace agent::testing_support {

class TlsFiles {
 public:
  // The name the server and impostor certificates carry, besides 127.0.0.1.
  static constexpr const char* kServerName = "transfer.test";

  TlsFiles() {
    const std::string command = std::string(AGENT_SOURCE_DIR) + "/tests/support/make_tls_files " + tree_.root();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // "ca.pem", "server.key", "impostor.pem", ... (see make_tls_files)
  std::string operator/(const std::string& name) const { return tree_ / name; }
  std::string root() const { return tree_.root(); }

 private:
  TempTree tree_;
};

}  // namespace agent::testing_support
