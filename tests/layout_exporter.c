/* A buffer exporter for the tests that hands out whatever layout it was
 * given, the impossible ones included:
 *
 *     Exporter(memory, offset, ndim, shape, strides, suboffsets, format,
 *              itemsize, length, null_buf, error)
 *
 * memory is copied into a block of exactly its size, so that a read past it
 * is one AddressSanitizer sees; buf points offset bytes into it, or is NULL
 * where null_buf is true. shape, strides and suboffsets are tuples of ints, each
 * copied into an array of exactly its length, or None for NULL; format is a
 * str or None for NULL. Where error is an exception, getting the buffer
 * raises it instead; where it is any other callable, getting the buffer calls
 * it and fails with what it raises, as an exporter that runs Python code does.
 * `exports` counts the buffers not yet released. The type may be subclassed,
 * to give the buffer a __float__ of its own.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

typedef struct {
    PyObject_HEAD
    char *memory;
    Py_ssize_t offset;
    int ndim;
    Py_ssize_t *shape;
    Py_ssize_t *strides;
    Py_ssize_t *suboffsets;
    char *format;
    Py_ssize_t itemsize;
    Py_ssize_t length;
    int null_buf;
    PyObject *error;
    Py_ssize_t exports;
} Exporter;

/* A new array of the tuple's ints at *array, or NULL for None. */
static int
copy_sizes(PyObject *tuple, Py_ssize_t **array)
{
    *array = NULL;
    if (tuple == Py_None) {
        return 0;
    }
    if (!PyTuple_Check(tuple)) {
        PyErr_SetString(PyExc_TypeError, "shape, strides and suboffsets are tuples or None");
        return -1;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    *array = PyMem_Malloc(count > 0 ? count * sizeof(Py_ssize_t) : 1);
    if (*array == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        (*array)[k] = PyLong_AsSsize_t(PyTuple_GET_ITEM(tuple, k));
        if ((*array)[k] == -1 && PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

static void
exporter_dealloc(Exporter *self)
{
    PyMem_Free(self->memory);
    PyMem_Free(self->shape);
    PyMem_Free(self->strides);
    PyMem_Free(self->suboffsets);
    PyMem_Free(self->format);
    Py_XDECREF(self->error);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static int
exporter_init(Exporter *self, PyObject *args, PyObject *kwargs)
{
    (void)kwargs;
    Py_buffer memory;
    PyObject *shape, *strides, *suboffsets, *format, *error;
    if (!PyArg_ParseTuple(args, "y*niOOOOnnpO", &memory, &self->offset, &self->ndim, &shape, &strides,
                          &suboffsets, &format, &self->itemsize, &self->length,
                          &self->null_buf, &error)) {
        return -1;
    }
    self->memory = PyMem_Malloc(memory.len > 0 ? memory.len : 1);
    if (self->memory == NULL) {
        PyBuffer_Release(&memory);
        PyErr_NoMemory();
        return -1;
    }
    memcpy(self->memory, memory.buf, memory.len);
    PyBuffer_Release(&memory);
    if (copy_sizes(shape, &self->shape) < 0 || copy_sizes(strides, &self->strides) < 0 ||
        copy_sizes(suboffsets, &self->suboffsets) < 0) {
        return -1;
    }
    if (format != Py_None) {
        const char *text = PyUnicode_AsUTF8(format);
        if (text == NULL) {
            return -1;
        }
        self->format = PyMem_Malloc(strlen(text) + 1);
        if (self->format == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        strcpy(self->format, text);
    }
    if (error != Py_None) {
        Py_INCREF(error);
        self->error = error;
    }
    return 0;
}

static int
exporter_getbuffer(Exporter *self, Py_buffer *view, int flags)
{
    (void)flags;
    if (self->error != NULL) {
        if (PyExceptionInstance_Check(self->error)) {
            PyErr_SetObject((PyObject *)Py_TYPE(self->error), self->error);
            return -1;
        }
        PyObject *returned = PyObject_CallObject(self->error, NULL);
        if (returned != NULL) {
            Py_DECREF(returned);
            PyErr_SetString(PyExc_BufferError, "the export's callable returned");
        }
        return -1;
    }
    view->obj = (PyObject *)self;
    Py_INCREF(self);
    view->buf = self->null_buf ? NULL : self->memory + self->offset;
    view->len = self->length;
    view->readonly = 1;
    view->itemsize = self->itemsize;
    view->format = self->format;
    view->ndim = self->ndim;
    view->shape = self->shape;
    view->strides = self->strides;
    view->suboffsets = self->suboffsets;
    view->internal = NULL;
    ++self->exports;
    return 0;
}

static void
exporter_releasebuffer(Exporter *self, Py_buffer *view)
{
    (void)view;
    --self->exports;
}

static PyBufferProcs exporter_as_buffer = {
    (getbufferproc)exporter_getbuffer,
    (releasebufferproc)exporter_releasebuffer,
};

static PyObject *
exporter_exports(Exporter *self, void *closure)
{
    (void)closure;
    return PyLong_FromSsize_t(self->exports);
}

static PyGetSetDef exporter_getset[] = {
    {"exports", (getter)exporter_exports, NULL, "buffers not yet released", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject ExporterType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "layout_exporter.Exporter",
    .tp_basicsize = sizeof(Exporter),
    .tp_dealloc = (destructor)exporter_dealloc,
    .tp_as_buffer = &exporter_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_getset = exporter_getset,
    .tp_init = (initproc)exporter_init,
    .tp_new = PyType_GenericNew,
};

static struct PyModuleDef layout_exporter_module = {
    PyModuleDef_HEAD_INIT, "layout_exporter", NULL, -1, NULL, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_layout_exporter(void)
{
    if (PyType_Ready(&ExporterType) < 0) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&layout_exporter_module);
    if (module == NULL) {
        return NULL;
    }
    Py_INCREF(&ExporterType);
    if (PyModule_AddObject(module, "Exporter", (PyObject *)&ExporterType) < 0) {
        Py_DECREF(&ExporterType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
