// The two parallel passes of one plane pair. Plain pointers, extents and byte strides only:
// nothing here touches the Python API, so the passes run with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace korvane {

// A float array of three axes with a contiguous last axis: element [i, k, m] lies at
// data + i * stride0 + k * stride1 + m * sizeof(float) bytes.
template <typename T>
struct Strided3 {
    T* data;
    std::ptrdiff_t stride0;
    std::ptrdiff_t stride1;

    T* row(std::int64_t i, std::int64_t k) const noexcept {
        using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
        return reinterpret_cast<T*>(reinterpret_cast<Byte*>(data) + i * stride0 + k * stride1);
    }
};

using ConstPlanes = Strided3<const float>;
using Scratch = Strided3<float>;

// Number of moment channels in hsum and vrow: a, b, a*a, b*b, a*b.
inline constexpr std::int64_t moment_channels = 5;

// Fills hsum[h, c, wo] for every input row h < height of plane pair n with the horizontal
// window sums of the five moment channels; prod[t] is member t's row of squares and products.
// One OpenMP parallel region with a requested team of team_size threads.
void horizontal_moment_pass(ConstPlanes planes1, ConstPlanes planes2, const float* kernel,
                            std::int64_t width, std::int64_t taps, std::int64_t out_w,
                            Scratch hsum, Scratch prod, std::int64_t n, std::int64_t height,
                            int team_size) noexcept;

// Filters hsum down the columns, forms luminance and contrast-structure per output pixel and
// stores the float64 sums of lum * cs and of cs of every output row ho < out_h.
// One OpenMP parallel region with a requested team of team_size threads.
void vertical_ssim_pass(const float* kernel, std::int64_t taps, std::int64_t out_w,
                        Strided3<const float> hsum, Scratch vrow, double* row_l_cs,
                        double* row_cs, float c1, float c2, float two, std::int64_t out_h,
                        int team_size) noexcept;

// ---------------------------------------------------------------------------------------
// The instruction-set variants behind the two passes.

// The rows [begin, end) of one team member.
struct RowBlock {
    std::int64_t begin;
    std::int64_t end;
};

// Everything the horizontal pass reads and writes for plane pair n, in element type T (float,
// or double for the engine's float64 passes).
template <typename T>
struct HorizontalArgsOf {
    Strided3<const T> planes1;
    Strided3<const T> planes2;
    const T* kernel;
    std::int64_t width;
    std::int64_t taps;
    std::int64_t out_w;
    Strided3<T> hsum;
    Strided3<T> prod;
    std::int64_t n;
};

using HorizontalArgs = HorizontalArgsOf<float>;

// Everything the vertical pass reads and writes for one plane pair. `map`, used only by the
// map form of the pass, receives lum * cs of output pixel (ho, wo) at map + ho * map_stride
// bytes + wo elements. With `resume`, the columns are the continuation of rows whose sums so
// far are in row_l_cs and row_cs, and the pass adds to them in column order.
template <typename T>
struct VerticalArgsOf {
    const T* kernel;
    std::int64_t taps;
    std::int64_t out_w;
    Strided3<const T> hsum;
    Strided3<T> vrow;
    double* row_l_cs;
    double* row_cs;
    T c1;
    T c2;
    T two;
    T* map = nullptr;
    std::ptrdiff_t map_stride = 0;
    bool resume = false;

    T* map_row(std::int64_t ho) const noexcept {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(map) + ho * map_stride);
    }
};

using VerticalArgs = VerticalArgsOf<float>;

// The row kernels of one element type; member t runs them on its own block of rows.
template <typename T>
struct RowKernels {
    void (*horizontal_rows)(const HorizontalArgsOf<T>& args, RowBlock rows,
                            std::int64_t t) noexcept;
    void (*vertical_rows)(const VerticalArgsOf<T>& args, RowBlock rows, std::int64_t t) noexcept;
    // The same rows, also storing every output pixel's lum * cs in the map; null except in
    // the modules built with the map copies.
    void (*vertical_map_rows)(const VerticalArgsOf<T>& args, RowBlock rows,
                              std::int64_t t) noexcept;
    // The same rows forming and summing cs only: row_l_cs gets what it held with `resume`,
    // else 0.
    void (*vertical_cs_rows)(const VerticalArgsOf<T>& args, RowBlock rows,
                             std::int64_t t) noexcept;
};

// Filters of single rows for the engine's gradient, in element type T. `filter_row`: out[w] =
// in[w] k[0] + in[w + 1] k[1] + ... ; `filter_column`: out[w] = rows[0][w] k[0] +
// rows[1][w] k[1] + ... ; both in tap order, for w < count, each output a separate multiply and
// add per tap.
template <typename T>
struct LineFilters {
    void (*filter_row)(const T* in, const T* kernel, std::int64_t taps, std::int64_t count,
                       T* out) noexcept;
    void (*filter_column)(const T* const* rows, const T* kernel, std::int64_t taps,
                          std::int64_t count, T* out) noexcept;
    // filter_column of rows[0 ..] into out0 and of rows[1 ..] into out1, taps + 1 rows read.
    void (*filter_columns2)(const T* const* rows, const T* kernel, std::int64_t taps,
                            std::int64_t count, T* out0, T* out1) noexcept;
};

// One row of the mean gradient's element-wise stage, in element type T: from the window
// moments of `count` positions (mu: x, y, x x, y y, x y), each position's lum * cs and cs, and
// the derivatives of ws lum cs + wc cs with respect to its square, cross and x's and y's means.
template <typename T>
struct DerivativeRow {
    const T* mu[5];
    T c1, c2, ws, wc;
    std::int64_t count;
    T* l_cs;
    T* cs;
    T* d_square;
    T* d_cross;
    T* d_mx;
    T* d_my;
};

// The mean gradient's element-wise rows in element type T, each position by itself, so every
// level gives bitwise the same results. `products`: aa, bb, ab = a a, b b, a b. `gradient`:
// out = (f_mean + (own + own) f_square) + other f_cross, the gradient of the image `own`.
// `peak`: the largest of `peak` and the magnitudes of v, NaNs left out.
template <typename T>
struct GradientRows {
    void (*products)(const T* a, const T* b, std::int64_t count, T* aa, T* bb, T* ab) noexcept;
    void (*derivatives)(const DerivativeRow<T>& row) noexcept;
    void (*gradient)(const T* f_mean, const T* f_square, const T* f_cross, const T* own,
                     const T* other, std::int64_t count, T* out) noexcept;
    T (*peak)(const T* v, std::int64_t count, T peak) noexcept;
};

// The samples of a contiguous row in the machine's byte order, each divided by `range` in
// float32 (unaligned rows allowed).
struct RowDivisions {
    void (*floats)(const char* row, std::int64_t count, float range, float* out) noexcept;
    void (*bytes)(const std::uint8_t* row, std::int64_t count, float range, float* out) noexcept;
};

// One compiled copy of the row kernels, in float32 (the kernel module's) and in float64 (the
// engine's float64 passes). All copies give bitwise the same results.
struct PassKernels {
    const char* name;
    bool (*supported)() noexcept;
    void (*horizontal_rows)(const HorizontalArgs& args, RowBlock rows, std::int64_t t) noexcept;
    void (*vertical_rows)(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept;
    void (*vertical_map_rows)(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept;
    void (*vertical_cs_rows)(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept;
    RowKernels<double> float64;
    LineFilters<float> filters32;
    LineFilters<double> filters64;
    GradientRows<float> gradient32;
    GradientRows<double> gradient64;
    RowDivisions divisions;

    template <typename T>
    LineFilters<T> filters() const noexcept {
        return of_type<T>(filters32, filters64);
    }

    template <typename T>
    GradientRows<T> gradient_rows() const noexcept {
        return of_type<T>(gradient32, gradient64);
    }

    // The one of a float32 and float64 pair that serves element type T.
    template <typename T, typename F32, typename F64>
    static const auto& of_type(const F32& f32, const F64& f64) noexcept {
        if constexpr (std::is_same_v<T, double>)
            return f64;
        else
            return f32;
    }

    template <typename T>
    RowKernels<T> of() const noexcept {
        if constexpr (std::is_same_v<T, double>)
            return float64;
        else
            return {horizontal_rows, vertical_rows, vertical_map_rows, vertical_cs_rows};
    }
};

// Every variant built into this binary, from the baseline up; check `supported` before use.
std::span<const PassKernels> pass_kernel_variants() noexcept;

// The widest variant this processor supports, chosen once when the library is loaded.
const PassKernels& selected_pass_kernels() noexcept;

// The passes above, run with the given variant.
void run_horizontal_pass(const PassKernels& kernels, const HorizontalArgs& args,
                         std::int64_t height, int team_size) noexcept;
void run_vertical_pass(const PassKernels& kernels, const VerticalArgs& args, std::int64_t out_h,
                       int team_size) noexcept;
void run_vertical_map_pass(const PassKernels& kernels, const VerticalArgs& args,
                           std::int64_t out_h, int team_size) noexcept;

}  // namespace korvane
