/*
 * Keeps the points of all addresses in an ordered map, so a lookup is one CRC-32 and one
 * logarithmic search.
 */
#include "rpc/hash_ring.h"

#include <zlib.h>

namespace agent::rpc {

HashRing::HashRing(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses)
    for (int i = 0; i < kPointsPerAddress; ++i)
      points_.insert_or_assign(Position(std::to_string(i) + address), address);
}

uint32_t HashRing::Position(std::string_view key) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

absl::StatusOr<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return absl::NotFoundError("empty circle");
  auto it = points_.upper_bound(Position(key));
  // With points at 100 and 900, a key at 950 goes to the owner of 100.
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::rpc
