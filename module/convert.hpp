// convert, the module's working function, as the module's registration sees it.
#ifndef VELMORA_CONVERT_HPP
#define VELMORA_CONVERT_HPP

// Boost.Python's way of including Python.h, which must come first.
#include <boost/python/detail/wrap_python.hpp>

#include "planes.hpp"

namespace velmora {

// Turns depth values into a flat list of grey levels, each written three
// times (red, green, blue). depths is borrowed; the result is a new
// reference. near_plane is read first, then far_plane, as float() would
// read them one after the other. Raises through Boost.Python's
// error_already_set.
PyObject *convert(PyObject *depths, const Plane &near_plane, const Plane &far_plane);

}  // namespace velmora

#endif
