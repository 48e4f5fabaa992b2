// velmora_png._levels: the grey levels of depth values written straight into
// a picture's bytes, one byte a value, with convert's own arithmetic
// (module/depth.hpp and depth.cpp, compiled into this module too), so that
// velmora-png need not undo convert's three list slots a value. It is a
// module of velmora-png's own: velmora keeps its two functions.
//
// Written as CPython's own modules are: every call that can fail is
// checked, and each function has one way out that releases what it took.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "buffer_format.hpp"
#include "depth.hpp"

namespace {

// A level as a byte, clamped to 0..255; INT32_MIN, what cannot be drawn,
// becomes 0 as every other negative level does.
inline unsigned char clamped_byte(std::int32_t level)
{
    return static_cast<unsigned char>(level < 0 ? 0 : level > 255 ? 255 : level);
}

// Writes the clamped levels of the count values of type Element at depths to
// grey, a block at a time; returns how many levels lay outside 0..255.
// Elements are copied out with memcpy: a buffer's memory need not be
// aligned for its type.
template <typename Element>
Py_ssize_t write_grey(const velmora::DepthScale &scale, const char *depths, unsigned char *grey,
                      Py_ssize_t count)
{
    Py_ssize_t clamped = 0;
    double values[velmora::kBlock];
    std::int32_t levels[velmora::kBlock];
    for (Py_ssize_t done = 0; done < count; done += velmora::kBlock) {
        const Py_ssize_t block = std::min<Py_ssize_t>(velmora::kBlock, count - done);
        const char *from = depths + done * sizeof(Element);
        for (Py_ssize_t k = 0; k < block; ++k) {
            Element depth;
            std::memcpy(&depth, from + k * sizeof(Element), sizeof depth);
            values[k] = depth;
        }
        velmora::block_levels(scale, values, levels, block);
        for (Py_ssize_t k = 0; k < block; ++k) {
            clamped += static_cast<std::uint32_t>(levels[k]) > 255u;
            grey[done + k] = clamped_byte(levels[k]);
        }
    }
    return clamped;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): METH_VARARGS's signature
PyObject *grey(PyObject *module, PyObject *args)
{
    static_cast<void>(module);
    PyObject *depths;
    double near_plane;
    double far_plane;
    PyObject *target;
    if (!PyArg_ParseTuple(args, "OddO:grey", &depths, &near_plane, &far_plane, &target)) {
        return NULL;
    }
    Py_buffer values = {};
    Py_buffer picture = {};
    PyObject *result = NULL;
    if (PyObject_GetBuffer(depths, &values, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return NULL;
    }
    if (PyObject_GetBuffer(target, &picture, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
        goto exit;
    }
    {
        const char element = velmora::float_format(values.format);
        const Py_ssize_t size = element == 'd' ? 8 : 4;
        if (element == 0 || values.itemsize != size) {
            PyErr_Format(PyExc_TypeError,
                         "grey() reads float64 ('d') or float32 ('f') values in native "
                         "byte order, not format '%.50s'",
                         values.format == NULL ? "B" : values.format);
            goto exit;
        }
        const Py_ssize_t count = values.len / size;
        if (picture.len != count) {
            PyErr_Format(PyExc_ValueError,
                         "grey() writes one byte a value: %zd values, %zd bytes", count,
                         picture.len);
            goto exit;
        }
        const velmora::DepthScale scale = velmora::make_depth_scale(near_plane, far_plane);
        const char *from = static_cast<const char *>(values.buf);
        unsigned char *to = static_cast<unsigned char *>(picture.buf);
        // Both exports pin their memory while other threads run.
        PyThreadState *saved = PyEval_SaveThread();
        const Py_ssize_t clamped = element == 'd' ? write_grey<double>(scale, from, to, count)
                                                  : write_grey<float>(scale, from, to, count);
        PyEval_RestoreThread(saved);
        result = PyLong_FromSsize_t(clamped);
    }
exit:
    if (picture.obj != NULL) {
        PyBuffer_Release(&picture);
    }
    PyBuffer_Release(&values);
    return result;
}

PyMethodDef methods[] = {
    {"grey", grey, METH_VARARGS,
     "grey(depths, near, far, picture) -> clamped\n\n"
     "Writes the level convert() gives each of the float32 or float64 values of\n"
     "the C-contiguous buffer depths, clamped to 0..255, to a byte of the\n"
     "writable buffer picture, as long as depths has values; returns how many\n"
     "levels lay outside 0..255."},
    {NULL, NULL, 0, NULL},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "velmora_png._levels", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

}  // namespace

// The module is compiled with -fvisibility=hidden, and PyMODINIT_FUNC marks
// the entry for export only from Python 3.9 on.
#if defined(__GNUC__)
#define LEVELS_EXPORTED __attribute__((visibility("default")))
#else
#define LEVELS_EXPORTED
#endif

// The interpreter looks for the entry by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" LEVELS_EXPORTED PyObject *PyInit__levels(void);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
PyMODINIT_FUNC PyInit__levels(void)
{
    return PyModule_Create(&definition);
}
