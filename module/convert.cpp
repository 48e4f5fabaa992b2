// convert: reads depth values from a list, a tuple, a float buffer or any
// other iterable of real numbers and builds the list of grey levels.
//
// The helpers below follow the C API's conventions (NULL or -1 with an
// exception set); convert() itself hands a failure to Boost.Python.
#include "convert.hpp"

#include <boost/python/errors.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "depth.hpp"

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

// A new list with three empty (NULL) slots per depth value. While slots are
// empty it stays untracked by the garbage collector, so that Python code run
// by an item's __float__ cannot reach it through gc.get_objects();
// convert() tracks it once it is full.
PyObject *new_result(Py_ssize_t count)
{
    if (count > PY_SSIZE_T_MAX / 3) {
        return PyErr_NoMemory();
    }
    PyObject *result = PyList_New(3 * count);
    if (result == NULL) {
        return NULL;
    }
    PyObject_GC_UnTrack(result);
    return result;
}

PyObject **list_slots(PyObject *list)
{
    return reinterpret_cast<PyListObject *>(list)->ob_item;
}

// Levels are computed a block at a time before their int objects are made,
// so that the divisions of a block overlap instead of each waiting behind
// the call that makes the previous int.
constexpr Py_ssize_t kBlock = 256;

// Writes levels[0..count) to slots, three slots per level. Each level gets
// its own int object, with one reference per slot; only an int that the
// interpreter caches (born with a count above the one reference it hands
// out) is shared by a run of equal levels, which is what asking for it
// again would return anyway. A run's references are added in one loop that
// the compiler can fold, instead of a chain of increments that each wait for
// the one before.
int emit_levels(const std::int32_t *levels, Py_ssize_t count, PyObject **slots)
{
    Py_ssize_t k = 0;
    while (k < count) {
        const std::int32_t level = levels[k];
        PyObject *value = PyLong_FromLong(level);
        if (value == NULL) {
            return -1;
        }
        Py_ssize_t end = k + 1;
        if (Py_REFCNT(value) > 1) {
            while (end < count && levels[end] == level) {
                ++end;
            }
        }
        // value came with the first slot's reference.
        for (Py_ssize_t more = 3 * (end - k) - 1; more > 0; --more) {
            Py_INCREF(value);
        }
        for (; k < end; ++k, slots += 3) {
            slots[0] = value;
            slots[1] = value;
            slots[2] = value;
        }
    }
    return 0;
}

// Floats are read directly. Other real numbers go through __float__ or
// __index__, which may run arbitrary Python code.
int item_depth(PyObject *item, Py_ssize_t position, double *depth)
{
    if (PyFloat_Check(item)) {
        *depth = PyFloat_AS_DOUBLE(item);
        return 0;
    }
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

// Fills the slots of the floats at the start of items[0..count), which runs
// no Python code. Returns how many floats there were, or -1 on error.
Py_ssize_t fill_leading_floats(PyObject *const *items, Py_ssize_t count,
                               const DepthScale &scale, PyObject **slots)
{
    Py_ssize_t done = 0;
    while (done < count) {
        std::int32_t levels[kBlock];
        const Py_ssize_t block = std::min(kBlock, count - done);
        Py_ssize_t floats = 0;
        for (; floats < block && PyFloat_Check(items[done + floats]); ++floats) {
            levels[floats] =
                grey_level(scale, PyFloat_AS_DOUBLE(items[done + floats]));
        }
        if (emit_levels(levels, floats, slots + 3 * done) < 0) {
            return -1;
        }
        done += floats;
        if (floats < block) {
            break;
        }
    }
    return done;
}

// Fills the slots of items[0..count), which stand at first onwards in the
// input, from an array that no Python code can change while it is read: a
// tuple's, or a list only this call holds.
int fill_from_items(PyObject *const *items, Py_ssize_t first, Py_ssize_t count,
                    const DepthScale &scale, PyObject **slots)
{
    Py_ssize_t k = 0;
    for (;;) {
        const Py_ssize_t floats =
            fill_leading_floats(items + k, count - k, scale, slots + 3 * k);
        if (floats < 0) {
            return -1;
        }
        k += floats;
        if (k == count) {
            return 0;
        }
        double depth;
        if (item_depth(items[k], first + k, &depth) < 0) {
            return -1;
        }
        const std::int32_t level = grey_level(scale, depth);
        if (emit_levels(&level, 1, slots + 3 * k) < 0) {
            return -1;
        }
        ++k;
    }
}

PyObject *convert_stable_sequence(PyObject *sequence, const DepthScale &scale)
{
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    PyObject *result = new_result(count);
    if (result == NULL) {
        return NULL;
    }
    if (fill_from_items(PySequence_Fast_ITEMS(sequence), 0, count, scale,
                        list_slots(result)) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    return result;
}

PyObject *convert_list(PyObject *list, const DepthScale &scale)
{
    const Py_ssize_t count = PyList_GET_SIZE(list);
    PyObject *result = new_result(count);
    if (result == NULL) {
        return NULL;
    }
    PyObject **slots = list_slots(result);

    // Reading a float runs no Python code, so the leading floats are read in
    // place.
    const Py_ssize_t floats =
        fill_leading_floats(PySequence_Fast_ITEMS(list), count, scale, slots);
    if (floats < 0) {
        goto error;
    }
    if (floats < count) {
        // From here on an item's __float__ may empty, grow or refill the
        // list, so the rest is read from a copy that holds its own
        // references to the items.
        PyObject *rest = PyList_GetSlice(list, floats, count);
        if (rest == NULL) {
            goto error;
        }
        const int status = fill_from_items(PySequence_Fast_ITEMS(rest), floats,
                                           count - floats, scale,
                                           slots + 3 * floats);
        Py_DECREF(rest);
        if (status < 0) {
            goto error;
        }
    }
    return result;

error:
    Py_DECREF(result);
    return NULL;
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
    PyObject *result = convert_stable_sequence(items, scale);
    Py_DECREF(items);
    return result;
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

// Walks the buffer in C (row-major) order, whatever its strides. The
// elements are copied out with memcpy because a strided view need not be
// aligned.
template <typename Element>
int fill_from_buffer(const Py_buffer &view, const DepthScale &scale,
                     PyObject **slots)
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
            std::int32_t levels[kBlock];
            const Py_ssize_t block = std::min(kBlock, row_length - i);
            for (Py_ssize_t b = 0; b < block; ++b) {
                Element depth;
                std::memcpy(&depth, row + (i + b) * step, sizeof depth);
                levels[b] = grey_level(scale, depth);
            }
            if (emit_levels(levels, block, slots) < 0) {
                return -1;
            }
            slots += 3 * block;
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

PyObject *convert_buffer(PyObject *depths, const DepthScale &scale)
{
    Py_buffer view;
    if (PyObject_GetBuffer(depths, &view, PyBUF_RECORDS_RO) < 0) {
        return NULL;
    }
    PyObject *result = NULL;
    Py_ssize_t count = 1;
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
    for (int axis = 0; axis < view.ndim && count > 0; ++axis) {
        if (view.shape[axis] > 0 && count > PY_SSIZE_T_MAX / view.shape[axis]) {
            PyErr_NoMemory();
            goto done;
        }
        count *= view.shape[axis];
    }
    result = new_result(count);
    if (result == NULL || count == 0) {
        goto done;
    }
    if ((element == 'd'
             ? fill_from_buffer<double>(view, scale, list_slots(result))
             : fill_from_buffer<float>(view, scale, list_slots(result))) < 0) {
        Py_CLEAR(result);
    }

done:
    PyBuffer_Release(&view);
    return result;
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
    PyObject_GC_Track(result);
    return result;
}

}  // namespace velmora
