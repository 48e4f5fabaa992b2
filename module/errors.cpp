// The replacement of an error by convert's TypeError, chained as the
// interpreter chains `raise TypeError(...) from error`.
#include "errors.hpp"

#include <cstdarg>

namespace velmora {

bool error_passes_through()
{
    return !PyErr_ExceptionMatches(PyExc_Exception) ||
           PyErr_ExceptionMatches(PyExc_RecursionError) ||
           PyErr_ExceptionMatches(PyExc_MemoryError);
}

void replace_with_type_error(const char *format, ...)
{
    PyObject *type, *cause, *traceback;  // owned
    PyErr_Fetch(&type, &cause, &traceback);
    if (type != NULL) {
        PyErr_NormalizeException(&type, &cause, &traceback);
        if (cause != NULL && traceback != NULL) {
            PyException_SetTraceback(cause, traceback);
        }
    }
    std::va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(PyExc_TypeError, format, arguments);
    va_end(arguments);
    if (cause != NULL) {
        PyObject *error_type, *error, *error_traceback;  // owned
        PyErr_Fetch(&error_type, &error, &error_traceback);
        PyErr_NormalizeException(&error_type, &error, &error_traceback);
        if (error != NULL) {
            // Each call takes a reference of its own.
            Py_INCREF(cause);
            PyException_SetContext(error, cause);
            Py_INCREF(cause);
            PyException_SetCause(error, cause);
        }
        PyErr_Restore(error_type, error, error_traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(cause);
    Py_XDECREF(traceback);
}

}  // namespace velmora
