// The item readers: depth values read from a list, a tuple or any other
// iterable of real numbers, item by item.
//
// Python code can run in the middle of a call: an item's __float__, a
// signal's handler at the checks between blocks (write_depths), and inside
// any call that creates an object the collector tracks or frees one, a
// collection's
// finalizers, weakref callbacks and gc callbacks, during which other threads
// may take the interpreter lock. So no pointer into, or length of, an object
// that Python code can change is kept across such a call: a list's items and
// size are fetched afresh after each one. What the call makes for its own
// use is out of reach of Python code: copies of items live in memory of its
// own (Items), never in a Python list, and the result is untracked until it
// is complete.
#include <algorithm>

#include "errors.hpp"
#include "readers.hpp"
#include "real_numbers.hpp"

namespace velmora {
namespace {

// Where deciding raised an error (an item's export failed), it is the
// refusal's cause.
int refuse_item(PyObject *item, Py_ssize_t position)
{
    replace_with_type_error("convert() item %zd must be a real number, not %.200s", position,
                            Py_TYPE(item)->tp_name);
    return -1;
}

// The items of a list that Python code may change whenever it runs.
class ListItems {
public:
    explicit ListItems(PyObject *list) : list_(list) {}

    // The items as they are now, or NULL with RuntimeError where the list no
    // longer holds count of them: an item's __float__ or a signal's handler
    // may have shrunk it.
    PyObject *const *fetch(Py_ssize_t count) const
    {
        if (PyList_GET_SIZE(list_) < count) {
            PyErr_SetString(PyExc_RuntimeError,
                            "convert() argument 1 changed size while it was read");
            return NULL;
        }
        return PySequence_Fast_ITEMS(list_);
    }

private:
    PyObject *list_;  // borrowed
};

// Owns references to a run of items, in memory that no Python code can
// reach: the copy of a list's tail, or what an iterator yielded.
class Items {
public:
    Items() = default;
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;
    ~Items()
    {
        // Freeing the items may run their finalizers; nothing reads them
        // any more.
        for (Py_ssize_t k = 0; k < size_; ++k) {
            Py_DECREF(items_[k]);
        }
        PyMem_Free(items_);
    }

    PyObject *const *data() const { return items_; }
    Py_ssize_t size() const { return size_; }

    // Takes a new reference to item. Returns -1 with MemoryError.
    int append(PyObject *item)
    {
        if (size_ == capacity_ && grow(capacity_ < 8 ? 8 : capacity_ * 2) < 0) {
            return -1;
        }
        Py_INCREF(item);
        items_[size_++] = item;
        return 0;
    }

    // Copies list[first..last), which must all still be there.
    int copy_list(PyObject *list, Py_ssize_t first, Py_ssize_t last)
    {
        if (grow(last - first) < 0) {
            return -1;
        }
        // Fetched after the allocation, which runs no Python code anyway.
        PyObject *const *source = ListItems{list}.fetch(last);
        if (source == NULL) {
            return -1;
        }
        for (Py_ssize_t k = first; k < last; ++k) {
            Py_INCREF(source[k]);
            items_[size_++] = source[k];
        }
        return 0;
    }

private:
    int grow(Py_ssize_t capacity)
    {
        if (capacity <= capacity_) {
            return 0;
        }
        PyObject **grown = items_;
        PyMem_Resize(grown, PyObject *, capacity);
        if (grown == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        items_ = grown;
        capacity_ = capacity;
        return 0;
    }

    PyObject **items_ = NULL;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
};

// The last type of item found to be a real number whose every object is
// one (realness_is_the_types), owned so that its address cannot be taken by
// another type while the call runs. Deciding may export a buffer; items of
// one list are mostly of one type, a NumPy scalar type where they are not
// floats. A type whose objects are judged one by one, a NumPy array's
// above all, is never known: each of its items is judged on its own.
class KnownRealType {
public:
    KnownRealType() = default;
    KnownRealType(const KnownRealType &) = delete;
    KnownRealType &operator=(const KnownRealType &) = delete;
    ~KnownRealType() { Py_XDECREF(type_); }

    // 1 where item is a real number, 0 where it is not (with the error that
    // showed it set, if one did), -1 on an error that must pass through.
    int check(PyObject *item)
    {
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(item));
        if (type == type_) {
            return 1;
        }
        const int real = is_real_number(item);
        if (real == 1 && realness_is_the_types(Py_TYPE(item))) {
            PyObject *previous = type_;
            Py_INCREF(type);
            type_ = type;
            Py_XDECREF(previous);
        }
        return real;
    }

private:
    PyObject *type_ = NULL;  // owned
};

// The depth value of an item that is not a float. Ints convert exactly as
// float() converts them; any other real number through __float__ or
// __index__, which may run arbitrary Python code.
int real_number_depth(PyObject *item, Py_ssize_t position, KnownRealType *known, double *depth)
{
    if (!PyLong_CheckExact(item) && !PyBool_Check(item)) {
        const int real = known->check(item);
        if (real <= 0) {
            return real < 0 ? -1 : refuse_item(item, position);
        }
    }
    *depth = real_number_value(item);
    if (*depth == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    return 0;
}

// The float objects of a list lie wherever they were allocated; asking for
// the one this many items ahead hides most of the wait for memory, 8 to 10 %
// of the time of a million floats. Below this many items (12 MB of floats)
// the caches hold them and the prefetches only cost: 10 % at 200,000.
constexpr Py_ssize_t kPrefetchDistance = 256;
constexpr Py_ssize_t kPrefetchThreshold = Py_ssize_t(1) << 19;

BOOST_FORCEINLINE void prefetch_item(PyObject *const *items, Py_ssize_t index, Py_ssize_t count)
{
    if (index < count) {
        prefetch(items[index]);
    }
}

// Items that no Python code can change while the call runs: a tuple's, or
// copies of the call's own.
class FixedItems {
public:
    explicit FixedItems(PyObject *const *items) : items_(items) {}

    PyObject *const *fetch(Py_ssize_t) const { return items_; }

private:
    PyObject *const *items_;
};

// Writes the levels of the floats at the start of items[0..count). Reading
// a float or writing a block's ints runs no Python code, but after a block
// write_depths may run signal handlers, which may change a list: the items
// are fetched afresh for every block. Returns the position of the first item
// that is not a float (count where there is none), or -1. Not inlined: in a
// function of its own the loop keeps everything in registers, one
// instruction a value fewer than inlined into a reader.
template <bool Prefetch, typename Source>
BOOST_NOINLINE Py_ssize_t write_leading_floats_of(Output *out, const Source &source,
                                                  Py_ssize_t count)
{
    Py_ssize_t done = 0;
    while (done < count) {
        PyObject *const *items = source.fetch(count);
        if (items == NULL) {
            return -1;
        }
        double depths[kBlock];
        const Py_ssize_t block = std::min<Py_ssize_t>(kBlock, count - done);
        Py_ssize_t floats = 0;
        for (; floats < block && PyFloat_Check(items[done + floats]); ++floats) {
            if (Prefetch) {
                prefetch_item(items, done + floats + kPrefetchDistance, count);
            }
            depths[floats] = PyFloat_AS_DOUBLE(items[done + floats]);
        }
        if (write_depths(out, depths, floats) < 0) {
            return -1;
        }
        done += floats;
        if (floats < block) {
            break;
        }
    }
    return done;
}

template <typename Source>
Py_ssize_t write_leading_floats(Output *out, const Source &source, Py_ssize_t count)
{
    return count >= kPrefetchThreshold ? write_leading_floats_of<true>(out, source, count)
                                       : write_leading_floats_of<false>(out, source, count);
}

// Writes the levels of items[0..count), which stand at first onwards in the
// input and which no Python code can change.
int write_items(Output *out, PyObject *const *items, Py_ssize_t first, Py_ssize_t count)
{
    Py_ssize_t done = write_leading_floats(out, FixedItems{items}, count);
    if (done < 0) {
        return -1;
    }
    // From the first item that is not a float on, items run Python code,
    // which must see every reference in place.
    out->result.untally();
    KnownRealType known;
    while (done < count) {
        double depths[kBlock];
        const Py_ssize_t block = std::min<Py_ssize_t>(kBlock, count - done);
        for (Py_ssize_t b = 0; b < block; ++b) {
            PyObject *item = items[done + b];
            if (PyFloat_Check(item)) {
                depths[b] = PyFloat_AS_DOUBLE(item);
            }
            else if (real_number_depth(item, first + done + b, &known, &depths[b]) < 0) {
                return -1;
            }
        }
        if (write_depths(out, depths, block) < 0) {
            return -1;
        }
        done += block;
    }
    return 0;
}

PyObject *convert_fixed_items(PyObject *const *items, Py_ssize_t count, const DepthScale &scale)
{
    Output out{{}, scale};
    if (out.result.start() < 0 || out.result.reserve(count) < 0 ||
        write_items(&out, items, 0, count) < 0) {
        return NULL;
    }
    return out.result.finish();
}

}  // namespace

PyObject *convert_list(PyObject *list, const DepthScale &scale)
{
    Output out{{}, scale};
    if (out.result.start() < 0) {
        return NULL;
    }
    // Read after the result exists: making it may have run Python code.
    const Py_ssize_t count = PyList_GET_SIZE(list);
    if (out.result.reserve(count) < 0) {
        return NULL;
    }
    const Py_ssize_t floats = write_leading_floats(&out, ListItems{list}, count);
    if (floats < 0) {
        return NULL;
    }
    if (floats < count) {
        // An item's __float__ may empty, grow or refill the list, so the
        // rest is read from a copy taken now.
        Items rest;
        if (rest.copy_list(list, floats, count) < 0 ||
            write_items(&out, rest.data(), floats, rest.size()) < 0) {
            return NULL;
        }
    }
    return out.result.finish();
}

PyObject *convert_tuple(PyObject *tuple, const DepthScale &scale)
{
    return convert_fixed_items(PySequence_Fast_ITEMS(tuple), PyTuple_GET_SIZE(tuple), scale);
}

PyObject *convert_iterable(PyObject *depths, const DepthScale &scale)
{
    // An object that iterates may still fail to: its own error, from
    // __iter__, reaches the caller.
    if (Py_TYPE(depths)->tp_iter == NULL && !PySequence_Check(depths)) {
        return refuse_depths(depths);
    }
    PyObject *iterator = PyObject_GetIter(depths);  // owned
    if (iterator == NULL) {
        return NULL;
    }
    Items items;
    PyObject *item;  // owned, while it is appended
    while ((item = PyIter_Next(iterator)) != NULL) {
        const int appended = items.append(item);
        Py_DECREF(item);
        // An iterator of C code, over a long range, runs no handler itself.
        if (appended < 0 || (items.size() % (kBlocksBetweenSignals * kBlock) == 0 &&
                             PyErr_CheckSignals() < 0)) {
            break;
        }
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        return NULL;
    }
    return convert_fixed_items(items.data(), items.size(), scale);
}

}  // namespace velmora
