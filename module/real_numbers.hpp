// What convert takes as a real number, for depth items and for near and far
// alike, and how it reads one.
#ifndef VELMORA_REAL_NUMBERS_HPP
#define VELMORA_REAL_NUMBERS_HPP

#include <boost/python/detail/wrap_python.hpp>

namespace velmora {

// 1 where object is a real number, 0 where it is not (with the error that
// showed it set, if one did), -1 on an error that must pass through.
int is_real_number(PyObject *object);

// Whether what is_real_number says of one object of type holds for every
// other object of it while a call runs, so that it need not be asked again.
bool realness_is_the_types(PyTypeObject *type);

// The value of a real number as float() reads it, but a float, subclasses
// included, by its stored value; -1.0 with an error set where reading it
// failed.
inline double real_number_value(PyObject *number)
{
    // PyFloat_AsDouble reads a float, subclasses included, by its stored
    // value, and calls __float__, or __index__, for anything else.
    return PyLong_CheckExact(number) ? PyLong_AsDouble(number) : PyFloat_AsDouble(number);
}

}  // namespace velmora

#endif
