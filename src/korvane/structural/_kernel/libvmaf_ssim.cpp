#include "libvmaf_ssim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "band_tasks.hpp"
#include "error_sums.hpp"

namespace korvane {
namespace {

constexpr int window_taps = 11;
// The normalised Gaussian of sigma 1.5 as libvmaf holds it, each tap rounded to six decimals.
constexpr double window[window_taps] = {0.001028, 0.007599, 0.036001, 0.109361,
                                        0.213006, 0.266012, 0.213006, 0.109361,
                                        0.036001, 0.007599, 0.001028};
constexpr int low_pass_taps = 9;
constexpr std::int64_t low_pass_reach = low_pass_taps / 2;
// The low-pass analysis taps of the Cohen-Daubechies-Feauveau 9/7 wavelet.
constexpr double low_pass[low_pass_taps] = {
    0.026748757411, -0.016864118443, -0.078223266529, 0.266864118443, 0.602949018236,
    0.266864118443, -0.078223266529, -0.016864118443, 0.026748757411};
// The five moments a window needs: means of x and y, of x x, y y and x y.
constexpr int moments = 5;

// Columns computed at once, held in the first-level caches.
constexpr std::int64_t chunk = 256;
// Pixels per task below which handing a task to a worker costs about as much as computing it.
constexpr double min_task_pixels = 1 << 15;
// Bands of fewer rows compute too large a share of their rows twice (the window's reach).
constexpr std::int64_t min_band_rows = 16;
// Enough tasks per thread that threads slowed down by other programs are helped out.
constexpr std::int64_t max_tasks_per_thread = 8;
// Rows computed between two questions whether the call goes on.
constexpr std::int64_t rows_per_piece = 16;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// Index i of a side of n samples mirrored half-sample about its edges (-1 is 0, n is n - 1);
// i at most n past either edge.
std::int64_t mirror(std::int64_t i, std::int64_t n) noexcept {
    if (i < 0) return -1 - i;
    if (i >= n) return 2 * n - 1 - i;
    return i;
}

// Rows per band of the `rows` rows of each of n planes, each row `row_pixels` pixels of work.
std::int64_t plan_band_rows(std::int64_t n, std::int64_t rows, double row_pixels, int limit,
                            std::int64_t asked) noexcept {
    if (asked > 0) return asked;
    const double work = static_cast<double>(n) * static_cast<double>(rows) * row_pixels;
    const auto useful = static_cast<std::int64_t>(std::max(1.0, work / min_task_pixels));
    const std::int64_t wanted = std::min(useful, max_tasks_per_thread * limit);
    const std::int64_t bands = std::clamp(ceil_div(wanted, n), std::int64_t{1},
                                          std::max<std::int64_t>(1, rows / min_band_rows));
    return ceil_div(rows, bands);
}

// Four float64 lanes, each doing what the scalar code does: the same bits at every width the
// compiler gives them (two SSE2 registers, one AVX2 one).
using Lanes = double __attribute__((vector_size(32)));
constexpr std::int64_t lanes = 4;
// Columns of one block: four accumulators in flight hide the latency of the additions.
constexpr std::int64_t block = 4 * lanes;

// out[c] = sum of taps[k] rows[k][c], added in tap order from 0, c < count.
template <int Taps>
KORVANE_WIDE_CLONES void filter(const double* const* rows, const double (&taps)[Taps],
                                std::int64_t count, double* __restrict out) noexcept {
    std::int64_t c = 0;
    for (; c + block <= count; c += block) {
        Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int k = 0; k < Taps; ++k) {
            const double* src = rows[k] + c;
            Lanes v0, v1, v2, v3;
            std::memcpy(&v0, src, sizeof v0);
            std::memcpy(&v1, src + lanes, sizeof v1);
            std::memcpy(&v2, src + 2 * lanes, sizeof v2);
            std::memcpy(&v3, src + 3 * lanes, sizeof v3);
            a0 += taps[k] * v0;
            a1 += taps[k] * v1;
            a2 += taps[k] * v2;
            a3 += taps[k] * v3;
        }
        std::memcpy(out + c, &a0, sizeof a0);
        std::memcpy(out + c + lanes, &a1, sizeof a1);
        std::memcpy(out + c + 2 * lanes, &a2, sizeof a2);
        std::memcpy(out + c + 3 * lanes, &a3, sizeof a3);
    }
    for (; c < count; ++c) {
        double a = 0.0;
        for (int k = 0; k < Taps; ++k) a += taps[k] * rows[k][c];
        out[c] = a;
    }
}

// out[c] = the window's taps against in[c .. c + 10], c < count.
void window_across(const double* in, std::int64_t count, double* out) noexcept {
    const double* rows[window_taps];
    for (int k = 0; k < window_taps; ++k) rows[k] = in + k;
    filter(rows, window, count, out);
}

KORVANE_WIDE_CLONES void products(const double* __restrict x, const double* __restrict y,
                                  std::int64_t width, double* __restrict xx,
                                  double* __restrict yy, double* __restrict xy) noexcept {
    for (std::int64_t c = 0; c < width; ++c) {
        xx[c] = x[c] * x[c];
        yy[c] = y[c] * y[c];
        xy[c] = x[c] * y[c];
    }
}

// A window's variances and covariance from its moments m (means of x, y, x x, y y, x y), for
// one value (double) or four (Lanes) alike: negative variances (the taps sum to more than 1)
// clamped at 0, the covariance 0 where either variance is. Selects rather than branches, so
// that the lanes vectorise.
template <typename V>
struct Window {
    V mx, my, vx, vy, cov;

    Window(const double (&m)[moments][chunk], std::int64_t c) noexcept {
        V wxx, wyy, wxy;
        std::memcpy(&mx, m[0] + c, sizeof mx);
        std::memcpy(&my, m[1] + c, sizeof my);
        std::memcpy(&wxx, m[2] + c, sizeof wxx);
        std::memcpy(&wyy, m[3] + c, sizeof wyy);
        std::memcpy(&wxy, m[4] + c, sizeof wxy);
        const V zero = {};
        vx = wxx - mx * mx;
        vx = vx < zero ? zero : vx;
        vy = wyy - my * my;
        vy = vy < zero ? zero : vy;
        cov = wxy - mx * my;
        cov = ((vx > zero) & (vy > zero)) ? cov : zero;
    }
};

// out[c] = ((2 mx my + c1) (2 cov + c2)) / ((mx mx + my my + c1) (vx + vy + c2)), c < n.
KORVANE_WIDE_CLONES void ssim_values(const double (&m)[moments][chunk], std::int64_t n, double c1,
                                     double c2, double* __restrict out) noexcept {
    std::int64_t c = 0;
    for (; c + lanes <= n; c += lanes) {
        const Window<Lanes> w(m, c);
        const Lanes v = ((2.0 * w.mx * w.my + c1) * (2.0 * w.cov + c2)) /
                        ((w.mx * w.mx + w.my * w.my + c1) * (w.vx + w.vy + c2));
        std::memcpy(out + c, &v, sizeof v);
    }
    for (; c < n; ++c) {
        const Window<double> w(m, c);
        out[c] = ((2.0 * w.mx * w.my + c1) * (2.0 * w.cov + c2)) /
                 ((w.mx * w.mx + w.my * w.my + c1) * (w.vx + w.vy + c2));
    }
}

// float_ms_ssim's contrast, structure and luminance terms, out[t][c] for c < n.
KORVANE_WIDE_CLONES void ms_terms(const double (&m)[moments][chunk], std::int64_t n, double c1,
                                  double c2, double c3,
                                  double (&out)[libvmaf_terms][chunk]) noexcept {
    std::int64_t c = 0;
    for (; c + lanes <= n; c += lanes) {
        const Window<Lanes> w(m, c);
        Lanes sigmas = w.vx * w.vy;
        for (int i = 0; i < lanes; ++i) sigmas[i] = std::sqrt(sigmas[i]);
        const Lanes contrast = (2.0 * sigmas + c2) / (w.vx + w.vy + c2);
        const Lanes structure = (w.cov + c3) / (sigmas + c3);
        const Lanes luminance = (2.0 * w.mx * w.my + c1) / (w.mx * w.mx + w.my * w.my + c1);
        std::memcpy(out[0] + c, &contrast, sizeof contrast);
        std::memcpy(out[1] + c, &structure, sizeof structure);
        std::memcpy(out[2] + c, &luminance, sizeof luminance);
    }
    for (; c < n; ++c) {
        const Window<double> w(m, c);
        const double sigmas = std::sqrt(w.vx * w.vy);
        out[0][c] = (2.0 * sigmas + c2) / (w.vx + w.vy + c2);
        out[1][c] = (w.cov + c3) / (sigmas + c3);
        out[2][c] = (2.0 * w.mx * w.my + c1) / (w.mx * w.mx + w.my * w.my + c1);
    }
}

// Adds values[0 .. n - 1] to `sum` in order; the first of a row starts it.
inline void add_in_order(const double* values, std::int64_t n, bool first, double& sum) noexcept {
    std::int64_t c = 0;
    if (first) sum = values[c++];
    for (; c < n; ++c) sum += values[c];
}

// The low-pass along a row of `width` samples at every second sample from the first:
// out[j] = sum of low_pass[k] padded[2 j + k], the row mirrored by 4 samples on either side, in
// tap order from 0. `phases` receives the padded row's even samples, then its odd ones.
void low_pass_across(const double* in, std::int64_t width, double* phases,
                     double* out) noexcept {
    const std::int64_t half = (width + 1) / 2, span = half + low_pass_reach;
    double* even = phases;
    double* odd = phases + span;
    for (std::int64_t i = 0; i < span; ++i) {
        even[i] = in[mirror(2 * i - low_pass_reach, width)];
        odd[i] = in[mirror(2 * i + 1 - low_pass_reach, width)];
    }
    const double* rows[low_pass_taps];
    for (int k = 0; k < low_pass_taps; ++k) rows[k] = (k % 2 ? odd : even) + k / 2;
    filter(rows, low_pass, half, out);
}

// One thread's rows, kept from task to task.
struct Scratch {
    std::vector<double> x, y;         // a row of each image, where it had to be made
    std::vector<double> box_sums;     // the column sums of a row of boxes
    std::vector<double> samples;      // one source row
    std::vector<double> squares;      // x x, y y and x y of a row
    std::vector<double> ring;         // the filtered moments of the window's 11 rows
    std::vector<double> padded;       // a row mirrored for the low-pass, in two phases
    std::vector<double> low_x, low_y; // the low-passed rows of its 9 taps

    static void fit(std::vector<double>& v, std::int64_t size) {
        if (static_cast<std::int64_t>(v.size()) < size) v.resize(static_cast<std::size_t>(size));
    }
};

// The source planes divided by the scale, downsampled by `factor` (1: as they are), from plane
// `first` on.
class SourceRows {
public:
    SourceRows(const LibvmafComparison& c, std::int64_t factor, std::int64_t first) noexcept
        : x_(*c.x, c.scale),
          y_(*c.y, c.scale),
          factor_(factor),
          first_(first),
          height_(c.x->height()),
          width_(c.x->width()) {}

    std::int64_t height() const noexcept { return libvmaf_scaled_side(height_, factor_); }
    std::int64_t width() const noexcept { return libvmaf_scaled_side(width_, factor_); }

    void fit(Scratch& s) const {
        Scratch::fit(s.x, width_);
        Scratch::fit(s.y, width_);
        if (factor_ > 1) {
            Scratch::fit(s.box_sums, width_);
            Scratch::fit(s.samples, width_);
        }
    }

    // Row k of plane p of both images.
    void row(std::int64_t p, std::int64_t k, Scratch& s, const double*& x,
             const double*& y) const noexcept {
        x = boxes(x_, p, k, s, s.x.data());
        y = boxes(y_, p, k, s, s.y.data());
    }

private:
    // Each box's samples added down its columns, then across, over the box's size.
    const double* boxes(const RowConverter& source, std::int64_t p, std::int64_t k, Scratch& s,
                        double* out) const noexcept {
        if (factor_ == 1) return source.row<double>(first_ + p, k, 0, width_, out);
        const std::int64_t lead = factor_ / 2;
        double* sums = s.box_sums.data();
        for (std::int64_t i = 0; i < factor_; ++i) {
            const double* r = source.row<double>(
                first_ + p, mirror(k * factor_ - lead + i, height_), 0, width_, s.samples.data());
            if (i == 0)
                std::copy(r, r + width_, sums);
            else
                for (std::int64_t c = 0; c < width_; ++c) sums[c] += r[c];
        }
        const auto area = static_cast<double>(factor_ * factor_);
        for (std::int64_t j = 0; j < width(); ++j) {
            double box = sums[mirror(j * factor_ - lead, width_)];
            for (std::int64_t i = 1; i < factor_; ++i)
                box += sums[mirror(j * factor_ - lead + i, width_)];
            out[j] = box / area;
        }
        return out;
    }

    RowConverter x_, y_;
    std::int64_t factor_, first_, height_, width_;
};

// A coarser scale of MS-SSIM, as planes (planes, height, width) of each image.
class LevelRows {
public:
    LevelRows(const double* x, const double* y, std::int64_t height, std::int64_t width) noexcept
        : x_(x), y_(y), height_(height), width_(width) {}

    std::int64_t height() const noexcept { return height_; }
    std::int64_t width() const noexcept { return width_; }
    void fit(Scratch&) const noexcept {}

    void row(std::int64_t p, std::int64_t k, Scratch&, const double*& x,
             const double*& y) const noexcept {
        x = x_ + (p * height_ + k) * width_;
        y = y_ + (p * height_ + k) * width_;
    }

private:
    const double* x_;
    const double* y_;
    std::int64_t height_, width_;
};

// Rows r0 .. r1 - 1 of the window's map of plane p of `source`, each handed to score(r, m, n,
// c0) chunk by chunk in column order, m the chunk's moments. False if the call stopped.
template <typename Source, typename Score>
bool window_band(const Source& source, std::int64_t p, std::int64_t r0, std::int64_t r1,
                 Scratch& s, Worker& worker, Score&& score) {
    const std::int64_t width = source.width(), map_w = width - window_taps + 1;
    source.fit(s);
    Scratch::fit(s.squares, 3 * width);
    Scratch::fit(s.ring, window_taps * moments * map_w);
    double m[moments][chunk];
    for (std::int64_t k = r0; k < r1 + window_taps - 1; ++k) {
        if (k > r0 && (k - r0) % rows_per_piece == 0 && !worker.go_on()) return false;
        const double *x, *y;
        source.row(p, k, s, x, y);
        double* sq = s.squares.data();
        products(x, y, width, sq, sq + width, sq + 2 * width);
        const double* inputs[moments] = {x, y, sq, sq + width, sq + 2 * width};
        double* slot = s.ring.data() + (k % window_taps) * moments * map_w;
        for (int q = 0; q < moments; ++q) window_across(inputs[q], map_w, slot + q * map_w);
        const std::int64_t r = k - (window_taps - 1);
        if (r < r0) continue;
        const double* rows[moments][window_taps];
        for (int j = 0; j < window_taps; ++j)
            for (int q = 0; q < moments; ++q)
                rows[q][j] = s.ring.data() + ((r + j) % window_taps) * moments * map_w + q * map_w;
        for (std::int64_t c0 = 0; c0 < map_w; c0 += chunk) {
            const std::int64_t n = std::min(chunk, map_w - c0);
            for (int q = 0; q < moments; ++q) {
                const double* from[window_taps];
                for (int j = 0; j < window_taps; ++j) from[j] = rows[q][j] + c0;
                filter(from, window, n, m[q]);
            }
            score(r, m, n, c0);
        }
    }
    return true;
}

// float_ssim's map rows of each plane: the sum of each row, in row_sums (planes, map rows).
template <typename Source>
struct SsimWork {
    const Source& source;
    double c1, c2;
    std::vector<double>& row_sums;
    std::int64_t height, band_rows, bands_per_plane;

    void band(std::int64_t p, std::int64_t r0, std::int64_t r1, Worker& worker) const {
        double values[chunk];
        double* sums = row_sums.data() + p * height;
        window_band(source, p, r0, r1, scratch_of_this_depth<Scratch>(), worker,
                    [&](std::int64_t r, const double (&m)[moments][chunk], std::int64_t n,
                        std::int64_t c0) {
                        ssim_values(m, n, c1, c2, values);
                        add_in_order(values, n, c0 == 0, sums[r]);
                    });
    }
};

// One scale's terms of float_ms_ssim: row sums (planes, terms, map rows).
template <typename Source>
struct TermWork {
    const Source& source;
    double c1, c2;
    std::vector<double>& row_sums;
    std::int64_t height, band_rows, bands_per_plane;

    void band(std::int64_t p, std::int64_t r0, std::int64_t r1, Worker& worker) const {
        double terms[libvmaf_terms][chunk];
        const double c3 = c2 / 2.0;
        window_band(source, p, r0, r1, scratch_of_this_depth<Scratch>(), worker,
                    [&](std::int64_t r, const double (&m)[moments][chunk], std::int64_t n,
                        std::int64_t c0) {
                        ms_terms(m, n, c1, c2, c3, terms);
                        for (int t = 0; t < libvmaf_terms; ++t)
                            add_in_order(terms[t], n, c0 == 0,
                                         row_sums[static_cast<std::size_t>(
                                             (p * libvmaf_terms + t) * height + r)]);
                    });
    }
};

// The next scale's rows R0 .. R1 - 1 of each plane of `source`, into x_out and y_out.
template <typename Source>
struct LowPassWork {
    const Source& source;
    double* x_out;
    double* y_out;
    std::int64_t height, band_rows, bands_per_plane;

    void band(std::int64_t p, std::int64_t r0, std::int64_t r1, Worker& worker) const {
        Scratch& s = scratch_of_this_depth<Scratch>();
        const std::int64_t width = source.width(), out_w = (width + 1) / 2;
        source.fit(s);
        Scratch::fit(s.padded, 2 * ((width + 1) / 2 + low_pass_reach));
        Scratch::fit(s.low_x, low_pass_taps * out_w);
        Scratch::fit(s.low_y, low_pass_taps * out_w);
        // Rows of the source mirrored by 4 on either side: padded row i is row i - 4.
        std::int64_t next = 2 * r0;
        for (std::int64_t r = r0; r < r1; ++r) {
            if (r > r0 && (r - r0) % rows_per_piece == 0 && !worker.go_on()) return;
            for (; next <= 2 * r + 2 * low_pass_reach; ++next) {
                const double *x, *y;
                source.row(p, mirror(next - low_pass_reach, source.height()), s, x, y);
                const std::int64_t slot = (next % low_pass_taps) * out_w;
                low_pass_across(x, width, s.padded.data(), s.low_x.data() + slot);
                low_pass_across(y, width, s.padded.data(), s.low_y.data() + slot);
            }
            const double* xs[low_pass_taps];
            const double* ys[low_pass_taps];
            for (int k = 0; k < low_pass_taps; ++k) {
                const std::int64_t slot = ((2 * r + k) % low_pass_taps) * out_w;
                xs[k] = s.low_x.data() + slot;
                ys[k] = s.low_y.data() + slot;
            }
            filter(xs, low_pass, out_w, x_out + (p * height + r) * out_w);
            filter(ys, low_pass, out_w, y_out + (p * height + r) * out_w);
        }
    }
};

int thread_limit(int threads) noexcept {
    const int cores = available_cores();
    return threads <= 0 ? cores : std::min(threads, cores);
}

// Runs the bands of `work` over `planes` planes; its band_rows and bands_per_plane are set
// here, from `row_pixels` pixels of work per row.
template <typename Work>
Outcome run_bands(Work& work, std::int64_t planes, double row_pixels, int limit,
                  std::int64_t asked, StopCheck& check) {
    work.band_rows = plan_band_rows(planes, work.height, row_pixels, limit, asked);
    work.bands_per_plane = ceil_div(work.height, work.band_rows);
    BandTasks<Work> tasks(work, planes, limit);
    const bool done = run_tasks(tasks, check);
    if (tasks.out_of_memory()) return Outcome::out_of_memory;
    return done ? Outcome::done : Outcome::stopped;
}

// Per plane p: its `rows` row sums from row_sums + p * stride added in row order, over the
// number of values, into out[p].
void means_of_rows(const double* row_sums, std::int64_t planes, std::int64_t rows,
                   std::int64_t stride, std::int64_t columns, double* out) noexcept {
    for (std::int64_t p = 0; p < planes; ++p) {
        const double* r = row_sums + p * stride;
        double sum = r[0];
        for (std::int64_t i = 1; i < rows; ++i) sum += r[i];
        out[p] = sum / static_cast<double>(rows * columns);
    }
}

// Scale `scale`'s terms of planes first .. first + planes - 1, read from `source`, into means.
template <typename Source>
Outcome scale_terms(const LibvmafComparison& c, const Source& source, std::int64_t first,
                    std::int64_t planes, int scale, int limit, double* means,
                    StopCheck& check) {
    const std::int64_t map_h = source.height() - window_taps + 1;
    const std::int64_t map_w = source.width() - window_taps + 1;
    std::vector<double> row_sums(static_cast<std::size_t>(planes * libvmaf_terms * map_h));
    TermWork<Source> work{source, c.c1, c.c2, row_sums, map_h, 0, 0};
    const Outcome outcome = run_bands(work, planes, static_cast<double>(source.width()), limit,
                                      c.band_rows, check);
    if (outcome != Outcome::done) return outcome;
    const std::int64_t n = c.x->planes();
    for (int t = 0; t < libvmaf_terms; ++t)
        means_of_rows(row_sums.data() + t * map_h, planes, map_h, libvmaf_terms * map_h, map_w,
                      means + (libvmaf_terms * scale + t) * n + first);
    return Outcome::done;
}

// The next scale of planes (planes, source height, source width) from `source`, into x_out and
// y_out.
template <typename Source>
Outcome next_scale(const LibvmafComparison& c, const Source& source, std::int64_t planes,
                   int limit, double* x_out, double* y_out, StopCheck& check) {
    LowPassWork<Source> work{source, x_out, y_out, (source.height() + 1) / 2, 0, 0};
    return run_bands(work, planes, static_cast<double>(source.width()), limit, c.band_rows,
                     check);
}

// Pixels of the planes whose coarser scales are held at once, beside the images.
constexpr std::int64_t group_pixels = std::int64_t{1} << 23;

}  // namespace

std::int64_t libvmaf_scaled_side(std::int64_t side, std::int64_t factor) noexcept {
    return factor == 1 ? side : side / factor + (side & 1);
}

Outcome libvmaf_ssim(const LibvmafComparison& c, std::int64_t factor, double* values,
                     StopCheck& check) {
    try {
        const int limit = thread_limit(c.threads);
        const std::int64_t n = c.x->planes();
        if (n == 0) return Outcome::done;
        const SourceRows source(c, factor, 0);
        const std::int64_t map_h = source.height() - window_taps + 1;
        const std::int64_t map_w = source.width() - window_taps + 1;
        std::vector<double> row_sums(static_cast<std::size_t>(n * map_h));
        SsimWork<SourceRows> work{source, c.c1, c.c2, row_sums, map_h, 0, 0};
        const double row_pixels = static_cast<double>(c.x->width() * factor);
        const Outcome outcome = run_bands(work, n, row_pixels, limit, c.band_rows, check);
        if (outcome != Outcome::done) return outcome;
        means_of_rows(row_sums.data(), n, map_h, map_h, map_w, values);
        return Outcome::done;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

Outcome libvmaf_ms_ssim(const LibvmafComparison& c, double* means, StopCheck& check) {
    try {
        const int limit = thread_limit(c.threads);
        const std::int64_t n = c.x->planes();
        if (n == 0) return Outcome::done;
        std::int64_t height[libvmaf_scales], width[libvmaf_scales];
        height[0] = c.x->height();
        width[0] = c.x->width();
        for (int s = 1; s < libvmaf_scales; ++s) {
            height[s] = (height[s - 1] + 1) / 2;
            width[s] = (width[s - 1] + 1) / 2;
        }
        // Groups of planes, each taken through all scales: whole coarser scales of a group
        // are held at once, and no more than a few tens of megabytes of them.
        const std::int64_t group = std::clamp<std::int64_t>(
            std::min<std::int64_t>(limit, group_pixels / std::max<std::int64_t>(
                                                             1, height[0] * width[0])),
            1, n);
        std::vector<double> x_levels[libvmaf_scales - 1], y_levels[libvmaf_scales - 1];
        for (int s = 1; s < libvmaf_scales; ++s) {
            const auto size = static_cast<std::size_t>(group * height[s] * width[s]);
            x_levels[s - 1].resize(size);
            y_levels[s - 1].resize(size);
        }
        for (std::int64_t first = 0; first < n; first += group) {
            const std::int64_t planes = std::min(group, n - first);
            const SourceRows top(c, 1, first);
            Outcome outcome = scale_terms(c, top, first, planes, 0, limit, means, check);
            if (outcome == Outcome::done)
                outcome = next_scale(c, top, planes, limit, x_levels[0].data(),
                                     y_levels[0].data(), check);
            for (int s = 1; s < libvmaf_scales && outcome == Outcome::done; ++s) {
                const LevelRows level(x_levels[s - 1].data(), y_levels[s - 1].data(), height[s],
                                      width[s]);
                outcome = scale_terms(c, level, first, planes, s, limit, means, check);
                if (outcome == Outcome::done && s + 1 < libvmaf_scales)
                    outcome = next_scale(c, level, planes, limit, x_levels[s].data(),
                                         y_levels[s].data(), check);
            }
            if (outcome != Outcome::done) return outcome;
        }
        return Outcome::done;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

}  // namespace korvane
