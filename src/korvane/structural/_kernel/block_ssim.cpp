#include "block_ssim.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "error_sums.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {
namespace {

// Pixels per task below which handing a task to a worker costs about as much as computing it.
constexpr double min_task_pixels = 1 << 18;
// Bands of fewer rows of windows sum too large a share of their blocks twice.
constexpr std::int64_t min_band_rows = 8;
// Enough tasks per thread that threads slowed down by other programs are helped out.
constexpr std::int64_t max_tasks_per_thread = 8;
// Rows of windows computed between two questions whether the call goes on.
constexpr std::int64_t rows_per_piece = 16;
// Pixels of a row whose column sums are held at once, in the first-level caches.
constexpr std::int64_t chunk_pixels = 256;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// The sums of one row of 4x4 blocks, in A: int32 holds every sum of one-byte samples (at most
// 64 * 64 (2 * 255**2) after the scaling by 64), int64 those of two-byte ones.
template <typename A>
struct BlockRow {
    std::vector<A> s1, s2, ss, s12;

    void resize(std::int64_t cols) {
        for (std::vector<A>* v : {&s1, &s2, &ss, &s12}) v->resize(static_cast<std::size_t>(cols));
    }
};

template <typename T, typename A>
struct BlockScratch {
    std::vector<T> rows;  // the four pixel rows of both images, where they had to be made
    BlockRow<A> upper, lower;
    std::vector<double> values;  // one row of windows' SSIM

    void reserve(std::int64_t width, std::int64_t cols) {
        rows.resize(static_cast<std::size_t>(8 * width));
        upper.resize(cols);
        lower.resize(cols);
        values.resize(static_cast<std::size_t>(cols));
    }
};

// One sample of a source of up to two bytes, as T.
template <typename T>
T sample_at(const char* at, SampleType type) noexcept {
    unsigned char bytes[2] = {};
    std::memcpy(bytes, at, static_cast<std::size_t>(type.size));
    if (type.swapped && type.size == 2) std::swap(bytes[0], bytes[1]);
    if (type.kind == SampleKind::boolean) return static_cast<T>(bytes[0] != 0);
    const bool is_signed = type.kind == SampleKind::signed_int;
    if (type.size == 1)
        return is_signed ? static_cast<T>(static_cast<std::int8_t>(bytes[0]))
                         : static_cast<T>(bytes[0]);
    std::uint16_t u;
    std::memcpy(&u, bytes, 2);
    return is_signed ? static_cast<T>(static_cast<std::int16_t>(u)) : static_cast<T>(u);
}

// Whether samples of `type` are T's own, in the machine's order.
template <typename T>
bool native(SampleType type) noexcept {
    return type.kind != SampleKind::boolean && !type.swapped &&
           type.size == static_cast<int>(sizeof(T)) &&
           (type.kind == SampleKind::signed_int) == std::is_signed_v<T>;
}

// Row h of plane p as `width` samples of T: the caller's own where they are T's, adjacent and
// aligned, else converted into `buffer`.
template <typename T>
const T* native_row(const SourceImages& s, std::int64_t p, std::int64_t h, T* buffer) noexcept {
    const char* src = s.row(p, h);
    const std::ptrdiff_t step = s.strides[s.ndim - 1];
    if (native<T>(s.type) && step == static_cast<std::ptrdiff_t>(sizeof(T)) &&
        reinterpret_cast<std::uintptr_t>(src) % alignof(T) == 0)
        return reinterpret_cast<const T*>(src);
    for (std::int64_t w = 0; w < s.width(); ++w) buffer[w] = sample_at<T>(src + step * w, s.type);
    return buffer;
}

// The sums of `cols` blocks from block `first` on of pixel rows a[0 .. 3] and b[0 .. 3]: each
// column's four samples first, then four columns. Integers, so the grouping changes no value.
template <typename T, typename A>
KORVANE_WIDE_CLONES void block_sums(const T* const* a, const T* const* b, std::int64_t first,
                                    std::int64_t cols, A* __restrict s1, A* __restrict s2,
                                    A* __restrict ss, A* __restrict s12) noexcept {
    A v1[chunk_pixels], v2[chunk_pixels], vss[chunk_pixels], v12[chunk_pixels];
    const T* __restrict a0 = a[0] + 4 * first;
    const T* __restrict a1 = a[1] + 4 * first;
    const T* __restrict a2 = a[2] + 4 * first;
    const T* __restrict a3 = a[3] + 4 * first;
    const T* __restrict b0 = b[0] + 4 * first;
    const T* __restrict b1 = b[1] + 4 * first;
    const T* __restrict b2 = b[2] + 4 * first;
    const T* __restrict b3 = b[3] + 4 * first;
    for (std::int64_t x0 = 0; x0 < 4 * cols; x0 += chunk_pixels) {
        const std::int64_t n = std::min(chunk_pixels, 4 * cols - x0);
        for (std::int64_t x = 0; x < n; ++x) {
            const A p0 = a0[x0 + x], p1 = a1[x0 + x], p2 = a2[x0 + x], p3 = a3[x0 + x];
            const A q0 = b0[x0 + x], q1 = b1[x0 + x], q2 = b2[x0 + x], q3 = b3[x0 + x];
            v1[x] = p0 + p1 + p2 + p3;
            v2[x] = q0 + q1 + q2 + q3;
            vss[x] = p0 * p0 + q0 * q0 + p1 * p1 + q1 * q1 + p2 * p2 + q2 * q2 + p3 * p3 +
                     q3 * q3;
            v12[x] = p0 * q0 + p1 * q1 + p2 * q2 + p3 * q3;
        }
        const std::int64_t j0 = x0 / 4;
        for (std::int64_t j = 0; j < n / 4; ++j) {
            s1[j0 + j] = v1[4 * j] + v1[4 * j + 1] + v1[4 * j + 2] + v1[4 * j + 3];
            s2[j0 + j] = v2[4 * j] + v2[4 * j + 1] + v2[4 * j + 2] + v2[4 * j + 3];
            ss[j0 + j] = vss[4 * j] + vss[4 * j + 1] + vss[4 * j + 2] + vss[4 * j + 3];
            s12[j0 + j] = v12[4 * j] + v12[4 * j + 1] + v12[4 * j + 2] + v12[4 * j + 3];
        }
    }
}

#if defined(__SSE2__)
// Four blocks from 32-bit lanes that hold the sums of pairs of columns, lo the first eight
// columns and hi the next: the even lanes added to the odd ones.
inline __m128i column_blocks(__m128i lo, __m128i hi) noexcept {
    const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))));
}

// The four sums of 16 bytes per row of four rows: blocks 4 k .. 4 k + 3 of a row of uint8
// blocks, in 16-bit lanes (column sums up to 4 * 255) and pairwise products summed into 32-bit
// ones (pmaddwd). Exact integers: the same sums as block_row's.
inline void byte_blocks16(const std::uint8_t* const* a, const std::uint8_t* const* b,
                          std::int64_t x, std::int32_t* s1, std::int32_t* s2, std::int32_t* ss,
                          std::int32_t* s12) noexcept {
    const __m128i zero = _mm_setzero_si128();
    __m128i sum_a = zero, sum_b = zero, sq_lo = zero, sq_hi = zero, ab_lo = zero, ab_hi = zero;
    __m128i sum_a_hi = zero, sum_b_hi = zero;
    for (int r = 0; r < 4; ++r) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a[r] + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b[r] + x));
        const __m128i a_lo = _mm_unpacklo_epi8(va, zero), a_hi = _mm_unpackhi_epi8(va, zero);
        const __m128i b_lo = _mm_unpacklo_epi8(vb, zero), b_hi = _mm_unpackhi_epi8(vb, zero);
        sum_a = _mm_add_epi16(sum_a, a_lo);
        sum_a_hi = _mm_add_epi16(sum_a_hi, a_hi);
        sum_b = _mm_add_epi16(sum_b, b_lo);
        sum_b_hi = _mm_add_epi16(sum_b_hi, b_hi);
        sq_lo = _mm_add_epi32(sq_lo, _mm_add_epi32(_mm_madd_epi16(a_lo, a_lo),
                                                   _mm_madd_epi16(b_lo, b_lo)));
        sq_hi = _mm_add_epi32(sq_hi, _mm_add_epi32(_mm_madd_epi16(a_hi, a_hi),
                                                   _mm_madd_epi16(b_hi, b_hi)));
        ab_lo = _mm_add_epi32(ab_lo, _mm_madd_epi16(a_lo, b_lo));
        ab_hi = _mm_add_epi32(ab_hi, _mm_madd_epi16(a_hi, b_hi));
    }
    const __m128i ones = _mm_set1_epi16(1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s1),
                     column_blocks(_mm_madd_epi16(sum_a, ones), _mm_madd_epi16(sum_a_hi, ones)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s2),
                     column_blocks(_mm_madd_epi16(sum_b, ones), _mm_madd_epi16(sum_b_hi, ones)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ss), column_blocks(sq_lo, sq_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s12), column_blocks(ab_lo, ab_hi));
}


// As byte_blocks16 for uint16 samples below 2**12 (10- and 12-bit video), whose sums over a
// block fit 32-bit lanes; false, with nothing written, if one of the 16 columns' samples is
// larger.
inline bool word_blocks16(const std::uint16_t* const* a, const std::uint16_t* const* b,
                          std::int64_t x, std::int64_t* s1, std::int64_t* s2, std::int64_t* ss,
                          std::int64_t* s12) noexcept {
    const __m128i zero = _mm_setzero_si128();
    __m128i va[4][2], vb[4][2];
    __m128i any = zero;
    for (int r = 0; r < 4; ++r)
        for (int h = 0; h < 2; ++h) {
            va[r][h] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a[r] + x + 8 * h));
            vb[r][h] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b[r] + x + 8 * h));
            any = _mm_or_si128(any, _mm_or_si128(va[r][h], vb[r][h]));
        }
    const __m128i high = _mm_and_si128(any, _mm_set1_epi16(static_cast<short>(0xF000)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF) return false;
    __m128i sum_a[2] = {zero, zero}, sum_b[2] = {zero, zero}, sq[2] = {zero, zero},
            ab[2] = {zero, zero};
    for (int r = 0; r < 4; ++r)
        for (int h = 0; h < 2; ++h) {
            sum_a[h] = _mm_add_epi16(sum_a[h], va[r][h]);
            sum_b[h] = _mm_add_epi16(sum_b[h], vb[r][h]);
            sq[h] = _mm_add_epi32(sq[h], _mm_add_epi32(_mm_madd_epi16(va[r][h], va[r][h]),
                                                       _mm_madd_epi16(vb[r][h], vb[r][h])));
            ab[h] = _mm_add_epi32(ab[h], _mm_madd_epi16(va[r][h], vb[r][h]));
        }
    const __m128i ones = _mm_set1_epi16(1);
    const auto store = [zero](std::int64_t* out, __m128i v) {
        // Non-negative sums: their upper halves are zero.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(v, zero));
    };
    store(s1, column_blocks(_mm_madd_epi16(sum_a[0], ones), _mm_madd_epi16(sum_a[1], ones)));
    store(s2, column_blocks(_mm_madd_epi16(sum_b[0], ones), _mm_madd_epi16(sum_b[1], ones)));
    store(ss, column_blocks(sq[0], sq[1]));
    store(s12, column_blocks(ab[0], ab[1]));
    return true;
}
#endif

// The sums of the `cols` blocks of pixel rows a[0 .. 3] and b[0 .. 3].
template <typename T, typename A>
void block_row(const T* const* a, const T* const* b, std::int64_t cols,
               BlockRow<A>& out) noexcept {
    std::int64_t done = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        for (; done + 4 <= cols; done += 4)
            byte_blocks16(a, b, 4 * done, out.s1.data() + done, out.s2.data() + done,
                          out.ss.data() + done, out.s12.data() + done);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        for (; done + 4 <= cols; done += 4)
            if (!word_blocks16(a, b, 4 * done, out.s1.data() + done, out.s2.data() + done,
                               out.ss.data() + done, out.s12.data() + done))
                block_sums<T, A>(a, b, done, 4, out.s1.data() + done, out.s2.data() + done,
                                 out.ss.data() + done, out.s12.data() + done);
    }
#endif
    block_sums<T, A>(a, b, done, cols - done, out.s1.data() + done, out.s2.data() + done,
                     out.ss.data() + done, out.s12.data() + done);
}

// The sum, in column order, of the SSIM of the `windows` windows over block rows u and d.
template <typename A>
KORVANE_WIDE_CLONES double window_row(const BlockRow<A>& u, const BlockRow<A>& d,
                                      std::int64_t windows, double c1, double c2, bool quirk,
                                      double* __restrict values) noexcept {
    const A* __restrict u1 = u.s1.data();
    const A* __restrict u2 = u.s2.data();
    const A* __restrict uss = u.ss.data();
    const A* __restrict u12 = u.s12.data();
    const A* __restrict d1 = d.s1.data();
    const A* __restrict d2 = d.s2.data();
    const A* __restrict dss = d.ss.data();
    const A* __restrict d12 = d.s12.data();
    for (std::int64_t j = 0; j < windows; ++j) {
        const A s1 = u1[j] + d1[j] + u1[j + 1] + d1[j + 1];
        const A s2 = u2[j] + d2[j] + u2[j + 1] + d2[j + 1];
        const A ss = uss[j] + dss[j] + uss[j + 1] + dss[j + 1];
        const A s12 = u12[j] + d12[j] + u12[j + 1] + d12[j + 1];
        // Exact integers below 2**53, so their float64 values are exact too.
        const auto f1 = static_cast<double>(s1), f2 = static_cast<double>(s2);
        const auto variances = static_cast<double>(ss * 64 - s1 * s1 - s2 * s2);
        const auto covariance = static_cast<double>(s12 * 64 - s1 * s2);
        values[j] = ((2.0 * f1 * f2 + c1) * (2.0 * covariance + c2)) /
                    ((f1 * f1 + f2 * f2 + c1) * (variances + c2));
    }
    const std::int64_t counted = quirk && windows % 4 == 1 ? windows - 1 : windows;
    double sum = 0.0;
    for (std::int64_t j = 0; j < counted; ++j) sum += values[j];
    return counted < windows ? sum + 1.0 : sum;
}

// Whole planes first_plane .. first_plane + planes - 1, or (planes 1) the rows of windows
// row0 .. row1 - 1 of one plane.
struct Task {
    std::int64_t first_plane;
    std::int64_t planes;
    std::int64_t row0;
    std::int64_t row1;
};

std::vector<Task> plan_tasks(std::int64_t n, std::int64_t height, std::int64_t width,
                             std::int64_t window_rows, int limit, std::int64_t band_rows) {
    std::vector<Task> tasks;
    const double work = static_cast<double>(n) * static_cast<double>(height) *
                        static_cast<double>(width);
    const auto useful = static_cast<std::int64_t>(std::max(1.0, work / min_task_pixels));
    const std::int64_t wanted = std::min(useful, max_tasks_per_thread * limit);
    std::int64_t bands = 1;
    if (band_rows > 0)
        bands = ceil_div(window_rows, band_rows);
    else if (wanted > n)
        bands = std::clamp(ceil_div(wanted, n), std::int64_t{1},
                           std::max<std::int64_t>(1, window_rows / min_band_rows));
    if (bands > 1) {
        for (std::int64_t p = 0; p < n; ++p)
            for (std::int64_t k = 0; k < bands; ++k) {
                const std::int64_t r0 =
                    band_rows > 0 ? k * band_rows : window_rows * k / bands;
                const std::int64_t r1 = band_rows > 0 ? std::min(window_rows, r0 + band_rows)
                                                      : window_rows * (k + 1) / bands;
                tasks.push_back({p, 1, r0, r1});
            }
        return tasks;
    }
    const std::int64_t per_task = ceil_div(n, std::max<std::int64_t>(1, std::min(n, wanted)));
    for (std::int64_t p = 0; p < n; p += per_task)
        tasks.push_back({p, std::min(per_task, n - p), 0, window_rows});
    return tasks;
}

template <typename T, typename A>
class BlockTasks final : public TaskSet {
public:
    BlockTasks(const BlockComparison& c, std::vector<Task> tasks, RowErrors* errors, int limit)
        : TaskSet(static_cast<std::int64_t>(tasks.size()), limit),
          c_(c),
          tasks_(std::move(tasks)),
          errors_(errors),
          cols_(c.x->width() / 4),
          window_rows_(c.x->height() / 4 - 1),
          row_sums_(static_cast<std::size_t>(c.x->planes() * window_rows_)) {}

    void run(std::int64_t task, Worker& worker) override {
        try {
            const Task& t = tasks_[static_cast<std::size_t>(task)];
            auto& scratch = scratch_of_this_depth<BlockScratch<T, A>>();
            scratch.reserve(c_.x->width(), cols_);
            for (std::int64_t p = t.first_plane; p < t.first_plane + t.planes; ++p) {
                if (p > t.first_plane && !worker.go_on()) return;
                if (!band(p, t.row0, t.row1, scratch, worker)) return;
            }
        } catch (const std::bad_alloc&) {
            out_of_memory_.store(true, std::memory_order_relaxed);
            stop();
        }
    }

    bool out_of_memory() const noexcept { return out_of_memory_.load(std::memory_order_relaxed); }

    // Per plane: its rows of windows added in row order, over the number of windows.
    void finish(double* values) const noexcept {
        const double windows = static_cast<double>(window_rows_ * (cols_ - 1));
        for (std::int64_t p = 0; p < c_.x->planes(); ++p) {
            double sum = 0.0;
            for (std::int64_t r = 0; r < window_rows_; ++r)
                sum += row_sums_[static_cast<std::size_t>(p * window_rows_ + r)];
            values[p] = sum / windows;
        }
    }

private:
    // Rows of windows r0 .. r1 - 1 of plane p, from block rows r0 .. r1; the squared errors of
    // the pixel rows of block rows r0 .. r1 - 1, and for the plane's last band also those below.
    bool band(std::int64_t p, std::int64_t r0, std::int64_t r1, BlockScratch<T, A>& s,
              Worker& worker) {
        const std::int64_t height = c_.x->height(), width = c_.x->width();
        BlockRow<A>* upper = &s.upper;
        BlockRow<A>* lower = &s.lower;
        for (std::int64_t b = r0; b <= r1; ++b) {
            if (b > r0 && (b - r0) % rows_per_piece == 0 && !worker.go_on()) return false;
            const T* a[4];
            const T* d[4];
            for (int r = 0; r < 4; ++r) {
                a[r] = native_row(*c_.x, p, 4 * b + r, s.rows.data() + r * width);
                d[r] = native_row(*c_.y, p, 4 * b + r, s.rows.data() + (4 + r) * width);
            }
            block_row<T, A>(a, d, cols_, *lower);
            if (errors_ && (b < r1 || r1 == window_rows_))
                for (int r = 0; r < 4; ++r)
                    errors_->set_exact(p * height + 4 * b + r,
                                       row_squared_errors(a[r], d[r], width));
            if (b > r0)
                row_sums_[static_cast<std::size_t>(p * window_rows_ + b - 1)] =
                    window_row(*upper, *lower, cols_ - 1, c_.c1, c_.c2, c_.last_column_quirk,
                               s.values.data());
            std::swap(upper, lower);
        }
        if (errors_ && r1 == window_rows_ && height > 4 * (r1 + 1))
            errors_->add(p * height + 4 * (r1 + 1), height - 4 * (r1 + 1));
        return true;
    }

    const BlockComparison& c_;
    std::vector<Task> tasks_;
    RowErrors* errors_;
    std::int64_t cols_;
    std::int64_t window_rows_;
    std::vector<double> row_sums_;
    std::atomic<bool> out_of_memory_{false};
};

template <typename T, typename A>
Outcome block_ssim_of(const BlockComparison& c, double* values, const ErrorOutput* errors,
                      StopCheck& check) {
    const int cores = available_cores();
    const int limit = c.threads <= 0 ? cores : std::min(c.threads, cores);
    const std::int64_t n = c.x->planes();
    std::optional<RowErrors> rows;
    if (errors) rows.emplace(*c.x, *c.y, false);
    BlockTasks<T, A> tasks(c,
                           plan_tasks(n, c.x->height(), c.x->width(), c.x->height() / 4 - 1,
                                      limit, c.band_rows),
                           rows ? &*rows : nullptr, limit);
    const bool done = run_tasks(tasks, check);
    if (tasks.out_of_memory()) return Outcome::out_of_memory;
    if (!done) return Outcome::stopped;
    tasks.finish(values);
    if (rows) rows->fold(errors->image_planes, errors->sums);
    return Outcome::done;
}

}  // namespace

Outcome block_ssim(const BlockComparison& c, double* values, const ErrorOutput* errors,
                   StopCheck& check) {
    try {
        const SampleType t = c.x->type;
        const bool same = t.kind == c.y->type.kind && t.size == c.y->type.size;
        // Images of different types meet as int32 samples.
        if (!same || t.kind == SampleKind::boolean)
            return same ? block_ssim_of<std::uint8_t, std::int32_t>(c, values, errors, check)
                        : block_ssim_of<std::int32_t, std::int64_t>(c, values, errors, check);
        if (t.size == 1)
            return t.kind == SampleKind::signed_int
                       ? block_ssim_of<std::int8_t, std::int32_t>(c, values, errors, check)
                       : block_ssim_of<std::uint8_t, std::int32_t>(c, values, errors, check);
        return t.kind == SampleKind::signed_int
                   ? block_ssim_of<std::int16_t, std::int64_t>(c, values, errors, check)
                   : block_ssim_of<std::uint16_t, std::int64_t>(c, values, errors, check);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

}  // namespace korvane
