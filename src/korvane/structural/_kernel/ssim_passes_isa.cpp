// The row kernels of both passes, compiled once per instruction-set level: the build names the
// namespace (KORVANE_ISA) and sets the level's target flags. Vectors run across output columns
// and every lane performs exactly the scalar chain of its own column (separate multiply and
// add, the same grouping and tap order), so all levels give bitwise the same results.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ssim_passes_isa.hpp"

#ifndef KORVANE_ISA
#error "KORVANE_ISA must name the namespace of this instruction-set variant"
#endif

// KORVANE_MAP_SINK builds the form of the vertical pass that also stores every output pixel's
// lum * cs in a map (for the maps module). Without it the pass only sums, and compiles to
// exactly the code the kernel has always run.
#ifdef KORVANE_MAP_SINK
constexpr bool store_map = true;
#else
constexpr bool store_map = false;
#endif

namespace korvane::KORVANE_ISA {
namespace {

#if defined(__AVX512F__)
constexpr int lanes = 16;
#elif defined(__AVX2__)
constexpr int lanes = 8;
#else
constexpr int lanes = 4;
#endif

template <typename T, int N>
struct Vec {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};
using vfloat = Vec<float, lanes>::type;
template <int N>
using vdouble = typename Vec<double, N>::type;

// The caller's planes and kernel may start at any address (NumPy exports unaligned float32
// arrays too), so every read of them, scalar or vector, goes through memcpy.
vfloat load(const float* p) noexcept {
    vfloat v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float load1(const float* p) noexcept {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(float* p, vfloat v) noexcept { std::memcpy(p, &v, sizeof v); }

template <std::size_t... I>
vfloat splat(float s, std::index_sequence<I...>) noexcept {
    return vfloat{(static_cast<void>(I), s)...};
}

vfloat splat(float s) noexcept { return splat(s, std::make_index_sequence<lanes>{}); }

// ---------------------------------------------------------------------------------------
// Scalar forms, for rows narrower than one vector.

void filter_row(const float* s, const float* kernel, std::int64_t taps, std::int64_t out_w,
                float* hrow) noexcept {
    const float k0 = load1(kernel);
    for (std::int64_t wo = 0; wo < out_w; ++wo) hrow[wo] = load1(s + wo) * k0;
    for (std::int64_t j = 1; j < taps; ++j) {
        const float kj = load1(kernel + j);
        for (std::int64_t wo = 0; wo < out_w; ++wo) hrow[wo] = hrow[wo] + load1(s + wo + j) * kj;
    }
}

void vertical_filter(const VerticalArgs& a, std::int64_t ho, std::int64_t t) noexcept {
    const float k0 = load1(a.kernel);
    for (std::int64_t c = 0; c < moment_channels; ++c) {
        const float* top = a.hsum.row(ho, c);
        float* acc = a.vrow.row(t, c);
        for (std::int64_t wo = 0; wo < a.out_w; ++wo) acc[wo] = top[wo] * k0;
    }
    for (std::int64_t j = 1; j < a.taps; ++j) {
        const float kj = load1(a.kernel + j);
        for (std::int64_t c = 0; c < moment_channels; ++c) {
            const float* src = a.hsum.row(ho + j, c);
            float* acc = a.vrow.row(t, c);
            for (std::int64_t wo = 0; wo < a.out_w; ++wo) acc[wo] = acc[wo] + src[wo] * kj;
        }
    }
}

void ssim_row_sums(const VerticalArgs& a, std::int64_t ho, std::int64_t t) noexcept {
    const float* v_mu1 = a.vrow.row(t, 0);
    const float* v_mu2 = a.vrow.row(t, 1);
    const float* v_e11 = a.vrow.row(t, 2);
    const float* v_e22 = a.vrow.row(t, 3);
    const float* v_e12 = a.vrow.row(t, 4);
    const float c1 = a.c1, c2 = a.c2, two = a.two;
    double acc_l_cs = a.resume ? a.row_l_cs[ho] : 0.0;
    double acc_cs = a.resume ? a.row_cs[ho] : 0.0;
    for (std::int64_t wo = 0; wo < a.out_w; ++wo) {
        const float mu1 = v_mu1[wo], mu2 = v_mu2[wo];
        const float e11 = v_e11[wo], e22 = v_e22[wo], e12 = v_e12[wo];
        const float mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
        const float lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
        const float cs = ((e12 - mu12) * two + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
        if constexpr (store_map) a.map_row(ho)[wo] = lum * cs;
        acc_cs = acc_cs + static_cast<double>(cs);
        acc_l_cs = acc_l_cs + static_cast<double>(lum * cs);
    }
    a.row_l_cs[ho] = acc_l_cs;
    a.row_cs[ho] = acc_cs;
}

// ---------------------------------------------------------------------------------------
// Horizontal pass.

void row_products(const float* a, const float* b, std::int64_t width, float* aa, float* bb,
                  float* ab) noexcept {
    std::int64_t w = 0;
    for (; w + lanes <= width; w += lanes) {
        const vfloat va = load(a + w);
        const vfloat vb = load(b + w);
        store(aa + w, va * va);
        store(bb + w, vb * vb);
        store(ab + w, va * vb);
    }
    for (; w < width; ++w) {
        const float aw = load1(a + w), bw = load1(b + w);
        aa[w] = aw * aw;
        bb[w] = bw * bw;
        ab[w] = aw * bw;
    }
}

// Columns wo .. wo + lanes - 1 of the five filtered rows; the running sums stay in registers
// across the taps and are stored once.
void filter_block(const float* const (&src)[moment_channels], const float* kernel,
                  std::int64_t taps, std::int64_t wo, float* const (&dst)[moment_channels]) noexcept {
    vfloat acc[moment_channels];
    const vfloat k0 = splat(load1(kernel));
#pragma GCC unroll 5
    for (int c = 0; c < moment_channels; ++c) acc[c] = load(src[c] + wo) * k0;
    for (std::int64_t j = 1; j < taps; ++j) {
        const vfloat kj = splat(load1(kernel + j));
#pragma GCC unroll 5
        for (int c = 0; c < moment_channels; ++c) acc[c] = acc[c] + load(src[c] + wo + j) * kj;
    }
#pragma GCC unroll 5
    for (int c = 0; c < moment_channels; ++c) store(dst[c] + wo, acc[c]);
}

// Lanes j .. j + lanes - 1 of the samples s[wo ..]: lo holds s[wo ..], hi holds
// s[wo + taps - 1 ..], so nothing past the end of the row is read.
template <int Taps, int J, int... I>
vfloat shifted(vfloat lo, vfloat hi, std::integer_sequence<int, I...>) noexcept {
    return __builtin_shufflevector(lo, hi, (J + I < lanes ? J + I : lanes + J + I - (Taps - 1))...);
}

// filter_block for a kernel length known when compiling and at most one vector longer than a
// vector: two loads per channel, every tap's samples shifted into place in registers.
template <int Taps, int... J>
void filter_block_fixed(const float* const (&src)[moment_channels], const float* kernel,
                        std::int64_t wo, float* const (&dst)[moment_channels],
                        std::integer_sequence<int, J...>) noexcept {
    constexpr auto seq = std::make_integer_sequence<int, lanes>{};
#pragma GCC unroll 5
    for (int c = 0; c < moment_channels; ++c) {
        const vfloat lo = load(src[c] + wo);
        const vfloat hi = load(src[c] + wo + Taps - 1);
        vfloat acc = lo * splat(load1(kernel));
        ((acc = J == 0 ? acc : acc + shifted<Taps, J>(lo, hi, seq) * splat(load1(kernel + J))), ...);
        store(dst[c] + wo, acc);
    }
}

using FilterRow = void (*)(const float* const (&src)[moment_channels], const float* kernel,
                           std::int64_t out_w, float* const (&dst)[moment_channels]) noexcept;

// The five filtered rows, out_w >= lanes.
template <int Taps>
void filter_rows_fixed(const float* const (&src)[moment_channels], const float* kernel,
                       std::int64_t out_w, float* const (&dst)[moment_channels]) noexcept {
    constexpr auto taps = std::make_integer_sequence<int, Taps>{};
    std::int64_t wo = 0;
    for (; wo + lanes <= out_w; wo += lanes) filter_block_fixed<Taps>(src, kernel, wo, dst, taps);
    // The last columns again as one whole vector ending at out_w: the same values once more.
    if (wo < out_w) filter_block_fixed<Taps>(src, kernel, out_w - lanes, dst, taps);
}

// Shifting in registers pays off where one instruction shifts a whole vector across two.
constexpr int max_fixed_taps = lanes >= 16 ? lanes + 1 : 0;

template <int... T>
constexpr std::array<FilterRow, sizeof...(T)> fixed_filters(std::integer_sequence<int, T...>) {
    return {filter_rows_fixed<T + 1>...};
}

// filter_rows_fixed<taps> at index taps - 1, for taps up to max_fixed_taps.
constexpr auto fixed_filter_table = fixed_filters(std::make_integer_sequence<int, max_fixed_taps>{});

void horizontal_row(const HorizontalArgs& a, std::int64_t h, std::int64_t t) noexcept {
    const float* p1 = a.planes1.row(a.n, h);
    const float* p2 = a.planes2.row(a.n, h);
    float* aa = a.prod.row(t, 0);
    float* bb = a.prod.row(t, 1);
    float* ab = a.prod.row(t, 2);
    row_products(p1, p2, a.width, aa, bb, ab);
    const float* const src[moment_channels] = {p1, p2, aa, bb, ab};
    float* const dst[moment_channels] = {a.hsum.row(h, 0), a.hsum.row(h, 1), a.hsum.row(h, 2),
                                         a.hsum.row(h, 3), a.hsum.row(h, 4)};
    if (a.out_w < lanes) {
        for (int c = 0; c < moment_channels; ++c) filter_row(src[c], a.kernel, a.taps, a.out_w, dst[c]);
        return;
    }
    if constexpr (max_fixed_taps > 0) {
        if (a.taps <= max_fixed_taps) {
            fixed_filter_table[static_cast<std::size_t>(a.taps - 1)](src, a.kernel, a.out_w, dst);
            return;
        }
    }
    std::int64_t wo = 0;
    for (; wo + lanes <= a.out_w; wo += lanes) filter_block(src, a.kernel, a.taps, wo, dst);
    // The last columns again as one whole vector ending at out_w: the same values once more.
    if (wo < a.out_w) filter_block(src, a.kernel, a.taps, a.out_w - lanes, dst);
}

// ---------------------------------------------------------------------------------------
// Vertical pass.

// The vertical windows of R consecutive output rows ho .. ho + R - 1 at columns
// wo .. wo + lanes - 1, all five channels: window[c][r] is the chain hsum[ho + r]*k[0] +
// hsum[ho + r + 1]*k[1] + ... in tap order. Each hsum vector is loaded once and used for every
// row whose window holds it, so a load serves up to R taps.
template <int R>
[[gnu::always_inline]] inline void vertical_windows(const VerticalArgs& a, std::int64_t ho,
                                                    std::int64_t wo,
                                                    vfloat (&window)[moment_channels][R]) noexcept {
    vfloat acc[moment_channels][R] = {};  // every element is first set by its tap 0
    const std::int64_t span = R + a.taps - 1;
    for (std::int64_t i = 0; i < span; ++i) {
        vfloat x[moment_channels];
#pragma GCC unroll 5
        for (int c = 0; c < moment_channels; ++c) x[c] = load(a.hsum.row(ho + i, c) + wo);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const std::int64_t j = i - r;
            if (j < 0 || j >= a.taps) continue;
            const vfloat kj = splat(load1(a.kernel + j));
            if (j == 0) {
#pragma GCC unroll 5
                for (int c = 0; c < moment_channels; ++c) acc[c][r] = x[c] * kj;
            } else {
#pragma GCC unroll 5
                for (int c = 0; c < moment_channels; ++c) acc[c][r] = acc[c][r] + x[c] * kj;
            }
        }
    }
#pragma GCC unroll 5
    for (int c = 0; c < moment_channels; ++c)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) window[c][r] = acc[c][r];
}

struct Terms {
    vfloat l_cs;
    vfloat cs;
};

// lum * cs and cs of one block of output pixels from their five window values.
Terms ssim_terms(const VerticalArgs& a, vfloat mu1, vfloat mu2, vfloat e11, vfloat e22,
                 vfloat e12) noexcept {
    const vfloat c1 = splat(a.c1), c2 = splat(a.c2), two = splat(a.two);
    const vfloat mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const vfloat lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
    const vfloat cs = ((e12 - mu12) * two + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
    return {lum * cs, cs};
}

// One step of an R x R transpose: swaps bit B of the row index with bit B of the lane index.
template <int R, int B, bool Upper>
constexpr int interleave_lane(int lane) {
    constexpr int d = 1 << B;
    if (!Upper) return (lane & d) ? R + lane - d : lane;
    return (lane & d) ? R + lane : lane + d;
}

template <int R, int B, bool Upper, typename V, int... I>
V interleave(V x, V y, std::integer_sequence<int, I...>) noexcept {
    return __builtin_shufflevector(x, y, interleave_lane<R, B, Upper>(I)...);
}

// Transposes the R x R matrix whose rows are the R-lane vectors m[0] .. m[R - 1].
template <int R, int B = 0, typename V>
void transpose(V (&m)[R]) noexcept {
    constexpr int d = 1 << B;
    constexpr auto seq = std::make_integer_sequence<int, R>{};
    for (int r = 0; r < R; ++r) {
        if (r & d) continue;
        const V x = m[r], y = m[r + d];
        m[r] = interleave<R, B, false>(x, y, seq);
        m[r + d] = interleave<R, B, true>(x, y, seq);
    }
    if constexpr (2 * d < R) transpose<R, B + 1>(m);
}

// Lanes Q*R .. Q*R + R - 1 of v, widened exactly to float64.
template <int R, int Q, int... I>
vdouble<R> widen(vfloat v, std::integer_sequence<int, I...>) noexcept {
    return __builtin_convertvector(__builtin_shufflevector(v, v, (Q * R + I)...), vdouble<R>);
}

// The float64 row sums of R rows, lane r carrying row r: each lane adds its row's terms
// strictly in column order.
template <int R>
struct RowSums {
    vdouble<R> l_cs{};
    vdouble<R> cs{};

    // Adds columns first .. lanes - 1 of terms; the columns before `first` were added by an
    // earlier block. Widened chunks of R columns are transposed so that vector i holds one
    // column of every row.
    template <int... Q>
    static void add(vdouble<R>& acc, const vfloat (&terms)[R], int first,
                    std::integer_sequence<int, Q...>) noexcept {
        constexpr auto seq = std::make_integer_sequence<int, R>{};
        const auto add_chunk = [&]<int q>() {
            vdouble<R> column[R];
            for (int r = 0; r < R; ++r) column[r] = widen<R, q>(terms[r], seq);
            transpose<R>(column);
            for (int i = 0; i < R; ++i)
                if (q * R + i >= first) acc = acc + column[i];
        };
        (add_chunk.template operator()<Q>(), ...);
    }

    void resume(const double* l_cs_rows, const double* cs_rows) noexcept {
        for (int r = 0; r < R; ++r) {
            l_cs[r] = l_cs_rows[r];
            cs[r] = cs_rows[r];
        }
    }

    void add(const vfloat (&l_cs_terms)[R], const vfloat (&cs_terms)[R], int first) noexcept {
        constexpr auto chunks = std::make_integer_sequence<int, lanes / R>{};
        add(l_cs, l_cs_terms, first, chunks);
        add(cs, cs_terms, first, chunks);
    }

    double row_l_cs(int r) const noexcept { return l_cs[r]; }
    double row_cs(int r) const noexcept { return cs[r]; }
};

// As many rows as a float vector has lanes: the float32 terms are transposed first, which
// takes the fewest shuffles, and each column is then widened in two halves of rows.
template <>
struct RowSums<lanes> {
    static constexpr int half = lanes / 2;
    vdouble<half> l_cs[2] = {};
    vdouble<half> cs[2] = {};

    template <int... I>
    static void add(vdouble<half> (&acc)[2], const vfloat (&terms)[lanes], int first,
                    std::integer_sequence<int, I...> seq) noexcept {
        vfloat column[lanes];
        for (int r = 0; r < lanes; ++r) column[r] = terms[r];
        transpose<lanes>(column);
        for (int i = first; i < lanes; ++i) {
            acc[0] = acc[0] + widen<half, 0>(column[i], seq);
            acc[1] = acc[1] + widen<half, 1>(column[i], seq);
        }
    }

    void resume(const double* l_cs_rows, const double* cs_rows) noexcept {
        for (int r = 0; r < lanes; ++r) {
            l_cs[r / half][r % half] = l_cs_rows[r];
            cs[r / half][r % half] = cs_rows[r];
        }
    }

    void add(const vfloat (&l_cs_terms)[lanes], const vfloat (&cs_terms)[lanes], int first) noexcept {
        constexpr auto seq = std::make_integer_sequence<int, half>{};
        add(l_cs, l_cs_terms, first, seq);
        add(cs, cs_terms, first, seq);
    }

    double row_l_cs(int r) const noexcept { return l_cs[r / half][r % half]; }
    double row_cs(int r) const noexcept { return cs[r / half][r % half]; }
};

// A single row: its two sums run through the lanes one by one.
template <>
struct RowSums<1> {
    double acc_l_cs = 0.0;
    double acc_cs = 0.0;

    void resume(const double* l_cs_rows, const double* cs_rows) noexcept {
        acc_l_cs = *l_cs_rows;
        acc_cs = *cs_rows;
    }

    void add(const vfloat (&l_cs_terms)[1], const vfloat (&cs_terms)[1], int first) noexcept {
        for (int i = first; i < lanes; ++i) {
            acc_l_cs = acc_l_cs + static_cast<double>(l_cs_terms[0][i]);
            acc_cs = acc_cs + static_cast<double>(cs_terms[0][i]);
        }
    }

    double row_l_cs(int) const noexcept { return acc_l_cs; }
    double row_cs(int) const noexcept { return acc_cs; }
};

// The columns [begin, end) of a strip: whole blocks of lanes columns; the strip that ends at
// the last whole block also takes the columns after it.
struct Strip {
    std::int64_t begin;
    std::int64_t end;
};

// Starts fetching the vector at column wo of every channel of the hsum rows [begin, end) into
// the second-level cache.
void fetch_rows(const VerticalArgs& a, std::int64_t begin, std::int64_t end,
                std::int64_t wo) noexcept {
    for (std::int64_t i = begin; i < end; ++i)
        for (int c = 0; c < moment_channels; ++c) __builtin_prefetch(a.hsum.row(i, c) + wo, 0, 2);
}

// Output rows ho .. ho + R - 1 over the columns of one strip: for each block of columns the
// windows of W rows at a time, their terms right after them (stored in the map too in the map
// form), then the row sums of all R rows, which carry on from the earlier strips.
template <int R, int W>
void vertical_group(const VerticalArgs& a, std::int64_t ho, std::int64_t end,
                    Strip strip) noexcept {
    static_assert(lanes % R == 0 && R % W == 0);
    RowSums<R> sums;
    if (strip.begin > 0 || a.resume) sums.resume(a.row_l_cs + ho, a.row_cs + ho);
    // A group reads 5 * (R + taps - 1) streams at once, far too many for the hardware to
    // follow. Block by block, the rows that the next group of the strip adds to its windows
    // are fetched into the second-level cache. Each set of W rows starts its share of these
    // fetches, so that the misses are spread over the block instead of filling the miss
    // buffers all at once.
    const std::int64_t next_begin = ho + R + a.taps - 1;
    const std::int64_t next_rows = std::clamp<std::int64_t>(end - (ho + R), 0, R);
    const auto block = [&](std::int64_t wo, int first) {
        vfloat l_cs[R], cs[R];
        for (int g = 0; g < R; g += W) {
            fetch_rows(a, next_begin + next_rows * g / R, next_begin + next_rows * (g + W) / R, wo);
            vfloat window[moment_channels][W];
            vertical_windows<W>(a, ho + g, wo, window);
            for (int r = 0; r < W; ++r) {
                const Terms t = ssim_terms(a, window[0][r], window[1][r], window[2][r],
                                           window[3][r], window[4][r]);
                l_cs[g + r] = t.l_cs;
                cs[g + r] = t.cs;
                if constexpr (store_map) store(a.map_row(ho + g + r) + wo, t.l_cs);
            }
        }
        sums.add(l_cs, cs, first);
    };
    std::int64_t wo = strip.begin;
    for (; wo < strip.end; wo += lanes) block(wo, 0);
    // The last columns as one whole vector ending at out_w; only the new ones are added.
    if (wo + lanes > a.out_w && wo < a.out_w)
        block(a.out_w - lanes, static_cast<int>(wo - (a.out_w - lanes)));
    for (int r = 0; r < R; ++r) {
        a.row_l_cs[ho + r] = sums.row_l_cs(r);
        a.row_cs[ho + r] = sums.row_cs(r);
    }
}

// Rows whose windows stay in registers together: five channels each.
constexpr int window_rows = lanes >= 16 ? 4 : 2;

// Runs groups of R rows while they last, then smaller groups for the rest.
template <int R>
void vertical_groups(const VerticalArgs& a, std::int64_t ho, std::int64_t end,
                     Strip strip) noexcept {
    constexpr int w = std::min(R, window_rows);
    for (; end - ho >= R; ho += R) vertical_group<R, w>(a, ho, end, strip);
    if constexpr (R > 1) vertical_groups<R / 2>(a, ho, end, strip);
}

// hsum is usually far larger than the caches. Going down a strip of columns this narrow, the
// rows that one group shares with the next are still in the second-level cache.
constexpr std::int64_t max_strip_columns = 512;

}  // namespace

void horizontal_rows(const HorizontalArgs& args, RowBlock rows, std::int64_t t) noexcept {
    for (std::int64_t h = rows.begin; h < rows.end; ++h) horizontal_row(args, h, t);
}

void vertical_rows(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept {
    if (args.out_w < lanes) {
        for (std::int64_t ho = rows.begin; ho < rows.end; ++ho) {
            vertical_filter(args, ho, t);
            ssim_row_sums(args, ho, t);
        }
        return;
    }
    const std::int64_t blocks = args.out_w / lanes;
    const std::int64_t strips = (blocks * lanes + max_strip_columns - 1) / max_strip_columns;
    const std::int64_t strip_blocks = (blocks + strips - 1) / strips;
    for (std::int64_t b = 0; b < blocks; b += strip_blocks) {
        const Strip strip{b * lanes, std::min(b + strip_blocks, blocks) * lanes};
        vertical_groups<lanes>(args, rows.begin, rows.end, strip);
    }
}

}  // namespace korvane::KORVANE_ISA
