#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_STREAMING_STORES
#endif

// Py_SET_SIZE came with Python 3.9; earlier, Py_SIZE is assignable.
#if PY_VERSION_HEX < 0x030900A4
#define Py_SET_SIZE(object, size) (Py_SIZE(object) = (size))
#endif

namespace velmora {

namespace {

// An item array this large is fresh memory from the operating system, and
// faulting it in 4 KB at a time costs as much as filling it; NumPy asks for
// huge pages for its large arrays for the same reason. Only the whole 2 MB
// pages inside the array are marked.
void advise_huge_pages(PyObject **slots, std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    const std::uintptr_t huge_page = std::uintptr_t(1) << 21;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(slots);
    const std::uintptr_t start = (first + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (first + size) & ~(huge_page - 1);
    if (end > start) {
        // Only a hint: where it is refused, the pages are simply small.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): start is a page address
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
#else
    (void)slots;
    (void)size;
#endif
}

}  // namespace

int result_start(Result *result, Py_ssize_t count)
{
    if (count > PY_SSIZE_T_MAX / 3 / static_cast<Py_ssize_t>(sizeof(PyObject *))) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject *list = PyList_New(0);
    if (list == NULL) {
        return -1;
    }
    PyObject_GC_UnTrack(list);
    // The item array is allocated here, once and at its final length, rather
    // than by PyList_New: that would clear all of it first, and every slot
    // is written anyway before the list is seen.
    PyObject **slots = PyMem_New(PyObject *, 3 * count);
    if (slots == NULL && count > 0) {
        Py_DECREF(list);
        PyErr_NoMemory();
        return -1;
    }
    if (count >= kHugePageThreshold) {
        advise_huge_pages(slots, 3 * count * sizeof(PyObject *));
    }
    PyListObject *items = reinterpret_cast<PyListObject *>(list);
    items->ob_item = slots;
    items->allocated = 3 * count;
    result->list = list;
    result->next = slots;
    result->use_table = count >= kTableThreshold;
    result->stream = count >= kStreamThreshold;
    result->pending = false;
    if (result->use_table) {
        std::memset(result->cached, 0, sizeof result->cached);
        std::memset(result->owed, 0, sizeof result->owed);
    }
    return 0;
}

namespace {

// Taking references one Py_INCREF at a time keeps to the interpreter's own
// rules (newer ones leave immortal objects' counts alone); the compiler
// folds the loop where the count is a plain field.
void add_references(PyObject *object, Py_ssize_t count)
{
    for (; count > 0; --count) {
        Py_INCREF(object);
    }
}

// The int for level with one new reference per slot. Each depth value gets
// its own int, except where the interpreter caches the int, which is what
// asking for it again would return anyway. A cached int is born with a count
// above the one reference it hands out; it goes into the table.
PyObject *level_int(Result *result, std::int32_t level)
{
    PyObject *value = PyLong_FromLong(level);
    if (value == NULL) {
        return NULL;
    }
    if (result->use_table && level >= 0 && level < kTableSize &&
        Py_REFCNT(value) > 1) {
        result->cached[level] = value;
    }
    add_references(value, 2);
    return value;
}

// A list too large for the cache is written past it: reading each of its
// lines in before overwriting it would double the memory traffic of the
// writes. A small list is better left in the cache for its caller.
template <bool Stream>
inline void store_slots(PyObject **slots, PyObject *value)
{
#if defined(VELMORA_STREAMING_STORES)
    if (Stream) {
        const long long bits = reinterpret_cast<long long>(value);
        _mm_stream_si64(reinterpret_cast<long long *>(slots), bits);
        _mm_stream_si64(reinterpret_cast<long long *>(slots + 1), bits);
        _mm_stream_si64(reinterpret_cast<long long *>(slots + 2), bits);
        return;
    }
#endif
    slots[0] = value;
    slots[1] = value;
    slots[2] = value;
}

template <bool Stream>
int write_levels(Result *result, const std::int32_t *levels, Py_ssize_t count)
{
    PyObject **slots = result->next;
    const bool use_table = result->use_table;
    PyObject *const *cached = result->cached;
    Py_ssize_t(*owed)[kTableSize] = result->owed;
    result->pending |= use_table;  // may owe references from here on
    for (Py_ssize_t k = 0; k < count; ++k, slots += 3) {
        const std::int32_t level = levels[k];
        PyObject *value;
        if (use_table && static_cast<std::uint32_t>(level) < kTableSize &&
            (value = cached[level]) != NULL) {
            owed[static_cast<std::size_t>(k) % kBanks][level] += 3;
        }
        else {
            value = level_int(result, level);
            if (value == NULL) {
                result->next = slots;
                return -1;
            }
        }
        store_slots<Stream>(slots, value);
    }
    result->next = slots;
    return 0;
}

}  // namespace

int result_write(Result *result, const std::int32_t *levels, Py_ssize_t count)
{
    return result->stream ? write_levels<true>(result, levels, count)
                          : write_levels<false>(result, levels, count);
}

void result_settle(Result *result)
{
    if (!result->pending) {
        return;
    }
    for (int level = 0; level < kTableSize; ++level) {
        Py_ssize_t owed = 0;
        for (int bank = 0; bank < kBanks; ++bank) {
            owed += result->owed[bank][level];
            result->owed[bank][level] = 0;
        }
        if (owed > 0) {
            add_references(result->cached[level], owed);
        }
    }
    result->pending = false;
}

PyObject *result_finish(Result *result, int status)
{
#if defined(VELMORA_STREAMING_STORES)
    if (result->stream) {
        _mm_sfence();  // the streamed slots are in place before the list is seen
    }
#endif
    result_settle(result);
    PyObject *list = result->list;
    PyObject **first = reinterpret_cast<PyListObject *>(list)->ob_item;
    Py_SET_SIZE(list, result->next - first);
    if (status < 0) {
        Py_DECREF(list);
        return NULL;
    }
    PyObject_GC_Track(list);
    return list;
}

}  // namespace velmora
