// The room left on the C stack. An item's __float__ may call convert again,
// each level a few kilobytes of C frames: convert's, the binding library's
// and, before 3.12, an evaluation loop's. Before 3.12 the interpreter bounds
// that only by the recursion limit, which a program may raise far beyond
// what the stack holds; so convert also refuses to nest deeper when the
// thread's stack has less than a reserve left, with the RecursionError the
// interpreter itself raises from 3.12 on.
#include "stack.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace velmora {

#if defined(__linux__)
namespace {

// What is kept free below the deepest convert: raising and unwinding the
// error, and the frames between two levels of nesting (about 2.2 KB on
// 3.11, several times that with sanitizers), with room to spare; a quarter
// of a thread's stack where that is less.
constexpr std::size_t kStackReserve = std::size_t(1) << 16;

// The lowest address convert may run at on this thread, measured at the
// thread's first long call (reading the main thread's bounds parses
// /proc/self/maps); 0 where they cannot be read, which turns the check off.
struct StackLimit {
    std::uintptr_t lowest = 0;
    bool measured = false;
};

thread_local StackLimit stack_limit;

std::uintptr_t lowest_address()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        // unreachable: pthread_getattr_np fails only where memory for the attributes runs out
        // or, for the main thread, where /proc/self/maps cannot be read, which the suite cannot
        // arrange unprivileged
        return 0;
    }
    void *low;
    std::size_t size;
    const int got = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (got != 0) {
        // unreachable: pthread_attr_getstack only reads the attributes and cannot fail on those
        // that pthread_getattr_np filled
        return 0;
    }
    const std::size_t reserve = size / 4 < kStackReserve ? size / 4 : kStackReserve;
    return reinterpret_cast<std::uintptr_t>(low) + reserve;
}

}  // namespace

int check_stack_room()
{
    StackLimit &limit = stack_limit;
    if (!limit.measured) {
        limit.lowest = lowest_address();
        limit.measured = true;
    }
    // The frame's own address: a sanitizer may keep locals elsewhere.
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < limit.lowest) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded in convert(): the C stack runs low");
        return -1;
    }
    return 0;
}

#else

int check_stack_room()
{
    return 0;
}

#endif

}  // namespace velmora
