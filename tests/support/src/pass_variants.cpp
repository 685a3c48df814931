// Test-only module: runs the two passes with any instruction-set variant that this processor
// supports, on caller-provided NumPy arrays, so the tests can compare the variants bit for bit
// and the benchmark can time each pass on its own, in the kernel's layout and in the engine's
// bands.
#include <Python.h>

#include <chrono>
#include <cstring>
#include <new>

#include "band_passes.hpp"
#include "ssim_passes.hpp"

namespace {

using korvane::PassKernels;

// A buffer held for the duration of one call, released exactly once.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Acquires obj as an array of `ndim` axes of `format` with a contiguous last axis.
bool acquire(PyObject* obj, Buffer& b, const char* name, int ndim, char format, bool writable) {
    // PyBUF_RECORDS_RO asks for strides and format but not for suboffsets, so the strides can be
    // read below and an exporter that needs indirection has to refuse.
    const int flags = PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &b.view, flags) < 0) return false;
    // Set before the layout checks, so that the destructor releases the buffer when one of them
    // fails.
    b.held = true;
    const Py_ssize_t item = format == 'f' ? 4 : 8;
    // The axis count is compared first, because strides[ndim - 1] may be read only once it
    // matches. Just the last axis has to be packed; the outer strides are free, so an array with
    // padded rows passes. The format must match exactly, so one with a byte-order prefix is
    // refused.
    if (b.view.ndim != ndim || !b.view.format || std::strcmp(b.view.format, format == 'f' ? "f" : "d") != 0 ||
        b.view.itemsize != item || b.view.strides[ndim - 1] != item) {
        PyErr_Format(PyExc_ValueError, "%s: expected %d axes of '%c' with a contiguous last axis",
                     name, ndim, format);
        return false;
    }
    return true;
}

Py_ssize_t extent(const Buffer& b, int axis) { return b.view.shape[axis]; }

// Needs a buffer that acquire accepted with three axes. The two outer strides are handed over in
// bytes, as Py_buffer gives them; the last axis needs none because it is known to be contiguous.
template <typename T>
korvane::Strided3<T> strided3(const Buffer& b) {
    return {static_cast<T*>(b.view.buf), b.view.strides[0], b.view.strides[1]};
}

// Null means a ValueError is set, for an unknown name or for a variant this processor lacks. The
// second case must be refused before any kernel runs, since an unsupported instruction would end
// the process.
const PassKernels* find_variant(const char* name) {
    for (const PassKernels& k : korvane::pass_kernel_variants())
        if (std::strcmp(k.name, name) == 0) {
            if (k.supported()) return &k;
            PyErr_Format(PyExc_ValueError, "variant %s is not supported by this processor", name);
            return nullptr;
        }
    PyErr_Format(PyExc_ValueError, "no variant named %s", name);
    return nullptr;
}

PyObject* names(bool only_supported) {
    PyObject* result = PyList_New(0);
    if (!result) return nullptr;
    for (const PassKernels& k : korvane::pass_kernel_variants()) {
        if (only_supported && !k.supported()) continue;
        PyObject* s = PyUnicode_FromString(k.name);
        // PyList_Append adds its own reference, so s is released on both paths; Py_XDECREF also
        // covers a string that could not be created.
        if (!s || PyList_Append(result, s) < 0) {
            Py_XDECREF(s);
            Py_DECREF(result);
            return nullptr;
        }
        Py_DECREF(s);
    }
    return result;
}

PyObject* compiled(PyObject*, PyObject*) { return names(false); }
PyObject* supported(PyObject*, PyObject*) { return names(true); }
PyObject* selected(PyObject*, PyObject*) {
    return PyUnicode_FromString(korvane::selected_pass_kernels().name);
}

// Sets the exception only on failure and passes ok through, so callers can chain checks with ||
// and stop at the first failure with its message in place.
bool check(bool ok, const char* what) {
    if (!ok) PyErr_Format(PyExc_ValueError, "inconsistent arrays: %s", what);
    return ok;
}

// horizontal_pass(variant, planes1, planes2, kernel, hsum, prod, n, team_size)
PyObject* horizontal_pass(PyObject*, PyObject* args) {
    const char* name;
    PyObject *o1, *o2, *ok, *oh, *op;
    Py_ssize_t n;
    int team;
    if (!PyArg_ParseTuple(args, "sOOOOOni", &name, &o1, &o2, &ok, &oh, &op, &n, &team)) return nullptr;
    const PassKernels* kernels = find_variant(name);
    if (!kernels) return nullptr;
    Buffer p1, p2, k, hsum, prod;
    if (!acquire(o1, p1, "planes1", 3, 'f', false) || !acquire(o2, p2, "planes2", 3, 'f', false) ||
        !acquire(ok, k, "kernel", 1, 'f', false) || !acquire(oh, hsum, "hsum", 3, 'f', true) ||
        !acquire(op, prod, "prod", 3, 'f', true))
        return nullptr;
    const Py_ssize_t height = extent(p1, 1), width = extent(p1, 2), taps = extent(k, 0);
    for (int axis = 0; axis < 3; ++axis)
        if (!check(extent(p1, axis) == extent(p2, axis), "planes shapes")) return nullptr;
    // The window must fit both axes, which keeps width - taps + 1 at 1 or more: a width of 10 with
    // 3 taps needs an hsum whose last axis is 8. The first axis of prod may be longer than
    // team_size but not shorter.
    if (!check(taps >= 1 && taps <= height && taps <= width, "window") ||
        !check(n >= 0 && n < extent(p1, 0), "plane index") ||
        !check(extent(hsum, 0) == height && extent(hsum, 1) == 5 &&
                   extent(hsum, 2) == width - taps + 1, "hsum shape") ||
        !check(team >= 1 && extent(prod, 0) >= team && extent(prod, 1) == 3 && extent(prod, 2) == width,
               "prod shape"))
        return nullptr;
    const korvane::HorizontalArgs a{strided3<const float>(p1), strided3<const float>(p2),
                                    static_cast<const float*>(k.view.buf), width, taps,
                                    width - taps + 1, strided3<float>(hsum), strided3<float>(prod), n};
    // The buffers are acquired before the GIL is dropped and released by their destructors after
    // it is taken back, because PyBuffer_Release needs it. No Python API may be called in between.
    Py_BEGIN_ALLOW_THREADS
    korvane::run_horizontal_pass(*kernels, a, height, team);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// vertical_pass(variant, kernel, hsum, vrow, row_l_cs, row_cs, c1, c2, team_size[, map]):
// with a float32 map (out_h, out_w), the form of the pass that stores it as well.
PyObject* vertical_pass(PyObject*, PyObject* args) {
    const char* name;
    PyObject *ok, *oh, *ov, *ol, *oc, *om = nullptr;
    float c1, c2;
    int team;
    if (!PyArg_ParseTuple(args, "sOOOOOffi|O", &name, &ok, &oh, &ov, &ol, &oc, &c1, &c2, &team,
                          &om))
        return nullptr;
    const PassKernels* kernels = find_variant(name);
    if (!kernels) return nullptr;
    Buffer k, hsum, vrow, l_cs, cs;
    if (!acquire(ok, k, "kernel", 1, 'f', false) || !acquire(oh, hsum, "hsum", 3, 'f', false) ||
        !acquire(ov, vrow, "vrow", 3, 'f', true) || !acquire(ol, l_cs, "row_l_cs", 1, 'd', true) ||
        !acquire(oc, cs, "row_cs", 1, 'd', true))
        return nullptr;
    const Py_ssize_t taps = extent(k, 0), height = extent(hsum, 0), out_w = extent(hsum, 2);
    // A height of 12 with 5 taps gives 8 output rows. More taps than rows give zero or less, which
    // the check on out_h turns into a ValueError.
    const Py_ssize_t out_h = height - taps + 1;
    if (!check(taps >= 1 && out_h >= 1 && out_w >= 1 && extent(hsum, 1) == 5, "hsum shape") ||
        !check(team >= 1 && extent(vrow, 0) >= team && extent(vrow, 1) == 5 && extent(vrow, 2) == out_w,
               "vrow shape") ||
        !check(extent(l_cs, 0) == out_h && extent(cs, 0) == out_h, "row sums length"))
        return nullptr;
    korvane::VerticalArgs a{static_cast<const float*>(k.view.buf), taps, out_w,
                            strided3<const float>(hsum), strided3<float>(vrow),
                            static_cast<double*>(l_cs.view.buf), static_cast<double*>(cs.view.buf),
                            c1, c2, 2.0f};
    // Declared outside the branch so that the map's memory stays held until the pass has finished
    // writing to it.
    Buffer map;
    // Null only when the argument is omitted; an explicit None fails in acquire, as it exports no
    // buffer.
    if (om) {
        if (!acquire(om, map, "map", 2, 'f', true) ||
            !check(extent(map, 0) == out_h && extent(map, 1) == out_w, "map shape"))
            return nullptr;
        a.map = static_cast<float*>(map.view.buf);
        a.map_stride = map.view.strides[0];
    }
    Py_BEGIN_ALLOW_THREADS
    if (om)
        korvane::run_vertical_map_pass(*kernels, a, out_h, team);
    else
        korvane::run_vertical_pass(*kernels, a, out_h, team);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// vertical_cs_pass(variant, kernel, hsum, vrow, row_l_cs, row_cs, c1, c2, r0, r1): the form
// of the pass that sums cs only, over output rows r0 .. r1 - 1 on one thread, resuming the
// row sums given.
PyObject* vertical_cs_pass(PyObject*, PyObject* args) {
    const char* name;
    PyObject *ok, *oh, *ov, *ol, *oc;
    float c1, c2;
    Py_ssize_t r0, r1;
    if (!PyArg_ParseTuple(args, "sOOOOOffnn", &name, &ok, &oh, &ov, &ol, &oc, &c1, &c2, &r0, &r1))
        return nullptr;
    const PassKernels* kernels = find_variant(name);
    if (!kernels) return nullptr;
    Buffer k, hsum, vrow, l_cs, cs;
    if (!acquire(ok, k, "kernel", 1, 'f', false) || !acquire(oh, hsum, "hsum", 3, 'f', false) ||
        !acquire(ov, vrow, "vrow", 3, 'f', true) || !acquire(ol, l_cs, "row_l_cs", 1, 'd', true) ||
        !acquire(oc, cs, "row_cs", 1, 'd', true))
        return nullptr;
    const Py_ssize_t taps = extent(k, 0), height = extent(hsum, 0), out_w = extent(hsum, 2);
    const Py_ssize_t out_h = height - taps + 1;
    if (!check(taps >= 1 && out_h >= 1 && out_w >= 1 && extent(hsum, 1) == 5, "hsum shape") ||
        !check(extent(vrow, 0) >= 1 && extent(vrow, 1) == 5 && extent(vrow, 2) == out_w,
               "vrow shape") ||
        !check(extent(l_cs, 0) == out_h && extent(cs, 0) == out_h, "row sums length") ||
        !check(0 <= r0 && r0 <= r1 && r1 <= out_h, "rows"))
        return nullptr;
    korvane::VerticalArgs a{static_cast<const float*>(k.view.buf), taps, out_w,
                            strided3<const float>(hsum), strided3<float>(vrow),
                            static_cast<double*>(l_cs.view.buf), static_cast<double*>(cs.view.buf),
                            c1, c2, 2.0f};
    a.resume = true;
    Py_BEGIN_ALLOW_THREADS
    kernels->vertical_cs_rows(a, korvane::RowBlock{r0, r1}, 0);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// The engine's bands with the row kernels of one variant, each call of a row kernel timed: a
// copy of the variant whose kernels are wrappers around its own.
struct PassClock {
    const PassKernels* kernels = nullptr;
    double horizontal = 0.0;
    double vertical = 0.0;
};
// A global because the row kernels receive no pointer to caller data. band_passes resets it before
// the bands run and reads the totals afterwards.
PassClock pass_clock;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Has the signature of a row kernel, so it can take the place of one in PassKernels. The time is
// added to the total because one run may call the kernel repeatedly.
void timed_horizontal(const korvane::HorizontalArgs& a, korvane::RowBlock rows, std::int64_t t) noexcept {
    const auto start = Clock::now();
    pass_clock.kernels->horizontal_rows(a, rows, t);
    pass_clock.horizontal += since(start);
}

void timed_vertical(const korvane::VerticalArgs& a, korvane::RowBlock rows, std::int64_t t) noexcept {
    const auto start = Clock::now();
    pass_clock.kernels->vertical_rows(a, rows, t);
    pass_clock.vertical += since(start);
}

// The sums of one plane's rows, added in row order.
struct PlaneSums final : korvane::SegmentSink {
    double l_cs = 0.0;
    double cs = 0.0;
    void take(const korvane::SegmentSums& s) noexcept override {
        // Floating-point addition is not associative, so the values are added one at a time onto
        // the running total: the result then does not depend on how the rows are split into
        // segments, as long as these arrive in order.
        for (std::int64_t r = 0; r < s.rows; ++r) {
            l_cs = l_cs + s.l_cs[r];
            cs = cs + s.cs[r];
        }
    }
};

// The tasks of a call of band_passes: none, only there for the Worker it needs.
struct NoTasks final : korvane::TaskSet {
    NoTasks() : TaskSet(0, 1) {}
    void run(std::int64_t, korvane::Worker&) override {}
};

// band_passes(variant, planes1, planes2, kernel, c1, c2): plane 0 of both (C-contiguous
// float32 (n, H, W)) through the engine's bands of its default shape on this thread, timing
// every call of a row kernel. Returns (sum_l_cs, sum_cs, seconds in the horizontal row kernel,
// seconds in the vertical one).
PyObject* band_passes(PyObject*, PyObject* args) {
    const char* name;
    PyObject *o1, *o2, *ok;
    float c1, c2;
    if (!PyArg_ParseTuple(args, "sOOOff", &name, &o1, &o2, &ok, &c1, &c2)) return nullptr;
    const PassKernels* kernels = find_variant(name);
    if (!kernels) return nullptr;
    Buffer p1, p2, k;
    if (!acquire(o1, p1, "planes1", 3, 'f', false) || !acquire(o2, p2, "planes2", 3, 'f', false) ||
        !acquire(ok, k, "kernel", 1, 'f', false))
        return nullptr;
    const Py_ssize_t height = extent(p1, 1), width = extent(p1, 2), taps = extent(k, 0);
    const bool contiguous = p1.view.strides[1] == width * 4 && p2.view.strides[1] == width * 4;
    for (int axis = 0; axis < 3; ++axis)
        if (!check(extent(p1, axis) == extent(p2, axis), "planes shapes")) return nullptr;
    if (!check(contiguous, "planes layout") || !check(taps >= 1 && taps <= height && taps <= width, "window"))
        return nullptr;
    const PassKernels timed{name, kernels->supported, timed_horizontal, timed_vertical, nullptr,
                            nullptr, {}, {}, {}};
    const korvane::BandInputs<float> in{{static_cast<const float*>(p1.view.buf), height, width},
                                 {static_cast<const float*>(p2.view.buf), height, width},
                                 height, width, static_cast<const float*>(k.view.buf), taps, c1, c2,
                                 nullptr, &timed, korvane::default_band_shape};
    PlaneSums sums;
    bool ok_memory = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        korvane::BandScratch& scratch = korvane::scratch_of_this_depth<korvane::BandScratch>();
        scratch.reserve(in);
        NoTasks tasks;
        korvane::NeverStop never;
        korvane::Worker worker(tasks, &never);
        pass_clock = {kernels, 0.0, 0.0};
        korvane::band_rows(in, 0, 0, height - taps + 1, scratch, worker, sums);
    } catch (const std::bad_alloc&) {
        ok_memory = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok_memory) return PyErr_NoMemory();
    return Py_BuildValue("dddd", sums.l_cs, sums.cs, pass_clock.horizontal, pass_clock.vertical);
}

PyMethodDef methods[] = {
    {"compiled_variants", compiled, METH_NOARGS, "Names of every variant built in, baseline first."},
    {"supported_variants", supported, METH_NOARGS, "Names of the variants this processor runs."},
    {"selected_variant", selected, METH_NOARGS, "Name of the variant chosen at load time."},
    {"horizontal_pass", horizontal_pass, METH_VARARGS,
     "horizontal_pass(variant, planes1, planes2, kernel, hsum, prod, n, team_size)"},
    {"vertical_pass", vertical_pass, METH_VARARGS,
     "vertical_pass(variant, kernel, hsum, vrow, row_l_cs, row_cs, c1, c2, team_size[, map])"},
    {"vertical_cs_pass", vertical_cs_pass, METH_VARARGS,
     "vertical_cs_pass(variant, kernel, hsum, vrow, row_l_cs, row_cs, c1, c2, r0, r1)"},
    {"band_passes", band_passes, METH_VARARGS,
     "band_passes(variant, planes1, planes2, kernel, c1, c2) -> (sum_l_cs, sum_cs, "
     "horizontal seconds, vertical seconds): plane 0 through the engine's bands"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pass_variants",
    "Runs the SSIM passes with a chosen instruction-set variant (tests only).", 0, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Multi-phase initialisation: only the definition is returned and the import system creates the
// module from it, so there is nothing to clean up here.
PyMODINIT_FUNC PyInit_pass_variants() { return PyModuleDef_Init(&module_def); }
