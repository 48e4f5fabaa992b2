// The guard of the C stack against convert calls nested through the
// items' __float__.
#ifndef VELMORA_STACK_HPP
#define VELMORA_STACK_HPP

#include <boost/python/detail/wrap_python.hpp>

namespace velmora {

// 0 where the calling thread's C stack has room for another nesting of
// convert, or -1 with RecursionError where it runs low.
int check_stack_room();

}  // namespace velmora

#endif
