// The -u client: posts a JSON document to the push route of the agent running on this host.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace agent {

// Posts `data` to http://127.0.0.1:<port>/api/update, prints the outcome on `out`
// and returns the exit status (0 on a 200 reply, 1 otherwise).
int RunUploadClient(const std::string& data, int64_t port, std::ostream& out);

}  // namespace agent
