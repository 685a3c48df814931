// The extension module korvane.structural._kernel._ssim_engine: the API's one compiled call per
// batch. It reads the caller's images in place (any real dtype, strides and byte order), cuts
// the comparison into tasks, runs them on the process's pool of native threads with the
// interpreter lock released, and writes the per-plane sums (and maps, and MS-SSIM's scales)
// into arrays the caller made. Pending signals are handled every few tens of milliseconds; a
// handler that raises (Ctrl-C) stops the tasks that are left.
#include <Python.h>

#include <cmath>
#include <new>
#include <string>

#include "block_ssim.hpp"
#include "error_sums.hpp"
#include "gradient_passes.hpp"
#include "halving_passes.hpp"
#include "helper_args.hpp"
#include "interpreter_lock.hpp"
#include "libvmaf_ssim.hpp"
#include "mean_gradient_passes.hpp"
#include "openmp_team.hpp"
#include "py_ref.hpp"
#include "ssim_engine.hpp"
#include "task_pool.hpp"

namespace korvane {
namespace {

// Runs the interpreter's signal handlers now and then while the calling thread works without
// the lock: takes the lock back, runs them, releases it again. A handler that raises stops the
// work, its exception set. During finalisation the interpreter ends this thread as it takes
// the lock back; the unwinding goes through the pool, which waits for the call's tasks.
class SignalCheck final : public StopCheck {
public:
    // Keeps a reference, not a copy: check() gets a thread state back from each PyEval_SaveThread,
    // and the owner of the variable must restore that latest one.
    explicit SignalCheck(PyThreadState*& thread) noexcept : thread_(thread) {}

protected:
    // Entered without the lock and left without it, also when a handler has raised: the exception
    // stays pending in the thread state until the lock is taken back for good.
    bool check() override {
        PyEval_RestoreThread(thread_);
        // The interpreter runs handlers only in its main thread; on other threads this call does
        // nothing and returns 0, so the work goes on.
        const bool go_on = PyErr_CheckSignals() == 0;
        thread_ = PyEval_SaveThread();
        return go_on;
    }

private:
    PyThreadState*& thread_;
};

// The result of a computation: None, or the exception it ended with.
PyObject* outcome_result(Outcome outcome) {
    switch (outcome) {
        case Outcome::done: Py_RETURN_NONE;
        case Outcome::stopped: return nullptr;  // a signal handler's exception is set
        case Outcome::out_of_memory: return PyErr_NoMemory();
    }
    return nullptr;
}

// Whether `obj` exports float64 values in the machine's byte order: a kernel for the float64
// passes. The buffer is asked for again, and checked in full, when it is read.
bool exports_float64(PyObject* obj) {
    HeldBuffer probe;
    // Without a strides flag, an exporter whose memory is not C-contiguous has to refuse. A
    // refusal just answers no here: the error is cleared, and contiguous_array then makes its own
    // request.
    if (!probe.acquire(obj, PyBUF_ND | PyBUF_FORMAT)) {
        PyErr_Clear();
        return false;
    }
    const char* f = probe.view().format ? probe.view().format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    // At most one prefix has been skipped, so "<d" and "d" pass, while ">d" stops at its prefix
    // and "dd" at its second character.
    return f[0] == 'd' && !f[1] && probe.view().itemsize == 8;
}

// The arguments both comparisons share: x, y, data_range, kernel, c1, c2, num_threads, and
// `cut` (None, or (band_rows, planes_per_task, tile_columns, step_rows, group_planes)). A
// float32 kernel runs the float32 passes, a float64 one the float64 passes.
struct ComparisonArgs {
    HeldBuffer x_held, y_held, kernel_held;
    SourceImages x{}, y{};
    // parse() points c.x and c.y at the members above, so a parsed object must stay where it is: a
    // copy would still refer to the original's images.
    Comparison c{};

    // Indexes args[0] to args[6] without a check, so the entry point must test nargs first. It
    // also passes in the cut, whose index differs between functions. On false an exception is set
    // and no later conversion has run.
    bool parse(PyObject* const* args, PyObject* cut) {
        void* kernel = nullptr;
        Py_ssize_t taps[1] = {};
        if (!source_images(args[0], x_held, x) || !source_images(args[1], y_held, y) ||
            !to_double(args[2], c.data_range) || !parse_kernel(args[3], kernel, taps) ||
            !to_double(args[4], c.c1) || !to_double(args[5], c.c2) ||
            !to_threads(args[6], c.threads) || !parse_cut(cut))
            return false;
        c.x = &x;
        c.y = &y;
        if (float64)
            c.kernel64 = static_cast<const double*>(kernel);
        else
            c.kernel = static_cast<const float*>(kernel);
        c.taps = taps[0];
        // The axis counts come first so the loop compares only axes both have. Nothing is
        // broadcast: (1, 8, 8) against (8, 8) is refused.
        if (x.ndim != y.ndim) return fail(PyExc_ValueError, "x and y must have the same shape");
        for (int axis = 0; axis < x.ndim; ++axis)
            if (x.shape[axis] != y.shape[axis])
                return fail(PyExc_ValueError, "x and y must have the same shape");
        return c.taps >= 1 || fail(PyExc_ValueError, "the kernel must have at least one tap");
    }

    // The kernel's element type chooses the precision of the whole call, including the type
    // required of maps and grads.
    bool parse_kernel(PyObject* obj, void*& kernel, Py_ssize_t (&taps)[1]) {
        float64 = exports_float64(obj);
        return contiguous_array<1>(obj, kernel_held, float64 ? 'd' : 'f', false, "kernel", kernel,
                                   taps);
    }

    bool parse_cut(PyObject* cut) {
        if (cut == Py_None) return true;
        // The order here is the order of the tuple's items; the loop below pairs them by index.
        std::int64_t* const fields[5] = {&c.cut.band_rows, &c.cut.planes_per_task,
                                         &c.cut.tile_columns, &c.cut.step_rows,
                                         &c.cut.group_planes};
        if (!PyTuple_Check(cut) || PyTuple_GET_SIZE(cut) != 5)
            return fail(PyExc_TypeError, "cut must be None or a tuple (band_rows, "
                                         "planes_per_task, tile_columns, step_rows, "
                                         "group_planes)");
        for (Py_ssize_t i = 0; i < 5; ++i)
            if (!to_count(PyTuple_GET_ITEM(cut, i), *fields[i], "the cut's counts")) return false;
        return true;
    }

    // The caller passes the smallest size the window will meet: ssim_sums the sides grown by the
    // border, ms_ssim_sums the sides of its coarsest scale.
    bool window_fits(std::int64_t height, std::int64_t width) const {
        return (height >= c.taps && width >= c.taps) ||
               fail(PyExc_ValueError, "the window does not fit the images");
    }

    // Called when the interpreter ends the thread while it takes the lock back: giving the buffers
    // up would then need a lock that this thread does not hold. A new HeldBuffer member has to be
    // added here.
    void abandon() noexcept {
        x_held.abandon();
        y_held.abandon();
        kernel_held.abandon();
    }

    bool float64 = false;
};

// Whether the squared-error sums of x's images of `image_planes` planes each can go to `obj`
// (None: not asked for): a float64 array of one value per image.
bool parse_errors(PyObject* obj, PyObject* planes, const SourceImages& x, HeldBuffer& held,
                  ErrorOutput& out) {
    if (!to_count(planes, out.image_planes, "image_planes")) return false;
    if (out.image_planes < 1 || x.planes() % out.image_planes != 0)
        return fail(PyExc_ValueError, "image_planes must be positive and divide the planes");
    if (obj == Py_None) return true;
    void* sums = nullptr;
    Py_ssize_t shape[1] = {};
    if (!contiguous_array<1>(obj, held, 'd', true, "errors", sums, shape)) return false;
    if (shape[0] != x.planes() / out.image_planes)
        return fail(PyExc_ValueError, "errors must hold one value per image");
    out.sums = static_cast<double*>(sums);
    return true;
}

// ssim_sums, and with errors the squared-error sums of the same reading of the images.
Outcome ssim_sums_with_errors(const ComparisonArgs& a, double* sums, void* maps,
                              const ErrorOutput& errors, StopCheck& check) {
    if (!errors.sums) return ssim_sums(a.c, sums, maps, check);
    try {
        RowErrors rows(a.x, a.y, false);
        const Outcome outcome = ssim_sums(a.c, sums, maps, check, &rows);
        if (outcome == Outcome::done) rows.fold(errors.image_planes, errors.sums);
        return outcome;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

// ssim_sums(x, y, data_range, kernel, c1, c2, num_threads, sums, maps, cut[, border[, errors,
//           image_planes]])
PyObject* ssim_sums_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 10 && nargs != 11 && nargs != 13)
        return PyErr_Format(PyExc_TypeError,
                            "ssim_sums() takes 10, 11 or 13 arguments (%zd given)", nargs);
    ComparisonArgs a;
    if (!a.parse(args, args[9])) return nullptr;
    if (nargs >= 11 && !to_count(args[10], a.c.border, "border")) return nullptr;
    HeldBuffer errors_held;
    ErrorOutput errors{1, nullptr};
    if (nargs == 13 && !parse_errors(args[11], args[12], a.x, errors_held, errors)) return nullptr;
    if (errors.sums && a.c.border > 0)
        return PyErr_Format(PyExc_ValueError, "errors are summed over images without a border");
    if (a.c.border > a.x.height() || a.c.border > a.x.width())
        return PyErr_Format(PyExc_ValueError, "the border must not exceed the images' sides");
    const std::int64_t height = a.x.height() + 2 * a.c.border;
    const std::int64_t width = a.x.width() + 2 * a.c.border;
    if (!a.window_fits(height, width)) return nullptr;
    const std::int64_t n = a.x.planes();
    HeldBuffer sums_held, maps_held;
    void* sums = nullptr;
    void* maps = nullptr;
    Py_ssize_t sums_shape[2] = {}, maps_shape[3] = {};
    if (!contiguous_array<2>(args[7], sums_held, 'd', true, "sums", sums, sums_shape))
        return nullptr;
    if (sums_shape[0] != 2 || sums_shape[1] != n)
        return PyErr_Format(PyExc_ValueError, "sums must have the shape (2, %lld)",
                            static_cast<long long>(n));
    if (args[8] != Py_None) {
        if (!contiguous_array<3>(args[8], maps_held, a.float64 ? 'd' : 'f', true, "maps", maps,
                                 maps_shape))
            return nullptr;
        if (maps_shape[0] != n || maps_shape[1] != height - a.c.taps + 1 ||
            maps_shape[2] != width - a.c.taps + 1)
            return PyErr_Format(PyExc_ValueError, "maps must have the shape (%lld, %lld, %lld)",
                                static_cast<long long>(n),
                                static_cast<long long>(height - a.c.taps + 1),
                                static_cast<long long>(width - a.c.taps + 1));
    }
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            return ssim_sums_with_errors(a, static_cast<double*>(sums), maps, errors, check);
        },
        [&] {
            a.abandon();
            sums_held.abandon();
            maps_held.abandon();
            errors_held.abandon();
        });
    return outcome_result(outcome);
}

// ms_ssim_sums(x, y, data_range, kernel, c1, c2, num_threads, sums, cut)
PyObject* ms_ssim_sums_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 9)
        return PyErr_Format(PyExc_TypeError,
                            "ms_ssim_sums() takes exactly 9 arguments (%zd given)", nargs);
    ComparisonArgs a;
    if (!a.parse(args, args[8])) return nullptr;
    HeldBuffer sums_held;
    void* sums = nullptr;
    Py_ssize_t shape[3] = {};
    if (!contiguous_array<3>(args[7], sums_held, 'd', true, "sums", sums, shape)) return nullptr;
    const std::int64_t n = a.x.planes();
    // The number of scales is read from the output array. Bounding it here keeps the cast to int
    // exact and the halving loop short.
    if (shape[0] < 1 || shape[0] > max_pyramid_levels + 1 || shape[1] != 2 || shape[2] != n)
        return PyErr_Format(PyExc_ValueError,
                            "sums must have the shape (scales, 2, %lld), 1 to %d scales",
                            static_cast<long long>(n), max_pyramid_levels + 1);
    const int scales = static_cast<int>(shape[0]);
    std::int64_t height = a.x.height(), width = a.x.width();
    // Each halving rounds up and sides never grow, so testing the last scale covers the rest:
    // 11x11 at 3 scales becomes 6x6, then 3x3, so at most 3 taps fit.
    for (int s = 1; s < scales; ++s) {
        height = (height + 1) / 2;
        width = (width + 1) / 2;
    }
    if (!a.window_fits(height, width)) return nullptr;
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            return ms_ssim_sums(a.c, scales, static_cast<double*>(sums), check);
        },
        [&] {
            a.abandon();
            sums_held.abandon();
        });
    return outcome_result(outcome);
}

// ssim_gradient(x, y, data_range, kernel, c1, c2, num_threads, grads, cut, cov_norm, scale)
PyObject* ssim_gradient_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 11)
        return PyErr_Format(PyExc_TypeError,
                            "ssim_gradient() takes exactly 11 arguments (%zd given)", nargs);
    ComparisonArgs a;
    double cov_norm = 0.0, scale = 0.0;
    if (!a.parse(args, args[8]) || !to_double(args[9], cov_norm) || !to_double(args[10], scale))
        return nullptr;
    // Odd taps give the window a centre, with taps / 2 samples on either side, so every image
    // sample gets its own gradient value.
    if (a.c.taps % 2 != 1) return PyErr_Format(PyExc_ValueError, "the kernel must have odd taps");
    // Reflection supplies what lies past the edges, so the radius is tested instead of the whole
    // window: 11 taps have radius 5 and accept a 5x5 image.
    if (a.c.taps / 2 > a.x.height() || a.c.taps / 2 > a.x.width())
        return PyErr_Format(PyExc_ValueError, "the window's radius must not exceed the images' "
                                              "sides");
    HeldBuffer grads_held;
    void* grads = nullptr;
    Py_ssize_t shape[3] = {};
    if (!contiguous_array<3>(args[7], grads_held, a.float64 ? 'd' : 'f', true, "grads", grads,
                             shape))
        return nullptr;
    if (shape[0] != a.x.planes() || shape[1] != a.x.height() || shape[2] != a.x.width())
        return PyErr_Format(PyExc_ValueError, "grads must have the shape (%lld, %lld, %lld)",
                            static_cast<long long>(a.x.planes()),
                            static_cast<long long>(a.x.height()),
                            static_cast<long long>(a.x.width()));
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) { return ssim_gradient(a.c, cov_norm, scale, grads, check); },
        [&] {
            a.abandon();
            grads_held.abandon();
        });
    return outcome_result(outcome);
}

// ssim_mean_gradient(x, y, data_range, kernel, c1, c2, num_threads, weights, gx, gy, cut[,
//                    sums[, peaks]])
PyObject* ssim_mean_gradient_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 11 || nargs > 13)
        return PyErr_Format(PyExc_TypeError,
                            "ssim_mean_gradient() takes 11 to 13 arguments (%zd given)", nargs);
    ComparisonArgs a;
    if (!a.parse(args, args[10]) || !a.window_fits(a.x.height(), a.x.width())) return nullptr;
    const std::int64_t n = a.x.planes();
    HeldBuffer weights_held, gx_held, gy_held;
    void* weights = nullptr;
    Py_ssize_t weights_shape[2] = {};
    if (!contiguous_array<2>(args[7], weights_held, 'd', false, "weights", weights,
                             weights_shape))
        return nullptr;
    if (weights_shape[0] != 2 || weights_shape[1] != n)
        return PyErr_Format(PyExc_ValueError, "weights must have the shape (2, %lld)",
                            static_cast<long long>(n));
    void* grads[2] = {nullptr, nullptr};
    HeldBuffer* held[2] = {&gx_held, &gy_held};
    static const char* const names[2] = {"gx", "gy"};
    for (int i = 0; i < 2; ++i) {
        PyObject* obj = args[8 + i];
        if (obj == Py_None) continue;
        Py_ssize_t shape[3] = {};
        if (!contiguous_array<3>(obj, *held[i], a.float64 ? 'd' : 'f', true, names[i],
                                 grads[i], shape))
            return nullptr;
        if (shape[0] != n || shape[1] != a.x.height() || shape[2] != a.x.width())
            return PyErr_Format(PyExc_ValueError, "%s must have the shape (%lld, %lld, %lld)",
                                names[i], static_cast<long long>(n),
                                static_cast<long long>(a.x.height()),
                                static_cast<long long>(a.x.width()));
    }
    if (!grads[0] && !grads[1])
        return PyErr_Format(PyExc_ValueError, "gx and gy must not both be None");
    HeldBuffer sums_held, peaks_held;
    void* sums = nullptr;
    void* peaks = nullptr;
    if (nargs >= 12 && args[11] != Py_None) {
        Py_ssize_t shape[2] = {};
        if (!contiguous_array<2>(args[11], sums_held, 'd', true, "sums", sums, shape))
            return nullptr;
        if (shape[0] != 2 || shape[1] != n)
            return PyErr_Format(PyExc_ValueError, "sums must have the shape (2, %lld)",
                                static_cast<long long>(n));
    }
    if (nargs == 13 && args[12] != Py_None) {
        Py_ssize_t shape[1] = {};
        if (!contiguous_array<1>(args[12], peaks_held, 'd', true, "peaks", peaks, shape))
            return nullptr;
        if (shape[0] != 2) return PyErr_Format(PyExc_ValueError, "peaks must have the shape (2,)");
    }
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            return ssim_mean_gradient(a.c, static_cast<const double*>(weights), grads[0],
                                      grads[1], static_cast<double*>(sums),
                                      static_cast<double*>(peaks), check);
        },
        [&] {
            a.abandon();
            weights_held.abandon();
            gx_held.abandon();
            gy_held.abandon();
            sums_held.abandon();
            peaks_held.abandon();
        });
    return outcome_result(outcome);
}

// The element type of `obj`'s buffer, 'f' or 'd', for the pyramid's arrays.
char halving_format(PyObject* obj) { return exports_float64(obj) ? 'd' : 'f'; }

// halve_planes(planes, out, num_threads)
PyObject* halve_planes_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3)
        return PyErr_Format(PyExc_TypeError,
                            "halve_planes() takes exactly 3 arguments (%zd given)", nargs);
    const char format = halving_format(args[0]);
    HeldBuffer planes_held, out_held;
    void* planes = nullptr;
    void* out = nullptr;
    Py_ssize_t shape[3] = {}, out_shape[3] = {};
    HalvingShape s{};
    if (!contiguous_array<3>(args[0], planes_held, format, false, "planes", planes, shape) ||
        !contiguous_array<3>(args[1], out_held, format, true, "out", out, out_shape) ||
        !to_threads(args[2], s.threads))
        return nullptr;
    s.planes = shape[0];
    s.height = shape[1];
    s.width = shape[2];
    if (out_shape[0] != s.planes || out_shape[1] != s.out_h() || out_shape[2] != s.out_w())
        return PyErr_Format(PyExc_ValueError, "out must have the shape (%lld, %lld, %lld)",
                            static_cast<long long>(s.planes), static_cast<long long>(s.out_h()),
                            static_cast<long long>(s.out_w()));
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            if (format == 'd')
                return halve_planes(s, static_cast<const double*>(planes),
                                    static_cast<double*>(out), check);
            return halve_planes(s, static_cast<const float*>(planes), static_cast<float*>(out),
                                check);
        },
        [&] {
            planes_held.abandon();
            out_held.abandon();
        });
    return outcome_result(outcome);
}

// gradient_through_halves(grads, weights, coarse, out, num_threads)
PyObject* gradient_through_halves_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5)
        return PyErr_Format(PyExc_TypeError,
                            "gradient_through_halves() takes exactly 5 arguments (%zd given)",
                            nargs);
    const char format = halving_format(args[0]);
    HeldBuffer grads_held, weights_held, coarse_held, out_held;
    void* grads = nullptr;
    void* weights = nullptr;
    void* coarse = nullptr;
    void* out = nullptr;
    Py_ssize_t shape[3] = {}, weights_shape[1] = {}, coarse_shape[3] = {}, out_shape[3] = {};
    HalvingShape s{};
    if (!contiguous_array<3>(args[0], grads_held, format, false, "grads", grads, shape) ||
        !contiguous_array<1>(args[1], weights_held, 'd', false, "weights", weights,
                             weights_shape) ||
        (args[2] != Py_None && !contiguous_array<3>(args[2], coarse_held, format, false,
                                                    "coarse", coarse, coarse_shape)) ||
        !contiguous_array<3>(args[3], out_held, format, true, "out", out, out_shape) ||
        !to_threads(args[4], s.threads))
        return nullptr;
    s.planes = shape[0];
    s.height = shape[1];
    s.width = shape[2];
    if (weights_shape[0] != s.planes)
        return PyErr_Format(PyExc_ValueError, "weights must have the shape (%lld,)",
                            static_cast<long long>(s.planes));
    if (coarse && (coarse_shape[0] != s.planes || coarse_shape[1] != s.out_h() ||
                   coarse_shape[2] != s.out_w()))
        return PyErr_Format(PyExc_ValueError, "coarse must have the shape (%lld, %lld, %lld)",
                            static_cast<long long>(s.planes), static_cast<long long>(s.out_h()),
                            static_cast<long long>(s.out_w()));
    if (out_shape[0] != s.planes || out_shape[1] != s.height || out_shape[2] != s.width)
        return PyErr_Format(PyExc_ValueError, "out must have the shape of grads");
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            const auto* w = static_cast<const double*>(weights);
            if (format == 'd')
                return gradient_through_halves(s, static_cast<const double*>(grads), w,
                                               static_cast<const double*>(coarse),
                                               static_cast<double*>(out), check);
            return gradient_through_halves(s, static_cast<const float*>(grads), w,
                                           static_cast<const float*>(coarse),
                                           static_cast<float*>(out), check);
        },
        [&] {
            grads_held.abandon();
            weights_held.abandon();
            coarse_held.abandon();
            out_held.abandon();
        });
    return outcome_result(outcome);
}

// peak_magnitude(images, num_threads)
PyObject* peak_magnitude_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2)
        return PyErr_Format(PyExc_TypeError,
                            "peak_magnitude() takes exactly 2 arguments (%zd given)", nargs);
    HeldBuffer held;
    SourceImages images{};
    int threads = 0;
    if (!source_images(args[0], held, images) || !to_threads(args[1], threads)) return nullptr;
    double peak = 0.0;
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) { return peak_magnitude(images, threads, peak, check); },
        [&] { held.abandon(); });
    // peak is a result only after done; the other outcomes already have, or now get, an exception.
    if (outcome != Outcome::done) return outcome_result(outcome);
    return PyFloat_FromDouble(peak);
}

// Float samples that float32 holds exactly: the only ones whose float32 squares are asked for.
bool holds_in_float32(SampleType type) noexcept {
    return type.kind == SampleKind::floating && type.size <= 4;
}

// squared_error_sums(x, y, image_planes, num_threads, sums[, squares32])
PyObject* squared_error_sums_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5 && nargs != 6)
        return PyErr_Format(PyExc_TypeError,
                            "squared_error_sums() takes 5 or 6 arguments (%zd given)", nargs);
    HeldBuffer x_held, y_held, sums_held;
    SourceImages x{}, y{};
    std::int64_t image_planes = 0;
    int threads = 0;
    if (!source_images(args[0], x_held, x) || !source_images(args[1], y_held, y) ||
        !to_count(args[2], image_planes, "image_planes") || !to_threads(args[3], threads))
        return nullptr;
    if (x.ndim != y.ndim) return PyErr_Format(PyExc_ValueError, "x and y must have the same shape");
    for (int axis = 0; axis < x.ndim; ++axis)
        if (x.shape[axis] != y.shape[axis])
            return PyErr_Format(PyExc_ValueError, "x and y must have the same shape");
    if (image_planes < 1 || x.planes() % image_planes != 0)
        return PyErr_Format(PyExc_ValueError,
                            "image_planes must be positive and divide the %lld planes",
                            static_cast<long long>(x.planes()));
    void* sums = nullptr;
    Py_ssize_t shape[1] = {};
    if (!contiguous_array<1>(args[4], sums_held, 'd', true, "sums", sums, shape)) return nullptr;
    if (shape[0] != x.planes() / image_planes)
        return PyErr_Format(PyExc_ValueError, "sums must have the shape (%lld,)",
                            static_cast<long long>(x.planes() / image_planes));
    bool squares32 = false;
    if (nargs == 6) {
        const int truth = PyObject_IsTrue(args[5]);
        if (truth < 0) return nullptr;
        squares32 = truth == 1;
    }
    if (squares32 && !(holds_in_float32(x.type) && holds_in_float32(y.type)))
        return PyErr_Format(PyExc_ValueError, "squares32 needs float16 or float32 samples");
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            return squared_error_sums(x, y, image_planes, squares32, threads,
                                      static_cast<double*>(sums), check);
        },
        [&] {
            x_held.abandon();
            y_held.abandon();
            sums_held.abandon();
        });
    return outcome_result(outcome);
}

// Samples FFmpeg's formats hold: integers of one or two bytes (bools too).
bool small_integers(SampleType type) noexcept {
    return type.kind != SampleKind::floating && type.size <= 2;
}

// block_ssim(x, y, c1, c2, last_column_quirk, num_threads, values, band_rows, errors,
//            image_planes)
PyObject* block_ssim_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 10)
        return PyErr_Format(PyExc_TypeError,
                            "block_ssim() takes exactly 10 arguments (%zd given)", nargs);
    HeldBuffer x_held, y_held, values_held, errors_held;
    SourceImages x{}, y{};
    BlockComparison c{&x, &y, 0.0, 0.0, false, 0, 0};
    if (!source_images(args[0], x_held, x) || !source_images(args[1], y_held, y) ||
        !to_double(args[2], c.c1) || !to_double(args[3], c.c2))
        return nullptr;
    const int quirk = PyObject_IsTrue(args[4]);
    if (quirk < 0 || !to_threads(args[5], c.threads) ||
        !to_count(args[7], c.band_rows, "band_rows"))
        return nullptr;
    c.last_column_quirk = quirk == 1;
    if (x.ndim != y.ndim) return PyErr_Format(PyExc_ValueError, "x and y must have the same shape");
    for (int axis = 0; axis < x.ndim; ++axis)
        if (x.shape[axis] != y.shape[axis])
            return PyErr_Format(PyExc_ValueError, "x and y must have the same shape");
    if (!small_integers(x.type) || !small_integers(y.type))
        return PyErr_Format(PyExc_TypeError, "block_ssim() compares integers of up to 2 bytes");
    if (x.height() < 8 || x.width() < 8)
        return PyErr_Format(PyExc_ValueError, "the images need at least 8x8 pixels");
    void* values = nullptr;
    Py_ssize_t shape[1] = {};
    if (!contiguous_array<1>(args[6], values_held, 'd', true, "values", values, shape))
        return nullptr;
    if (shape[0] != x.planes())
        return PyErr_Format(PyExc_ValueError, "values must have the shape (%lld,)",
                            static_cast<long long>(x.planes()));
    ErrorOutput errors{1, nullptr};
    if (!parse_errors(args[8], args[9], x, errors_held, errors)) return nullptr;
    const Outcome outcome = run_without_lock_checked<SignalCheck>(
        [&](StopCheck& check) {
            return block_ssim(c, static_cast<double*>(values), errors.sums ? &errors : nullptr,
                              check);
        },
        [&] {
            x_held.abandon();
            y_held.abandon();
            values_held.abandon();
            errors_held.abandon();
        });
    return outcome_result(outcome);
}

// The arguments both of libvmaf's metrics take: x, y, and after the metric's own, scale, c1,
// c2 and num_threads; at the end the output `output` (of Axes axes, one value per plane on the
// last, the extents `leading` before it) and band_rows.
template <int Axes>
struct LibvmafArgs {
    HeldBuffer x_held, y_held, values_held;
    SourceImages x{}, y{};
    LibvmafComparison c{&x, &y, 0.0, 0.0, 0.0, 0, 0};
    double* values = nullptr;

    bool parse(PyObject* const* args, Py_ssize_t nargs, int first_constant, const char* name,
               const char* output, const Py_ssize_t* leading) {
        PyObject* const* k = args + first_constant;
        if (!source_images(args[0], x_held, x) || !source_images(args[1], y_held, y) ||
            !to_double(k[0], c.scale) || !to_double(k[1], c.c1) || !to_double(k[2], c.c2) ||
            !to_threads(k[3], c.threads) || !to_count(args[nargs - 1], c.band_rows, "band_rows"))
            return false;
        if (x.ndim != y.ndim) return fail(PyExc_ValueError, "x and y must have the same shape");
        for (int axis = 0; axis < x.ndim; ++axis)
            if (x.shape[axis] != y.shape[axis])
                return fail(PyExc_ValueError, "x and y must have the same shape");
        if (!small_integers(x.type) || !small_integers(y.type)) {
            PyErr_Format(PyExc_TypeError, "%s() compares integers of up to 2 bytes", name);
            return false;
        }
        if (!(c.scale > 0.0 && c.scale < HUGE_VAL))
            return fail(PyExc_ValueError, "scale must be positive and finite");
        void* data = nullptr;
        Py_ssize_t shape[Axes] = {};
        if (!contiguous_array<Axes>(args[nargs - 2], values_held, 'd', true, output, data,
                                    shape))
            return false;
        bool fits = shape[Axes - 1] == x.planes();
        for (int axis = 0; axis + 1 < Axes; ++axis) fits = fits && shape[axis] == leading[axis];
        if (!fits) {
            PyErr_Format(PyExc_ValueError, "%s must have the shape (%s%lld,)", output,
                         Axes == 1 ? "" : "5, 3, ", static_cast<long long>(x.planes()));
            return false;
        }
        values = static_cast<double*>(data);
        return true;
    }

    template <typename Compute>
    PyObject* run(Compute&& compute) {
        const Outcome outcome = run_without_lock_checked<SignalCheck>(
            [&](StopCheck& check) { return compute(check); },
            [&] {
                x_held.abandon();
                y_held.abandon();
                values_held.abandon();
            });
        return outcome_result(outcome);
    }
};

// libvmaf_ssim(x, y, factor, scale, c1, c2, num_threads, values, band_rows)
PyObject* libvmaf_ssim_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 9)
        return PyErr_Format(PyExc_TypeError,
                            "libvmaf_ssim() takes exactly 9 arguments (%zd given)", nargs);
    LibvmafArgs<1> a;
    std::int64_t factor = 0;
    if (!a.parse(args, nargs, 3, "libvmaf_ssim", "values", nullptr) || !to_count(args[2], factor, "factor"))
        return nullptr;
    if (factor < 1) return PyErr_Format(PyExc_ValueError, "factor must be at least 1");
    if (libvmaf_scaled_side(a.x.height(), factor) < 11 ||
        libvmaf_scaled_side(a.x.width(), factor) < 11)
        return PyErr_Format(PyExc_ValueError, "the window does not fit the downsampled images");
    return a.run([&](StopCheck& check) { return libvmaf_ssim(a.c, factor, a.values, check); });
}

// libvmaf_ms_ssim(x, y, scale, c1, c2, num_threads, means, band_rows)
PyObject* libvmaf_ms_ssim_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 8)
        return PyErr_Format(PyExc_TypeError,
                            "libvmaf_ms_ssim() takes exactly 8 arguments (%zd given)", nargs);
    LibvmafArgs<3> a;
    static const Py_ssize_t leading[2] = {libvmaf_scales, libvmaf_terms};
    if (!a.parse(args, nargs, 2, "libvmaf_ms_ssim", "means", leading)) return nullptr;
    if (a.x.height() < 161 || a.x.width() < 161)
        return PyErr_Format(PyExc_ValueError, "the images need sides of at least 161 pixels");
    return a.run([&](StopCheck& check) { return libvmaf_ms_ssim(a.c, a.values, check); });
}

// working_bytes(n_planes, height, width, taps, scales, num_threads)
PyObject* working_bytes_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6)
        return PyErr_Format(PyExc_TypeError,
                            "working_bytes() takes exactly 6 arguments (%zd given)", nargs);
    std::int64_t sizes[5] = {};
    static const char* const names[5] = {"n_planes", "height", "width", "taps", "scales"};
    for (int i = 0; i < 5; ++i)
        if (!to_count(args[i], sizes[i], names[i])) return nullptr;
    int threads = 0;
    if (!to_threads(args[5], threads)) return nullptr;
    // A size of 2^31 or more is answered with 2^62 bytes, far beyond real memory, without any
    // arithmetic on it; below the limit, the cast of scales to int is exact.
    const std::int64_t limit = std::int64_t{1} << 31;
    for (const std::int64_t size : sizes)
        if (size >= limit) return PyLong_FromLongLong(std::int64_t{1} << 62);
    return PyLong_FromLongLong(working_bytes(sizes[0], sizes[1], sizes[2], sizes[3],
                                             static_cast<int>(sizes[4]), threads));
}

// on_openmp_team(runtime, num_threads, function, *args)
PyObject* on_openmp_team_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 3)
        return PyErr_Format(PyExc_TypeError,
                            "on_openmp_team() takes at least 3 arguments (%zd given)", nargs);
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(args[0], &encoded)) return nullptr;
    // No reference is held across the call: a thread that the interpreter ends in it unwinds
    // through here without the interpreter lock.
    std::string path;
    {
        const Ref owned = Ref::steal(encoded);
        path.assign(PyBytes_AS_STRING(owned.get()),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(owned.get())));
    }
    int threads = 0;
    if (!to_threads(args[1], threads)) return nullptr;
    if (threads == 0) threads = available_cores();
    const OpenMPRuntime* runtime = OpenMPRuntime::bound(path);
    if (!runtime) return PyObject_Vectorcall(args[2], args + 3, static_cast<size_t>(nargs - 3),
                                             nullptr);
    const UseOpenMPTeam team({runtime, threads});
    return PyObject_Vectorcall(args[2], args + 3, static_cast<size_t>(nargs - 3), nullptr);
}

// last_openmp_team()
PyObject* last_openmp_team_entry(PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 0) return PyErr_Format(PyExc_TypeError, "last_openmp_team() takes no arguments");
    const LastRun& last = last_run_of_this_thread();
    if (!last.runtime) Py_RETURN_NONE;
    const std::string& path = last.runtime->path();
    return Py_BuildValue("(Ni)",
                         PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                                          static_cast<Py_ssize_t>(path.size())),
                         last.team);
}

// cores()
PyObject* cores_entry(PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 0) return PyErr_Format(PyExc_TypeError, "cores() takes no arguments");
    return PyLong_FromLong(available_cores());
}

PyMethodDef methods[] = {
    {"ssim_sums", fastcall<ssim_sums_entry>(), METH_FASTCALL,
     "ssim_sums(x, y, data_range, kernel, c1, c2, num_threads, sums, maps, cut, border=0, "
     "errors=None, image_planes=1, /)\n--\n\n"
     "Per plane of x and y (..., H, W), any real dtype, strides and byte order, divided by\n"
     "data_range: the sums of lum * cs (sums[0]) and of cs (sums[1]) over the valid window\n"
     "positions of the float32 kernel `kernel`, bit for bit those of the SSIM kernel on the\n"
     "float32 planes. A float64 kernel runs the same passes in float64, from the float64\n"
     "division on. maps, if not None, receives every position's lum * cs, of the kernel's\n"
     "type: (n, H - taps + 1, W - taps + 1). num_threads: None for every core this process may\n"
     "use. cut: None, or (band_rows, planes_per_task, tile_columns, step_rows, group_planes), 0\n"
     "for the engine's choice; no cut changes a value. border: the images reflected about their\n"
     "edges by this many samples on each side (row -1 is row 0), H and W growing by 2 border.\n"
     "errors, if not None (border 0), receives the sums of squared_error_sums of images of\n"
     "image_planes planes, from the same reading of the samples."},
    {"ms_ssim_sums", fastcall<ms_ssim_sums_entry>(), METH_FASTCALL,
     "ms_ssim_sums(x, y, data_range, kernel, c1, c2, num_threads, sums, cut, /)\n--\n\n"
     "As ssim_sums at every scale of MS-SSIM: sums (scales, 2, n), but the sums of lum * cs\n"
     "are made at the last scale only (0 at the others, where MS-SSIM uses cs alone). Scale 0\n"
     "is the images; each further one the 2x2 block means in float64 of the one before (an odd\n"
     "last row or column paired with itself), rounded once to float32 for a float32 kernel."},
    {"ssim_gradient", fastcall<ssim_gradient_entry>(), METH_FASTCALL,
     "ssim_gradient(x, y, data_range, kernel, c1, c2, num_threads, grads, cut, cov_norm, "
     "scale, /)"
     "\n--\n\n"
     "Per plane of x and y divided by data_range, scikit-image's gradient of the mean SSIM map\n"
     "with respect to y, in the kernel's precision: (F(A1 / D) x + F(-S / B2) y +\n"
     "F((mu1 (A2 - A1) - mu2 (B2 - B1) S) / D)) * scale over the full-size grid, the moments\n"
     "and the three maps filtered by the kernel (odd taps) on the images reflected about their\n"
     "edges; variances and covariance scaled by cov_norm. grads: (n, H, W), C-contiguous.\n"
     "cut: None, or the tuple of ssim_sums, whose band_rows sets the band height."},
    {"ssim_mean_gradient", fastcall<ssim_mean_gradient_entry>(), METH_FASTCALL,
     "ssim_mean_gradient(x, y, data_range, kernel, c1, c2, num_threads, weights, gx, gy, cut, "
     "sums=None, peaks=None, /)\n--\n\n"
     "Per plane p of x and y (n planes): the gradient with respect to the samples of x (into\n"
     "gx) and of y (into gy) of weights[0, p] * sum(lum * cs) + weights[1, p] * sum(cs) over\n"
     "the valid window positions, as ssim_sums computes them, in the kernel's precision (the\n"
     "weights divided by data_range in float64, then rounded to it). weights: (2, n) float64; gx, gy: (n, H, W) of the kernel's type,\n"
     "C-contiguous, or None (not both). cut: None, or the tuple of ssim_sums, whose band_rows\n"
     "sets the band height; no cut or thread count changes a value. sums, if not None, (2, n)\n"
     "float64: the sums of ssim_sums, bit for bit, from the same pass. peaks, if not None, (2,)\n"
     "float64: the largest magnitude (NaNs left out) of the samples of x and of y as the pass\n"
     "reads them, divided by data_range in float64 and rounded to the kernel's precision."},
    {"halve_planes", fastcall<halve_planes_entry>(), METH_FASTCALL,
     "halve_planes(planes, out, num_threads, /)\n--\n\n"
     "PyTorch's MS-SSIM pyramid step of planes (n, h, w), C-contiguous float32 or float64: its\n"
     "2x2 average pooling, odd sides padded with a zero on both ends and the padding counted.\n"
     "Each block's samples within the plane added one by one to 0, in row then column order,\n"
     "then divided by 4, into out (n, (h + 1) // 2, (w + 1) // 2) of the same type."},
    {"gradient_through_halves", fastcall<gradient_through_halves_entry>(), METH_FASTCALL,
     "gradient_through_halves(grads, weights, coarse, out, num_threads, /)\n--\n\n"
     "The gradient of a pyramid's finer scale (n, h, w), C-contiguous float32 or float64:\n"
     "out = weights[p] (float64, rounded to the type) * grads + the block's value of coarse\n"
     "(the gradient of halve_planes' out, or None) divided by 4, each sample's product then\n"
     "sum. The same for every num_threads."},
    {"peak_magnitude", fastcall<peak_magnitude_entry>(), METH_FASTCALL,
     "peak_magnitude(images, num_threads, /)\n--\n\n"
     "The largest finite magnitude among the samples of `images` (..., H, W) of any real\n"
     "dtype, strides and byte order, as a float; NaNs and infinities are left out, and 0.0\n"
     "is returned when no sample is finite."},
    {"squared_error_sums", fastcall<squared_error_sums_entry>(), METH_FASTCALL,
     "squared_error_sums(x, y, image_planes, num_threads, sums, squares32=False, /)\n--\n\n"
     "Per image of x and y (..., H, W), any real dtype, strides and byte order, of\n"
     "image_planes consecutive planes each: the sum of the squared differences of its samples,\n"
     "into sums (n_images,). Exact for bools and integers of up to four bytes (rounded once to\n"
     "float64); otherwise the samples widened to float64, each row's squares added in column\n"
     "order and the rows' sums in plane and row order. squares32 (float16 and float32 samples\n"
     "only): the differences and their squares in float32. The same for every num_threads."},
    {"block_ssim", fastcall<block_ssim_entry>(), METH_FASTCALL,
     "block_ssim(x, y, c1, c2, last_column_quirk, num_threads, values, band_rows, errors, "
     "image_planes, /)\n--\n\n"
     "Per plane of x and y (..., H, W), integers of up to 2 bytes with any strides and byte\n"
     "order, at least 8x8: FFmpeg's ssim filter's SSIM, the mean over the 8x8 windows on the\n"
     "4-pixel grid of ((2 s1 s2 + c1) (2 (64 s12 - s1 s2) + c2)) / ((s1 s1 + s2 s2 + c1)\n"
     "(64 ss - s1 s1 - s2 s2 + c2)) from the windows' exact integer sums, into values (n,).\n"
     "Each row of windows is added in column order, the rows in row order; with\n"
     "last_column_quirk the last column counts as 1 in rows of 4 k + 1 windows. band_rows:\n"
     "rows of windows per task, 0 for the engine's choice. errors, if not None, receives the\n"
     "sums of squared_error_sums of images of image_planes planes, from the same reading of\n"
     "the samples. The same for every num_threads and band_rows."},
    {"libvmaf_ssim", fastcall<libvmaf_ssim_entry>(), METH_FASTCALL,
     "libvmaf_ssim(x, y, factor, scale, c1, c2, num_threads, values, band_rows, /)\n--\n\n"
     "Per plane of x and y (..., H, W), integers of up to 2 bytes with any strides and byte\n"
     "order, divided by scale: libvmaf's float_ssim in float64, into values (n,). Each sample\n"
     "the mean of a factor x factor box from offset -(factor // 2), the planes mirrored\n"
     "half-sample where a box reaches past them (a side of n pixels gives n // factor, one\n"
     "more when n is odd; factor 1 keeps them as they are); then the mean over the valid\n"
     "positions of libvmaf's 11x11 window (variances clamped at 0, the covariance 0 where a\n"
     "variance is) of ((2 mx my + c1) (2 cov + c2)) / ((mx mx + my my + c1) (vx + vy + c2)).\n"
     "Each row of the map is added in column order, the rows in row order. band_rows: rows\n"
     "of the map per task, 0 for the engine's choice. The same for every num_threads and\n"
     "band_rows."},
    {"libvmaf_ms_ssim", fastcall<libvmaf_ms_ssim_entry>(), METH_FASTCALL,
     "libvmaf_ms_ssim(x, y, scale, c1, c2, num_threads, means, band_rows, /)\n--\n\n"
     "Per plane of x and y as for libvmaf_ssim, sides of at least 161: the terms of libvmaf's\n"
     "float_ms_ssim in float64 at its five scales, into means (5, 3, n): per scale the means\n"
     "over the window's valid positions of (2 s + c2) / (vx + vy + c2) with s = sqrt(vx vy),\n"
     "of (cov + c3) / (s + c3) with c3 = c2 / 2, and of (2 mx my + c1) / (mx mx + my my +\n"
     "c1), each added as libvmaf_ssim's map. Scale 0 is the images divided by scale; each\n"
     "next one the 9/7 wavelet's low-pass along rows, then columns, of the one before,\n"
     "mirrored half-sample, every second sample from the first. The same for every\n"
     "num_threads and band_rows."},
    {"working_bytes", fastcall<working_bytes_entry>(), METH_FASTCALL,
     "working_bytes(n_planes, height, width, taps, scales, num_threads, /)\n--\n\n"
     "About the most memory a comparison allocates at once, besides its outputs."},
    {"on_openmp_team", fastcall<on_openmp_team_entry>(), METH_FASTCALL,
     "on_openmp_team(runtime, num_threads, function, /, *args)\n--\n\n"
     "function(*args), whose engine calls on this thread run their tasks on the team of the\n"
     "OpenMP runtime that the process has loaded from the file `runtime` (this thread as its\n"
     "thread 0, at most num_threads threads; None for every core), not on the engine's pool.\n"
     "When the process has not loaded that file, or it is no OpenMP runtime, or in a child made\n"
     "by fork, the pool runs them. A call made by a signal handler during another runs on the\n"
     "pool. No value changes."},
    {"last_openmp_team", fastcall<last_openmp_team_entry>(), METH_FASTCALL,
     "last_openmp_team()\n--\n\n"
     "Where this thread's latest engine call ran its tasks: (runtime, team size) for an OpenMP\n"
     "team, None for the engine's pool or the calling thread alone."},
    {"cores", fastcall<cores_entry>(), METH_FASTCALL,
     "cores()\n--\n\nThe number of processors this process may run on."},
    {nullptr, nullptr, 0, nullptr},
};

// The slot exists from Python 3.12 on, hence the guard. It promises that interpreters with
// separate locks can load the module, so no Python object may be shared between them through
// static variables here.
PyModuleDef_Slot slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// The 0 after the docstring is the size of the per-module state: there is none, and two-phase
// initialisation needs a value that is not negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_engine",
    "The SSIM engine: comparisons of batches of images, on a pool of native threads.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvane

// Returns the definition, not a module; the import system then creates the module from it. The
// name must stay PyInit_ plus the last component of the module's name.
PyMODINIT_FUNC PyInit__ssim_engine() { return PyModuleDef_Init(&korvane::module_def); }
