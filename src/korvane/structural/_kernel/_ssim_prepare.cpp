// The extension module korvane.structural._kernel._ssim_prepare: the API's compiled
// preparation of the planes that the kernel reads. It converts images of any real dtype, in
// place and with any strides or byte order, to planes divided by the data range, makes
// MS-SSIM's coarser scales, and finds the images' peak magnitude, on OpenMP teams with the
// interpreter lock released.
#include <Python.h>

#include <memory>
#include <new>

#include "helper_args.hpp"
#include "interpreter_lock.hpp"
#include "plane_preparation.hpp"
#include "py_ref.hpp"
#include "thread_teams.hpp"

namespace korvane {
namespace {

// The sample type of a NumPy-style format: an optional byte-order mark and one type character,
// sized by the buffer's item size.
bool sample_type(const Py_buffer& b, SampleType& type) {
    // Under the buffer protocol a null format stands for unsigned bytes, so such an exporter is
    // read as 'B'.
    const char* f = b.format ? b.format : "B";
    bool swapped = false;
    // '>' and '!' both mean big-endian samples, and only they set swapped. For ">f" with an item
    // size of 4, f moves on to 'f' and the result is {floating, 4, true}.
    if (*f == '>' || *f == '!') {
        swapped = true;
        ++f;
    } else if (*f == '<' || *f == '=' || *f == '@') {
        ++f;
    }
    // Exactly one character may remain after the mark. An empty rest, a repeat count such as "3f",
    // a complex "Zd" and a struct format all stop here, before the switch looks at the first
    // character alone.
    if (!f[0] || f[1]) return fail(PyExc_TypeError, "images must hold real numbers");
    // The width comes from the item size because the letter does not settle it: 'l' is 4 bytes on
    // some platforms and 8 on others.
    const int size = static_cast<int>(b.itemsize);
    switch (*f) {
        // Booleans are fixed at one byte with no swap, whatever mark came before the letter.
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
    // The letter and the item size are matched here, after the switch has already written type, so
    // type means nothing when this function returns false. Two-byte and long double samples pass
    // as floating, while one-byte samples pass only as integers or booleans.
    const bool known_size = type.kind == SampleKind::floating
                                ? (size == 2 || size == 4 || size == 8 ||
                                   size == static_cast<int>(sizeof(long double)))
                                : (size == 1 || size == 2 || size == 4 || size == 8);
    return known_size || fail(PyExc_TypeError, "images have a sample size that is not supported");
}

// Fills source from the exporter's view without copying samples: source.data points into the
// buffer that held has acquired, so held must outlive every use of source.
bool source_images(PyObject* obj, HeldBuffer& held, SourceImages& source) {
    if (!held.acquire(obj, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& b = held.view();
    // The last two axes are a plane's rows and columns, hence the minimum of 2. The upper bound
    // must be checked before the loop below, which writes one shape and one stride per axis into
    // source.
    if (b.ndim < 2 || b.ndim > max_source_axes)
        return fail(PyExc_ValueError, "images must have 2 to 64 axes");
    if (!sample_type(b, source.type)) return false;
    source.data = static_cast<const char*>(b.buf);
    source.ndim = b.ndim;
    // Strides are copied as the exporter gives them, in bytes, and may be negative or zero for
    // reversed or broadcast arrays.
    for (int axis = 0; axis < b.ndim; ++axis) {
        source.shape[axis] = b.shape[axis];
        source.strides[axis] = b.strides[axis];
    }
    return true;
}

// scale_planes(images, out32, data_range, units, num_threads)
PyObject* scale_planes_entry(PyObject* const* args, Py_ssize_t nargs) {
    // A fastcall function receives a bare array, so the count must be checked before any args
    // element is read.
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "scale_planes() takes exactly 5 arguments: images, "
                                         "out32, data_range, units, num_threads");
        return nullptr;
    }
    HeldBuffer source_held, held32;
    SourceImages source{};
    if (!source_images(args[0], source_held, source)) return nullptr;
    void* data32 = nullptr;
    Py_ssize_t shape[3] = {};
    if (!contiguous_array<3>(args[1], held32, 'f', true, "the float32 planes", data32, shape))
        return nullptr;
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid result; PyErr_Occurred tells
    // the two apart.
    const double data_range = PyFloat_AsDouble(args[2]);
    if (data_range == -1.0 && PyErr_Occurred()) return nullptr;
    PlaneBatch batch{static_cast<float*>(data32), shape[0], shape[1], shape[2], {}};
    int num_threads = 1;
    if (!to_units(args[3], batch.units) || !to_threads(args[4], num_threads)) return nullptr;
    // Units choose planes and rows but no columns, so a batch plane spans the full source width.
    if (batch.width != source.width())
        return PyErr_Format(PyExc_ValueError, "the planes must be %lld samples wide",
                            static_cast<long long>(source.width()));
    // Every unit's rows must lie inside its source plane. With units (5, 4, 0, 100) and 120 rows,
    // batch plane 0 is unit 5: plane 5 // 4 = 1 from row 1 * 100 = 100, so it reads rows 100 to
    // 219 and needs a height of at least 220.
    if (!units_fit(batch.units, batch.n, batch.rows, source.planes(), source.height()))
        return nullptr;
    // Every check that can raise comes before this point, since the Python API must not be used
    // while the lock is released.
    run_without_lock([&] { scale_planes(source, batch, data_range, num_threads); },
                     [&] {
                         source_held.abandon();
                         held32.abandon();
                     });
    Py_RETURN_NONE;
}

// halve_pyramid(images, levels32, data_range, first_plane, (first_block, count,
//               blocks_per_plane, block_rows), num_threads)
PyObject* halve_pyramid_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "halve_pyramid() takes exactly 6 arguments: images, "
                                         "levels32, data_range, first_plane, blocks, "
                                         "num_threads");
        return nullptr;
    }
    HeldBuffer source_held;
    SourceImages source{};
    if (!source_images(args[0], source_held, source)) return nullptr;
    // The type check comes first because PyTuple_GET_SIZE does not make one. The upper bound keeps
    // the loop below within held and batch.out32.
    if (!PyTuple_Check(args[1]) || PyTuple_GET_SIZE(args[1]) < 1 ||
        PyTuple_GET_SIZE(args[1]) > max_pyramid_levels)
        return PyErr_Format(PyExc_ValueError, "levels32 must be a tuple of 1 to %d arrays",
                            max_pyramid_levels);
    PyramidBatch batch{};
    batch.levels = static_cast<int>(PyTuple_GET_SIZE(args[1]));
    // height and width are indexed by level, with the images as level 0, while out32 and held
    // start at level 1 and so use s - 1.
    batch.height[0] = source.height();
    batch.width[0] = source.width();
    HeldBuffer held[max_pyramid_levels];
    if (!to_count(args[3], batch.first_plane)) return nullptr;
    // -1 marks the count as not yet known; the first level sets it and the later ones must agree.
    std::int64_t planes = -1;
    for (int s = 1; s <= batch.levels; ++s) {
        void* data = nullptr;
        Py_ssize_t shape[3] = {};
        if (!contiguous_array<3>(PyTuple_GET_ITEM(args[1], s - 1), held[s - 1], 'f', true,
                                 "every level", data, shape))
            return nullptr;
        batch.out32[s - 1] = static_cast<float*>(data);
        // Halving rounds up, so an odd side keeps its last row or column: 5 rows become 3, then 2,
        // then 1.
        batch.height[s] = (batch.height[s - 1] + 1) / 2;
        batch.width[s] = (batch.width[s - 1] + 1) / 2;
        if (planes < 0) planes = shape[0];
        if (shape[0] != planes || shape[1] != batch.height[s] || shape[2] != batch.width[s])
            return PyErr_Format(PyExc_ValueError, "level %d must be (planes, ceil(h / 2), "
                                                  "ceil(w / 2)) of the level before", s);
    }
    // The levels may cover just a run of the images' planes, starting at first_plane.
    if (batch.first_plane + planes > source.planes())
        return PyErr_Format(PyExc_ValueError, "the levels hold planes beyond the images");
    const double data_range = PyFloat_AsDouble(args[2]);
    if (data_range == -1.0 && PyErr_Occurred()) return nullptr;
    // The order of these pointers is the order of the fields in the caller's blocks tuple.
    std::int64_t* const blocks[4] = {&batch.first_block, &batch.count, &batch.blocks_per_plane,
                                     &batch.block_rows};
    int num_threads = 1;
    if (!to_counts(args[4], blocks, "blocks (first_block, count, blocks_per_plane, block_rows)") ||
        !to_threads(args[5], num_threads))
        return nullptr;
    // A block's first row must stay even at each halving, or a 2x2 mean would straddle two blocks.
    // With 3 levels align is 8, and a block of 16 rows yields 8, 4 and 2.
    const std::int64_t align = std::int64_t{1} << batch.levels;
    // The two products pin blocks_per_plane to the height divided by block_rows, rounded up. For
    // 100 rows in blocks of 16 it must be 7: 6 blocks reach only row 96, and with 8 the last would
    // start at row 112. A height of zero is refused, as even the first block starts at or past the
    // end.
    if (batch.block_rows < align || batch.block_rows % align || batch.blocks_per_plane < 1 ||
        batch.blocks_per_plane * batch.block_rows < source.height() ||
        (batch.blocks_per_plane - 1) * batch.block_rows >= source.height() ||
        batch.first_block + batch.count > planes * batch.blocks_per_plane)
        return PyErr_Format(PyExc_ValueError, "the blocks must be multiples of 2**levels rows "
                                              "that cover each plane once");
    // The team is fixed before the allocation because the scratch holds one share per member;
    // halve_pyramid must get this same number.
    const int team = team_size_for(num_threads, batch.count);
    const auto scratch = std::make_unique_for_overwrite<double[]>(
        static_cast<std::size_t>(team * pyramid_scratch_values(batch)));
    // The loop visits all max_pyramid_levels entries, including those past batch.levels that never
    // acquired a buffer, so abandon has to accept an empty one.
    run_without_lock([&] { halve_pyramid(source, batch, data_range, scratch.get(), team); },
                     [&] {
                         source_held.abandon();
                         for (HeldBuffer& h : held) h.abandon();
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
    // The result leaves through the captured peak, and the Python float is made only after the
    // call, when the lock is held again.
    run_without_lock([&] { peak = peak_magnitude(source, num_threads); },
                     [&] { held.abandon(); });
    return PyFloat_FromDouble(peak);
}

// Each docstring's first line up to "--" is what Python reports as the function's signature, so it
// must follow any change to the arguments. The null entry ends the table.
PyMethodDef methods[] = {
    {"scale_planes", fastcall<scale_planes_entry>(), METH_FASTCALL,
     "scale_planes(images, out32, data_range, units, num_threads)\n--\n\n"
     "Write images / data_range into float32 planes (n, rows, width): the float64 quotients\n"
     "rounded once (one float32 division where samples and range are exact in float32).\n\n"
     "images: (..., H, W) of any real dtype, strides and byte order; its planes are numbered\n"
     "in row-major order of the leading axes. units = (first_unit, per_plane, row0, step):\n"
     "batch plane k holds rows r.. of source plane p, where u = first_unit + k,\n"
     "p = u // per_plane and r = row0 + (u % per_plane) * step."},
    {"halve_pyramid", fastcall<halve_pyramid_entry>(), METH_FASTCALL,
     "halve_pyramid(images, levels32, data_range, first_plane, blocks, num_threads)\n--\n\n"
     "The coarser scales of images / data_range: levels32[s - 1] receives the float32 planes\n"
     "of level s, the 2x2 block means in float64 of level s - 1 (level 0: the images), for\n"
     "the images' planes from first_plane on. blocks = (first_block, count,\n"
     "blocks_per_plane, block_rows): block b holds source rows (b % blocks_per_plane) *\n"
     "block_rows onwards of level plane b // blocks_per_plane, block_rows a\n"
     "multiple of 2**len(levels32); every level's rows of a block are computed from the\n"
     "block's rows of the level before, in float64 that never leaves the call."},
    {"peak_magnitude", fastcall<peak_magnitude_entry>(), METH_FASTCALL,
     "peak_magnitude(images, num_threads)\n--\n\n"
     "The largest finite magnitude among the samples of `images` (..., H, W) of any real\n"
     "dtype, strides and byte order, as a float; NaNs and infinities are left out, and 0.0\n"
     "is returned when no sample is finite."},
    {nullptr, nullptr, 0, nullptr},
};

// Declares that the module can run in interpreters that each have their own lock. A mutable global
// or a shared Python object added here would break that promise.
PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The size of 0 says that the module keeps no state of its own, which is why the three trailing
// hooks are null.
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

// Returns the definition rather than a finished module; the import machinery builds the module
// from its slots. The function's name must be PyInit_ followed by the module's last name
// component.
PyMODINIT_FUNC PyInit__ssim_prepare() { return PyModuleDef_Init(&korvane::module_def); }
