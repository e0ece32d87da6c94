// Per-thread pseudo-random generator seeded from the operating system.
#pragma once

#include <cstdint>
#include <random>

namespace korvane {

std::mt19937_64& thread_rng();

inline std::uint64_t random_u64() { return thread_rng()(); }

// Unbiased uniform draw from [low, high); high must be greater than low.
inline std::uint64_t random_range(std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high - 1)(thread_rng());
}

// Uniform draw from [low, high).
inline double random_real(double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(thread_rng());
}

}  // namespace korvane
