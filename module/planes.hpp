// The conversion of convert's near and far arguments to double.
#ifndef VELMORA_PLANES_HPP
#define VELMORA_PLANES_HPP

namespace velmora {

// Puts the module's conversion of Python numbers to double first in
// Boost.Python's registry, once per process. Raises through Boost.Python's
// error_already_set if the registry cannot take it.
void register_plane_conversion();

}  // namespace velmora

#endif
