// A consistent-hash ring over service addresses: every host's own address maps to
// one fixed instance for as long as the instance list does not change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::rpc {

class HashRing {
 public:
  static constexpr int kPointsPerAddress = 20;

  // Point i of an address sits at CRC-32 (IEEE) of the decimal i followed by the
  // address; where two points collide, the address added later owns the position.
  explicit HashRing(const std::vector<std::string>& addresses);

  // The owner of the first point strictly after the key's position, wrapping
  // around to the smallest position. Fails with "empty circle" on an empty ring.
  absl::StatusOr<std::string> Get(std::string_view key) const;

  static uint32_t Position(std::string_view key);

 private:
  std::map<uint32_t, std::string> points_;
};

}  // namespace agent::rpc
