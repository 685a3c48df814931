// The extension module korvane.structural._kernel._ssim_maps: the SSIM map of plane pairs,
// from the kernel's own passes. The vertical pass stores every output pixel's luminance times
// contrast-structure as well as summing the rows, so a map's float64 row sums, each in column
// order, are exactly the row sums behind the kernel's plane sums.
#include <Python.h>

#include <cstdint>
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
    float* maps;         // (planes, out_h, out_w)
    double* rows_l_cs;   // (planes, out_h)
    double* rows_cs;
    std::int64_t out_h;  // of the whole planes
    float c1;
    float c2;
    int num_threads;
};

// Per batch plane: the horizontal pass into hsum, then the vertical pass into the map rows
// and row sums of its unit. The scratch is the caller's, made before the lock was released.
void compute_maps(const MapCall& m, float* hsum, float* prod, float* vrow, int team) noexcept {
    const std::int64_t out_w = m.width - m.taps + 1;
    const std::int64_t out_rows = m.rows - m.taps + 1;
    const auto bytes = [](std::int64_t floats) { return floats * std::int64_t{sizeof(float)}; };
    const ConstPlanes p1{m.planes1, bytes(m.rows * m.width), bytes(m.width)};
    const ConstPlanes p2{m.planes2, bytes(m.rows * m.width), bytes(m.width)};
    const Scratch hsum_s{hsum, bytes(moment_channels * out_w), bytes(out_w)};
    const Scratch prod_s{prod, bytes(3 * m.width), bytes(m.width)};
    const Scratch vrow_s{vrow, bytes(moment_channels * out_w), bytes(out_w)};
    const PassKernels& kernels = selected_pass_kernels();
    const int team_h = team_size_for(team, m.rows);
    const int team_v = team_size_for(team, out_rows);
    for (std::int64_t k = 0; k < m.n; ++k) {
        const HorizontalArgs h{p1, p2, m.kernel, m.width, m.taps, out_w, hsum_s, prod_s, k};
        run_horizontal_pass(kernels, h, m.rows, team_h);
        const std::int64_t first_row = m.units.plane(k) * m.out_h + m.units.row(k);
        VerticalArgs v{m.kernel, m.taps, out_w, {hsum, hsum_s.stride0, hsum_s.stride1}, vrow_s,
                       m.rows_l_cs + first_row, m.rows_cs + first_row, m.c1, m.c2, 2.0f};
        v.map = m.maps + first_row * out_w;
        v.map_stride = bytes(out_w);
        run_vertical_map_pass(kernels, v, out_rows, team_v);
    }
}

bool to_float(PyObject* obj, float& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<float>(value);
    return true;
}

// ssim_maps(planes1, planes2, kernel, c1, c2, units, maps, rows_l_cs, rows_cs, num_threads)
PyObject* ssim_maps_entry(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 10) {
        PyErr_SetString(PyExc_TypeError, "ssim_maps() takes exactly 10 arguments");
        return nullptr;
    }
    HeldBuffer held[6];
    void* data[6] = {};
    Py_ssize_t s1[3] = {}, s2[3] = {}, sk[1] = {}, sm[3] = {}, sl[2] = {}, sc[2] = {};
    MapCall m{};
    if (!contiguous_array<3>(args[0], held[0], 'f', false, "planes1", data[0], s1) ||
        !contiguous_array<3>(args[1], held[1], 'f', false, "planes2", data[1], s2) ||
        !contiguous_array<1>(args[2], held[2], 'f', false, "kernel", data[2], sk) ||
        !to_float(args[3], m.c1) || !to_float(args[4], m.c2) || !to_units(args[5], m.units) ||
        !contiguous_array<3>(args[6], held[3], 'f', true, "maps", data[3], sm) ||
        !contiguous_array<2>(args[7], held[4], 'd', true, "rows_l_cs", data[4], sl) ||
        !contiguous_array<2>(args[8], held[5], 'd', true, "rows_cs", data[5], sc) ||
        !to_threads(args[9], m.num_threads))
        return nullptr;
    m.n = s1[0];
    m.rows = s1[1];
    m.width = s1[2];
    m.taps = sk[0];
    m.out_h = sm[1];
    const bool same = s1[0] == s2[0] && s1[1] == s2[1] && s1[2] == s2[2];
    if (!same || m.taps < 1 || m.rows < m.taps || m.width < m.taps)
        return PyErr_Format(PyExc_ValueError, "the planes must have the same shape and hold "
                                              "the window");
    if (sm[2] != m.width - m.taps + 1 || sl[0] != sm[0] || sl[1] != sm[1] || sc[0] != sm[0] ||
        sc[1] != sm[1])
        return PyErr_Format(PyExc_ValueError, "the maps and row sums must be (planes, out_h, "
                                              "out_w) and (planes, out_h)");
    if (!units_fit(m.units, m.n, m.rows - m.taps + 1, sm[0], m.out_h)) return nullptr;
    m.planes1 = static_cast<const float*>(data[0]);
    m.planes2 = static_cast<const float*>(data[1]);
    m.kernel = static_cast<const float*>(data[2]);
    m.maps = static_cast<float*>(data[3]);
    m.rows_l_cs = static_cast<double*>(data[4]);
    m.rows_cs = static_cast<double*>(data[5]);
    const int team = team_size_for(m.num_threads, m.rows);
    const std::int64_t out_w = m.width - m.taps + 1;
    // The scratch of the passes, one row of prod and vrow per member; every element is written
    // before it is read.
    const auto scratch = [](std::int64_t floats) {
        return std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(floats));
    };
    const auto hsum = scratch(m.rows * moment_channels * out_w);
    const auto prod = scratch(team * 3 * m.width);
    const auto vrow = scratch(team * moment_channels * out_w);
    run_without_lock([&] { compute_maps(m, hsum.get(), prod.get(), vrow.get(), team); },
                     [&] {
                         for (HeldBuffer& h : held) h.abandon();
                     });
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"ssim_maps", fastcall<ssim_maps_entry>(), METH_FASTCALL,
     "ssim_maps(planes1, planes2, kernel, c1, c2, units, maps, rows_l_cs, rows_cs, "
     "num_threads)\n--\n\n"
     "The SSIM maps (lum * cs, float32) of a batch of float32 plane pairs (n, rows, W) and\n"
     "the float64 sums of lum * cs and of cs of every map row, each in column order. Batch\n"
     "plane k is the unit that starts at row r of plane p (units as for\n"
     "_ssim_prepare.scale_planes): its rows - taps + 1 map rows go to maps[p, r:],\n"
     "rows_l_cs[p, r:] and rows_cs[p, r:]."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_maps",
    "SSIM maps from the passes of the SSIM kernel.",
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
