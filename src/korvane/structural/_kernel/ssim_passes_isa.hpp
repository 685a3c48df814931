// The row kernels of the two passes, one copy per instruction-set level. Each copy lives in a
// namespace named after its level and is compiled from ssim_passes_isa.cpp with that level's
// target flags; ssim_passes.cpp picks one copy at load time. The copies whose namespace ends
// in _map are built for the maps module only: their vertical pass stores the map as well.
// The *64 functions are the same kernels in float64, for the engine. The vertical_cs_rows
// forms (not in the _map copies) sum cs only, for MS-SSIM's scales that use nothing else.
#pragma once

#include "ssim_passes.hpp"

namespace korvane {

#define KORVANE_DECLARE_PASS_ROWS(isa)                                                        \
    namespace isa {                                                                           \
    void horizontal_rows(const HorizontalArgs& args, RowBlock rows, std::int64_t t) noexcept; \
    void vertical_rows(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept;     \
    void horizontal_rows64(const HorizontalArgsOf<double>& args, RowBlock rows,               \
                           std::int64_t t) noexcept;                                          \
    void vertical_rows64(const VerticalArgsOf<double>& args, RowBlock rows,                   \
                         std::int64_t t) noexcept;                                            \
    void vertical_cs_rows(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept;  \
    void vertical_cs_rows64(const VerticalArgsOf<double>& args, RowBlock rows,                \
                            std::int64_t t) noexcept;                                         \
    template <typename T>                                                                     \
    void line_filter_row(const T* in, const T* kernel, std::int64_t taps, std::int64_t count, \
                         T* out) noexcept;                                                    \
    template <typename T>                                                                     \
    void line_filter_column(const T* const* rows, const T* kernel, std::int64_t taps,         \
                            std::int64_t count, T* out) noexcept;                             \
    template <typename T>                                                                     \
    void line_filter_columns2(const T* const* rows, const T* kernel, std::int64_t taps,       \
                              std::int64_t count, T* out0, T* out1) noexcept;                 \
    template <typename T>                                                                     \
    void moment_products(const T* a, const T* b, std::int64_t count, T* aa, T* bb,            \
                         T* ab) noexcept;                                                     \
    template <typename T>                                                                     \
    void moment_derivatives(const DerivativeRow<T>& row) noexcept;                            \
    template <typename T>                                                                     \
    void gradient_of_samples(const T* f_mean, const T* f_square, const T* f_cross,            \
                             const T* own, const T* other, std::int64_t count,                \
                             T* out) noexcept;                                                \
    template <typename T>                                                                     \
    T sample_peak(const T* v, std::int64_t count, T peak) noexcept;                           \
    void divide_floats(const char* row, std::int64_t count, float range, float* out) noexcept; \
    void divide_bytes(const std::uint8_t* row, std::int64_t count, float range,               \
                      float* out) noexcept;                                                   \
    }

KORVANE_DECLARE_PASS_ROWS(isa_baseline)
KORVANE_DECLARE_PASS_ROWS(isa_baseline_map)
#if defined(__x86_64__)
KORVANE_DECLARE_PASS_ROWS(isa_avx2)
KORVANE_DECLARE_PASS_ROWS(isa_avx512)
KORVANE_DECLARE_PASS_ROWS(isa_avx2_map)
KORVANE_DECLARE_PASS_ROWS(isa_avx512_map)
#endif

#undef KORVANE_DECLARE_PASS_ROWS

}  // namespace korvane
