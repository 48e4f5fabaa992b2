// The module's entry: PyInit_velmora, made by BOOST_PYTHON_MODULE, and the
// registration of its two functions and of the conversion of convert's planes.
#include <boost/python/def.hpp>
#include <boost/python/module.hpp>

#include "convert.hpp"
#include "planes.hpp"

namespace {

const char *greet()
{
    return "hello, world";
}

}  // namespace

BOOST_PYTHON_MODULE(velmora)
{
    velmora::register_plane_conversion();
    boost::python::def("greet", greet);
    boost::python::def("convert", velmora::convert);
}
