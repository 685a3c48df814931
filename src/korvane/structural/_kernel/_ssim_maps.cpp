// The extension module korvane.structural._kernel._ssim_maps: the per-row sums and the SSIM
// map of plane pairs, from the kernel's own passes, for any run of rows of a plane. The sums
// of an output row depend only on the input rows of its windows, so they are exactly the row
// sums behind the kernel's plane sums whatever run computes them; the map form of the vertical
// pass also stores every output pixel's luminance times contrast-structure.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "helper_args.hpp"
#include "interpreter_lock.hpp"
#include "ssim_passes.hpp"
#include "thread_teams.hpp"

namespace korvane {
namespace {

struct MapCall {
    const float* planes1;
    const float* planes2;
    const float* kernel;
    std::int64_t n;      // batch planes
    std::int64_t rows;   // input rows of each
    std::int64_t width;
    std::int64_t taps;
    Units units;
    float* maps;         // (planes, out_h, out_w), or null for the row sums alone
    double* rows_l_cs;   // (planes, out_h)
    double* rows_cs;
    std::int64_t out_h;  // of the whole planes
    float c1;
    float c2;
    int num_threads;
};

// Output rows per step down a plane: the window sums of a step's input rows stay in the
// caches between the two passes. The steps do not change any value.
constexpr std::int64_t step_rows = 64;

// The hsum rows that one step holds: its output rows and the taps - 1 rows below them.
std::int64_t hsum_rows(const MapCall& m) noexcept {
    return std::min(m.rows, step_rows + m.taps - 1);
}

// Down each batch plane in steps: the horizontal pass of the step's new input rows, then the
// vertical pass into the row sums (and map rows) of its output rows. The taps - 1 hsum rows
// that the next step shares with this one move to the top of hsum instead of being filtered
// again. The scratch is the caller's, made before the lock was released.
void compute_rows(const MapCall& m, float* hsum, float* prod, float* vrow, int team) noexcept {
    const std::int64_t out_w = m.width - m.taps + 1;
    const std::int64_t out_rows = m.rows - m.taps + 1;
    const std::int64_t shared = m.taps - 1;
    const auto bytes = [](std::int64_t floats) { return floats * std::int64_t{sizeof(float)}; };
    const std::int64_t hsum_row = moment_channels * out_w;  // floats
    const Scratch prod_s{prod, bytes(3 * m.width), bytes(m.width)};
    const Scratch vrow_s{vrow, bytes(hsum_row), bytes(out_w)};
    const PassKernels& kernels = selected_pass_kernels();
    for (std::int64_t k = 0; k < m.n; ++k) {
        const float* plane1 = m.planes1 + k * m.rows * m.width;
        const float* plane2 = m.planes2 + k * m.rows * m.width;
        const std::int64_t first_row = m.units.plane(k) * m.out_h + m.units.row(k);
        for (std::int64_t ho = 0; ho < out_rows; ho += step_rows) {
            const std::int64_t outs = std::min(step_rows, out_rows - ho);
            // Input rows ho .. ho + outs + shared - 1; all of them on the first step, after
            // that the ones below the shared rows.
            const std::int64_t kept = ho == 0 ? 0 : shared;
            if (kept > 0)
                std::memmove(hsum, hsum + step_rows * hsum_row,
                             static_cast<std::size_t>(kept * hsum_row) * sizeof(float));
            const std::int64_t fresh = outs + shared - kept;
            const std::int64_t first_input = ho + kept;
            const ConstPlanes p1{plane1 + first_input * m.width, bytes(m.rows * m.width),
                                 bytes(m.width)};
            const ConstPlanes p2{plane2 + first_input * m.width, bytes(m.rows * m.width),
                                 bytes(m.width)};
            const Scratch fresh_hsum{hsum + kept * hsum_row, bytes(hsum_row), bytes(out_w)};
            const HorizontalArgs h{p1, p2, m.kernel, m.width, m.taps, out_w, fresh_hsum, prod_s,
                                   0};
            run_horizontal_pass(kernels, h, fresh, team_size_for(team, fresh));
            VerticalArgs v{m.kernel, m.taps, out_w, {hsum, bytes(hsum_row), bytes(out_w)}, vrow_s,
                           m.rows_l_cs + first_row + ho, m.rows_cs + first_row + ho, m.c1, m.c2,
                           2.0f};
            if (!m.maps) {
                run_vertical_pass(kernels, v, outs, team_size_for(team, outs));
                continue;
            }
            v.map = m.maps + (first_row + ho) * out_w;
            v.map_stride = bytes(out_w);
            run_vertical_map_pass(kernels, v, outs, team_size_for(team, outs));
        }
    }
}

bool to_float(PyObject* obj, float& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<float>(value);
    return true;
}

// ssim_maps(planes1, planes2, kernel, c1, c2, units, maps, rows_l_cs, rows_cs, num_threads)
// ssim_row_sums(planes1, planes2, kernel, c1, c2, units, rows_l_cs, rows_cs, num_threads)
template <bool WithMap>
PyObject* rows_entry(PyObject* const* args, Py_ssize_t nargs) {
    constexpr Py_ssize_t arity = WithMap ? 10 : 9;
    if (nargs != arity)
        return PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments",
                            WithMap ? "ssim_maps" : "ssim_row_sums", arity);
    PyObject* const* sums = args + (WithMap ? 7 : 6);
    HeldBuffer held[6];
    void* data[6] = {};
    Py_ssize_t s1[3] = {}, s2[3] = {}, sk[1] = {}, sm[3] = {}, sl[2] = {}, sc[2] = {};
    MapCall m{};
    if (!contiguous_array<3>(args[0], held[0], 'f', false, "planes1", data[0], s1) ||
        !contiguous_array<3>(args[1], held[1], 'f', false, "planes2", data[1], s2) ||
        !contiguous_array<1>(args[2], held[2], 'f', false, "kernel", data[2], sk) ||
        !to_float(args[3], m.c1) || !to_float(args[4], m.c2) || !to_units(args[5], m.units) ||
        (WithMap && !contiguous_array<3>(args[6], held[3], 'f', true, "maps", data[3], sm)) ||
        !contiguous_array<2>(sums[0], held[4], 'd', true, "rows_l_cs", data[4], sl) ||
        !contiguous_array<2>(sums[1], held[5], 'd', true, "rows_cs", data[5], sc) ||
        !to_threads(sums[2], m.num_threads))
        return nullptr;
    m.n = s1[0];
    m.rows = s1[1];
    m.width = s1[2];
    m.taps = sk[0];
    m.out_h = sl[1];
    const bool same = s1[0] == s2[0] && s1[1] == s2[1] && s1[2] == s2[2];
    if (!same || m.taps < 1 || m.rows < m.taps || m.width < m.taps)
        return PyErr_Format(PyExc_ValueError, "the planes must have the same shape and hold "
                                              "the window");
    if (sc[0] != sl[0] || sc[1] != sl[1] ||
        (WithMap && (sm[0] != sl[0] || sm[1] != sl[1] || sm[2] != m.width - m.taps + 1)))
        return PyErr_Format(PyExc_ValueError, "the row sums must be (planes, out_h), the same "
                                              "for both, and the maps (planes, out_h, out_w)");
    if (!units_fit(m.units, m.n, m.rows - m.taps + 1, sl[0], m.out_h)) return nullptr;
    m.planes1 = static_cast<const float*>(data[0]);
    m.planes2 = static_cast<const float*>(data[1]);
    m.kernel = static_cast<const float*>(data[2]);
    m.maps = static_cast<float*>(data[3]);
    m.rows_l_cs = static_cast<double*>(data[4]);
    m.rows_cs = static_cast<double*>(data[5]);
    const int team = team_size_for(m.num_threads, hsum_rows(m));
    const std::int64_t out_w = m.width - m.taps + 1;
    // The scratch of the passes, one row of prod and vrow per member; every element is written
    // before it is read.
    const auto scratch = [](std::int64_t floats) {
        return std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(floats));
    };
    const auto hsum = scratch(hsum_rows(m) * moment_channels * out_w);
    const auto prod = scratch(team * 3 * m.width);
    const auto vrow = scratch(team * moment_channels * out_w);
    run_without_lock([&] { compute_rows(m, hsum.get(), prod.get(), vrow.get(), team); },
                     [&] {
                         for (HeldBuffer& h : held) h.abandon();
                     });
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"ssim_row_sums", fastcall<rows_entry<false>>(), METH_FASTCALL,
     "ssim_row_sums(planes1, planes2, kernel, c1, c2, units, rows_l_cs, rows_cs, "
     "num_threads)\n--\n\n"
     "The float64 sums of lum * cs and of cs of every output row of a batch of float32 plane\n"
     "pairs (n, rows, W), each in column order, by the kernel's passes. Batch plane k is the\n"
     "unit that starts at row r of plane p (units as for _ssim_prepare.scale_planes): its\n"
     "rows - taps + 1 output rows go to rows_l_cs[p, r:] and rows_cs[p, r:]."},
    {"ssim_maps", fastcall<rows_entry<true>>(), METH_FASTCALL,
     "ssim_maps(planes1, planes2, kernel, c1, c2, units, maps, rows_l_cs, rows_cs, "
     "num_threads)\n--\n\n"
     "As ssim_row_sums, and the SSIM maps (lum * cs, float32) of the same rows: maps[p, r:]."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_maps",
    "Per-row sums and SSIM maps from the passes of the SSIM kernel.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvane

PyMODINIT_FUNC PyInit__ssim_maps() { return PyModuleDef_Init(&korvane::module_def); }
