// The conversion of convert's near and far arguments to double, in front of
// Boost.Python's own.
//
// Boost.Python's built-in conversion takes any float or int, calls its type's
// __float__ slot and reads the result as a float without looking at it: a
// subclass whose __float__ returns an int or another object has its bytes
// read as a double (or fails an assertion where the interpreter checks
// them), and one that raises leaves an exception set behind a value. This
// one claims the same objects, so that every other argument is still refused
// with the binding library's own argument-mismatch error, and reads them as
// convert reads depth items: a float, subclasses included, by its stored
// value; an int as float() converts it, through __float__ for a subclass,
// with the interpreter's own checks of what that returns.
#include "planes.hpp"

#include <boost/python/detail/wrap_python.hpp>

#include <boost/python/converter/registry.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/type_id.hpp>

#include <new>

namespace velmora {
namespace {

void *plane_convertible(PyObject *object)
{
    return PyFloat_Check(object) || PyLong_Check(object) ? object : NULL;
}

void construct_plane(PyObject *object,
                     boost::python::converter::rvalue_from_python_stage1_data *data)
{
    // PyFloat_AsDouble reads a float, subclasses included, by its stored
    // value, and calls __float__ for anything else.
    const double value =
        PyLong_CheckExact(object) ? PyLong_AsDouble(object) : PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        boost::python::throw_error_already_set();
    }
    void *storage =
        reinterpret_cast<boost::python::converter::rvalue_from_python_storage<double> *>(data)
            ->storage.bytes;
    new (storage) double(value);
    data->convertible = storage;
}

// What the generated signature names: float, as for Boost.Python's own.
PyTypeObject const *plane_type()
{
    return &PyFloat_Type;
}

}  // namespace

void register_plane_conversion()
{
    // With a shared Boost.Python the registry outlives a module object, and
    // one entry serves every import.
    static bool registered = false;
    if (registered) {
        return;
    }
    boost::python::converter::registry::insert(&plane_convertible, &construct_plane,
                                               boost::python::type_id<double>(), &plane_type);
    registered = true;
}

}  // namespace velmora
