// The run's fixed permutations of each tissue's samples: a SplitMix64 stream per tissue,
// Fisher–Yates shuffles with Lemire's unbiased bounded integers. Written out in full (no
// standard-library distribution), so the permutations are the same with every compiler and
// library; the generator is spelled out in permute.h for independent re-implementation.
#include <cstdint>

#include "permute.h"

namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() { return mix(state += GOLDEN); }
  // Uniform on [0, bound), bound >= 1: the high half of x * bound, drawing again while the
  // low half falls in the 2^64 mod bound values that would make some results likelier.
  std::uint32_t below(std::uint32_t bound) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(m);
    if (low < bound) {
      const std::uint64_t threshold = (0 - static_cast<std::uint64_t>(bound)) % bound;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next()) * bound;
        low = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 64);
  }
};

}  // namespace

void tissue_permutations(std::uint64_t seed, int tissue, int n, int count, std::int32_t* perms) {
  SplitMix64 stream{mix(mix(seed) + static_cast<std::uint64_t>(tissue) + 1)};
  for (int j = 0; j < count; ++j) {
    std::int32_t* p = perms + static_cast<std::size_t>(j) * n;
    for (int i = 0; i < n; ++i) p[i] = i;
    for (int i = n - 1; i > 0; --i) {
      const std::uint32_t u = stream.below(static_cast<std::uint32_t>(i) + 1);
      const std::int32_t t = p[i];
      p[i] = p[u];
      p[u] = t;
    }
  }
}
