// The result list of grey levels, three slots per depth value: the guard that
// owns it while a reader fills it, and the short input's whole result.
#ifndef VELMORA_RESULT_HPP
#define VELMORA_RESULT_HPP

#include <boost/python/detail/wrap_python.hpp>

#include <cstdint>

namespace velmora {

// Every depth value's level fills this many slots in a row: red, green, blue.
constexpr Py_ssize_t kSlotsPerValue = 3;

struct Tally;

// Owns the list of grey levels until finish hands it over, written in order
// from the first slot; where a reader fails, the guard releases the list and
// everything written to it. Until finish, the list's size counts only the
// slots written so far (the rest of its item array is not initialised) and
// the list is untracked by the garbage collector, so that no Python code run
// during the call, an item's __float__, a signal's handler or a finalizer,
// can reach it.
//
// The methods that can fail return -1 with an exception set.
class Result {
public:
    Result() = default;
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    ~Result()
    {
        if (list_ != NULL) {
            release();
        }
    }

    // Makes the empty list. It creates a Python object, so Python code (a
    // collection's finalizers) may run inside it: the caller reads the length
    // of its input only afterwards.
    int start();

    // Gives the list room for count depth values. It runs no Python code.
    int reserve(Py_ssize_t count);

    // Writes levels[0..count) to the next kSlotsPerValue * count slots. It
    // creates ints, which runs no Python code (see short_result); the
    // readers' signal checks between blocks do. On failure the slots written
    // before it stay counted.
    int write(const std::int32_t *levels, Py_ssize_t count);

    // Adds every reference the tally owes and takes references one at a time
    // from here on; done before the call runs Python code of its own.
    void untally();

    // Adds every reference the tally owes, and keeps tallying: done before
    // a signal handler may run.
    void pay_owed();

    // The full list as a new reference, which the guard no longer owns.
    PyObject *finish();

private:
    // Settles what is owed and counts the slots written, before the list is
    // handed over or released.
    void settle();
    void release();
    template <bool Stream>
    int write_levels(const std::int32_t *levels, Py_ssize_t count);

    PyObject *list_ = NULL;   // owned
    PyObject **next_ = NULL;  // the first slot not yet written
    PyObject **end_ = NULL;   // one past the last slot
    bool stream_ = false;
    // Owned; NULL where references are taken as the slots are written. While
    // there is a tally, some references that written slots hold may not be
    // added to their ints yet: no Python code may run until pay_owed (before
    // a signal's handler) or untally (before an item's own code).
    Tally *tally_ = NULL;
};

// The whole result of a few levels, worked out before anything was
// allocated: the list is made at its final size and filled at once. Creating
// ints runs no Python code (ints are not tracked by the collector, so making
// one never starts a collection): no code sees the list before it is
// complete, and it needs none of a Result's untracked building. Inline: it is
// most of a short call. Returns NULL with an exception set on failure.
inline PyObject *short_result(const std::int32_t *levels, Py_ssize_t count)
{
    static_assert(kSlotsPerValue == 3, "a value's slots are set one by one");
    PyObject *list = PyList_New(kSlotsPerValue * count);
    if (list == NULL) {
        return NULL;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *value = PyLong_FromLong(levels[k]);
        if (value == NULL) {
            Py_DECREF(list);  // frees the ints written; the rest are NULL
            return NULL;
        }
        Py_INCREF(value);
        Py_INCREF(value);
        PyList_SET_ITEM(list, kSlotsPerValue * k, value);
        PyList_SET_ITEM(list, kSlotsPerValue * k + 1, value);
        PyList_SET_ITEM(list, kSlotsPerValue * k + 2, value);
    }
    return list;
}

}  // namespace velmora

#endif
