// The result list while convert fills it.
#ifndef VELMORA_RESULT_HPP
#define VELMORA_RESULT_HPP

#include <boost/python/detail/wrap_python.hpp>

#include <cstdint>

#include "depth.hpp"

namespace velmora {

// Inputs of at least this many depth values look up the interpreter's cached
// ints for levels 0..255 in a table of their own; shorter ones would not pay
// for clearing it.
constexpr Py_ssize_t kTableThreshold = 512;
constexpr int kTableSize = 256;
// Results for at least this many depth values (1.5 MB of slots) are larger
// than the processor's own caches and are written past them.
constexpr Py_ssize_t kStreamThreshold = 65536;
// Results for at least this many (6 MB of slots) ask for huge pages.
constexpr Py_ssize_t kHugePageThreshold = 262144;
constexpr int kBanks = 4;

// The list of grey levels, three slots per depth value, written in order
// from the first slot. Until result_finish, the list's size counts only the
// slots written so far (the rest of its item array is not initialised) and
// the list is untracked by the garbage collector, so that Python code run
// by an item's __float__ cannot reach it through gc.get_objects().
struct Result {
    PyObject *list;   // owned
    PyObject **next;  // the first slot not yet written
    bool use_table;
    bool stream;
    bool pending;     // false where every count in owed is zero
    // Borrowed: the interpreter's cached ints for levels 0..255, as they are
    // met; the interpreter keeps them alive.
    PyObject *cached[kTableSize];
    // References to the cached ints that written slots hold but that are not
    // yet added, tallied in banks by slot position so that a long run of one
    // level is not one chain of additions that each wait for the one before.
    Py_ssize_t owed[kBanks][kTableSize];
};

// Makes the list for count depth values. Returns -1 with an exception set
// (and nothing to release) on failure.
int result_start(Result *result, Py_ssize_t count);

// Writes levels[0..count) to the next 3 * count slots.
// Returns -1 with an exception set on failure; the slots written before it
// stay counted.
int result_write(Result *result, const std::int32_t *levels, Py_ssize_t count);

// Adds the references that written slots hold and are owed; done before any
// Python code may run.
void result_settle(Result *result);

// On success (status 0) returns the full list as a new reference; otherwise
// releases it and everything written to it and returns NULL.
PyObject *result_finish(Result *result, int status);

}  // namespace velmora

#endif
