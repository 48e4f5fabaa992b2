// convert's near and far: taken from Boost.Python as they came, and
// converted as float() converts real numbers.
//
// Boost.Python's built-in conversion to double takes only floats and ints,
// refusing a NumPy float32 or int64 with its four-line signature mismatch;
// and it calls the type's __float__ slot and reads the result as a float
// without looking at it: a subclass whose __float__ returns an int or
// another object has its bytes read as a double (or fails an assertion
// where the interpreter checks them), and one that raises leaves an
// exception set behind a value. So convert takes its planes as Plane, of a
// conversion of the module's own that claims every object, and reads them
// as it reads depth items.
#include "planes.hpp"

#include <boost/python/converter/registry.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/type_id.hpp>

#include <new>

#include "errors.hpp"
#include "real_numbers.hpp"

namespace velmora {
namespace {

void *plane_convertible(PyObject *object)
{
    return object;
}

void construct_plane(PyObject *object,
                     boost::python::converter::rvalue_from_python_stage1_data *data)
{
    void *storage =
        reinterpret_cast<boost::python::converter::rvalue_from_python_storage<Plane> *>(data)
            ->storage.bytes;
    new (storage) Plane{object};
    data->convertible = storage;
}

// What the generated signature names: float, as for Boost.Python's double.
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
                                               boost::python::type_id<Plane>(), &plane_type);
    registered = true;
}

double plane_value(const Plane &plane, const char *name)
{
    PyObject *object = plane.object;
    if (!PyFloat_Check(object) && !PyLong_CheckExact(object)) {
        const int real = is_real_number(object);
        if (real == 0) {
            replace_with_type_error("convert() argument '%s' must be a real number, not %.200s",
                                    name, Py_TYPE(object)->tp_name);
        }
        if (real <= 0) {
            boost::python::throw_error_already_set();
        }
    }
    const double value = real_number_value(object);
    if (value == -1.0 && PyErr_Occurred()) {
        boost::python::throw_error_already_set();
    }
    return value;
}

}  // namespace velmora
