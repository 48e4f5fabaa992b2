// convert's near and far arguments: how Boost.Python hands them over, and
// their conversion to double.
#ifndef VELMORA_PLANES_HPP
#define VELMORA_PLANES_HPP

#include <boost/python/detail/wrap_python.hpp>

namespace velmora {

// near or far as the caller passed it, borrowed for the call. Boost.Python
// hands every object over as one, so that what is not a real number is
// refused by plane_value in convert's own words, naming the argument; its
// generated signature still names the argument float.
struct Plane {
    PyObject *object;  // borrowed
};

// Registers the conversion of any object to a Plane in Boost.Python's
// registry, once per process. Raises through Boost.Python's
// error_already_set if the registry cannot take it.
void register_plane_conversion();

// The plane's value as float() gives it, but a float, subclasses included,
// by its stored value, and only for a real number as convert judges depth
// items: what is not one is refused with a TypeError naming the argument,
// name. Raises through Boost.Python's error_already_set.
double plane_value(const Plane &plane, const char *name);

}  // namespace velmora

#endif
