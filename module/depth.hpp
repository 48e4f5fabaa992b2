// The arithmetic of turning a perspective depth value into a grey level,
// kept apart from the Python-facing code so that it can be read on its own.
#ifndef VELMORA_DEPTH_HPP
#define VELMORA_DEPTH_HPP

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace velmora {

// Depth values are converted a block at a time: the divisions of a block
// then overlap, and a full block's loop has a fixed length that the compiler
// can vectorise.
constexpr std::ptrdiff_t kBlock = 32;

// The per-call terms of 255 * 2n / ((f + n) - (f - n) * d). Every operation
// is a separate IEEE double operation in exactly this grouping; the module
// is built with -ffp-contract=off so that no multiply-subtract is fused.
struct DepthScale {
    double numerator;   // (near * 2) * 255
    double sum;         // near + far
    double difference;  // far - near
};

// The parameters are not called near and far: <windows.h> defines both as
// empty macros.
inline DepthScale make_depth_scale(double near_plane, double far_plane)
{
    return DepthScale{(near_plane * 2.0) * 255.0, near_plane + far_plane,
                      far_plane - near_plane};
}

// The quotient truncated toward zero, or INT32_MIN where it is NaN or does
// not truncate into the int32 range. The range test comes first because
// converting such a double to an integer is undefined behaviour; NaN fails
// both comparisons.
inline std::int32_t grey_level(const DepthScale &scale, double depth)
{
    const double quotient = scale.numerator / (scale.sum - scale.difference * depth);
    if (quotient > -2147483649.0 && quotient < 2147483648.0) {
        return static_cast<std::int32_t>(quotient);
    }
    return INT32_MIN;
}

// levels[k] = grey_level(scale, depths[k]) for k in [0, count), count at
// most kBlock.
inline void grey_levels(const DepthScale &scale, const double *depths, std::int32_t *levels,
                        std::ptrdiff_t count)
{
    assert(count <= kBlock);
    const DepthScale local = scale;  // kept in registers across the stores
    if (count == kBlock) {
        for (std::ptrdiff_t k = 0; k < kBlock; ++k) {
            levels[k] = grey_level(local, depths[k]);
        }
        return;
    }
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        levels[k] = grey_level(local, depths[k]);
    }
}

// grey_levels, compiled for the widest vector unit the processor has.
void block_levels(const DepthScale &scale, const double *depths, std::int32_t *levels,
                  std::ptrdiff_t count);

}  // namespace velmora

#endif
