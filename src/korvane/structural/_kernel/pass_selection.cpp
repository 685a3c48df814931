// The instruction-set variants of the row kernels built into this binary, and the one this
// processor runs, chosen once when the library is loaded. No threads, no OpenMP: the kernel's
// parallel regions and the engine's tasks both take their row kernels from here.
#include <array>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "ssim_passes.hpp"
#include "ssim_passes_isa.hpp"

namespace korvane {
namespace {

bool always() noexcept { return true; }

#if defined(__x86_64__)
// The compiler may use any instruction of the level in its copy, so the whole level must be
// there, including the operating system's support for the wider registers. The feature bits
// come from the processor itself (compilers differ in the names their built-ins know).
struct CpuFeatures {
    std::uint32_t ecx1 = 0, ebx7 = 0, ecx81 = 0;
    std::uint64_t xcr0 = 0;

    CpuFeatures() noexcept {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d)) ecx1 = c;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
        if (__get_cpuid(0x80000001, &a, &b, &c, &d)) ecx81 = c;
        if (ecx1 & (1u << 27)) {  // OSXSAVE: the system saves the registers it has enabled
            unsigned lo = 0, hi = 0;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            xcr0 = (std::uint64_t{hi} << 32) | lo;
        }
    }

    static bool all(std::uint64_t bits, std::uint64_t wanted) noexcept {
        return (bits & wanted) == wanted;
    }
};

bool has_x86_64_v3() noexcept {
    const CpuFeatures f;
    // SSE3, SSSE3, FMA, CX16, SSE4.1, SSE4.2, MOVBE, POPCNT, XSAVE, AVX, F16C; BMI1, AVX2, BMI2;
    // LAHF and LZCNT; the SSE and AVX register state.
    constexpr std::uint32_t ecx1 = 1u << 0 | 1u << 9 | 1u << 12 | 1u << 13 | 1u << 19 | 1u << 20 |
                                   1u << 22 | 1u << 23 | 1u << 26 | 1u << 28 | 1u << 29;
    constexpr std::uint32_t ebx7 = 1u << 3 | 1u << 5 | 1u << 8;
    constexpr std::uint32_t ecx81 = 1u << 0 | 1u << 5;
    return CpuFeatures::all(f.ecx1, ecx1) && CpuFeatures::all(f.ebx7, ebx7) &&
           CpuFeatures::all(f.ecx81, ecx81) && CpuFeatures::all(f.xcr0, 0x6);
}

bool has_x86_64_v4() noexcept {
    const CpuFeatures f;
    // AVX512F, DQ, CD, BW and VL; the opmask and ZMM register state.
    constexpr std::uint32_t ebx7 = 1u << 16 | 1u << 17 | 1u << 28 | 1u << 30 | 1u << 31;
    return has_x86_64_v3() && CpuFeatures::all(f.ebx7, ebx7) && CpuFeatures::all(f.xcr0, 0xE6);
}
#endif

// Only modules built with the map copies (KORVANE_WITH_MAPS) link the vertical pass that also
// stores the map.
#ifdef KORVANE_WITH_MAPS
#define KORVANE_MAP_ROWS(isa) isa##_map::vertical_rows
#define KORVANE_MAP_ROWS64(isa) isa##_map::vertical_rows64
#else
#define KORVANE_MAP_ROWS(isa) nullptr
#define KORVANE_MAP_ROWS64(isa) nullptr
#endif
#define KORVANE_VARIANT(name, supported, isa)                                                  \
    PassKernels {                                                                            \
        name, supported, isa::horizontal_rows, isa::vertical_rows, KORVANE_MAP_ROWS(isa),    \
            isa::vertical_cs_rows,                                                           \
            {isa::horizontal_rows64, isa::vertical_rows64, KORVANE_MAP_ROWS64(isa),          \
             isa::vertical_cs_rows64},                                                       \
            {isa::line_filter_row<float>, isa::line_filter_column<float>,                    \
             isa::line_filter_columns2<float>},                                              \
            {isa::line_filter_row<double>, isa::line_filter_column<double>,                  \
             isa::line_filter_columns2<double>},                                             \
            {isa::moment_products<float>, isa::moment_derivatives<float>,                    \
             isa::gradient_of_samples<float>, isa::sample_peak<float>},                      \
            {isa::moment_products<double>, isa::moment_derivatives<double>,                  \
             isa::gradient_of_samples<double>, isa::sample_peak<double>},                    \
            {isa::divide_floats, isa::divide_bytes},                                         \
    }

constexpr std::array variants{
    KORVANE_VARIANT("baseline", always, isa_baseline),
#if defined(__x86_64__)
    KORVANE_VARIANT("avx2", has_x86_64_v3, isa_avx2),
    KORVANE_VARIANT("avx512", has_x86_64_v4, isa_avx512),
#endif
};

#undef KORVANE_VARIANT
#undef KORVANE_MAP_ROWS
#undef KORVANE_MAP_ROWS64

const PassKernels& widest_supported() noexcept {
    for (std::size_t i = variants.size(); i-- > 1;)
        if (variants[i].supported()) return variants[i];
    return variants[0];
}

// Test programs may be built to run one variant, named by KORVANE_FORCE_PASS_VARIANT, wherever
// it is compiled in; they check that the processor has it. Release builds never define it.
const PassKernels& chosen() noexcept {
#ifdef KORVANE_FORCE_PASS_VARIANT
    for (const PassKernels& v : variants)
        if (std::string_view(v.name) == KORVANE_FORCE_PASS_VARIANT) return v;
#endif
    return widest_supported();
}

// Chosen while the library is loaded, before any pass can run.
const PassKernels& selected = chosen();

}  // namespace

std::span<const PassKernels> pass_kernel_variants() noexcept { return variants; }

const PassKernels& selected_pass_kernels() noexcept { return selected; }

}  // namespace korvane
