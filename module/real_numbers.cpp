// The judgement of what is a real number, shared by depth items and planes:
// what converts through __float__ or __index__ and is not complex, and of
// the objects that export a buffer, only those that hold one number.
#include "real_numbers.hpp"

#include <cstring>

#include "errors.hpp"

namespace velmora {
namespace {

// The struct module's integer, bool and float formats.
constexpr const char *kRealFormats = "?bBhHiIlLqQnNefdg";

bool has_length(PyTypeObject *type)
{
    return (type->tp_as_sequence != NULL && type->tp_as_sequence->sq_length != NULL) ||
           (type->tp_as_mapping != NULL && type->tp_as_mapping->mp_length != NULL);
}

bool is_immutable(PyTypeObject *type)
{
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE);
#else
    // Before 3.10 only static types are closed to Python code.
    return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
#endif
}

}  // namespace

// Objects that export a buffer (NumPy's scalars and arrays) may convert
// whatever they hold, text, dates, the real part of a complex number (with
// a warning): their buffer says whether it is one number of one of the
// struct module's integer, bool or float types. A NumPy datetime scalar
// exports its bytes, and a datetime array's export fails: neither holds a
// real number.
int is_real_number(PyObject *object)
{
    const PyNumberMethods *number = Py_TYPE(object)->tp_as_number;
    if (number == NULL || (number->nb_float == NULL && number->nb_index == NULL) ||
        PyComplex_Check(object)) {
        return 0;
    }
    if (!PyObject_CheckBuffer(object)) {
        return 1;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) < 0) {
        return error_passes_through() ? -1 : 0;
    }
    const char *format = view.format == NULL ? "B" : view.format;
    if (*format != '\0' && std::strchr("@=<>!", *format) != NULL) {
        ++format;
    }
    const bool real_number = *format != '\0' && format[1] == '\0' &&
                             std::strchr(kRealFormats, *format) != NULL &&
                             view.len == view.itemsize;
    PyBuffer_Release(&view);
    return real_number ? 1 : 0;
}

// The judgement reads the type's slots, which Python code can change only
// in a type open to it (by assigning or deleting a class's __float__), and
// an exporter's buffer, whose format and size may differ from object to
// object: a NumPy array's, or a structured scalar's, with its dtype. The
// objects of a closed type with no length, a NumPy scalar type above all,
// hold one number of the type's own kind; a type with a length holds as
// many values, of whatever kind, as each object was given.
bool realness_is_the_types(PyTypeObject *type)
{
    return is_immutable(type) && !has_length(type);
}

}  // namespace velmora
