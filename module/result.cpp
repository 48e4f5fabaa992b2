// The result list's building: its item array allocated once at its final
// length, ints shared between slots and with the interpreter's cache, and
// stores past the processor's caches for large results.
#include "result.hpp"

#include <cassert>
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

// The result's item array is written directly, which only the full API of an
// interpreter with the global lock allows: a free-threaded build owns list
// item arrays differently, and the limited API hides them.
#if defined(Py_GIL_DISABLED)
#error "velmora writes list item arrays directly and needs an interpreter with the global lock"
#endif
#if defined(Py_LIMITED_API)
#error "velmora writes list item arrays directly, which the limited API does not allow"
#endif

namespace velmora {

namespace {

// Inputs of at least this many depth values look up the interpreter's cached
// ints for levels 0..255 in a tally of their own; shorter ones would not pay
// for clearing it.
constexpr Py_ssize_t kTallyThreshold = 512;
constexpr int kCachedLevels = 256;
// Results for at least this many depth values (1.5 MB of slots) are larger
// than the processor's own caches and are written past them: 5 to 10 % faster
// than plain stores from 10^5 to 10^6 values on the machine this was tuned
// on, and no slower beyond, where faulting in fresh pages dominates.
constexpr Py_ssize_t kStreamThreshold = 65536;
// Results for at least this many (6 MB of slots) ask for huge pages.
constexpr Py_ssize_t kHugePageThreshold = 262144;

}  // namespace

// The interpreter's cached ints for levels 0..255, as they are met, and the
// references to them that written slots hold but that are not yet added:
// one addition to a counter per value instead of three increments of the
// int's own count, settled once at the end. One counter a level measured
// 5 to 16 % faster than four banks of them by slot position (which would
// keep a long run of one level from being one chain of additions), even on
// a frame of a single level. It lives on the heap: a call whose item calls
// convert again keeps only a small frame on the C stack.
//
// Owing references is safe even if an allocation runs Python code meanwhile
// (a collection's finalizer): the ints are the interpreter's own, alive
// whatever their count says. Python code of the call's own, an item's
// __float__ or a signal handler, runs only after the owed references are
// added, so that it sees true counts.
//
// From 3.12 on the cached ints are immortal: their counts are never
// changed, and the tally only looks them up. Skipping the addition took a
// list of 10^5 values on 3.12.1 from 2.33 to 2.17 ns a value (median of 8
// paired runs, the list's freeing included), at the same instruction count:
// the owed counts' read-modify-write chains were what it cost.
constexpr bool kCachedIntsImmortal = PY_VERSION_HEX >= 0x030C0000;

struct Tally {
    PyObject *cached[kCachedLevels];  // borrowed: the interpreter keeps them
    Py_ssize_t owed[kCachedLevels];
    bool pending;  // false where every count in owed is zero
};

namespace {

// An item array this large is fresh memory from the operating system, and
// faulting it in 4 KB at a time costs as much as filling it; NumPy asks for
// huge pages for its large arrays for the same reason. Only the whole 2 MB
// pages inside the array are marked. Faulting the whole array in with one
// MADV_POPULATE_WRITE beforehand was no faster on Linux 7.3 (Zen 5, paired
// runs): 2.6 against 2.8 ns a value at 10^6, equal at 1080p and 4K.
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

int Result::start()
{
    PyObject *list = PyList_New(0);
    if (list == NULL) {
        return -1;
    }
    PyObject_GC_UnTrack(list);
    list_ = list;
    return 0;
}

int Result::reserve(Py_ssize_t count)
{
    if (count == 0) {
        return 0;
    }
    if (count > PY_SSIZE_T_MAX / kSlotsPerValue / static_cast<Py_ssize_t>(sizeof(PyObject *))) {
        PyErr_NoMemory();
        return -1;
    }
    // The item array is allocated here, once and at its final length, rather
    // than by PyList_New: that would clear all of it first, and every slot
    // is written anyway before the list is seen. PyMem memory is plain
    // memory: allocating it runs no Python code.
    const Py_ssize_t slot_count = kSlotsPerValue * count;
    PyObject **slots = PyMem_New(PyObject *, slot_count);
    if (slots == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    if (count >= kHugePageThreshold) {
        advise_huge_pages(slots, slot_count * sizeof(PyObject *));
    }
    PyListObject *items = reinterpret_cast<PyListObject *>(list_);
    items->ob_item = slots;
    items->allocated = slot_count;
    next_ = slots;
    end_ = slots + slot_count;
    stream_ = count >= kStreamThreshold;
    if (count >= kTallyThreshold) {
        // Without a tally every reference is taken at once, only slower.
        tally_ = PyMem_New(Tally, 1);
        if (tally_ != NULL) {
            std::memset(tally_, 0, sizeof *tally_);
        }
    }
    return 0;
}

namespace {

// Taking references one Py_INCREF at a time keeps to the interpreter's own
// rules; the compiler folds the loop where the count is a plain field. From
// 3.12 on, the interpreter's cached ints are immortal: their counts never
// change, and Py_INCREF would test that once per reference.
void add_references(PyObject *object, Py_ssize_t count)
{
#if PY_VERSION_HEX >= 0x030C0000
    if (_Py_IsImmortal(object)) {
        return;
    }
#endif
    for (; count > 0; --count) {
        Py_INCREF(object);
    }
}

// The int for level with one new reference per slot. Each depth value gets
// its own int, except where the interpreter caches the int, which is what
// asking for it again would return anyway. A cached int is born with a count
// above the one reference it hands out; it goes into the tally.
PyObject *level_int(Tally *tally, std::int32_t level)
{
    PyObject *value = PyLong_FromLong(level);
    if (value == NULL) {
        return NULL;
    }
    if (tally != NULL && level >= 0 && level < kCachedLevels && Py_REFCNT(value) > 1) {
        tally->cached[level] = value;
    }
    add_references(value, kSlotsPerValue - 1);
    return value;
}

// A list too large for the cache is written past it: reading each of its
// lines in before overwriting it would double the memory traffic of the
// writes. A small list is better left in the cache for its caller.
template <bool Stream>
inline void store_slots(PyObject **slots, PyObject *value)
{
    static_assert(kSlotsPerValue == 3, "a value's slots are stored one by one");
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

}  // namespace

template <bool Stream>
int Result::write_levels(const std::int32_t *levels, Py_ssize_t count)
{
    PyObject **slots = next_;
    assert(count <= (end_ - slots) / kSlotsPerValue);
    Tally *const tally = tally_;
    if (tally != NULL) {
        tally->pending = true;  // may owe references from here on
    }
    for (Py_ssize_t k = 0; k < count; ++k, slots += kSlotsPerValue) {
        const std::int32_t level = levels[k];
        PyObject *value;
        if (tally != NULL && static_cast<std::uint32_t>(level) < kCachedLevels &&
            (value = tally->cached[level]) != NULL) {
            if (!kCachedIntsImmortal) {
                tally->owed[level] += kSlotsPerValue;
            }
        }
        else {
            value = level_int(tally, level);
            if (value == NULL) {
                next_ = slots;
                return -1;
            }
        }
        store_slots<Stream>(slots, value);
    }
    next_ = slots;
    return 0;
}

int Result::write(const std::int32_t *levels, Py_ssize_t count)
{
    return stream_ ? write_levels<true>(levels, count) : write_levels<false>(levels, count);
}

void Result::pay_owed()
{
    Tally *const tally = tally_;
    if (tally == NULL || !tally->pending) {
        return;
    }
    for (int level = 0; level < kCachedLevels; ++level) {
        if (tally->owed[level] > 0) {
            add_references(tally->cached[level], tally->owed[level]);
            tally->owed[level] = 0;
        }
    }
    tally->pending = false;
}

void Result::untally()
{
    pay_owed();
    PyMem_Free(tally_);
    tally_ = NULL;
}

void Result::settle()
{
#if defined(VELMORA_STREAMING_STORES)
    if (stream_) {
        _mm_sfence();  // the streamed slots are in place before the list is seen
    }
#endif
    untally();
    if (next_ != NULL) {
        PyObject **first = reinterpret_cast<PyListObject *>(list_)->ob_item;
        Py_SET_SIZE(list_, next_ - first);
    }
}

PyObject *Result::finish()
{
    settle();
    assert(next_ == end_);
    PyObject *list = list_;
    list_ = NULL;
    PyObject_GC_Track(list);
    return list;
}

void Result::release()
{
    settle();
    PyObject *list = list_;
    list_ = NULL;
    Py_DECREF(list);
}

}  // namespace velmora
