#include "mean_gradient_passes.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "band_tasks.hpp"
#include "plane_preparation.hpp"
#include "ssim_passes.hpp"
#include "task_pool.hpp"

namespace korvane {
namespace {

// The map rows summed side by side.
constexpr std::int64_t sum_rows = 8;

// The engine's band height: each band makes taps - 1 map rows of the band before it again, so
// bands are tall, yet enough of them for a few tasks a thread where the batch has the rows.
std::int64_t chosen_band_rows(std::int64_t planes, std::int64_t height, int limit) noexcept {
    const std::int64_t tasks = 4 * static_cast<std::int64_t>(limit);
    return std::clamp<std::int64_t>((planes * height + tasks - 1) / tasks, 32, 256);
}

// A band's scratch, not zeroed unless asked: every other value is written before it is read.
template <typename T>
class Scratch {
public:
    explicit Scratch(std::int64_t count, bool zeroed = false)
        : data_(zeroed ? new T[static_cast<std::size_t>(count)]()
                       : new T[static_cast<std::size_t>(count)]) {}
    T* data() const noexcept { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
};

template <typename T>
struct MeanGradientWork {
    const RowConverter* x;
    const RowConverter* y;
    std::int64_t height, width, taps, out_h, out_w;
    const T* kernel;
    const T* reversed;  // the window's taps in reverse order, for the full correlation
    T c1, c2;
    double data_range;
    const double* weights;
    std::int64_t planes;
    T* gx;
    T* gy;
    // Per plane p and map row g, if not null: the row's sums of lum * cs at
    // row_totals[p out_h + g] and of cs at row_totals[(planes + p) out_h + g].
    double* row_totals;
    // If not null: per band task t, the largest magnitude (NaNs left out) of the samples of x
    // and of y that its rows hold, as the passes read them, at peaks[2 t] and peaks[2 t + 1].
    double* peaks;
    LineFilters<T> filters;
    GradientRows<T> elementwise;
    std::int64_t band_rows, bands_per_plane;

    // The maps spread back: the square and cross moments' always, then the means' of the
    // images whose gradient is asked for; all four are computed, at once, in padded rows 0 .. 3.
    int maps() const noexcept { return 2 + (gx ? 1 : 0) + (gy ? 1 : 0); }
    // The padded row of spread map m: y's mean is row 3 whether or not x's is spread.
    int padded_row(int m) const noexcept { return m < 2 || gx ? m : m + 1; }
    // A map row with taps - 1 zeros on each side.
    std::int64_t padded_width() const noexcept { return out_w + 2 * (taps - 1); }

    // The horizontal window sums of the five moment channels (x, y, x x, y y, x y) of an image
    // row whose samples, as read, are a and b, at hsum[0 .. 5 out_w).
    void horizontal_sums(const T* __restrict a, const T* __restrict b, const Scratch<T>& rows,
                         T* hsum) const {
        const std::int64_t w = width;
        T* aa = rows.data();
        T* bb = aa + w;
        T* ab = bb + w;
        elementwise.products(a, b, w, aa, bb, ab);
        const T* channels[5] = {a, b, aa, bb, ab};
        for (int ch = 0; ch < 5; ++ch)
            filters.filter_row(channels[ch], kernel, taps, out_w, hsum + ch * out_w);
    }

    // The rings hold the last taps + 1 rows: two rows are filtered down their columns at once,
    // and each row they share is read once for both.
    std::int64_t ring() const noexcept { return taps + 1; }

    // The window moments of map row g, and with `two` of row g + 1 too, from the horizontal sums
    // of their image rows (image row h at hsum + (h % ring()) * 5 out_w): the five channels of
    // row g at windows[0 .. 5 out_w), of row g + 1 at windows[5 out_w .. 10 out_w).
    void window_moments(const T* hsum, std::int64_t g, bool two, std::vector<const T*>& in,
                        T* windows) const noexcept {
        const std::int64_t w = out_w, rows = taps + (two ? 1 : 0);
        for (int ch = 0; ch < 5; ++ch) {
            // The ring's slots from g's on, wrapping: no division per row.
            for (std::int64_t i = 0, slot = g % ring(); i < rows; ++i) {
                in[static_cast<std::size_t>(i)] = hsum + (slot * 5 + ch) * w;
                slot = slot + 1 == ring() ? 0 : slot + 1;
            }
            if (two)
                filters.filter_columns2(in.data(), kernel, taps, w, windows + ch * w,
                                        windows + (5 + ch) * w);
            else
                filters.filter_column(in.data(), kernel, taps, w, windows + ch * w);
        }
    }

    // The derivatives of a map row's weighted values with respect to its moments (its five
    // channels at mu, out_w apart): those of the square, the cross and x's and y's means, each
    // into its padded row (at padded + m * padded_width(), past the leading zeros). The row's
    // values of lum * cs and of cs go to l_cs and cs.
    void derivative_row(const T* mu, T ws, T wc, T* padded, T* l_cs,
                        T* cs_values) const noexcept {
        const std::int64_t w = out_w, pw = padded_width(), lead = taps - 1;
        DerivativeRow<T> row{};
        for (int ch = 0; ch < 5; ++ch) row.mu[ch] = mu + ch * w;
        row.c1 = c1;
        row.c2 = c2;
        row.ws = ws;
        row.wc = wc;
        row.count = w;
        row.l_cs = l_cs;
        row.cs = cs_values;
        row.d_square = padded + lead;
        row.d_cross = row.d_square + pw;
        row.d_mx = row.d_cross + pw;
        row.d_my = row.d_mx + pw;
        elementwise.derivatives(row);
    }

    // The sums of `count` map rows from g0 on, their values at l_cs and cs (row r at r out_w),
    // each in column order as ssim_sums makes them; the rows side by side keep the adds apart.
    void row_sums(std::int64_t p, std::int64_t g0, std::int64_t count, const T* l_cs,
                  const T* cs) const noexcept {
        double acc_l_cs[sum_rows] = {}, acc_cs[sum_rows] = {};
        for (std::int64_t k = 0; k < out_w; ++k)
            for (std::int64_t r = 0; r < count; ++r) {
                acc_l_cs[r] = acc_l_cs[r] + static_cast<double>(l_cs[r * out_w + k]);
                acc_cs[r] = acc_cs[r] + static_cast<double>(cs[r * out_w + k]);
            }
        for (std::int64_t r = 0; r < count; ++r) {
            row_totals[p * out_h + g0 + r] = acc_l_cs[r];
            row_totals[(planes + p) * out_h + g0 + r] = acc_cs[r];
        }
    }

    // Output rows r0 .. r1 - 1 of plane p, two at a time.
    void band(std::int64_t p, std::int64_t r0, std::int64_t r1, Worker& worker) const {
        const std::int64_t w = width, k = taps, pw = padded_width(), n_ring = ring();
        const int n_maps = maps();
        // Rings of the last rows: the image rows' horizontal sums, and the map rows spread
        // along their row. Output rows i and i + 1 read map rows i - taps + 1 .. i + 1, whose
        // windows read image rows up to i + taps.
        const Scratch<T> hsum(n_ring * 5 * out_w);
        // Rows of the spread ring a little longer than the image's: rows 4 KiB apart would all
        // fall in one set of the cache as the column filter reads them.
        const std::int64_t sw = w + 16;
        const Scratch<T> spread(n_ring * n_maps * sw);
        const Scratch<T> rows(3 * w);
        // The samples of the last image rows as read, kept for the gradient's own rows: each
        // row is read once. A row read in place points into the images instead.
        const Scratch<T> samples(2 * n_ring * w);
        std::vector<const T*> read(static_cast<std::size_t>(2 * n_ring));
        const Scratch<T> windows(2 * 5 * out_w);
        const Scratch<T> padded(4 * pw, true);
        const Scratch<T> zeros(w, true);
        // The spread maps filtered down their columns, for output row i then row i + 1.
        const Scratch<T> f(2 * n_maps * w);
        // The values of the last map rows not yet summed, lum * cs then cs.
        const Scratch<T> values(2 * sum_rows * out_w);
        T* const cs_values = values.data() + sum_rows * out_w;
        std::vector<const T*> in(static_cast<std::size_t>(n_ring));
        // Every map is linear in the weights: dividing them carries the division of the
        // samples by the data range through to the gradient of the samples themselves.
        const T ws = static_cast<T>(weights[p] / data_range);
        const T wc = static_cast<T>(weights[planes + p] / data_range);
        std::int64_t next_map = std::max<std::int64_t>(0, r0 - k + 1), next_sum = next_map;
        T peak_x = 0, peak_y = 0;
        for (std::int64_t i = r0; i < r1;) {
            const std::int64_t outputs = i + 1 < r1 ? 2 : 1;
            const std::int64_t last_map = std::min(i + outputs - 1, out_h - 1);
            while (next_map <= last_map) {
                const bool two = next_map < last_map;
                for (; next_sum < next_map + k + (two ? 1 : 0); ++next_sum) {
                    const std::int64_t slot = next_sum % n_ring;
                    T* buffer = samples.data() + 2 * slot * w;
                    const T* a = x->row(p, next_sum, 0, w, buffer);
                    const T* b = y->row(p, next_sum, 0, w, buffer + w);
                    read[static_cast<std::size_t>(2 * slot)] = a;
                    read[static_cast<std::size_t>(2 * slot + 1)] = b;
                    horizontal_sums(a, b, rows, hsum.data() + slot * 5 * out_w);
                }
                window_moments(hsum.data(), next_map, two, in, windows.data());
                for (std::int64_t g = next_map; g < next_map + (two ? 2 : 1); ++g) {
                    // Map rows before r0 are the band before's to sum.
                    const std::int64_t slot = g < r0 ? 0 : (g - r0) % sum_rows;
                    derivative_row(windows.data() + (g - next_map) * 5 * out_w, ws, wc,
                                   padded.data(), values.data() + slot * out_w,
                                   cs_values + slot * out_w);
                    if (row_totals && g >= r0 &&
                        (slot == sum_rows - 1 || g == std::min(r1, out_h) - 1))
                        row_sums(p, g - slot, slot + 1, values.data(), cs_values);
                    for (int m = 0; m < n_maps; ++m)
                        filters.filter_row(padded.data() + padded_row(m) * pw, reversed, k, w,
                                           spread.data() + ((g % n_ring) * n_maps + m) * sw);
                }
                next_map += two ? 2 : 1;
            }
            // Map row i - taps + 1 + j under reversed tap j; rows beyond the map are zeros.
            const std::int64_t first = i - k + 1;
            for (int m = 0; m < n_maps; ++m) {
                std::int64_t slot = (first % n_ring + n_ring) % n_ring;
                for (std::int64_t j = 0; j < k + outputs - 1; ++j) {
                    const std::int64_t g = first + j;
                    in[static_cast<std::size_t>(j)] =
                        g < 0 || g >= out_h ? zeros.data()
                                            : spread.data() + (slot * n_maps + m) * sw;
                    slot = slot + 1 == n_ring ? 0 : slot + 1;
                }
                if (outputs == 2)
                    filters.filter_columns2(in.data(), reversed, k, w, f.data() + m * w,
                                            f.data() + (n_maps + m) * w);
                else
                    filters.filter_column(in.data(), reversed, k, w, f.data() + m * w);
            }
            for (std::int64_t o = 0; o < outputs; ++o, ++i) {
                // Image row i has been read for map row min(i, out_h - 1) and is still in the
                // ring.
                const T* a = read[static_cast<std::size_t>(2 * (i % n_ring))];
                const T* b = read[static_cast<std::size_t>(2 * (i % n_ring) + 1)];
                if (peaks) {
                    peak_x = elementwise.peak(a, w, peak_x);
                    peak_y = elementwise.peak(b, w, peak_y);
                }
                const T* f_square = f.data() + o * n_maps * w;
                const T* f_cross = f_square + w;
                const std::int64_t offset = (p * height + i) * w;
                if (gx)
                    elementwise.gradient(f_cross + w, f_square, f_cross, a, b, w, gx + offset);
                if (gy)
                    elementwise.gradient(f_cross + (gx ? 2 : 1) * w, f_square, f_cross, b, a, w,
                                         gy + offset);
            }
            if (!worker.go_on()) return;
        }
        if (peaks) {
            const std::int64_t task = p * bands_per_plane + r0 / band_rows;
            peaks[2 * task] = static_cast<double>(peak_x);
            peaks[2 * task + 1] = static_cast<double>(peak_y);
        }
    }
};

template <typename T>
Outcome gradient_of(const Comparison& c, const double* weights, T* gx, T* gy, double* sums,
                    double* peaks, StopCheck& check) {
    const RowConverter x(*c.x, c.data_range), y(*c.y, c.data_range);
    const T* kernel;
    if constexpr (std::is_same_v<T, double>)
        kernel = c.kernel64;
    else
        kernel = c.kernel;
    const std::vector<T> reversed(std::make_reverse_iterator(kernel + c.taps),
                                  std::make_reverse_iterator(kernel));
    const std::int64_t height = c.x->height(), width = c.x->width();
    const int cores = available_cores();
    const int limit = c.threads <= 0 ? cores : std::min(c.threads, cores);
    const std::int64_t n = c.x->planes(), out_h = height - c.taps + 1;
    std::vector<double> rows(sums ? static_cast<std::size_t>(2 * n * out_h) : 0);
    MeanGradientWork<T> work{&x,
                             &y,
                             height,
                             width,
                             c.taps,
                             height - c.taps + 1,
                             width - c.taps + 1,
                             kernel,
                             reversed.data(),
                             static_cast<T>(c.c1),
                             static_cast<T>(c.c2),
                             c.data_range,
                             weights,
                             c.x->planes(),
                             gx,
                             gy,
                             sums ? rows.data() : nullptr,
                             nullptr,
                             selected_pass_kernels().filters<T>(),
                             selected_pass_kernels().gradient_rows<T>(),
                             c.cut.band_rows > 0 ? c.cut.band_rows
                                                 : chosen_band_rows(c.x->planes(), height, limit),
                             0};
    work.bands_per_plane = (height + work.band_rows - 1) / work.band_rows;
    std::vector<double> task_peaks(peaks ? static_cast<std::size_t>(2 * n * work.bands_per_plane)
                                         : 0);
    if (peaks) work.peaks = task_peaks.data();
    BandTasks<MeanGradientWork<T>> tasks(work, work.planes, limit);
    const bool done = run_tasks(tasks, check);
    if (tasks.out_of_memory()) return Outcome::out_of_memory;
    if (!done) return Outcome::stopped;
    // Each plane's rows in row order, as ssim_sums adds them.
    for (std::int64_t i = 0; sums && i < 2 * n; ++i) {
        double total = 0.0;
        for (std::int64_t g = 0; g < out_h; ++g)
            total = total + rows[static_cast<std::size_t>(i * out_h + g)];
        sums[i] = total;
    }
    for (std::size_t t = 0; peaks && t < task_peaks.size(); t += 2) {
        peaks[0] = std::max(peaks[0], task_peaks[t]);
        peaks[1] = std::max(peaks[1], task_peaks[t + 1]);
    }
    return Outcome::done;
}

}  // namespace

Outcome ssim_mean_gradient(const Comparison& c, const double* weights, void* gx, void* gy,
                           double* sums, double* peaks, StopCheck& check) {
    if (peaks) peaks[0] = peaks[1] = 0.0;
    try {
        if (c.kernel64)
            return gradient_of(c, weights, static_cast<double*>(gx), static_cast<double*>(gy),
                               sums, peaks, check);
        return gradient_of(c, weights, static_cast<float*>(gx), static_cast<float*>(gy), sums,
                           peaks, check);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

}  // namespace korvane
