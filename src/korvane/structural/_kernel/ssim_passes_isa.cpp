// The row kernels of both passes, compiled once per instruction-set level: the build names the
// namespace (KORVANE_ISA) and sets the level's target flags. Vectors run across output columns
// and every lane performs exactly the scalar chain of its own column (separate multiply and
// add, the same grouping and tap order), so all levels give bitwise the same results.
//
// Both filters keep several independent chains in registers at once (columns, and in the
// vertical pass rows too) so that the adds' latency is covered, and load each input vector as
// few times as the registers allow: the horizontal filter holds its weights in registers, the
// vertical one shares every hsum vector among the rows whose windows hold it. The filters are
// written for any element type T, with as many lanes as a register holds.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "ssim_passes_isa.hpp"

#ifndef KORVANE_ISA
#error "KORVANE_ISA must name the namespace of this instruction-set variant"
#endif

// KORVANE_MAP_SINK builds the form of the vertical pass that also stores every output pixel's
// lum * cs in a map (for the maps module). Without it the pass only sums.
#ifdef KORVANE_MAP_SINK
constexpr bool store_map = true;
#else
constexpr bool store_map = false;
#endif

namespace korvane::KORVANE_ISA {
namespace {

#if defined(__AVX512F__)
constexpr int register_bytes = 64;
constexpr int vector_registers = 32;
#elif defined(__AVX2__)
constexpr int register_bytes = 32;
constexpr int vector_registers = 16;
#elif defined(__aarch64__)
constexpr int register_bytes = 16;
constexpr int vector_registers = 32;
#else
constexpr int register_bytes = 16;
constexpr int vector_registers = 16;
#endif

template <typename T, int N>
struct Vec {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};

// As many lanes of T as one register holds.
template <typename T>
constexpr int lanes_of = register_bytes / static_cast<int>(sizeof(T));
template <typename T>
using Register = typename Vec<T, lanes_of<T>>::type;

constexpr int lanes = lanes_of<float>;
using vfloat = Register<float>;
template <int N>
using vdouble = typename Vec<double, N>::type;

// The caller's planes and kernel may start at any address (NumPy exports unaligned float32
// arrays too), so every read of them, scalar or vector, goes through memcpy.
template <typename T>
Register<T> load(const T* p) noexcept {
    Register<T> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
T load1(const T* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(T* p, Register<T> v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Every lane set to s (not 0 + s, which would turn a weight of -0.0 into +0.0).
template <typename T, std::size_t... I>
Register<T> splat(T s, std::index_sequence<I...>) noexcept {
    return Register<T>{(static_cast<void>(I), s)...};
}

template <typename T>
Register<T> splat(T s) noexcept {
    return splat(s, std::make_index_sequence<lanes_of<T>>{});
}

template <typename T>
Register<T> splat_load(const T* p) noexcept {
    return splat(load1(p));
}

// ---------------------------------------------------------------------------------------
// Scalar forms, for rows narrower than one vector.

template <typename T>
void filter_row(const T* s, const T* kernel, std::int64_t taps, std::int64_t out_w,
                T* hrow) noexcept {
    const T k0 = load1(kernel);
    for (std::int64_t wo = 0; wo < out_w; ++wo) hrow[wo] = load1(s + wo) * k0;
    for (std::int64_t j = 1; j < taps; ++j) {
        const T kj = load1(kernel + j);
        for (std::int64_t wo = 0; wo < out_w; ++wo) hrow[wo] = hrow[wo] + load1(s + wo + j) * kj;
    }
}

template <typename T>
void vertical_filter(const VerticalArgsOf<T>& a, std::int64_t ho, std::int64_t t) noexcept {
    const T k0 = load1(a.kernel);
    for (std::int64_t c = 0; c < moment_channels; ++c) {
        const T* top = a.hsum.row(ho, c);
        T* acc = a.vrow.row(t, c);
        for (std::int64_t wo = 0; wo < a.out_w; ++wo) acc[wo] = top[wo] * k0;
    }
    for (std::int64_t j = 1; j < a.taps; ++j) {
        const T kj = load1(a.kernel + j);
        for (std::int64_t c = 0; c < moment_channels; ++c) {
            const T* src = a.hsum.row(ho + j, c);
            T* acc = a.vrow.row(t, c);
            for (std::int64_t wo = 0; wo < a.out_w; ++wo) acc[wo] = acc[wo] + src[wo] * kj;
        }
    }
}

// With Lum false only the sums of cs are made; those of lum * cs stay as they were (0 in a
// fresh row).
template <bool Lum, typename T>
void ssim_row_sums(const VerticalArgsOf<T>& a, std::int64_t ho, std::int64_t t) noexcept {
    const T* v_mu1 = a.vrow.row(t, 0);
    const T* v_mu2 = a.vrow.row(t, 1);
    const T* v_e11 = a.vrow.row(t, 2);
    const T* v_e22 = a.vrow.row(t, 3);
    const T* v_e12 = a.vrow.row(t, 4);
    const T c1 = a.c1, c2 = a.c2, two = a.two;
    double acc_l_cs = a.resume ? a.row_l_cs[ho] : 0.0;
    double acc_cs = a.resume ? a.row_cs[ho] : 0.0;
    for (std::int64_t wo = 0; wo < a.out_w; ++wo) {
        const T mu1 = v_mu1[wo], mu2 = v_mu2[wo];
        const T e11 = v_e11[wo], e22 = v_e22[wo], e12 = v_e12[wo];
        const T mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
        const T cs = ((e12 - mu12) * two + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
        acc_cs = acc_cs + static_cast<double>(cs);
        if constexpr (Lum) {
            const T lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
            if constexpr (store_map) a.map_row(ho)[wo] = lum * cs;
            acc_l_cs = acc_l_cs + static_cast<double>(lum * cs);
        }
    }
    a.row_l_cs[ho] = acc_l_cs;
    a.row_cs[ho] = acc_cs;
}

// ---------------------------------------------------------------------------------------
// Horizontal pass.

template <typename T>
void row_products(const T* a, const T* b, std::int64_t width, T* aa, T* bb, T* ab) noexcept {
    constexpr int n = lanes_of<T>;
    std::int64_t w = 0;
    for (; w + n <= width; w += n) {
        const Register<T> va = load(a + w);
        const Register<T> vb = load(b + w);
        store(aa + w, va * va);
        store(bb + w, vb * vb);
        store(ab + w, va * vb);
    }
    for (; w < width; ++w) {
        const T aw = load1(a + w), bw = load1(b + w);
        aa[w] = aw * aw;
        bb[w] = bw * bw;
        ab[w] = aw * bw;
    }
}

// Kernels up to this long keep their weights in registers, beside two vectors of sums and a
// product.
constexpr int max_register_taps = std::min(vector_registers - 3, 24);

// Vectors of columns filtered at once with Taps weights in registers: what the other
// registers hold, up to 8 (enough independent sums to cover an add's latency on every pipe).
template <int Taps>
constexpr int register_blocks = std::clamp(vector_registers - Taps - 1, 1, 8);

// B vectors of output columns from s[0 ..]: out[i] = (s[i]·w[0] + s[i + 1]·w[1]) + ... in tap
// order. The taps go outermost, so the B chains are independent from one add to the next.
template <int B, typename T, int Taps>
[[gnu::always_inline]] inline void filter_vectors(const T* s, const Register<T> (&w)[Taps],
                                                  T* out) noexcept {
    constexpr int n = lanes_of<T>;
    Register<T> acc[B];
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc[b] = load(s + b * n) * w[0];
#pragma GCC unroll 32
    for (int j = 1; j < Taps; ++j)
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[b] = acc[b] + load(s + b * n + j) * w[j];
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) store(out + b * n, acc[b]);
}

// One filtered row, out_w >= one vector, for a kernel length known when compiling.
template <typename T, int Taps>
void filter_row_fixed(const T* s, const T* kernel, std::int64_t out_w, T* out) noexcept {
    constexpr int n = lanes_of<T>;
    constexpr int blocks = register_blocks<Taps>;
    Register<T> w[Taps];
    for (int j = 0; j < Taps; ++j) w[j] = splat_load(kernel + j);
    std::int64_t wo = 0;
    for (; wo + blocks * n <= out_w; wo += blocks * n) filter_vectors<blocks>(s + wo, w, out + wo);
    for (; wo + n <= out_w; wo += n) filter_vectors<1>(s + wo, w, out + wo);
    // The last columns again as one whole vector ending at out_w: the same values once more.
    if (wo < out_w) filter_vectors<1>(s + out_w - n, w, out + out_w - n);
}

// B vectors of output columns for a kernel of any length, each weight loaded as it is used.
template <int B, typename T>
[[gnu::always_inline]] inline void filter_vectors_any(const T* s, const T* kernel,
                                                      std::int64_t taps, T* out) noexcept {
    constexpr int n = lanes_of<T>;
    Register<T> acc[B];
    const Register<T> k0 = splat_load(kernel);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc[b] = load(s + b * n) * k0;
    for (std::int64_t j = 1; j < taps; ++j) {
        const Register<T> kj = splat_load(kernel + j);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[b] = acc[b] + load(s + b * n + j) * kj;
    }
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) store(out + b * n, acc[b]);
}

template <typename T>
void filter_row_any(const T* s, const T* kernel, std::int64_t taps, std::int64_t out_w,
                    T* out) noexcept {
    constexpr int n = lanes_of<T>;
    constexpr int blocks = 4;
    std::int64_t wo = 0;
    for (; wo + blocks * n <= out_w; wo += blocks * n)
        filter_vectors_any<blocks>(s + wo, kernel, taps, out + wo);
    for (; wo + n <= out_w; wo += n) filter_vectors_any<1>(s + wo, kernel, taps, out + wo);
    if (wo < out_w) filter_vectors_any<1>(s + out_w - n, kernel, taps, out + out_w - n);
}

template <typename T>
using FixedFilter = void (*)(const T* s, const T* kernel, std::int64_t out_w, T* out) noexcept;

template <typename T, int... Taps>
constexpr std::array<FixedFilter<T>, sizeof...(Taps)> fixed_filters(
    std::integer_sequence<int, Taps...>) {
    return {filter_row_fixed<T, Taps + 1>...};
}

// filter_row_fixed<T, taps> at index taps - 1.
template <typename T>
constexpr auto fixed_filter_table =
    fixed_filters<T>(std::make_integer_sequence<int, max_register_taps>{});

// The filtered row of s, out_w >= one vector.
template <typename T>
void filter_row_vectors(const T* s, const T* kernel, std::int64_t taps, std::int64_t out_w,
                        T* out) noexcept {
    if (taps <= max_register_taps)
        fixed_filter_table<T>[static_cast<std::size_t>(taps - 1)](s, kernel, out_w, out);
    else
        filter_row_any(s, kernel, taps, out_w, out);
}

// The products of the row, then its five channels one after another, each streamed through
// its own filter with the weights held in registers.
template <typename T>
void horizontal_row(const HorizontalArgsOf<T>& a, std::int64_t h, std::int64_t t) noexcept {
    const T* p1 = a.planes1.row(a.n, h);
    const T* p2 = a.planes2.row(a.n, h);
    T* aa = a.prod.row(t, 0);
    T* bb = a.prod.row(t, 1);
    T* ab = a.prod.row(t, 2);
    row_products(p1, p2, a.width, aa, bb, ab);
    const T* const src[moment_channels] = {p1, p2, aa, bb, ab};
    for (int c = 0; c < moment_channels; ++c) {
        T* const out = a.hsum.row(h, c);
        if (a.out_w < lanes_of<T>)
            filter_row(src[c], a.kernel, a.taps, a.out_w, out);
        else
            filter_row_vectors(src[c], a.kernel, a.taps, a.out_w, out);
    }
}

// ---------------------------------------------------------------------------------------
// Vertical pass.

// The rows of one channel of hsum that a group of output rows reads: row i at top + i * step
// bytes.
template <typename T>
struct ChannelRows {
    const T* top;
    std::ptrdiff_t step;

    const T* row(std::int64_t i) const noexcept {
        return reinterpret_cast<const T*>(reinterpret_cast<const char*>(top) + i * step);
    }
};

// The windows of R consecutive output rows at B vectors of columns of one channel:
// out[r * out_step + b * lanes ..] = hsum[r] * k[0] + hsum[r + 1] * k[1] + ... in tap order.
// Input row i is loaded once and used by every window that holds it (rows i - taps + 1 .. i),
// so R * B independent sums are in flight; the R weights that row i meets move along in
// registers from one row to the next, so that each weight is loaded once per block.
template <int R, int B, typename T>
[[gnu::always_inline]] inline void vertical_windows(ChannelRows<T> in, std::int64_t wo,
                                                    const T* kernel, std::int64_t taps, T* out,
                                                    std::int64_t out_step) noexcept {
    constexpr int n = lanes_of<T>;
    Register<T> acc[R][B];
    Register<T> x[B];
    Register<T> w[R] = {};  // w[r] = kernel[i - r] for the row i being added
    const auto read = [&](std::int64_t i) {
        const T* p = in.row(i) + wo;
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) x[b] = load(p + b * n);
#pragma GCC unroll 16
        for (int r = R - 1; r > 0; --r) w[r] = w[r - 1];
        if (i < taps) w[0] = splat_load(kernel + i);
    };
    const auto add = [&](int r) {
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[r][b] = acc[r][b] + x[b] * w[r];
    };
    // Rows 0 .. R - 1 start the windows (and, for kernels shorter than R, end some).
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
        read(i);
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[i][b] = x[b] * w[i];
#pragma GCC unroll 16
        for (int r = 0; r < i; ++r)
            if (i - r < taps) add(r);
    }
    // Rows in every window.
#pragma GCC unroll 4
    for (std::int64_t i = R; i < taps; ++i) {
        read(i);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) add(r);
    }
    // The last rows, in the windows of the lower output rows only.
#pragma GCC unroll 16
    for (int e = 0; e < R - 1; ++e) {
        const std::int64_t i = taps + e;
        if (i < R) continue;
        read(i);
#pragma GCC unroll 16
        for (int r = e + 1; r < R; ++r) add(r);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) store(out + r * out_step + b * n, acc[r][b]);
}

template <typename T>
struct Terms {
    Register<T> l_cs;
    Register<T> cs;
};

// cs of one block of output pixels from their five window values.
template <typename T, typename V = Register<T>>
V cs_term(const VerticalArgsOf<T>& a, V mu1, V mu2, V e11, V e22, V e12) noexcept {
    const V c2 = splat(a.c2), two = splat(a.two);
    const V mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    return ((e12 - mu12) * two + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
}

// lum * cs and cs of one block of output pixels from their five window values.
template <typename T, typename V = Register<T>>
Terms<T> ssim_terms(const VerticalArgsOf<T>& a, V mu1, V mu2, V e11, V e22, V e12) noexcept {
    const V c1 = splat(a.c1), two = splat(a.two);
    const V mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const V lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
    const V cs = cs_term<T>(a, mu1, mu2, e11, e22, e12);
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

    void add_cs(const vfloat (&cs_terms)[R], int first) noexcept {
        add(cs, cs_terms, first, std::make_integer_sequence<int, lanes / R>{});
    }

    double row_l_cs(int r) const noexcept { return l_cs[r]; }
    double row_cs(int r) const noexcept { return cs[r]; }
};

using vfloat4 = Vec<float, 4>::type;

// The float64 sums of four rows take as many registers as that needs.
constexpr int sum_lanes = std::min(4, register_bytes / 8);
constexpr int sum_parts = 4 / sum_lanes;
using vsum = vdouble<sum_lanes>;

// Lanes P * sum_lanes .. of four floats, widened exactly to float64: in one instruction where
// the level has it (GCC builds the generic conversion of four from pieces of two; clang makes
// the one instruction of it).
template <int P>
vsum widen_part(vfloat4 v) noexcept {
#if defined(__AVX__) && !defined(__clang__)
    return __builtin_ia32_cvtps2pd256(v);
#elif defined(__AVX__)
    return __builtin_convertvector(v, vsum);
#else
    using vfloat2 = Vec<float, 2>::type;
    return __builtin_convertvector(vfloat2{v[2 * P], v[2 * P + 1]}, vdouble<2>);
#endif
}

// Shuffles within each group of four lanes, which every level does in one instruction: lane
// m of the group at g takes lane g + (Pair ? m % 2 : m / 2) + Offset of x, or of y when
// (Pair ? m / 2 : m % 2) is 1. Pair = false interleaves single lanes, true pairs of lanes.
template <bool Pair, int Offset>
constexpr int group_lane(int i) {
    const int g = i & ~3, m = i & 3;
    return g + Offset + (Pair ? m % 2 : m / 2) + (Pair ? m / 2 : m % 2) * lanes;
}

template <bool Pair, int Offset, int... I>
vfloat shuffle4(vfloat x, vfloat y, std::integer_sequence<int, I...>) noexcept {
    return __builtin_shufflevector(x, y, group_lane<Pair, Offset>(I)...);
}

template <int Q, int... I>
vfloat4 group4(vfloat v, std::integer_sequence<int, I...>) noexcept {
    return __builtin_shufflevector(v, v, (4 * Q + I)...);
}

// Four rows: the terms are transposed within each group of four columns, which takes no
// shuffle across the halves of a register, and each column of four rows is widened at once.
template <>
struct RowSums<4> {
    vsum l_cs[sum_parts] = {};
    vsum cs[sum_parts] = {};

    template <int... Q, int... P>
    static void add(vsum (&acc)[sum_parts], const vfloat (&t)[4], int first,
                    std::integer_sequence<int, Q...>, std::integer_sequence<int, P...>) noexcept {
        constexpr auto seq = std::make_integer_sequence<int, lanes>{};
        const vfloat a = shuffle4<false, 0>(t[0], t[1], seq);
        const vfloat b = shuffle4<false, 2>(t[0], t[1], seq);
        const vfloat c = shuffle4<false, 0>(t[2], t[3], seq);
        const vfloat d = shuffle4<false, 2>(t[2], t[3], seq);
        // column[k], group q: the four rows' terms of column 4 q + k.
        const vfloat column[4] = {shuffle4<true, 0>(a, c, seq), shuffle4<true, 2>(a, c, seq),
                                  shuffle4<true, 0>(b, d, seq), shuffle4<true, 2>(b, d, seq)};
        const auto add_group = [&]<int q>() {
            constexpr auto four = std::make_integer_sequence<int, 4>{};
            for (int k = 0; k < 4; ++k) {
                if (4 * q + k < first) continue;
                const vfloat4 rows = group4<q>(column[k], four);
                ((acc[P] = acc[P] + widen_part<P>(rows)), ...);
            }
        };
        (add_group.template operator()<Q>(), ...);
    }

    void resume(const double* l_cs_rows, const double* cs_rows) noexcept {
        for (int r = 0; r < 4; ++r) {
            l_cs[r / sum_lanes][r % sum_lanes] = l_cs_rows[r];
            cs[r / sum_lanes][r % sum_lanes] = cs_rows[r];
        }
    }

    void add(const vfloat (&l_cs_terms)[4], const vfloat (&cs_terms)[4], int first) noexcept {
        constexpr auto groups = std::make_integer_sequence<int, lanes / 4>{};
        constexpr auto parts = std::make_integer_sequence<int, sum_parts>{};
        add(l_cs, l_cs_terms, first, groups, parts);
        add(cs, cs_terms, first, groups, parts);
    }

    void add_cs(const vfloat (&cs_terms)[4], int first) noexcept {
        add(cs, cs_terms, first, std::make_integer_sequence<int, lanes / 4>{},
            std::make_integer_sequence<int, sum_parts>{});
    }

    double row_l_cs(int r) const noexcept { return l_cs[r / sum_lanes][r % sum_lanes]; }
    double row_cs(int r) const noexcept { return cs[r / sum_lanes][r % sum_lanes]; }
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

    void add_cs(const vfloat (&cs_terms)[1], int first) noexcept {
        for (int i = first; i < lanes; ++i) acc_cs = acc_cs + static_cast<double>(cs_terms[0][i]);
    }

    double row_l_cs(int) const noexcept { return acc_l_cs; }
    double row_cs(int) const noexcept { return acc_cs; }
};

// The float64 passes' row sums of R rows: each row's terms added one by one in column order.
template <int R>
struct RowSums64 {
    using vdouble_row = Register<double>;
    double l_cs[R] = {};
    double cs[R] = {};

    void resume(const double* l_cs_rows, const double* cs_rows) noexcept {
        for (int r = 0; r < R; ++r) {
            l_cs[r] = l_cs_rows[r];
            cs[r] = cs_rows[r];
        }
    }

    void add(const vdouble_row (&l_cs_terms)[R], const vdouble_row (&cs_terms)[R],
             int first) noexcept {
        for (int i = first; i < lanes_of<double>; ++i)
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                l_cs[r] = l_cs[r] + l_cs_terms[r][i];
                cs[r] = cs[r] + cs_terms[r][i];
            }
    }

    void add_cs(const vdouble_row (&cs_terms)[R], int first) noexcept {
        for (int i = first; i < lanes_of<double>; ++i)
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) cs[r] = cs[r] + cs_terms[r][i];
    }

    double row_l_cs(int r) const noexcept { return l_cs[r]; }
    double row_cs(int r) const noexcept { return cs[r]; }
};

template <int R, typename T>
using RowSumsOf = std::conditional_t<std::is_same_v<T, double>, RowSums64<R>, RowSums<R>>;

// The columns [begin, end) of a strip: whole vectors; the strip that ends at the last whole
// vector also takes the columns after it.
struct Strip {
    std::int64_t begin;
    std::int64_t end;
};

// Output rows filtered together: the five channels' windows of a block of columns stay in the
// first-level cache until their terms are formed.
constexpr int group_rows = 4;

// Vectors of columns per window step: as many as leave registers for R * B sums, B inputs, a
// weight and a product.
template <int R>
constexpr int window_blocks = std::clamp((vector_registers - 2) / (R + 1), 1, 4);

// Hsum rows up to this many bytes in all are taken to be in the second-level cache still: the
// engine's bands, whose horizontal pass has just made them.
constexpr std::int64_t cached_hsum_bytes = 512 * 1024;

// Columns per strip. A strip of 128 bytes of cached rows keeps every row and channel of the
// strip in the first-level cache all the way down, so that each group reads from there the
// rows it shares with the one before. A plane's hsum is usually far larger than the caches:
// going down a strip of 2 KiB of a row, those rows are still in the second-level cache.
template <typename T>
std::int64_t max_strip_columns(const VerticalArgsOf<T>& a, RowBlock rows) noexcept {
    const std::int64_t bytes = (rows.end - rows.begin + a.taps - 1) * a.hsum.stride0;
    return (bytes <= cached_hsum_bytes ? 128 : 2048) / static_cast<std::int64_t>(sizeof(T));
}

// Starts fetching `count` floats from column wo of the hsum rows [begin, end) of one channel
// into the second-level cache: the rows that the next group adds to its windows, which the
// hardware's prefetchers do not follow among so many streams.
template <typename T>
void fetch_rows(ChannelRows<T> in, std::int64_t begin, std::int64_t end, std::int64_t wo,
                std::int64_t count) noexcept {
    constexpr std::int64_t line = 64 / sizeof(T);
    for (std::int64_t i = begin; i < end; ++i)
        for (std::int64_t k = 0; k < count; k += line) __builtin_prefetch(in.row(i) + wo + k, 0, 2);
}

// Output rows ho .. ho + R - 1 of the columns of one strip: block by block, the windows of the
// five channels (into vrow[t]: channel c of row r at vrow.row(t, c) + r * B * lanes), then the
// terms of all R rows (stored in the map too in the map form) and their row sums, which carry
// on from the strips to the left (or from an earlier run, with `resume`). With Lum false only
// cs is formed and summed, and the sums of lum * cs carry on unchanged.
template <int R, bool Lum, typename T>
class VerticalGroup {
public:
    VerticalGroup(const VerticalArgsOf<T>& a, std::int64_t ho, std::int64_t end, std::int64_t t) noexcept
        : a_(a), ho_(ho), next_rows_(std::clamp<std::int64_t>(end - (ho + R), 0, R)),
          wide_(R * blocks * lanes <= a.out_w) {
        for (int c = 0; c < moment_channels; ++c) {
            in_[c] = {a.hsum.row(ho, c), a.hsum.stride0};
            windows_[c] = a.vrow.row(t, c);
        }
    }

    void run(Strip strip) noexcept {
        if (strip.begin > 0 || a_.resume) sums_.resume(a_.row_l_cs + ho_, a_.row_cs + ho_);
        std::int64_t wo = strip.begin;
        if (wide_)
            for (; wo + blocks * lanes <= strip.end; wo += blocks * lanes) block<blocks>(wo, 0);
        for (; wo < strip.end; wo += lanes) block<1>(wo, 0);
        // The last columns as one whole vector ending at out_w; only the new ones are added.
        if (wo + lanes > a_.out_w && wo < a_.out_w)
            block<1>(a_.out_w - lanes, static_cast<int>(wo - (a_.out_w - lanes)));
        for (int r = 0; r < R; ++r) {
            a_.row_l_cs[ho_ + r] = sums_.row_l_cs(r);
            a_.row_cs[ho_ + r] = sums_.row_cs(r);
        }
    }

private:
    static constexpr int blocks = window_blocks<R>;
    static constexpr int lanes = lanes_of<T>;

    // B vectors of columns from wo on; the first `first` columns were added before.
    template <int B>
    void block(std::int64_t wo, int first) noexcept {
        constexpr std::int64_t width = B * lanes;
        const std::int64_t ahead = R + a_.taps - 1;
        for (int c = 0; c < moment_channels; ++c) {
            fetch_rows(in_[c], ahead, ahead + next_rows_, wo, width);
            vertical_windows<R, B>(in_[c], wo, a_.kernel, a_.taps, windows_[c], width);
        }
        for (int b = 0; b < B; ++b) {
            Register<T> l_cs[R], cs[R];
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                const std::int64_t at = r * width + b * lanes;
                const Register<T> mu1 = load(windows_[0] + at), mu2 = load(windows_[1] + at),
                                  e11 = load(windows_[2] + at), e22 = load(windows_[3] + at),
                                  e12 = load(windows_[4] + at);
                if constexpr (Lum) {
                    const Terms<T> terms = ssim_terms<T>(a_, mu1, mu2, e11, e22, e12);
                    l_cs[r] = terms.l_cs;
                    cs[r] = terms.cs;
                    if constexpr (store_map)
                        store(a_.map_row(ho_ + r) + wo + b * lanes, terms.l_cs);
                } else {
                    cs[r] = cs_term<T>(a_, mu1, mu2, e11, e22, e12);
                }
            }
            if constexpr (Lum)
                sums_.add(l_cs, cs, b == 0 ? first : 0);
            else
                sums_.add_cs(cs, b == 0 ? first : 0);
        }
    }

    const VerticalArgsOf<T>& a_;
    std::int64_t ho_;
    std::int64_t next_rows_;
    bool wide_;
    ChannelRows<T> in_[moment_channels];
    T* windows_[moment_channels];
    RowSumsOf<R, T> sums_;
};

// The rows [ho, end) over one strip: groups of R rows while they last, then smaller groups.
template <int R, bool Lum, typename T>
void vertical_strip(const VerticalArgsOf<T>& a, std::int64_t ho, std::int64_t end, Strip strip,
                    std::int64_t t) noexcept {
    for (; end - ho >= R; ho += R) VerticalGroup<R, Lum, T>(a, ho, end, t).run(strip);
    if constexpr (R > 1) vertical_strip<R / 2, Lum>(a, ho, end, strip, t);
}

template <typename T>
void horizontal_rows_of(const HorizontalArgsOf<T>& args, RowBlock rows, std::int64_t t) noexcept {
    for (std::int64_t h = rows.begin; h < rows.end; ++h) horizontal_row(args, h, t);
}

template <bool Lum, typename T>
void vertical_rows_of(const VerticalArgsOf<T>& args, RowBlock rows, std::int64_t t) noexcept {
    constexpr int vector_lanes = lanes_of<T>;
    if (args.out_w < vector_lanes) {
        for (std::int64_t ho = rows.begin; ho < rows.end; ++ho) {
            vertical_filter(args, ho, t);
            ssim_row_sums<Lum>(args, ho, t);
        }
        return;
    }
    const std::int64_t blocks = args.out_w / vector_lanes;
    const std::int64_t strip_columns = max_strip_columns(args, rows);
    const std::int64_t strips = (blocks * vector_lanes + strip_columns - 1) / strip_columns;
    const std::int64_t strip_blocks = (blocks + strips - 1) / strips;
    for (std::int64_t b = 0; b < blocks; b += strip_blocks) {
        const Strip strip{b * vector_lanes, std::min(b + strip_blocks, blocks) * vector_lanes};
        // Each channel's row of vrow[t] (out_w floats) holds the windows of a block of rows
        // side by side.
        if (args.out_w >= group_rows * vector_lanes)
            vertical_strip<group_rows, Lum>(args, rows.begin, rows.end, strip, t);
        else if (args.out_w >= 2 * vector_lanes)
            vertical_strip<2, Lum>(args, rows.begin, rows.end, strip, t);
        else
            vertical_strip<1, Lum>(args, rows.begin, rows.end, strip, t);
    }
}

}  // namespace

void horizontal_rows(const HorizontalArgs& args, RowBlock rows, std::int64_t t) noexcept {
    horizontal_rows_of(args, rows, t);
}

void vertical_rows(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept {
    vertical_rows_of<true>(args, rows, t);
}

// The map copies store lum * cs, so they have no form without it.
#ifndef KORVANE_MAP_SINK
void vertical_cs_rows(const VerticalArgs& args, RowBlock rows, std::int64_t t) noexcept {
    vertical_rows_of<false>(args, rows, t);
}

void vertical_cs_rows64(const VerticalArgsOf<double>& args, RowBlock rows,
                        std::int64_t t) noexcept {
    vertical_rows_of<false>(args, rows, t);
}
#endif

// B vectors of columns from wo of the column filter: every input row loaded once per block.
template <int B, typename T>
[[gnu::always_inline]] inline void column_vectors(const T* const* rows, const T* kernel,
                                                  std::int64_t taps, std::int64_t wo,
                                                  T* out) noexcept {
    constexpr int n = lanes_of<T>;
    Register<T> acc[B];
    const Register<T> k0 = splat_load(kernel);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc[b] = load(rows[0] + wo + b * n) * k0;
    for (std::int64_t j = 1; j < taps; ++j) {
        const Register<T> kj = splat_load(kernel + j);
        const T* row = rows[j] + wo;
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) acc[b] = acc[b] + load(row + b * n) * kj;
    }
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) store(out + wo + b * n, acc[b]);
}

// The same for two output rows at once, out0 from rows[0 .. taps - 1] and out1 from rows[1 ..
// taps]: each row they share is loaded once for both.
template <int B, typename T>
[[gnu::always_inline]] inline void column_pair_vectors(const T* const* rows, const T* kernel,
                                                       std::int64_t taps, std::int64_t wo,
                                                       T* out0, T* out1) noexcept {
    constexpr int n = lanes_of<T>;
    Register<T> acc0[B], acc1[B];
    const Register<T> k0 = splat_load(kernel);
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc0[b] = load(rows[0] + wo + b * n) * k0;
    {
        const Register<T> k1 = splat_load(kernel + 1);
        const T* row = rows[1] + wo;
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            const Register<T> v = load(row + b * n);
            acc0[b] = acc0[b] + v * k1;
            acc1[b] = v * k0;
        }
    }
    for (std::int64_t j = 2; j < taps; ++j) {
        const Register<T> kj = splat_load(kernel + j);
        const Register<T> kp = splat_load(kernel + j - 1);
        const T* row = rows[j] + wo;
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            const Register<T> v = load(row + b * n);
            acc0[b] = acc0[b] + v * kj;
            acc1[b] = acc1[b] + v * kp;
        }
    }
    const Register<T> kl = splat_load(kernel + taps - 1);
    const T* last = rows[taps] + wo;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc1[b] = acc1[b] + load(last + b * n) * kl;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) {
        store(out0 + wo + b * n, acc0[b]);
        store(out1 + wo + b * n, acc1[b]);
    }
}

template <typename T>
void line_filter_row(const T* in, const T* kernel, std::int64_t taps, std::int64_t count,
                     T* out) noexcept {
    if (count < lanes_of<T>)
        filter_row(in, kernel, taps, count, out);
    else
        filter_row_vectors(in, kernel, taps, count, out);
}

template <typename T>
void line_filter_column(const T* const* rows, const T* kernel, std::int64_t taps,
                        std::int64_t count, T* out) noexcept {
    constexpr int n = lanes_of<T>;
    if (count < n) {
        for (std::int64_t w = 0; w < count; ++w) out[w] = load1(rows[0] + w) * load1(kernel);
        for (std::int64_t j = 1; j < taps; ++j)
            for (std::int64_t w = 0; w < count; ++w)
                out[w] = out[w] + load1(rows[j] + w) * load1(kernel + j);
        return;
    }
    std::int64_t wo = 0;
    for (; wo + 4 * n <= count; wo += 4 * n) column_vectors<4>(rows, kernel, taps, wo, out);
    for (; wo + n <= count; wo += n) column_vectors<1>(rows, kernel, taps, wo, out);
    // The last columns again as one whole vector ending at count: the same values once more.
    if (wo < count) column_vectors<1>(rows, kernel, taps, count - n, out);
}

// The mean gradient's element-wise rows: plain loops, each position's chain by itself, that
// the compiler vectorises at this level's width. The pointers are restrict parameters, which
// the compiler trusts, so the loops need no alias checks.
template <typename T>
void moment_products(const T* __restrict a, const T* __restrict b, std::int64_t count,
                     T* __restrict aa, T* __restrict bb, T* __restrict ab) noexcept {
    for (std::int64_t k = 0; k < count; ++k) {
        aa[k] = a[k] * a[k];
        bb[k] = b[k] * b[k];
        ab[k] = a[k] * b[k];
    }
}

namespace {

template <typename T>
void derivatives_of(const T* __restrict m0, const T* __restrict m1, const T* __restrict m2,
                    const T* __restrict m3, const T* __restrict m4, T c1, T c2, T ws, T wc,
                    std::int64_t count, T* __restrict v_l_cs, T* __restrict v_cs,
                    T* __restrict d_square, T* __restrict d_cross, T* __restrict d_mx,
                    T* __restrict d_my) noexcept {
    const T two = 2;
    for (std::int64_t k = 0; k < count; ++k) {
        const T ux = m0[k], uy = m1[k];
        const T mu11 = ux * ux, mu22 = uy * uy, mu12 = ux * uy;
        const T a1 = two * mu12 + c1, b1 = (mu11 + mu22) + c1;
        const T a2 = (m4[k] - mu12) * two + c2;
        const T b2 = ((m2[k] - mu11) + (m3[k] - mu22)) + c2;
        const T lum = a1 / b1, cs = a2 / b2;
        v_l_cs[k] = lum * cs;
        v_cs[k] = cs;
        // The value is cs (ws lum + wc): t1 carries lum's partials, t2 cs's.
        const T t1 = (ws * cs) / b1;
        const T t2 = (ws * lum + wc) / b2;
        d_square[k] = -(t2 * cs);
        d_cross[k] = two * t2;
        d_mx[k] = two * (t1 * (uy - ux * lum) + t2 * (ux * cs - uy));
        d_my[k] = two * (t1 * (ux - uy * lum) + t2 * (uy * cs - ux));
    }
}

}  // namespace

template <typename T>
void moment_derivatives(const DerivativeRow<T>& row) noexcept {
    derivatives_of(row.mu[0], row.mu[1], row.mu[2], row.mu[3], row.mu[4], row.c1, row.c2,
                   row.ws, row.wc, row.count, row.l_cs, row.cs, row.d_square, row.d_cross,
                   row.d_mx, row.d_my);
}

template <typename T>
void gradient_of_samples(const T* __restrict f_mean, const T* __restrict f_square,
                         const T* __restrict f_cross, const T* __restrict own,
                         const T* __restrict other, std::int64_t count,
                         T* __restrict out) noexcept {
    for (std::int64_t k = 0; k < count; ++k)
        out[k] = (f_mean[k] + (own[k] + own[k]) * f_square[k]) + other[k] * f_cross[k];
}

// Partial peaks in two registers: a maximum is the same in any order. A NaN fails every
// compare and is left out; -v of a negative v is its magnitude exactly.
template <typename T>
T sample_peak(const T* v, std::int64_t count, T peak) noexcept {
    constexpr int n = lanes_of<T>;
    using V = Register<T>;
    const V zero{};
    V p0{}, p1{};
    std::int64_t k = 0;
    for (; k + 2 * n <= count; k += 2 * n) {
        const V a = load(v + k), b = load(v + k + n);
        const V ma = a < zero ? -a : a, mb = b < zero ? -b : b;
        p0 = ma > p0 ? ma : p0;
        p1 = mb > p1 ? mb : p1;
    }
    for (; k < count; ++k)
        if (std::fabs(v[k]) > peak) peak = std::fabs(v[k]);
    const V both = p1 > p0 ? p1 : p0;
    for (int l = 0; l < n; ++l) peak = std::max(peak, both[l]);
    return peak;
}

void divide_floats(const char* row, std::int64_t count, float range, float* out) noexcept {
    for (std::int64_t k = 0; k < count; ++k) {
        float sample;
        std::memcpy(&sample, row + k * static_cast<std::int64_t>(sizeof sample), sizeof sample);
        out[k] = sample / range;
    }
}

void divide_bytes(const std::uint8_t* row, std::int64_t count, float range,
                  float* out) noexcept {
    for (std::int64_t k = 0; k < count; ++k) out[k] = static_cast<float>(row[k]) / range;
}

template void moment_products(const float*, const float*, std::int64_t, float*, float*,
                              float*) noexcept;
template void moment_products(const double*, const double*, std::int64_t, double*, double*,
                              double*) noexcept;
template void moment_derivatives(const DerivativeRow<float>&) noexcept;
template void moment_derivatives(const DerivativeRow<double>&) noexcept;
template void gradient_of_samples(const float*, const float*, const float*, const float*,
                                  const float*, std::int64_t, float*) noexcept;
template void gradient_of_samples(const double*, const double*, const double*, const double*,
                                  const double*, std::int64_t, double*) noexcept;
template float sample_peak(const float*, std::int64_t, float) noexcept;
template double sample_peak(const double*, std::int64_t, double) noexcept;

template <typename T>
void line_filter_columns2(const T* const* rows, const T* kernel, std::int64_t taps,
                          std::int64_t count, T* out0, T* out1) noexcept {
    constexpr int n = lanes_of<T>;
    if (count < n || taps < 2) {
        line_filter_column(rows, kernel, taps, count, out0);
        line_filter_column(rows + 1, kernel, taps, count, out1);
        return;
    }
    std::int64_t wo = 0;
    for (; wo + 4 * n <= count; wo += 4 * n)
        column_pair_vectors<4>(rows, kernel, taps, wo, out0, out1);
    for (; wo + n <= count; wo += n) column_pair_vectors<1>(rows, kernel, taps, wo, out0, out1);
    if (wo < count) column_pair_vectors<1>(rows, kernel, taps, count - n, out0, out1);
}

template void line_filter_columns2(const float* const*, const float*, std::int64_t,
                                   std::int64_t, float*, float*) noexcept;
template void line_filter_columns2(const double* const*, const double*, std::int64_t,
                                   std::int64_t, double*, double*) noexcept;
template void line_filter_row(const float*, const float*, std::int64_t, std::int64_t,
                              float*) noexcept;
template void line_filter_row(const double*, const double*, std::int64_t, std::int64_t,
                              double*) noexcept;
template void line_filter_column(const float* const*, const float*, std::int64_t, std::int64_t,
                                 float*) noexcept;
template void line_filter_column(const double* const*, const double*, std::int64_t,
                                 std::int64_t, double*) noexcept;

void horizontal_rows64(const HorizontalArgsOf<double>& args, RowBlock rows,
                       std::int64_t t) noexcept {
    horizontal_rows_of(args, rows, t);
}

void vertical_rows64(const VerticalArgsOf<double>& args, RowBlock rows, std::int64_t t) noexcept {
    vertical_rows_of<true>(args, rows, t);
}

}  // namespace korvane::KORVANE_ISA
