/* The floor that bench_convert.py measures convert against: the same
 * arithmetic per value as the module's (module/depth.hpp: one
 * multiplication, subtraction and division, the range test, truncation, a
 * block of 32 levels at a time compiled for AVX2 as the module's is) and the
 * same three slot writes per value, into a list made beforehand, and nothing
 * else: no allocation, no tests of the input beyond its type, no reference
 * tally, no streaming stores.
 *
 *     kernel(depths, near, far, out)
 *
 * depths is an exact list of floats or a C-contiguous float64 buffer; out is
 * a list of three times as many items, whose slots are overwritten.
 * Levels 0..255 are the interpreter's cached ints, whose references the
 * kernel does not count: at import it gives each of them 2**48 references,
 * more than any run's results hold, which makes them as good as immortal,
 * as they are from 3.12 on. out is meant to hold cached ints when it is
 * passed (the bench's [0] * 3n), which are overwritten without releasing
 * them for the same reason. Other levels get an int of their own, as in
 * convert, and release what their slots held.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#define BLOCK 32
#define CACHED_LEVELS 256

static PyObject *cached[CACHED_LEVELS]; /* the interpreter's own */

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
static void
block_levels(double numerator, double sum, double difference, const double *depths,
             int32_t *levels, Py_ssize_t count)
{
    for (Py_ssize_t k = 0; k < count; ++k) {
        const double quotient = numerator / (sum - difference * depths[k]);
        levels[k] = quotient > -2147483649.0 && quotient < 2147483648.0 ? (int32_t)quotient
                                                                          : INT32_MIN;
    }
}

/* Writes the levels of depths[0..count) to out from slot 3 * done on. */
static int
write_block(PyObject *out, const double *terms, const double *depths, Py_ssize_t done,
            Py_ssize_t count)
{
    int32_t levels[BLOCK];
    block_levels(terms[0], terms[1], terms[2], depths, levels, count);
    PyObject **slots = ((PyListObject *)out)->ob_item + 3 * done;
    for (Py_ssize_t k = 0; k < count; ++k, slots += 3) {
        if ((uint32_t)levels[k] < CACHED_LEVELS) {
            PyObject *value = cached[levels[k]];
            slots[0] = value;
            slots[1] = value;
            slots[2] = value;
            continue;
        }
        PyObject *value = PyLong_FromLong(levels[k]);
        if (value == NULL) {
            return -1;
        }
        Py_INCREF(value);
        Py_INCREF(value);
        for (int slot = 0; slot < 3; ++slot) {
            PyObject *previous = slots[slot];
            slots[slot] = value;
            Py_DECREF(previous);
        }
    }
    return 0;
}

static PyObject *
kernel(PyObject *module, PyObject *args)
{
    (void)module;
    PyObject *depths, *out;
    double near_plane, far_plane;
    if (!PyArg_ParseTuple(args, "OddO!", &depths, &near_plane, &far_plane, &PyList_Type, &out)) {
        return NULL;
    }
    const double terms[3] = {(near_plane * 2.0) * 255.0, near_plane + far_plane,
                             far_plane - near_plane};
    Py_buffer view;
    const int is_list = PyList_CheckExact(depths);
    if (!is_list) {
        if (PyObject_GetBuffer(depths, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            return NULL;
        }
        if (view.format == NULL || strcmp(view.format, "d") != 0) {
            PyBuffer_Release(&view);
            PyErr_SetString(PyExc_TypeError, "the kernel reads C-contiguous float64 only");
            return NULL;
        }
    }
    const Py_ssize_t count = is_list ? PyList_GET_SIZE(depths) : view.len / 8;
    int status = 0;
    if (PyList_GET_SIZE(out) != 3 * count) {
        PyErr_SetString(PyExc_ValueError, "out must hold three items a depth value");
        status = -1;
    }
    for (Py_ssize_t done = 0; status == 0 && done < count; done += BLOCK) {
        const Py_ssize_t block = count - done < BLOCK ? count - done : BLOCK;
        double values[BLOCK];
        const double *block_depths = values;
        if (is_list) {
            PyObject *const *items = ((PyListObject *)depths)->ob_item + done;
            for (Py_ssize_t k = 0; k < block; ++k) {
                if (!PyFloat_CheckExact(items[k])) {
                    PyErr_SetString(PyExc_TypeError, "the kernel reads floats only");
                    status = -1;
                    break;
                }
                values[k] = PyFloat_AS_DOUBLE(items[k]);
            }
        }
        else {
            block_depths = (const double *)view.buf + done;
        }
        if (status == 0) {
            status = write_block(out, terms, block_depths, done, block);
        }
    }
    if (!is_list) {
        PyBuffer_Release(&view);
    }
    if (status < 0) {
        return NULL;
    }
    Py_RETURN_NONE;
}

static PyMethodDef kernel_methods[] = {
    {"kernel", kernel, METH_VARARGS, "convert's arithmetic and slot writes, and nothing else"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef kernel_module = {
    PyModuleDef_HEAD_INIT, "convert_kernel", NULL, -1, kernel_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_convert_kernel(void)
{
    for (int level = 0; level < CACHED_LEVELS; ++level) {
        cached[level] = PyLong_FromLong(level); /* the cached int, new reference kept */
        if (cached[level] == NULL) {
            return NULL;
        }
#if PY_VERSION_HEX < 0x030C0000
        cached[level]->ob_refcnt += (Py_ssize_t)1 << 48;
#endif
    }
    return PyModule_Create(&kernel_module);
}
