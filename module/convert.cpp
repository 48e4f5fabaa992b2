// convert: reads depth values from a list, a tuple, a float buffer or any
// other iterable of real numbers and writes their grey levels to the result.
//
// The helpers below follow the C API's conventions (NULL or -1 with an
// exception set); convert() itself hands a failure to Boost.Python.
#include "convert.hpp"

#include <boost/python/errors.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// The depth value of an item that is not a float: a real number converts
// through __float__ or __index__, which may run arbitrary Python code.
int real_number_depth(PyObject *item, Py_ssize_t position, double *depth)
{
    const PyNumberMethods *number = Py_TYPE(item)->tp_as_number;
    if (number == NULL ||
        (number->nb_float == NULL && number->nb_index == NULL)) {
        PyErr_Format(PyExc_TypeError,
                     "convert() item %zd must be a real number, not %.200s",
                     position, Py_TYPE(item)->tp_name);
        return -1;
    }
    *depth = PyFloat_AsDouble(item);
    if (*depth == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    return 0;
}

// The float objects of a list lie wherever they were allocated; asking for
// the one this many items ahead hides most of the wait for memory.
constexpr Py_ssize_t kPrefetchDistance = 256;

inline void prefetch_item(PyObject *const *items, Py_ssize_t index,
                          Py_ssize_t count)
{
#if defined(__GNUC__)
    if (index < count) {
        __builtin_prefetch(items[index]);
    }
#else
    static_cast<void>(items);
    static_cast<void>(index);
    static_cast<void>(count);
#endif
}

// Writes the levels of depths[0..count), count at most kBlock.
int write_depths(Result *result, const double *depths, Py_ssize_t count,
                 const DepthScale &scale)
{
    std::int32_t levels[kBlock];
    grey_levels(scale, depths, levels, count);
    return result_write(result, levels, count);
}

// Writes the levels of the floats at the start of items[0..count), which
// runs no Python code. Returns how many floats there were, or -1.
Py_ssize_t write_leading_floats(Result *result, PyObject *const *items,
                                Py_ssize_t count, const DepthScale &scale)
{
    Py_ssize_t done = 0;
    while (done < count) {
        double depths[kBlock];
        const Py_ssize_t block = std::min<Py_ssize_t>(kBlock, count - done);
        Py_ssize_t floats = 0;
        for (; floats < block && PyFloat_Check(items[done + floats]); ++floats) {
            prefetch_item(items, done + floats + kPrefetchDistance, count);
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

// Writes the levels of items[0..count), which stand at first onwards in the
// input, from an array that no Python code can change while it is read: a
// tuple's, or a list only this call holds.
int write_items(Result *result, PyObject *const *items, Py_ssize_t first,
                Py_ssize_t count, const DepthScale &scale)
{
    Py_ssize_t k = 0;
    for (;;) {
        const Py_ssize_t floats =
            write_leading_floats(result, items + k, count - k, scale);
        if (floats < 0) {
            return -1;
        }
        k += floats;
        if (k == count) {
            return 0;
        }
        result_settle(result);
        double depth;
        if (real_number_depth(items[k], first + k, &depth) < 0 ||
            write_depths(result, &depth, 1, scale) < 0) {
            return -1;
        }
        ++k;
    }
}

PyObject *convert_stable_sequence(PyObject *sequence, const DepthScale &scale)
{
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    Result result;
    if (result_start(&result, count) < 0) {
        return NULL;
    }
    const int status = write_items(&result, PySequence_Fast_ITEMS(sequence),
                                   0, count, scale);
    return result_finish(&result, status);
}

PyObject *convert_list(PyObject *list, const DepthScale &scale)
{
    const Py_ssize_t count = PyList_GET_SIZE(list);
    Result result;
    if (result_start(&result, count) < 0) {
        return NULL;
    }
    // Reading a float runs no Python code, so the leading floats are read in
    // place.
    const Py_ssize_t floats =
        write_leading_floats(&result, PySequence_Fast_ITEMS(list), count, scale);
    int status = floats < 0 ? -1 : 0;
    if (status == 0 && floats < count) {
        // From here on an item's __float__ may empty, grow or refill the
        // list, so the rest is read from a copy that holds its own
        // references to the items.
        PyObject *rest = PyList_GetSlice(list, floats, count);
        if (rest == NULL) {
            status = -1;
        }
        else {
            status = write_items(&result, PySequence_Fast_ITEMS(rest), floats,
                                 count - floats, scale);
            Py_DECREF(rest);
        }
    }
    return result_finish(&result, status);
}

PyObject *convert_iterable(PyObject *depths, const DepthScale &scale)
{
    PyObject *iterator = PyObject_GetIter(depths);
    if (iterator == NULL) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return refuse_depths(depths);
        }
        return NULL;
    }
    PyObject *items = PySequence_List(iterator);
    Py_DECREF(iterator);
    if (items == NULL) {
        return NULL;
    }
    PyObject *converted = convert_stable_sequence(items, scale);
    Py_DECREF(items);
    return converted;
}

// The element type of a buffer format, or 0 for any other format. Only
// native byte order is read: '@' and '=' name it, as does '<' or '>' where
// it is the machine's own.
char float_format(const char *format)
{
    if (format == NULL) {
        return 0;  // no format means unsigned bytes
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

// Walks the buffer in C (row-major) order, whatever its strides. Elements
// are copied out with memcpy because a strided view need not be aligned.
template <typename Element>
int write_buffer(Result *result, const Py_buffer &view, const DepthScale &scale)
{
    const int last = view.ndim - 1;
    const Py_ssize_t row_length = view.shape[last];
    const Py_ssize_t step = view.strides[last];
    Py_ssize_t index[PyBUF_MAX_NDIM] = {};
    for (;;) {
        const char *row = static_cast<const char *>(view.buf);
        for (int axis = 0; axis < last; ++axis) {
            row += index[axis] * view.strides[axis];
        }
        for (Py_ssize_t i = 0; i < row_length; i += kBlock) {
            double depths[kBlock];
            const Py_ssize_t block = std::min<Py_ssize_t>(kBlock, row_length - i);
            for (Py_ssize_t b = 0; b < block; ++b) {
                Element depth;
                std::memcpy(&depth, row + (i + b) * step, sizeof depth);
                depths[b] = depth;
            }
            if (write_depths(result, depths, block, scale) < 0) {
                return -1;
            }
        }
        int axis = last - 1;
        while (axis >= 0 && ++index[axis] == view.shape[axis]) {
            index[axis] = 0;
            --axis;
        }
        if (axis < 0) {
            return 0;
        }
    }
}

// The number of elements of a buffer of at least one dimension, or -1 with
// MemoryError where that overflows.
Py_ssize_t element_count(const Py_buffer &view)
{
    Py_ssize_t count = 1;
    for (int axis = 0; axis < view.ndim; ++axis) {
        if (view.shape[axis] == 0) {
            return 0;
        }
        if (count > PY_SSIZE_T_MAX / view.shape[axis]) {
            PyErr_NoMemory();
            return -1;
        }
        count *= view.shape[axis];
    }
    return count;
}

PyObject *convert_buffer(PyObject *depths, const DepthScale &scale)
{
    Py_buffer view;
    if (PyObject_GetBuffer(depths, &view, PyBUF_RECORDS_RO) < 0) {
        return NULL;
    }
    PyObject *converted = NULL;
    Result result;
    Py_ssize_t count;
    int status;
    const char element = float_format(view.format);
    if (element == 0) {
        PyErr_Format(PyExc_TypeError,
                     "convert() reads buffers of float64 ('d') or float32 "
                     "('f') in native byte order, not format '%.50s'",
                     view.format == NULL ? "B" : view.format);
        goto done;
    }
    // NumPy scalars and 0-d arrays are buffers too, but single numbers.
    if (view.ndim == 0) {
        PyErr_Format(PyExc_TypeError,
                     "convert() argument 1 is a single number (a 0-d "
                     "%.200s), not a sequence of depth values",
                     Py_TYPE(depths)->tp_name);
        goto done;
    }
    if (view.ndim > PyBUF_MAX_NDIM) {
        PyErr_Format(PyExc_TypeError,
                     "convert() reads buffers of at most %d dimensions, not %d",
                     PyBUF_MAX_NDIM, view.ndim);
        goto done;
    }
    count = element_count(view);
    if (count < 0 || result_start(&result, count) < 0) {
        goto done;
    }
    status = 0;
    if (count > 0) {
        status = element == 'd' ? write_buffer<double>(&result, view, scale)
                                : write_buffer<float>(&result, view, scale);
    }
    converted = result_finish(&result, status);

done:
    PyBuffer_Release(&view);
    return converted;
}

PyObject *convert_depths(PyObject *depths, const DepthScale &scale)
{
    if (PyList_Check(depths)) {
        return convert_list(depths, scale);
    }
    if (PyTuple_Check(depths)) {
        return convert_stable_sequence(depths, scale);
    }
    // Text and bytes are iterable, and bytes are buffers, but neither holds
    // depth values.
    if (PyUnicode_Check(depths) || PyBytes_Check(depths) ||
        PyByteArray_Check(depths)) {
        return refuse_depths(depths);
    }
    if (PyObject_CheckBuffer(depths)) {
        return convert_buffer(depths, scale);
    }
    return convert_iterable(depths, scale);
}

}  // namespace

PyObject *convert(PyObject *depths, double near_plane, double far_plane)
{
    PyObject *result =
        convert_depths(depths, make_depth_scale(near_plane, far_plane));
    if (result == NULL) {
        boost::python::throw_error_already_set();
    }
    return result;
}

}  // namespace velmora
