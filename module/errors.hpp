// What convert makes of an error that Python code or an exporter raised:
// passed through as it is, or replaced by a TypeError of convert's own that
// keeps it as its cause.
#ifndef VELMORA_ERRORS_HPP
#define VELMORA_ERRORS_HPP

#include <boost/python/detail/wrap_python.hpp>

namespace velmora {

// Whether the error set now must reach the caller unchanged: what is not an
// Exception (KeyboardInterrupt, SystemExit, GeneratorExit), and running out
// of stack or memory, which say nothing about the input.
bool error_passes_through();

// The error set now, normalised and cleared, as a new reference to the
// exception, or NULL where none is set.
PyObject *take_error();

// Makes cause, a new reference that it takes (or NULL for none), the cause
// of the error set now.
void chain_error(PyObject *cause);

// Raises TypeError with the message that format and its arguments make
// (as PyErr_Format does), with the error set now, if any, as its __cause__.
template <typename... Arguments>
void replace_with_type_error(const char *format, Arguments... arguments)
{
    PyObject *cause = take_error();
    PyErr_Format(PyExc_TypeError, format, arguments...);
    chain_error(cause);
}

}  // namespace velmora

#endif
