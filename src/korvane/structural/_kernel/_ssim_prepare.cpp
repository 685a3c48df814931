// The extension module korvane.structural._kernel._ssim_prepare: the API's compiled
// preparation of the planes that the kernel reads. It converts images of any real dtype, in
// place and with any strides or byte order, to planes divided by the data range, and makes
// MS-SSIM's 2x2 block means, on OpenMP teams with the interpreter lock released.
#include <Python.h>

#include <cstring>
#include <new>

#include "helper_args.hpp"
#include "interpreter_lock.hpp"
#include "plane_preparation.hpp"
#include "py_ref.hpp"

namespace korvane {
namespace {

// The sample type of a NumPy-style format: an optional byte-order mark and one type character,
// sized by the buffer's item size.
bool sample_type(const Py_buffer& b, SampleType& type) {
    const char* f = b.format ? b.format : "B";
    bool swapped = false;
    if (*f == '>' || *f == '!') {
        swapped = true;
        ++f;
    } else if (*f == '<' || *f == '=' || *f == '@') {
        ++f;
    }
    if (!f[0] || f[1]) return fail(PyExc_TypeError, "images must hold real numbers");
    const int size = static_cast<int>(b.itemsize);
    switch (*f) {
        case '?': type = {SampleKind::boolean, 1, false}; break;
        case 'b': case 'h': case 'i': case 'l': case 'q':
            type = {SampleKind::signed_int, size, swapped};
            break;
        case 'B': case 'H': case 'I': case 'L': case 'Q':
            type = {SampleKind::unsigned_int, size, swapped};
            break;
        case 'e': case 'f': case 'd': case 'g':
            type = {SampleKind::floating, size, swapped};
            break;
        default: return fail(PyExc_TypeError, "images must hold real numbers");
    }
    const bool known_size = type.kind == SampleKind::floating
                                ? (size == 2 || size == 4 || size == 8 ||
                                   size == static_cast<int>(sizeof(long double)))
                                : (size == 1 || size == 2 || size == 4 || size == 8);
    return known_size || fail(PyExc_TypeError, "images have a sample size that is not supported");
}

bool source_images(PyObject* obj, HeldBuffer& held, SourceImages& source) {
    if (!held.acquire(obj, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& b = held.view();
    if (b.ndim < 2 || b.ndim > max_source_axes)
        return fail(PyExc_ValueError, "images must have 2 to 64 axes");
    if (!sample_type(b, source.type)) return false;
    source.data = static_cast<const char*>(b.buf);
    source.ndim = b.ndim;
    for (int axis = 0; axis < b.ndim; ++axis) {
        source.shape[axis] = b.shape[axis];
        source.strides[axis] = b.strides[axis];
    }
    return true;
}

// A batch of output planes (n, rows, width) of `format`, or None.
bool output_planes(PyObject* obj, HeldBuffer& held, char format, void*& data,
                   Py_ssize_t (&shape)[3]) {
    data = nullptr;
    if (obj == Py_None) return true;
    return contiguous_array<3>(obj, held, format, true,
                               format == 'f' ? "the float32 planes" : "the float64 planes", data,
                               shape);
}

bool same_shape(const Py_ssize_t (&a)[3], const Py_ssize_t (&b)[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

enum class Operation { scale, halve };

// scale_planes / halve_planes(images, out32, out64, data_range, units, num_threads)
template <Operation Op>
PyObject* planes_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "takes exactly 6 arguments: images, out32, out64, "
                                         "data_range, units, num_threads");
        return nullptr;
    }
    HeldBuffer source_held, held32, held64;
    SourceImages source{};
    if (!source_images(args[0], source_held, source)) return nullptr;
    void* data32 = nullptr;
    void* data64 = nullptr;
    Py_ssize_t shape32[3] = {}, shape64[3] = {};
    if (!output_planes(args[1], held32, 'f', data32, shape32) ||
        !output_planes(args[2], held64, 'd', data64, shape64))
        return nullptr;
    if (!data32 && !data64) return PyErr_Format(PyExc_ValueError, "no planes to write");
    const Py_ssize_t(&shape)[3] = data32 ? shape32 : shape64;
    if (data32 && data64 && !same_shape(shape32, shape64))
        return PyErr_Format(PyExc_ValueError, "the float32 and float64 planes differ in shape");
    const double data_range = PyFloat_AsDouble(args[3]);
    if (data_range == -1.0 && PyErr_Occurred()) return nullptr;
    PlaneBatch batch{static_cast<float*>(data32), static_cast<double*>(data64), shape[0],
                     shape[1], shape[2], {}};
    int num_threads = 1;
    if (!to_units(args[4], batch.units) || !to_threads(args[5], num_threads)) return nullptr;
    const bool halve = Op == Operation::halve;
    const std::int64_t width = halve ? (source.width() + 1) / 2 : source.width();
    const std::int64_t rows = halve ? (source.height() + 1) / 2 : source.height();
    if (batch.width != width)
        return PyErr_Format(PyExc_ValueError, "the planes must be %lld samples wide",
                            static_cast<long long>(width));
    if (!units_fit(batch.units, batch.n, batch.rows, source.planes(), rows)) return nullptr;
    run_without_lock(
        [&] {
            if constexpr (Op == Operation::halve)
                halve_planes(source, batch, data_range, num_threads);
            else
                scale_planes(source, batch, data_range, num_threads);
        },
        [&] {
            source_held.abandon();
            held32.abandon();
            held64.abandon();
        });
    Py_RETURN_NONE;
}

// peak_magnitude(images, num_threads)
PyObject* peak_magnitude_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "peak_magnitude() takes exactly 2 arguments: images, "
                                         "num_threads");
        return nullptr;
    }
    HeldBuffer held;
    SourceImages source{};
    int num_threads = 1;
    if (!source_images(args[0], held, source) || !to_threads(args[1], num_threads))
        return nullptr;
    double peak = 0.0;
    run_without_lock([&] { peak = peak_magnitude(source, num_threads); },
                     [&] { held.abandon(); });
    return PyFloat_FromDouble(peak);
}

PyMethodDef methods[] = {
    {"scale_planes", fastcall<planes_entry<Operation::scale>>(), METH_FASTCALL,
     "scale_planes(images, out32, out64, data_range, units, num_threads)\n--\n\n"
     "Write images / data_range into float32 and/or float64 planes (n, rows, width).\n\n"
     "images: (..., H, W) of any real dtype, strides and byte order; its planes are numbered\n"
     "in row-major order of the leading axes. units = (first_unit, per_plane, row0, step):\n"
     "batch plane k holds rows r.. of source plane p, where u = first_unit + k,\n"
     "p = u // per_plane and r = row0 + (u % per_plane) * step. float32 planes are the\n"
     "float64 quotients rounded once. out32 or out64 may be None."},
    {"halve_planes", fastcall<planes_entry<Operation::halve>>(), METH_FASTCALL,
     "halve_planes(images, out32, out64, data_range, units, num_threads)\n--\n\n"
     "Write the 2x2 block means of images / data_range (float64) into float32 and/or float64\n"
     "planes of ceil(W / 2) columns; units as for scale_planes, in rows of the halved\n"
     "planes. An odd last row or column is averaged with itself."},
    {"peak_magnitude", fastcall<peak_magnitude_entry>(), METH_FASTCALL,
     "peak_magnitude(images, num_threads)\n--\n\n"
     "The largest finite magnitude among the samples of `images` (..., H, W) of any real\n"
     "dtype, strides and byte order, as a float; NaNs and infinities are left out, and 0.0\n"
     "is returned when no sample is finite."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_prepare",
    "Compiled preparation of the planes that the SSIM kernel reads.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvane

PyMODINIT_FUNC PyInit__ssim_prepare() { return PyModuleDef_Init(&korvane::module_def); }
