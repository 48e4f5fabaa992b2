// The block loop of depth.hpp, compiled once here for every caller and, on
// x86-64 Linux, in a variant for AVX2 besides.
#include "depth.hpp"

namespace velmora {

// On x86-64 Linux the loop is also compiled for AVX2, which divides four
// doubles an instruction instead of SSE2's two, and the dynamic loader picks
// the variant the processor runs once, at import. Every lane performs the
// same IEEE operations in the same grouping as the scalar code, so both
// variants give the same bits: AVX2 does not include fused multiply-add (a
// feature of its own), and -ffp-contract=off would forbid fusing anyway.
// VELMORA_PORTABLE builds only the portable loop, as every other platform
// does; CI builds and tests that too.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(VELMORA_PORTABLE)
__attribute__((target_clones("avx2", "default")))
#endif
void block_levels(const DepthScale &scale, const double *depths,
                  std::int32_t *levels, std::ptrdiff_t count)
{
    grey_levels(scale, depths, levels, count);
}

}  // namespace velmora
