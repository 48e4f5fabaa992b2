// What the readers of depth values share: the output they build their
// result in and write levels to a block at a time, prefetching, the refusal
// of an input, and the readers' entries, which convert dispatches to.
//
// What can fail, here and in the readers, follows the C API's conventions:
// NULL or -1 with an exception set, and guards that release what was taken
// on every way out.
#ifndef VELMORA_READERS_HPP
#define VELMORA_READERS_HPP

#include <boost/python/detail/wrap_python.hpp>

#include <boost/config.hpp>

#include <cstdint>

#include "depth.hpp"
#include "result.hpp"

namespace velmora {

// A long conversion runs the handlers of the signals that arrived (a Ctrl-C
// raises KeyboardInterrupt in one) every this many blocks, 65,536 values,
// about 0.1 ms of work: an interrupt takes effect at once and not when a
// result of gigabytes is built. The check costs nothing measurable when no
// signal is pending; it runs only on the main thread, which handles signals.
constexpr int kBlocksBetweenSignals = 2048;

// What a reader writes to: the call's result, and the scale that turns its
// depth values into levels. Every reader builds its result through one, in
// the same steps: result.start() before it reads the length of its input
// (making the list may run Python code), result.reserve(count), blocks
// written with write_depths, and return result.finish(); on any other way
// out, the guard releases the list.
struct Output {
    Result result;
    const DepthScale scale;
    int blocks_until_signals = kBlocksBetweenSignals;
};

// Writes the levels of depths[0..count), count at most kBlock. Not inlined,
// so that its array is on the C stack only while it runs, not in the frames
// of the readers that stay there while an item calls convert again.
BOOST_NOINLINE inline int write_depths(Output *out, const double *depths, Py_ssize_t count)
{
    std::int32_t levels[kBlock];
    block_levels(out->scale, depths, levels, count);
    if (out->result.write(levels, count) < 0) {
        return -1;
    }
    if (--out->blocks_until_signals > 0) {
        return 0;
    }
    out->blocks_until_signals = kBlocksBetweenSignals;
    // A handler is Python code, which must see true reference counts.
    out->result.pay_owed();
    return PyErr_CheckSignals();
}

// gcc takes a function that only prefetches for one without effects, and
// drops the calls of it unless it is inlined first.
BOOST_FORCEINLINE void prefetch(const void *address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    static_cast<void>(address);
#endif
}

inline PyObject *refuse_depths(PyObject *depths)
{
    PyErr_Format(PyExc_TypeError,
                 "convert() argument 1 must be a sequence of real numbers or "
                 "a float32/float64 buffer, not %.200s",
                 Py_TYPE(depths)->tp_name);
    return NULL;
}

// The readers, each for an input of its kind; each returns the result as a
// new reference. Item readers, in items.cpp:
PyObject *convert_list(PyObject *list, const DepthScale &scale);
PyObject *convert_tuple(PyObject *tuple, const DepthScale &scale);
PyObject *convert_iterable(PyObject *depths, const DepthScale &scale);
// The buffer reader, in buffer.cpp:
PyObject *convert_buffer(PyObject *depths, const DepthScale &scale);

}  // namespace velmora

#endif
