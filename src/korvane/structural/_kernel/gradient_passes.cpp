#include "gradient_passes.hpp"

#include <algorithm>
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

// Used when the cut sets no band height. A band also computes the map rows of its border: with a
// radius of 5, an inner band of 32 rows needs 42 of them.
constexpr std::int64_t default_band_rows = 32;

// Index i of a side of n reflected about its edges, for -n <= i < 2 n.
std::int64_t reflect(std::int64_t i, std::int64_t n) noexcept {
    if (i < 0) return -i - 1;
    // With n = 5, index 5 gives 4 and 6 gives 3. One reflection is made, hence the bounds on i.
    if (i >= n) return 2 * n - 1 - i;
    return i;
}

// A band's scratch, not zeroed: every value is written before it is read.
template <typename T>
class Scratch {
public:
    // A plain array new leaves the values uninitialised. It throws std::bad_alloc on failure,
    // which GradientTasks::run catches.
    explicit Scratch(std::int64_t count) : data_(new T[static_cast<std::size_t>(count)]) {}
    T* data() const noexcept { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
};

// The parameters of one call. The methods are const and write only to scratch passed in or made by
// band, and to the band's rows of grads, so that tasks can use one object at the same time.
template <typename T>
struct GradientWork {
    const RowConverter* x;  // with a border of `radius`
    const RowConverter* y;
    std::int64_t height, width, radius, taps;
    const T* kernel;
    T c1, c2, cov_norm, scale;
    T* grads;
    LineFilters<T> filters;  // the row kernels' copies of this processor's level
    // The division into bands rounds up, so the last band of a plane may be shorter than
    // band_rows.
    std::int64_t band_rows, bands_per_plane;

    std::int64_t padded_width() const noexcept { return width + 2 * radius; }

    // The horizontal window sums of the five moment channels (x, y, x x, y y, x y) of padded
    // row h, at hsum[0 .. 5 W).
    void horizontal_sums(std::int64_t p, std::int64_t h, const Scratch<T>& rows, T* hsum) const {
        const std::int64_t pw = padded_width();
        // The returned pointer must be used, not the buffer: with a border of 0 the converter may
        // point straight into the source.
        const T* __restrict a = x->row(p, h, 0, pw, rows.data());
        const T* __restrict b = y->row(p, h, 0, pw, rows.data() + pw);
        T* __restrict aa = rows.data() + 2 * pw;
        T* __restrict bb = aa + pw;
        T* __restrict ab = bb + pw;
        for (std::int64_t k = 0; k < pw; ++k) {
            aa[k] = a[k] * a[k];
            bb[k] = b[k] * b[k];
            ab[k] = a[k] * b[k];
        }
        const T* prod = aa;
        // map_row relies on this channel order when it indexes mu.
        const T* channels[5] = {a, b, prod, prod + pw, prod + 2 * pw};
        for (int ch = 0; ch < 5; ++ch)
            filters.filter_row(channels[ch], kernel, taps, width, hsum + ch * width);
    }

    // The three maps of a full-grid row (g1, g2, g3 at maps[0 .. 3 W)) from the horizontal sums
    // of its padded rows (row i of the window at hsum + i * 5 W).
    void map_row(const T* hsum, std::vector<const T*>& in, const Scratch<T>& windows,
                 T* maps) const noexcept {
        const std::int64_t w = width;
        T* __restrict mu[5];
        for (int ch = 0; ch < 5; ++ch) {
            // Only pointers are gathered, no rows copied. With W = 100, row 2 of the window and
            // channel 3 start at (2 * 5 + 3) * 100 = 1300.
            for (std::int64_t i = 0; i < taps; ++i)
                in[static_cast<std::size_t>(i)] = hsum + (i * 5 + ch) * w;
            mu[ch] = windows.data() + ch * w;
            filters.filter_column(in.data(), kernel, taps, w, mu[ch]);
        }
        const T two = 2;
        const T* __restrict m0 = mu[0];
        const T* __restrict m1 = mu[1];
        const T* __restrict m2 = mu[2];
        const T* __restrict m3 = mu[3];
        const T* __restrict m4 = mu[4];
        T* __restrict g1 = maps;
        T* __restrict g2 = maps + w;
        T* __restrict g3 = maps + 2 * w;
        for (std::int64_t k = 0; k < w; ++k) {
            const T ux = m0[k], uy = m1[k];
            // A variance is the windowed mean of the squares less the square of the windowed mean,
            // then scaled by cov_norm.
            const T vx = cov_norm * (m2[k] - ux * ux);
            const T vy = cov_norm * (m3[k] - uy * uy);
            const T vxy = cov_norm * (m4[k] - ux * uy);
            const T a1 = two * ux * uy + c1, a2 = two * vxy + c2;
            const T b1 = ux * ux + uy * uy + c1, b2 = vx + vy + c2;
            const T d = b1 * b2;
            // The SSIM value of the pixel, which the second and third maps both need.
            const T s = (a1 * a2) / d;
            g1[k] = a1 / d;
            g2[k] = -s / b2;
            g3[k] = (ux * (a2 - a1) - uy * (b2 - b1) * s) / d;
        }
    }

    // Output rows r0 .. r1 - 1 of plane p.
    void band(std::int64_t p, std::int64_t r0, std::int64_t r1, Worker& worker) const {
        const std::int64_t w = width, pw = padded_width(), r = radius;
        // Full-grid rows of the three maps this band reads: r0 - r .. r1 + r - 1 reflected.
        const std::int64_t first = std::max<std::int64_t>(0, r0 - r);
        // Clamping is enough for the reflected rows too: with r = 5 and r0 = 0, row -5 reflects to
        // row 4, which the band already holds.
        const std::int64_t last = std::min(height, r1 + r);
        // Padded rows first .. last + 2 r - 1 hold the windows of those map rows.
        const Scratch<T> hsum((last - first + taps - 1) * 5 * w);
        const Scratch<T> rows(5 * pw);
        const Scratch<T> windows(5 * w);
        const Scratch<T> maps(3 * w);
        const Scratch<T> filtered((last - first) * 3 * w);
        const Scratch<T> padded(pw);
        std::vector<const T*> in(static_cast<std::size_t>(taps));
        // Padded row h is image row h - r, so the window of map row g starts at padded row g. Each
        // row is filtered once here, though several windows use it.
        for (std::int64_t h = first; h < last + taps - 1; ++h)
            horizontal_sums(p, h, rows, hsum.data() + (h - first) * 5 * w);
        for (std::int64_t g = first; g < last; ++g) {
            T* m = maps.data();
            map_row(hsum.data() + (g - first) * 5 * w, in, windows, m);
            // Each map's row along its reflected columns.
            for (int ch = 0; ch < 3; ++ch) {
                T* row = padded.data();
                std::copy_n(m + ch * w, w, row + r);
                // With r = 2 and W = 5 the padded row reads columns 1 0, 0 1 2 3 4, 4 3. The
                // radius must not exceed the width, or one reflection would not land inside.
                for (std::int64_t k = 0; k < r; ++k) {
                    row[k] = m[ch * w + reflect(k - r, w)];
                    row[r + w + k] = m[ch * w + reflect(w + k, w)];
                }
                filters.filter_row(padded.data(), kernel, taps, w,
                           filtered.data() + ((g - first) * 3 + ch) * w);
            }
            // Asked once per map row. The band has written nothing to grads yet, so its output
            // rows stay untouched when it ends here.
            if (!worker.go_on()) return;
        }
        const Scratch<T> f(3 * w);
        for (std::int64_t i = r0; i < r1; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                // The window runs over full-grid rows i - r to i + r, reflected first and then
                // made relative to the band's first map row.
                for (std::int64_t j = 0; j < taps; ++j)
                    in[static_cast<std::size_t>(j)] =
                        filtered.data() + ((reflect(i - r + j, height) - first) * 3 + ch) * w;
                filters.filter_column(in.data(), kernel, taps, w, f.data() + ch * w);
            }
            // Row i + r and column r skip the border, so these are the image's own samples. The
            // buffer is free again, as the horizontal sums are finished.
            const T* __restrict a = x->row(p, i + r, r, w, rows.data());
            const T* __restrict b = y->row(p, i + r, r, w, rows.data() + pw);
            T* __restrict out = grads + (p * height + i) * w;
            const T* __restrict f1 = f.data();
            const T* __restrict f2 = f1 + w;
            const T* __restrict f3 = f2 + w;
            for (std::int64_t k = 0; k < w; ++k) out[k] = ((f1[k] * a[k] + f2[k] * b[k]) + f3[k]) * scale;
        }
    }
};

template <typename T>
Outcome gradient_of(const Comparison& c, double cov_norm, double scale, T* grads,
                    StopCheck& check) {
    const std::int64_t radius = c.taps / 2;
    const RowConverter x(*c.x, c.data_range, radius), y(*c.y, c.data_range, radius);
    const T* kernel;
    if constexpr (std::is_same_v<T, double>)
        kernel = c.kernel64;
    else
        kernel = c.kernel;
    GradientWork<T> work{&x,
                         &y,
                         c.x->height(),
                         c.x->width(),
                         radius,
                         c.taps,
                         kernel,
                         static_cast<T>(c.c1),
                         static_cast<T>(c.c2),
                         static_cast<T>(cov_norm),
                         static_cast<T>(scale),
                         grads,
                         selected_pass_kernels().filters<T>(),
                         c.cut.band_rows > 0 ? c.cut.band_rows : default_band_rows,
                         0};
    work.bands_per_plane = (work.height + work.band_rows - 1) / work.band_rows;
    const int cores = available_cores();
    const int limit = c.threads <= 0 ? cores : std::min(c.threads, cores);
    BandTasks<GradientWork<T>> tasks(work, c.x->planes(), limit);
    const bool done = run_tasks(tasks, check);
    if (tasks.out_of_memory()) return Outcome::out_of_memory;
    return done ? Outcome::done : Outcome::stopped;
}

}  // namespace

Outcome ssim_gradient(const Comparison& c, double cov_norm, double scale, void* grads,
                      StopCheck& check) {
    try {
        // The presence of kernel64 decides the type that grads is cast to, so the caller's array
        // must match it.
        if (c.kernel64)
            return gradient_of(c, cov_norm, scale, static_cast<double*>(grads), check);
        return gradient_of(c, cov_norm, scale, static_cast<float*>(grads), check);
    } catch (const std::bad_alloc&) {
        // For allocations outside the bands, which the handler in GradientTasks::run does not
        // cover.
        return Outcome::out_of_memory;
    }
}

}  // namespace korvane
