/*
 * thread_rng gives each thread its own 64-bit Mersenne Twister, seeded once on first use from
 * eight random_device draws.
 */
#include "core/random.hpp"

namespace korvane {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace korvane
