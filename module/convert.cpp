// convert: reads depth values from a list, a tuple, a float buffer or any
// other iterable of real numbers and writes their grey levels to the result.
//
// The helpers below follow the C API's conventions (NULL or -1 with an
// exception set); convert() itself hands a failure to Boost.Python.
//
// Python code can run in the middle of a call: an item's __float__, and
// inside any call that creates or frees a Python object, a collection's
// finalizers, weakref callbacks and gc callbacks, during which other threads
// may take the interpreter lock. So no pointer into, or length of, an object
// that Python code can change is kept across such a call: a list's items and
// size are fetched afresh after each one. What the call makes for its own
// use is out of reach of Python code: copies of items live in memory of its
// own (Items), never in a Python list, and the result is untracked until it
// is complete.
#include "convert.hpp"

#include <boost/config.hpp>
#include <boost/python/errors.hpp>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "depth.hpp"
#include "result.hpp"

namespace velmora {
namespace {

PyObject *refuse_depths(PyObject *depths)
{
    PyErr_Format(PyExc_TypeError,
                 "convert() argument 1 must be a sequence of real numbers or "
                 "a float32/float64 buffer, not %.200s",
                 Py_TYPE(depths)->tp_name);
    return NULL;
}

int refuse_item(PyObject *item, Py_ssize_t position)
{
    PyErr_Format(PyExc_TypeError, "convert() item %zd must be a real number, not %.200s",
                 position, Py_TYPE(item)->tp_name);
    return -1;
}

// The items of a list that Python code may change whenever it runs.
class ListItems {
public:
    explicit ListItems(PyObject *list) : list_(list) {}

    // The items as they are now, or NULL with RuntimeError where the list no
    // longer holds count of them.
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

// The last type of item found to be a real number, owned so that its address
// cannot be taken by another type while the call runs. Deciding may export a
// buffer; items of one list are mostly of one type.
class KnownRealType {
public:
    KnownRealType() = default;
    KnownRealType(const KnownRealType &) = delete;
    KnownRealType &operator=(const KnownRealType &) = delete;
    ~KnownRealType() { Py_XDECREF(type_); }

    // 1 where item is a real number, 0 where it is not, -1 on error.
    int check(PyObject *item)
    {
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(item));
        if (type == type_) {
            return 1;
        }
        const int real = is_real_number(item);
        if (real == 1) {
            PyObject *previous = type_;
            Py_INCREF(type);
            type_ = type;
            Py_XDECREF(previous);
        }
        return real;
    }

private:
    // A real number converts through __float__ or __index__, and is not
    // complex. NumPy's complex scalars are not complex objects, and their
    // __float__ drops the imaginary part with a warning; like every NumPy
    // scalar they export a buffer, whose format says that they are complex.
    static int is_real_number(PyObject *item)
    {
        const PyNumberMethods *number = Py_TYPE(item)->tp_as_number;
        if (number == NULL || (number->nb_float == NULL && number->nb_index == NULL) ||
            PyComplex_Check(item)) {
            return 0;
        }
        if (!PyObject_CheckBuffer(item)) {
            return 1;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(item, &view, PyBUF_RECORDS_RO) < 0) {
            return -1;
        }
        const char *format = view.format == NULL ? "B" : view.format;
        if (*format != '\0' && std::strchr("@=<>!", *format) != NULL) {
            ++format;
        }
        const bool complex_number = *format == 'Z';
        PyBuffer_Release(&view);
        return complex_number ? 0 : 1;
    }

    PyObject *type_ = NULL;  // owned
};

// The depth value of an item that is not a float. Ints convert exactly as
// float() converts them; any other real number through __float__ or
// __index__, which may run arbitrary Python code.
int real_number_depth(PyObject *item, Py_ssize_t position, KnownRealType *known, double *depth)
{
    if (PyLong_CheckExact(item) || PyBool_Check(item)) {
        *depth = PyLong_AsDouble(item);
    }
    else {
        const int real = known->check(item);
        if (real <= 0) {
            return real < 0 ? -1 : refuse_item(item, position);
        }
        *depth = PyFloat_AsDouble(item);
    }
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

BOOST_FORCEINLINE void prefetch_item(PyObject *const *items, Py_ssize_t index, Py_ssize_t count)
{
    if (index < count) {
        prefetch(items[index]);
    }
}

// Writes the levels of depths[0..count), count at most kBlock. Not inlined,
// so that its array is on the C stack only while it runs, not in the frames
// of the readers that stay there while an item calls convert again.
BOOST_NOINLINE int write_depths(Result *result, const double *depths, Py_ssize_t count,
                                const DepthScale &scale)
{
    std::int32_t levels[kBlock];
    block_levels(scale, depths, levels, count);
    return result_write(result, levels, count);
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
// a float runs no Python code; writing a block creates ints, so the items are
// fetched afresh for every block. Returns the position of the first item
// that is not a float (count where there is none), or -1.
template <bool Prefetch, typename Source>
Py_ssize_t write_leading_floats_of(Result *result, const Source &source, Py_ssize_t count,
                                   const DepthScale &scale)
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
        if (write_depths(result, depths, floats, scale) < 0) {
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
Py_ssize_t write_leading_floats(Result *result, const Source &source, Py_ssize_t count,
                                const DepthScale &scale)
{
    return count >= kPrefetchThreshold
               ? write_leading_floats_of<true>(result, source, count, scale)
               : write_leading_floats_of<false>(result, source, count, scale);
}

// Writes the levels of items[0..count), which stand at first onwards in the
// input and which no Python code can change.
int write_items(Result *result, PyObject *const *items, Py_ssize_t first, Py_ssize_t count,
                const DepthScale &scale)
{
    Py_ssize_t done = write_leading_floats(result, FixedItems{items}, count, scale);
    if (done < 0) {
        return -1;
    }
    // From the first item that is not a float on, items run Python code,
    // which must see every reference in place.
    result_untally(result);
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
        if (write_depths(result, depths, block, scale) < 0) {
            return -1;
        }
        done += block;
    }
    return 0;
}

PyObject *convert_fixed_items(PyObject *const *items, Py_ssize_t count, const DepthScale &scale)
{
    Result result;
    if (result_start(&result) < 0) {
        return NULL;
    }
    int status = result_reserve(&result, count);
    if (status == 0) {
        status = write_items(&result, items, 0, count, scale);
    }
    return result_finish(&result, status);
}

PyObject *convert_list(PyObject *list, const DepthScale &scale)
{
    Result result;
    if (result_start(&result) < 0) {
        return NULL;
    }
    // Read after the result exists: making it may have run Python code.
    const Py_ssize_t count = PyList_GET_SIZE(list);
    int status = result_reserve(&result, count);
    if (status == 0) {
        const Py_ssize_t floats = write_leading_floats(&result, ListItems{list}, count, scale);
        status = floats < 0 ? -1 : 0;
        if (status == 0 && floats < count) {
            // An item's __float__ may empty, grow or refill the list, so the
            // rest is read from a copy taken now.
            Items rest;
            status = rest.copy_list(list, floats, count);
            if (status == 0) {
                status = write_items(&result, rest.data(), floats, rest.size(), scale);
            }
        }
    }
    return result_finish(&result, status);
}

PyObject *convert_iterable(PyObject *depths, const DepthScale &scale)
{
    PyObject *iterator = PyObject_GetIter(depths);  // owned
    if (iterator == NULL) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return refuse_depths(depths);
        }
        return NULL;
    }
    Items items;
    PyObject *item;  // owned, while it is appended
    while ((item = PyIter_Next(iterator)) != NULL) {
        const int appended = items.append(item);
        Py_DECREF(item);
        if (appended < 0) {
            break;
        }
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) {
        return NULL;
    }
    return convert_fixed_items(items.data(), items.size(), scale);
}

// A buffer of depth values, released when it goes out of scope.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView()
    {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    // Exports depths' buffer. Returns -1 with an exception set: MemoryError
    // as it comes, any other failure of the exporter as TypeError.
    int get(PyObject *depths)
    {
        if (PyObject_GetBuffer(depths, &view_, PyBUF_RECORDS_RO) == 0) {
            held_ = true;
            return 0;
        }
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyObject *type, *value, *traceback;  // owned
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != NULL) {
            PyErr_Format(PyExc_TypeError, "convert() cannot read the buffer of %.200s: %S",
                         Py_TYPE(depths)->tp_name, value);
        }
        else {
            PyErr_Format(PyExc_TypeError, "convert() cannot read the buffer of %.200s",
                         Py_TYPE(depths)->tp_name);
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return -1;
    }

    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_;
    bool held_ = false;
};

// The element type of a buffer format, or 0 for any other format. Only
// native byte order is read: '@' and '=' name it, as does '<' or '>' where
// it is the machine's own. A buffer without a format holds unsigned bytes.
char float_format(const char *format)
{
    if (format == NULL) {
        return 0;
    }
    const std::uint16_t probe = 1;
    unsigned char low_byte;
    std::memcpy(&low_byte, &probe, 1);
    const char native_order = low_byte == 1 ? '<' : '>';
    if (*format == '@' || *format == '=' || *format == native_order) {
        ++format;
    }
    if ((*format == 'd' || *format == 'f') && format[1] == '\0') {
        return *format;
    }
    return 0;
}

// A buffer's elements as axes walked in C (row-major) order. The exporter
// may leave shape and strides NULL (ctypes leaves strides NULL even when
// they are asked for): then the buffer is one-dimensional, or C-contiguous.
// Axes of length 1 are dropped and axes contiguous with the next one are
// merged into it, so that a (H, W, 1) frame is walked as one row.
struct Axes {
    int ndim;
    Py_ssize_t count;  // elements in all
    Py_ssize_t shape[PyBUF_MAX_NDIM];
    Py_ssize_t strides[PyBUF_MAX_NDIM];
};

// Returns -1 with MemoryError where the element count overflows.
int buffer_axes(const Py_buffer &view, Py_ssize_t element_size, Axes *axes)
{
    const int ndim = view.shape == NULL ? 1 : view.ndim;
    Py_ssize_t shape[PyBUF_MAX_NDIM];
    Py_ssize_t strides[PyBUF_MAX_NDIM];
    if (view.shape == NULL) {
        shape[0] = view.len / element_size;
    }
    else {
        std::copy(view.shape, view.shape + ndim, shape);
    }
    if (view.strides != NULL) {
        std::copy(view.strides, view.strides + ndim, strides);
    }
    else {
        Py_ssize_t stride = element_size;
        for (int axis = ndim - 1; axis >= 0; --axis) {
            strides[axis] = stride;
            stride *= shape[axis];
        }
    }
    axes->ndim = 0;
    axes->count = 1;
    for (int axis = 0; axis < ndim; ++axis) {
        if (shape[axis] == 0) {
            axes->count = 0;
            return 0;
        }
        if (axes->count > PY_SSIZE_T_MAX / shape[axis]) {
            PyErr_NoMemory();
            return -1;
        }
        axes->count *= shape[axis];
        if (shape[axis] == 1) {
            continue;
        }
        const int last = axes->ndim - 1;
        if (last >= 0 && axes->strides[last] == strides[axis] * shape[axis]) {
            axes->shape[last] *= shape[axis];
            axes->strides[last] = strides[axis];
        }
        else {
            axes->shape[axes->ndim] = shape[axis];
            axes->strides[axes->ndim] = strides[axis];
            ++axes->ndim;
        }
    }
    if (axes->ndim == 0) {  // a single element
        axes->shape[0] = 1;
        axes->strides[0] = element_size;
        axes->ndim = 1;
    }
    return 0;
}

// Walks the buffer in C order, a block at a time across row ends. Elements
// are copied out with memcpy because a strided view need not be aligned;
// where a whole block of aligned doubles lies side by side in the row, as in
// any contiguous float64 array, it is read in place. Python code that runs
// while a block is written may change the values but not free the memory:
// the export holds it.
template <typename Element>
int write_buffer(Result *result, const char *start, const Axes &axes, const DepthScale &scale)
{
    const int last = axes.ndim - 1;
    const Py_ssize_t row_length = axes.shape[last];
    const Py_ssize_t step = axes.strides[last];
    const bool doubles_side_by_side =
        std::is_same<Element, double>::value && step == sizeof(double);
    Py_ssize_t index[PyBUF_MAX_NDIM] = {};
    const char *row = start;
    Py_ssize_t column = 0;
    // Moves count elements on along the row, to the next row's start in C
    // order at its end.
    auto advance = [&](Py_ssize_t count) {
        column += count;
        if (column < row_length) {
            return;
        }
        column = 0;
        int axis = last - 1;
        while (axis >= 0 && ++index[axis] == axes.shape[axis]) {
            index[axis] = 0;
            --axis;
        }
        row = start;
        for (axis = 0; axis < last; ++axis) {
            row += index[axis] * axes.strides[axis];
        }
    };
    Py_ssize_t left = axes.count;
    while (left > 0) {
        const Py_ssize_t block = std::min<Py_ssize_t>(kBlock, left);
        const char *first = row + column * step;
        double depths[kBlock];
        const double *values = depths;
        if (doubles_side_by_side && row_length - column >= block &&
            reinterpret_cast<std::uintptr_t>(first) % alignof(double) == 0) {
            // The buffer's format says that these bytes are doubles.
            // cppcheck-suppress invalidPointerCast
            values = reinterpret_cast<const double *>(first);
            advance(block);
        }
        else {
            // A run at a time, each to the end of the block or of the row.
            for (Py_ssize_t filled = 0; filled < block;) {
                const Py_ssize_t run = std::min(block - filled, row_length - column);
                const char *from = row + column * step;
                for (Py_ssize_t b = 0; b < run; ++b) {
                    Element depth;
                    std::memcpy(&depth, from + b * step, sizeof depth);
                    depths[filled + b] = depth;
                }
                filled += run;
                advance(run);
            }
        }
        if (write_depths(result, values, block, scale) < 0) {
            return -1;
        }
        left -= block;
    }
    return 0;
}

// A frame whose columns lie closer together in memory than its rows (a
// Fortran-ordered or transposed array) would have each row read from as
// many cache lines and pages as it has values. Such a frame is read a band
// of rows at a time, column by column, into a C-ordered copy of this many
// values (256 KB, which the processor's cache holds), so that each line is
// read once a band. The column this many ahead is asked for while one is
// read: each column is on a page of its own, where the processor's own
// prefetching stops.
constexpr Py_ssize_t kBandValues = Py_ssize_t(1) << 15;
constexpr Py_ssize_t kColumnsAhead = 16;
constexpr Py_ssize_t kCacheLine = 64;

struct PyMemFree {
    void operator()(double *memory) const { PyMem_Free(memory); }
};

// Whether write_bands reads axes better than write_buffer does.
bool reads_better_in_bands(const Axes &axes)
{
    return axes.ndim == 2 && axes.shape[1] <= kBandValues / 2 &&
           std::abs(axes.strides[0]) < std::abs(axes.strides[1]);
}

// The band is the call's own memory; the export holds the buffer's.
template <typename Element>
int write_bands(Result *result, const char *start, const Axes &axes, const DepthScale &scale)
{
    const Py_ssize_t rows = axes.shape[0];
    const Py_ssize_t width = axes.shape[1];
    const Py_ssize_t band_rows = std::min(rows, kBandValues / width);
    std::unique_ptr<double[], PyMemFree> band(PyMem_New(double, band_rows *width));
    if (band == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t top = 0; top < rows; top += band_rows) {
        const Py_ssize_t height = std::min(band_rows, rows - top);
        for (Py_ssize_t column = 0; column < width; ++column) {
            const char *first = start + top * axes.strides[0] + column * axes.strides[1];
            if (column + kColumnsAhead < width) {
                const char *ahead = first + kColumnsAhead * axes.strides[1];
                for (Py_ssize_t byte = 0; byte < height * axes.strides[0]; byte += kCacheLine) {
                    prefetch(ahead + byte);
                }
            }
            for (Py_ssize_t row = 0; row < height; ++row) {
                Element depth;
                std::memcpy(&depth, first + row * axes.strides[0], sizeof depth);
                band[row * width + column] = depth;
            }
        }
        const Py_ssize_t values = height * width;
        for (Py_ssize_t done = 0; done < values; done += kBlock) {
            if (write_depths(result, &band[done], std::min(kBlock, values - done), scale) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

PyObject *convert_buffer(PyObject *depths, const DepthScale &scale)
{
    BufferView buffer;
    if (buffer.get(depths) < 0) {
        return NULL;
    }
    const Py_buffer &view = buffer.view();
    const char element = float_format(view.format);
    const Py_ssize_t element_size = element == 'd' ? 8 : 4;
    // Older ctypes gives an empty array an itemsize of 0.
    if (element == 0 || (view.itemsize != element_size && view.len != 0)) {
        PyErr_Format(PyExc_TypeError,
                     "convert() reads buffers of float64 ('d') or float32 "
                     "('f') in native byte order, not format '%.50s'",
                     view.format == NULL ? "B" : view.format);
        return NULL;
    }
    // NumPy scalars and 0-d arrays are buffers too, but single numbers.
    if (view.ndim == 0) {
        PyErr_Format(PyExc_TypeError,
                     "convert() argument 1 is a single number (a 0-d "
                     "%.200s), not a sequence of depth values",
                     Py_TYPE(depths)->tp_name);
        return NULL;
    }
    if (view.ndim > PyBUF_MAX_NDIM) {
        PyErr_Format(PyExc_TypeError,
                     "convert() reads buffers of at most %d dimensions, not %d", PyBUF_MAX_NDIM,
                     view.ndim);
        return NULL;
    }
    // This call reads no suboffsets: an exporter that needs them refuses it.
    Axes axes;
    if (buffer_axes(view, element_size, &axes) < 0) {
        return NULL;
    }
    Result result;
    if (result_start(&result) < 0) {
        return NULL;
    }
    int status = result_reserve(&result, axes.count);
    if (status == 0 && axes.count > 0) {
        const char *start = static_cast<const char *>(view.buf);
        if (reads_better_in_bands(axes)) {
            status = element == 'd' ? write_bands<double>(&result, start, axes, scale)
                                    : write_bands<float>(&result, start, axes, scale);
        }
        else {
            status = element == 'd' ? write_buffer<double>(&result, start, axes, scale)
                                    : write_buffer<float>(&result, start, axes, scale);
        }
    }
    return result_finish(&result, status);
}

PyObject *convert_depths(PyObject *depths, const DepthScale &scale)
{
    // Subclasses may change how they iterate: like list(), only exact lists
    // and tuples are read directly.
    if (PyList_CheckExact(depths)) {
        return convert_list(depths, scale);
    }
    if (PyTuple_CheckExact(depths)) {
        return convert_fixed_items(PySequence_Fast_ITEMS(depths), PyTuple_GET_SIZE(depths),
                                   scale);
    }
    // Text and bytes are iterable, and bytes are buffers, but neither holds
    // depth values; a set's order is not one the caller chose.
    if (PyUnicode_Check(depths) || PyBytes_Check(depths) || PyByteArray_Check(depths) ||
        PyAnySet_Check(depths)) {
        return refuse_depths(depths);
    }
    if (PyObject_CheckBuffer(depths)) {
        return convert_buffer(depths, scale);
    }
    return convert_iterable(depths, scale);
}

// Inputs of at most this many values take the short path below. Its arrays
// are in convert's own frame, which is on the C stack once for every level
// of nested calls, so they are kept small.
constexpr Py_ssize_t kShortInput = 8;

// A short exact list or tuple of floats, what a single call usually passes:
// every item is read before anything is allocated, so no Python code runs
// while the input is read, and the result is made at its final size and
// filled at once. Creating ints runs no Python code either (ints are not
// tracked by the collector, so making one never starts a collection): no
// code sees the list before it is complete, and it needs none of the
// untracked building of longer results. Returns false, having done nothing,
// for any other input.
inline bool convert_short_floats(PyObject *depths, const DepthScale &scale, PyObject **result)
{
    if (!PyList_CheckExact(depths) && !PyTuple_CheckExact(depths)) {
        return false;
    }
    const Py_ssize_t count = Py_SIZE(depths);
    if (count > kShortInput) {
        return false;
    }
    PyObject *const *items = PySequence_Fast_ITEMS(depths);
    double values[kShortInput];
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (!PyFloat_Check(items[k])) {
            return false;
        }
        values[k] = PyFloat_AS_DOUBLE(items[k]);
    }
    std::int32_t levels[kShortInput];
    grey_levels(scale, values, levels, count);
    PyObject *list = PyList_New(3 * count);
    for (Py_ssize_t k = 0; list != NULL && k < count; ++k) {
        PyObject *value = PyLong_FromLong(levels[k]);
        if (value == NULL) {
            Py_DECREF(list);  // frees the ints written; the rest are NULL
            list = NULL;
            break;
        }
        Py_INCREF(value);
        Py_INCREF(value);
        PyList_SET_ITEM(list, 3 * k, value);
        PyList_SET_ITEM(list, 3 * k + 1, value);
        PyList_SET_ITEM(list, 3 * k + 2, value);
    }
    *result = list;
    return true;
}

}  // namespace

PyObject *convert(PyObject *depths, double near_plane, double far_plane)
{
    const DepthScale scale = make_depth_scale(near_plane, far_plane);
    PyObject *result;
    if (!convert_short_floats(depths, scale, &result)) {
        // An item's __float__ may call convert again: the recursion limit
        // guards the C stack here as it does in the interpreter's own calls.
        if (Py_EnterRecursiveCall(" in convert()") != 0) {
            boost::python::throw_error_already_set();
        }
        result = convert_depths(depths, scale);
        Py_LeaveRecursiveCall();
    }
    if (result == NULL) {
        boost::python::throw_error_already_set();
    }
    return result;
}

}  // namespace velmora
