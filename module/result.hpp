// The result list while convert fills it.
#ifndef VELMORA_RESULT_HPP
#define VELMORA_RESULT_HPP

#include <boost/python/detail/wrap_python.hpp>

#include <cstdint>

namespace velmora {

struct Tally;

// The list of grey levels, three slots per depth value, written in order
// from the first slot. Until result_finish, the list's size counts only the
// slots written so far (the rest of its item array is not initialised) and
// the list is untracked by the garbage collector, so that no Python code run
// during the call, an item's __float__ or a finalizer, can reach it.
struct Result {
    PyObject *list;   // owned
    PyObject **next;  // the first slot not yet written
    PyObject **end;   // one past the last slot
    bool stream;
    // Owned; NULL where references are taken as the slots are written. While
    // there is a tally, some references that written slots hold may not be
    // added to their ints yet: no Python code may run until result_untally.
    Tally *tally;
};

// Makes the empty list. Returns -1 with an exception set (and nothing to
// release) on failure. It creates a Python object, so Python code (a
// collection's finalizers) may run inside it: the caller reads the length of
// its input only afterwards.
int result_start(Result *result);

// Gives the list room for count depth values. It runs no Python code.
// Returns -1 with an exception set on failure; result_finish still releases
// the list.
int result_reserve(Result *result, Py_ssize_t count);

// Writes levels[0..count) to the next 3 * count slots. It creates ints, so
// it counts among the calls that may run Python code.
// Returns -1 with an exception set on failure; the slots written before it
// stay counted.
int result_write(Result *result, const std::int32_t *levels, Py_ssize_t count);

// Adds every reference the tally owes and takes references one at a time
// from here on; done before the call runs Python code of its own.
void result_untally(Result *result);

// On success (status 0) returns the full list as a new reference; otherwise
// releases it and everything written to it and returns NULL.
PyObject *result_finish(Result *result, int status);

}  // namespace velmora

#endif
