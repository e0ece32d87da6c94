/*
 * Each of the two key words joins two std::random_device draws, the first shifted up 32 bits.
 */
#include "core/keyed_hash.hpp"

#include <random>

namespace korvane {

HashKey draw_hash_key() {
  std::random_device device;
  const auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
  const std::uint64_t k0 = word();
  return HashKey{k0, word()};
}

}  // namespace korvane
