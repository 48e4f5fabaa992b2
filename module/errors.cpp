// The replacement of an error by convert's TypeError, chained as the
// interpreter chains `raise TypeError(...) from error`.
#include "errors.hpp"

namespace velmora {

bool error_passes_through()
{
    return !PyErr_ExceptionMatches(PyExc_Exception) ||
           PyErr_ExceptionMatches(PyExc_RecursionError) ||
           PyErr_ExceptionMatches(PyExc_MemoryError);
}

PyObject *take_error()
{
    PyObject *type, *error, *traceback;  // owned
    PyErr_Fetch(&type, &error, &traceback);
    if (type == NULL) {
        return NULL;
    }
    PyErr_NormalizeException(&type, &error, &traceback);
    if (error != NULL && traceback != NULL) {
        PyException_SetTraceback(error, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return error;
}

void chain_error(PyObject *cause)
{
    if (cause == NULL) {
        return;
    }
    PyObject *type, *error, *traceback;  // owned
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    if (error != NULL) {
        // Each call takes a reference of its own.
        Py_INCREF(cause);
        PyException_SetContext(error, cause);
        PyException_SetCause(error, cause);
    }
    else {
        // unreachable: PyErr_Format always leaves an error set, which normalizes to an instance
        // (a MemoryError where the message could not be made)
        Py_DECREF(cause);
    }
    PyErr_Restore(type, error, traceback);
}

}  // namespace velmora
