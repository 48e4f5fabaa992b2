// The buffer reader: depth values read in place from a float32 or float64
// buffer of any shape and strides, in C order, a block at a time, or a band
// of rows at a time where its columns lie closer together than its rows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "buffer_format.hpp"
#include "errors.hpp"
#include "readers.hpp"

namespace velmora {
namespace {

// A buffer of depth values, released when it goes out of scope.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView()
    {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    // Exports depths' buffer. Returns -1 with an exception set: what must
    // reach the caller as it is (an interrupt, MemoryError) unchanged, any
    // other failure of the exporter as TypeError, caused by it.
    int get(PyObject *depths)
    {
        if (PyObject_GetBuffer(depths, &view_, PyBUF_RECORDS_RO) == 0) {
            held_ = true;
            return 0;
        }
        if (error_passes_through()) {
            return -1;
        }
        // The exporter's reason follows convert's, and is its cause.
        PyObject *cause = take_error();
        if (cause != NULL) {
            PyErr_Format(PyExc_TypeError, "convert() cannot read the buffer of %.200s: %S",
                         Py_TYPE(depths)->tp_name, cause);
        }
        else {
            // unreachable: an exporter that fails sets an error, and a normalized error has
            // a value
            PyErr_Format(PyExc_TypeError, "convert() cannot read the buffer of %.200s",
                         Py_TYPE(depths)->tp_name);
        }
        chain_error(cause);
        return -1;
    }

    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_;
    bool held_ = false;
};

// A buffer's elements as axes walked in C (row-major) order. The exporter
// may leave shape and strides NULL (ctypes leaves strides NULL even when
// they are asked for): then the buffer is one-dimensional, or C-contiguous.
// Axes of length 1 are dropped and axes contiguous with the next one are
// merged into it, so that a (H, W, 1) frame is walked as one row.
struct Axes {
    int ndim;
    Py_ssize_t count;  // elements in all
    Py_ssize_t shape[PyBUF_MAX_NDIM];
    Py_ssize_t strides[PyBUF_MAX_NDIM];
};

// Why the fields of view, of elements of element_size bytes and at most
// PyBUF_MAX_NDIM dimensions, cannot describe memory the exporter holds, or
// NULL where they can; then *count is the number of elements. The exporter
// is trusted with what cannot be checked: that buf, shape and strides lie
// within its memory. A negative ndim would copy a negative length of axes,
// and an entry of suboffsets of 0 or more makes the memory a table of
// pointers, which this reader does not follow.
const char *impossible_fields(const Py_buffer &view, Py_ssize_t element_size, Py_ssize_t *count)
{
    if (view.ndim < 0) {
        return "its ndim is negative";
    }
    if (view.shape == NULL) {
        if (view.ndim != 1 || view.len < 0 || view.len % element_size != 0) {
            return "it has no shape that its length fits";
        }
        *count = view.len / element_size;
    }
    else {
        // An axis of length 0 empties the buffer whatever the others hold.
        Py_ssize_t elements = 1;
        for (int axis = 0; axis < view.ndim; ++axis) {
            if (view.shape[axis] < 0) {
                return "its shape has a negative length";
            }
            if (view.shape[axis] == 0) {
                elements = 0;
            }
        }
        // Its elements' bytes are counted by a Py_ssize_t, as len is.
        const Py_ssize_t most_elements = PY_SSIZE_T_MAX / element_size;
        for (int axis = 0; axis < view.ndim && elements != 0; ++axis) {
            if (elements > most_elements / view.shape[axis]) {
                return "its shape holds more elements than memory can";
            }
            elements *= view.shape[axis];
        }
        if (view.len < 0 || view.len % element_size != 0 ||
            view.len / element_size != elements) {
            return "its length is not its shape's";
        }
        *count = elements;
    }
    // Older ctypes gives an empty array an itemsize of 0.
    if (view.itemsize != element_size && *count != 0) {
        return "its itemsize is not its format's";
    }
    if (view.suboffsets != NULL) {
        for (int axis = 0; axis < view.ndim; ++axis) {
            if (view.suboffsets[axis] >= 0) {
                return "it has suboffsets";
            }
        }
    }
    if (view.buf == NULL && *count > 0) {
        return "it has no memory";
    }
    return NULL;
}

// The elements of fields that impossible_fields has accepted, at least one
// and axes->count in all, as axes: every axis is at least 1 long, and no
// product of lengths exceeds the count.
void buffer_axes(const Py_buffer &view, Py_ssize_t element_size, Axes *axes)
{
    // A buffer without a shape is one axis (its ndim is 1) of all its elements.
    const int ndim = view.ndim;
    const Py_ssize_t *lengths = view.shape == NULL ? &axes->count : view.shape;
    Py_ssize_t shape[PyBUF_MAX_NDIM];
    Py_ssize_t strides[PyBUF_MAX_NDIM];
    std::copy(lengths, lengths + ndim, shape);
    if (view.strides != NULL) {
        std::copy(view.strides, view.strides + ndim, strides);
    }
    else {
        Py_ssize_t stride = element_size;
        for (int axis = ndim - 1; axis >= 0; --axis) {
            strides[axis] = stride;
            stride *= shape[axis];
        }
    }
    axes->ndim = 0;
    for (int axis = 0; axis < ndim; ++axis) {
        if (shape[axis] == 1) {
            continue;
        }
        const int last = axes->ndim - 1;
        if (last >= 0 && axes->strides[last] == strides[axis] * shape[axis]) {
            axes->shape[last] *= shape[axis];
            axes->strides[last] = strides[axis];
        }
        else {
            axes->shape[axes->ndim] = shape[axis];
            axes->strides[axes->ndim] = strides[axis];
            ++axes->ndim;
        }
    }
    if (axes->ndim == 0) {  // a single element
        axes->shape[0] = 1;
        axes->strides[0] = element_size;
        axes->ndim = 1;
    }
}

// Walks the buffer in C order, a block at a time across row ends. Elements
// are copied out with memcpy because a strided view need not be aligned;
// where a whole block of aligned doubles lies side by side in the row, as in
// any contiguous float64 array, it is read in place. Python code that runs
// while a block is written may change the values but not free the memory:
// the export holds it.
template <typename Element>
int write_buffer(Output *out, const char *start, const Axes &axes)
{
    const int last = axes.ndim - 1;
    const Py_ssize_t row_length = axes.shape[last];
    const Py_ssize_t step = axes.strides[last];
    const bool doubles_side_by_side =
        std::is_same<Element, double>::value && step == sizeof(double);
    Py_ssize_t index[PyBUF_MAX_NDIM] = {};
    const char *row = start;
    Py_ssize_t column = 0;
    // Moves count elements on along the row, to the next row's start in C
    // order at its end.
    auto advance = [&](Py_ssize_t count) {
        column += count;
        if (column < row_length) {
            return;
        }
        column = 0;
        int axis = last - 1;
        while (axis >= 0 && ++index[axis] == axes.shape[axis]) {
            index[axis] = 0;
            --axis;
        }
        row = start;
        for (axis = 0; axis < last; ++axis) {
            row += index[axis] * axes.strides[axis];
        }
    };
    Py_ssize_t left = axes.count;
    while (left > 0) {
        const Py_ssize_t block = std::min<Py_ssize_t>(kBlock, left);
        const char *first = row + column * step;
        double depths[kBlock];
        const double *values = depths;
        if (doubles_side_by_side && row_length - column >= block &&
            reinterpret_cast<std::uintptr_t>(first) % alignof(double) == 0) {
            // The buffer's format says that these bytes are doubles.
            // cppcheck-suppress invalidPointerCast
            values = reinterpret_cast<const double *>(first);
            advance(block);
        }
        else {
            // A run at a time, each to the end of the block or of the row.
            for (Py_ssize_t filled = 0; filled < block;) {
                const Py_ssize_t run = std::min(block - filled, row_length - column);
                const char *from = row + column * step;
                for (Py_ssize_t b = 0; b < run; ++b) {
                    Element depth;
                    std::memcpy(&depth, from + b * step, sizeof depth);
                    depths[filled + b] = depth;
                }
                filled += run;
                advance(run);
            }
        }
        if (write_depths(out, values, block) < 0) {
            return -1;
        }
        left -= block;
    }
    return 0;
}

// A frame whose columns lie closer together in memory than its rows (a
// Fortran-ordered or transposed array) would have each row read from as
// many cache lines and pages as it has values. Such a frame is read a band
// of rows at a time, column by column, into a C-ordered copy of this many
// values (256 KB, which the processor's cache holds), so that each line is
// read once a band. The band is at least this many rows tall, and holds
// more values where its rows are long, so that each visit of a column reads
// several of its lines in a row (a 4K frame's column 16 rows, 3 lines, not
// 8 rows, 2 lines). The column this many ahead is asked for while one is
// read: each column is on a page of its own, where the processor's own
// prefetching stops, and memory of long latency needs many lines on their
// way at once. 4K Fortran-ordered float64 frames in paired runs on a Zen 5
// machine, times their C-ordered twin: 16 columns ahead 1.55 to 1.62, every
// line of a column's run asked for rather than its first 1.50, 64 columns
// ahead 1.34, 32 ahead with bands of 16 rows or more 1.27 to 1.30. Bands of
// 512 KB whatever their rows read 4K as fast and 1000x1000 slower (1.50
// against 1.38), and of 768 KB 1080p slower (1.40 against 1.27).
constexpr Py_ssize_t kBandValues = Py_ssize_t(1) << 15;
constexpr Py_ssize_t kBandRows = 16;
constexpr Py_ssize_t kColumnsAhead = 32;
// The band is filled a tile of this many rows and columns at a time, each
// of its rows a cache line of doubles, rather than a whole column of the
// band at once, which keeps as many lines in use as the band has rows, many
// of them in one cache set where a band row is a multiple of 4 KB long or
// near it. Fortran-ordered frames in paired runs on a Zen 5 machine, times
// their C-ordered twin, column by column and in tiles: 720p 1.29 and 1.16,
// 1080p 1.20 and 1.17, 1440p 1.40 and 1.35, 4K 1.52 and 1.34.
constexpr Py_ssize_t kTile = 8;
// Band rows of a multiple of this many values (4 KB) still put a tile's
// rows in one cache set; they are spaced a tile further apart: 1080x2048
// from 1.44 to 1.27 times its C-ordered twin.
constexpr Py_ssize_t kSetPeriod = 4096 / sizeof(double);
constexpr Py_ssize_t kCacheLine = 64;

// Asks for every cache line that count elements from first on, step bytes
// apart, lie in. A run that starts inside a line ends in one line more than
// its length in lines: the lines of its bytes are asked for one a line
// apart and its last byte's too, or one an element where its elements are
// a line or more apart. A step may be negative.
template <typename Element>
BOOST_FORCEINLINE void prefetch_run(const char *first, Py_ssize_t count, Py_ssize_t step)
{
    if (std::abs(step) >= kCacheLine) {
        for (Py_ssize_t element = 0; element < count; ++element) {
            prefetch(first + element * step);
        }
        return;
    }
    const char *lowest = step < 0 ? first + (count - 1) * step : first;
    const Py_ssize_t span = (count - 1) * std::abs(step) + Py_ssize_t(sizeof(Element));
    for (Py_ssize_t byte = 0; byte < span; byte += kCacheLine) {
        prefetch(lowest + byte);
    }
    prefetch(lowest + span - 1);
}

struct PyMemFree {
    void operator()(double *memory) const { PyMem_Free(memory); }
};

// Whether write_bands reads axes better than write_buffer does.
bool reads_better_in_bands(const Axes &axes)
{
    return axes.ndim == 2 && axes.shape[1] <= kBandValues / 2 &&
           std::abs(axes.strides[0]) < std::abs(axes.strides[1]);
}

// The band is the call's own memory; the export holds the buffer's.
template <typename Element>
int write_bands(Output *out, const char *start, const Axes &axes)
{
    const Py_ssize_t rows = axes.shape[0];
    const Py_ssize_t width = axes.shape[1];
    // Rows of the band a multiple of 4 KB apart would share one cache set.
    const Py_ssize_t pitch = width % kSetPeriod == 0 ? width + kTile : width;
    const Py_ssize_t band_rows = std::min(rows, std::max(kBandValues / pitch, kBandRows));
    std::unique_ptr<double[], PyMemFree> band(PyMem_New(double, band_rows *pitch));
    if (band == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t top = 0; top < rows; top += band_rows) {
        const Py_ssize_t height = std::min(band_rows, rows - top);
        const char *band_start = start + top * axes.strides[0];
        for (Py_ssize_t left = 0; left < width; left += kTile) {
            const Py_ssize_t columns = std::min(kTile, width - left);
            for (Py_ssize_t column = left; column < left + columns; ++column) {
                if (column + kColumnsAhead < width) {
                    const char *ahead = band_start + (column + kColumnsAhead) * axes.strides[1];
                    prefetch_run<Element>(ahead, height, axes.strides[0]);
                }
            }
            for (Py_ssize_t upper = 0; upper < height; upper += kTile) {
                const Py_ssize_t tile_rows = std::min(kTile, height - upper);
                for (Py_ssize_t column = left; column < left + columns; ++column) {
                    const char *first =
                        band_start + upper * axes.strides[0] + column * axes.strides[1];
                    double *to = &band[upper * pitch + column];
                    for (Py_ssize_t row = 0; row < tile_rows; ++row) {
                        Element depth;
                        std::memcpy(&depth, first + row * axes.strides[0], sizeof depth);
                        to[row * pitch] = depth;
                    }
                }
            }
        }
        // Blocks run on across row ends where the band's rows are side by side.
        const Py_ssize_t runs = pitch == width ? 1 : height;
        const Py_ssize_t run_length = pitch == width ? height * width : width;
        for (Py_ssize_t run = 0; run < runs; ++run) {
            const double *values = &band[run * pitch];
            for (Py_ssize_t done = 0; done < run_length; done += kBlock) {
                if (write_depths(out, values + done, std::min(kBlock, run_length - done)) < 0) {
                    return -1;
                }
            }
        }
    }
    return 0;
}

// Writes the levels of a buffer of axes.count > 0 elements of type element
// ('d' or 'f') from start on, in C order.
int write_elements(Output *out, const char *start, const Axes &axes, char element)
{
    if (reads_better_in_bands(axes)) {
        return element == 'd' ? write_bands<double>(out, start, axes)
                              : write_bands<float>(out, start, axes);
    }
    return element == 'd' ? write_buffer<double>(out, start, axes)
                          : write_buffer<float>(out, start, axes);
}

}  // namespace

PyObject *convert_buffer(PyObject *depths, const DepthScale &scale)
{
    BufferView buffer;
    if (buffer.get(depths) < 0) {
        return NULL;
    }
    const Py_buffer &view = buffer.view();
    const char element = float_format(view.format);
    const Py_ssize_t element_size = element == 'd' ? 8 : 4;
    if (element == 0) {
        PyErr_Format(PyExc_TypeError,
                     "convert() reads buffers of float64 ('d') or float32 "
                     "('f') in native byte order, not format '%.50s'",
                     view.format == NULL ? "B" : view.format);
        return NULL;
    }
    // NumPy scalars and 0-d arrays are buffers too, but single numbers.
    if (view.ndim == 0) {
        PyErr_Format(PyExc_TypeError,
                     "convert() argument 1 is a single number (a 0-d "
                     "%.200s), not a sequence of depth values",
                     Py_TYPE(depths)->tp_name);
        return NULL;
    }
    if (view.ndim > PyBUF_MAX_NDIM) {
        PyErr_Format(PyExc_TypeError,
                     "convert() reads buffers of at most %d dimensions, not %d", PyBUF_MAX_NDIM,
                     view.ndim);
        return NULL;
    }
    Py_ssize_t count;
    const char *impossible = impossible_fields(view, element_size, &count);
    if (impossible != NULL) {
        PyErr_Format(PyExc_TypeError, "convert() cannot read the buffer of %.200s: %s",
                     Py_TYPE(depths)->tp_name, impossible);
        return NULL;
    }
    // An empty buffer has no axes to walk.
    if (count == 0) {
        return PyList_New(0);
    }
    Axes axes;
    axes.count = count;
    buffer_axes(view, element_size, &axes);
    Output out{{}, scale};
    if (out.result.start() < 0 || out.result.reserve(count) < 0 ||
        write_elements(&out, static_cast<const char *>(view.buf), axes, element) < 0) {
        return NULL;
    }
    return out.result.finish();
}

}  // namespace velmora
