// convert: the short path for a few floats, and the dispatch of every other
// input (a list, a tuple, a float buffer or any other iterable of real
// numbers) to the reader of its kind.
#include "convert.hpp"

#include <boost/python/errors.hpp>

#include <cstdint>

#include "readers.hpp"
#include "stack.hpp"

namespace velmora {
namespace {

PyObject *convert_depths(PyObject *depths, const DepthScale &scale)
{
    // Subclasses may change how they iterate: like list(), only exact lists
    // and tuples are read directly.
    if (PyList_CheckExact(depths)) {
        return convert_list(depths, scale);
    }
    if (PyTuple_CheckExact(depths)) {
        return convert_tuple(depths, scale);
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

// A short exact list or tuple of floats is what a single call usually
// passes. Reads its values into values[0..*count), before anything is
// allocated, so that no Python code runs while the input is read; returns
// false, having read nothing of use, for any other input. It cannot fail.
inline bool read_short_floats(PyObject *depths, double *values, Py_ssize_t *count)
{
    if (!PyList_CheckExact(depths) && !PyTuple_CheckExact(depths)) {
        return false;
    }
    const Py_ssize_t size = Py_SIZE(depths);
    if (size > kShortInput) {
        return false;
    }
    PyObject *const *items = PySequence_Fast_ITEMS(depths);
    for (Py_ssize_t k = 0; k < size; ++k) {
        if (!PyFloat_Check(items[k])) {
            return false;
        }
        values[k] = PyFloat_AS_DOUBLE(items[k]);
    }
    *count = size;
    return true;
}

}  // namespace

PyObject *convert(PyObject *depths, const Plane &near_plane, const Plane &far_plane)
{
    // In statements of their own: the arguments of one call are evaluated
    // in no set order.
    const double near_value = plane_value(near_plane, "near");
    const double far_value = plane_value(far_plane, "far");
    const DepthScale scale = make_depth_scale(near_value, far_value);
    double values[kShortInput];
    Py_ssize_t count;
    PyObject *result;
    if (read_short_floats(depths, values, &count)) {
        std::int32_t levels[kShortInput];
        grey_levels(scale, values, levels, count);
        result = short_result(levels, count);
    }
    else {
        // An item's __float__ may call convert again: the recursion limit
        // counts the nesting as it does the interpreter's own calls, and the
        // stack's own bound stops it where the limit is beyond the stack.
        if (check_stack_room() < 0 || Py_EnterRecursiveCall(" in convert()") != 0) {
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
