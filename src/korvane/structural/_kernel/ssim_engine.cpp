#include "ssim_engine.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "band_passes.hpp"
#include "error_sums.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace korvane {
namespace {

// Work in samples times taps: a task smaller than this costs about as much to hand to a
// worker as to compute (tens of microseconds), so smaller work takes fewer threads.
constexpr double min_task_work = 1 << 18;
// Bands of fewer output rows filter too large a share of their input rows twice.
constexpr std::int64_t min_band_rows = 16;
// Whole planes per thread at the most, and bands per thread: enough tasks that a thread slowed
// down by other programs is helped out by the others.
constexpr std::int64_t max_tasks_per_thread = 8;
// The row sums of banded planes are held until the call ends; beyond this many rows (64 MiB)
// planes are computed whole instead.
constexpr std::int64_t max_stored_rows = std::int64_t{1} << 22;
// The coarser scales of an MS-SSIM batch are held at once up to about this many bytes; a larger
// batch is compared in groups of planes, one after another.
constexpr std::int64_t max_pyramid_bytes = std::int64_t{1} << 28;

int call_threads(int requested) noexcept {
    const int cores = available_cores();
    return requested <= 0 ? cores : std::min(requested, cores);
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// Whole planes first_plane .. first_plane + planes - 1, or (planes 1) the output rows
// row0 .. row0 + rows - 1 of one plane.
struct Task {
    std::int64_t first_plane;
    std::int64_t planes;
    std::int64_t row0;
    std::int64_t rows;
};

struct ScalePlan {
    std::vector<Task> tasks;
    bool banded = false;
    int threads = 1;
};

// The number of bands per plane that should end soonest on `threads` equally fast threads:
// bands share the work out more evenly, but each filters taps - 1 input rows of the next one
// again. Helpers start their first tasks late, by about half the cost of handing one over, so a
// task not much longer than that is given up to half a task more (measured on a shared 15-core
// machine: a 1080p call on 15 bands 9% faster than on 45, a 4K call on 15 bands 9% faster than
// on 60, and MS-SSIM of 256 x 256 25% slower with that slack left out).
std::int64_t best_bands(std::int64_t n, std::int64_t out_h, std::int64_t width, std::int64_t taps,
                        int threads) {
    const std::int64_t most = std::min(std::max<std::int64_t>(1, out_h / min_band_rows),
                                       max_tasks_per_thread * threads);
    // The work, in the units of min_task_work, of one unit of `task` below, where an output row
    // and its input row (width * taps each) count 1.3 + 1.
    const double row_work = static_cast<double>(width * taps) / 2.3;
    std::int64_t best = 1;
    double best_time = INFINITY;
    for (std::int64_t b = 1; b <= most; ++b) {
        const auto rows = static_cast<double>(ceil_div(out_h, b));
        const double task = rows + static_cast<double>(taps - 1) + 1.3 * rows;
        const auto rounds = static_cast<double>(ceil_div(n * b, threads));
        const double late = std::min(0.5, 0.5 * min_task_work / (task * row_work));
        const double time = (rounds + late) * task;
        if (time < best_time * 0.999) {
            best = b;
            best_time = time;
        }
    }
    return best;
}

ScalePlan plan_scale(std::int64_t n, std::int64_t height, std::int64_t width, std::int64_t taps,
                     int threads, const Cut& cut) {
    ScalePlan plan;
    if (n == 0) return plan;
    const std::int64_t out_h = height - taps + 1;
    const double work = static_cast<double>(n) * static_cast<double>(height) *
                        static_cast<double>(width) * static_cast<double>(taps);
    plan.threads = static_cast<int>(std::clamp(std::floor(work / min_task_work), 1.0,
                                               static_cast<double>(threads)));
    std::int64_t bands = 1;
    if (cut.band_rows > 0)
        bands = ceil_div(out_h, cut.band_rows);
    else if (cut.planes_per_task == 0 && plan.threads > 1 && n < 4 * plan.threads)
        bands = best_bands(n, out_h, width, taps, plan.threads);
    if (bands > 1 && n * out_h <= max_stored_rows) {
        plan.banded = true;
        for (std::int64_t p = 0; p < n; ++p)
            for (std::int64_t k = 0; k < bands; ++k) {
                const std::int64_t r0 = cut.band_rows > 0 ? k * cut.band_rows : out_h * k / bands;
                const std::int64_t r1 = cut.band_rows > 0 ? std::min(out_h, r0 + cut.band_rows)
                                                          : out_h * (k + 1) / bands;
                plan.tasks.push_back({p, 1, r0, r1 - r0});
            }
        return plan;
    }
    const std::int64_t per_task =
        cut.planes_per_task > 0
            ? cut.planes_per_task
            : ceil_div(n, std::min(n, max_tasks_per_thread * plan.threads));
    for (std::int64_t p = 0; p < n; p += per_task)
        plan.tasks.push_back({p, std::min(per_task, n - p), 0, out_h});
    return plan;
}

BandShape band_shape(const Cut& cut) noexcept {
    BandShape shape = default_band_shape;
    if (cut.tile_columns > 0) shape.tile_columns = ceil_div(cut.tile_columns, 16) * 16;
    if (cut.step_rows > 0) shape.step_rows = cut.step_rows;
    return shape;
}

// The sums of a whole plane: its rows' sums added in row order, from +0.0, as the kernel adds
// them.
class PlaneTotals final : public SegmentSink {
public:
    void take(const SegmentSums& s) noexcept override {
        for (std::int64_t r = 0; r < s.rows; ++r) {
            l_cs = l_cs + s.l_cs[r];
            cs = cs + s.cs[r];
        }
    }
    double l_cs = 0.0;
    double cs = 0.0;
};

// The row sums of a band, kept until every band of the plane is done.
class StoredRows final : public SegmentSink {
public:
    StoredRows(double* l_cs, double* cs, std::int64_t out_h) noexcept
        : l_cs_(l_cs), cs_(cs), out_h_(out_h) {}
    void take(const SegmentSums& s) noexcept override {
        const auto size = static_cast<std::size_t>(s.rows) * sizeof(double);
        std::memcpy(l_cs_ + s.plane * out_h_ + s.first, s.l_cs, size);
        std::memcpy(cs_ + s.plane * out_h_ + s.first, s.cs, size);
    }

private:
    double* l_cs_;
    double* cs_;
    std::int64_t out_h_;
};

// One scale of a call: its planes, its tasks and where its sums go.
template <typename T>
struct ScaleWork {
    BandInputs<T> in;
    ScalePlan plan;
    std::int64_t n;
    double* l_cs;  // per plane
    double* cs;
    std::vector<double> rows;  // banded: the row sums of lum * cs, then those of cs
    RowErrors* errors = nullptr;  // scale 0 of SSIM only

    void prepare() {
        if (plan.banded) rows.resize(static_cast<std::size_t>(2 * n * in.out_h()));
    }

    void run(const Task& t, BandScratch& scratch, Worker& worker) {
        const std::int64_t out_h = in.out_h();
        if (plan.banded) {
            StoredRows sink(rows.data(), rows.data() + n * out_h, out_h);
            if (!band_rows(in, t.first_plane, t.row0, t.row0 + t.rows, scratch, worker, sink))
                return;
            // A band's own input rows; the last band's also those only its windows reach.
            if (errors) {
                const std::int64_t end = t.row0 + t.rows == out_h ? in.height : t.row0 + t.rows;
                errors->add(t.first_plane * in.height + t.row0, end - t.row0);
            }
            return;
        }
        for (std::int64_t p = t.first_plane; p < t.first_plane + t.planes; ++p) {
            PlaneTotals sink;
            if (!band_rows(in, p, 0, out_h, scratch, worker, sink)) return;
            if (errors) errors->add(p * in.height, in.height);
            l_cs[p] = sink.l_cs;
            cs[p] = sink.cs;
        }
    }

    // The banded planes' sums, their rows added in row order.
    void finish() noexcept {
        if (!plan.banded) return;
        const std::int64_t out_h = in.out_h();
        for (std::int64_t p = 0; p < n; ++p) {
            PlaneTotals totals;
            totals.take({p, 0, out_h, rows.data() + p * out_h, rows.data() + (n + p) * out_h});
            l_cs[p] = totals.l_cs;
            cs[p] = totals.cs;
        }
    }
};

// The planes of MS-SSIM's coarser scales of a group of planes, both images'. Large ones
// come straight from the system, in huge pages where it has them (as NumPy's large arrays do):
// faulting in fresh 4 KiB pages and giving them back can cost more than the scales take to
// compute (256 MiB here: 195 ms of faults and 33 ms to give them back, against 54 ms and 2 ms).
// Smaller ones come from the C library's heap, which keeps them from call to call once one has
// been given back (its mapping threshold rises up to 32 MiB): one 1080p call faulted in 5.5 MB
// of fresh pages every time, about 1 ms of its 17 at one thread.
class PyramidPlanes {
public:
    explicit PyramidPlanes(std::size_t bytes) : bytes_(bytes) {
#ifdef __linux__
        if (bytes_ >= huge_bytes) {
            void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            madvise(p, bytes_, MADV_HUGEPAGE);
            data_ = static_cast<std::byte*>(p);
            mapped_ = true;
            return;
        }
#endif
        data_ = new std::byte[bytes_];
    }
    ~PyramidPlanes() {
#ifdef __linux__
        if (mapped_) {
            munmap(data_, bytes_);
            return;
        }
#endif
        delete[] data_;
    }
    PyramidPlanes(const PyramidPlanes&) = delete;
    PyramidPlanes& operator=(const PyramidPlanes&) = delete;

    template <typename T>
    T* get() const noexcept {
        return reinterpret_cast<T*>(data_);
    }

private:
    static constexpr std::size_t huge_bytes = std::size_t{32} << 20;
    std::size_t bytes_;
    std::byte* data_ = nullptr;
    bool mapped_ = false;
};

// MS-SSIM's coarser scales of a group of planes, made block by block.
struct PyramidWork {
    const SourceImages* x;
    const SourceImages* y;
    double data_range;
    PyramidBatch batch_x;
    PyramidBatch batch_y;
    std::int64_t blocks;
    std::int64_t blocks_per_task;

    std::int64_t tasks() const noexcept { return ceil_div(blocks, blocks_per_task); }

    void run(std::int64_t k) {
        GrowingBuffer<double>& scratch = scratch_of_this_depth<GrowingBuffer<double>>();
        scratch.reserve(pyramid_scratch_values(batch_x));
        const std::int64_t first = k * blocks_per_task;
        const std::int64_t count = std::min(blocks_per_task, blocks - first);
        halve_blocks(*x, batch_x, data_range, scratch.get(), first, count);
        halve_blocks(*y, batch_y, data_range, scratch.get(), first, count);
    }
};

// The tasks of one call: first the pyramid's (if any), then the first scale's in order, then
// the coarser scales'. Those wait until the pyramid is made; they come last, so every pyramid
// task has been taken up before any of them. They are taken longest first: a small scale's
// whole plane, one task, taken last kept the other threads idle until it ended (1080p at 15
// threads: about 0.1 ms of a call's 1.4).
template <typename T>
class CallTasks final : public TaskSet {
public:
    CallTasks(PyramidWork* pyramid, std::vector<ScaleWork<T>>& scales, int limit)
        : TaskSet(count_of(pyramid, scales), limit),
          pyramid_(pyramid),
          scales_(scales),
          pyramid_left_(pyramid ? pyramid->tasks() : 0) {
        for (std::size_t s = 1; s < scales_.size(); ++s)
            for (std::size_t k = 0; k < scales_[s].plan.tasks.size(); ++k)
                coarser_.push_back({s, k});
        std::stable_sort(coarser_.begin(), coarser_.end(),
                         [this](const TaskRef& a, const TaskRef& b) {
                             return work_of(a) > work_of(b);
                         });
    }

    void run(std::int64_t task, Worker& worker) override {
        try {
            if (pyramid_) {
                if (task < pyramid_->tasks()) {
                    pyramid_->run(task);
                    pyramid_made_one();
                    return;
                }
                task -= pyramid_->tasks();
            }
            const auto first = static_cast<std::int64_t>(scales_[0].plan.tasks.size());
            const TaskRef ref = task < first ? TaskRef{0, static_cast<std::size_t>(task)}
                                             : coarser_[static_cast<std::size_t>(task - first)];
            if (ref.scale > 0 && !pyramid_ready(worker)) return;
            ScaleWork<T>& scale = scales_[ref.scale];
            BandScratch& scratch = scratch_of_this_depth<BandScratch>();
            scratch.reserve(scale.in);
            scale.run(scale.plan.tasks[ref.task], scratch, worker);
        } catch (const std::bad_alloc&) {
            out_of_memory_.store(true, std::memory_order_relaxed);
            stop();
        }
    }

    bool out_of_memory() const noexcept { return out_of_memory_.load(std::memory_order_relaxed); }

private:
    static std::int64_t count_of(const PyramidWork* pyramid,
                                 const std::vector<ScaleWork<T>>& scales) noexcept {
        std::int64_t count = pyramid ? pyramid->tasks() : 0;
        for (const ScaleWork<T>& s : scales) count += static_cast<std::int64_t>(s.plan.tasks.size());
        return count;
    }

    struct TaskRef {
        std::size_t scale;
        std::size_t task;
    };

    // About the time a task takes: the samples its passes filter.
    double work_of(const TaskRef& ref) const noexcept {
        const ScaleWork<T>& scale = scales_[ref.scale];
        const Task& t = scale.plan.tasks[ref.task];
        return static_cast<double>(t.planes) * static_cast<double>(t.rows + scale.in.taps - 1) *
               static_cast<double>(scale.in.width);
    }

    void pyramid_made_one() {
        std::lock_guard lock(gate_);
        if (--pyramid_left_ == 0) made_.notify_all();
    }

    // Waits until every pyramid task is done; false if the call stops meanwhile.
    bool pyramid_ready(Worker& worker) {
        std::unique_lock lock(gate_);
        while (pyramid_left_ > 0) {
            made_.wait_for(lock, std::chrono::milliseconds(10));
            if (pyramid_left_ == 0) break;
            lock.unlock();
            const bool go_on = worker.go_on();
            lock.lock();
            if (!go_on) return false;
        }
        return true;
    }

    PyramidWork* pyramid_;
    std::vector<ScaleWork<T>>& scales_;
    std::vector<TaskRef> coarser_;  // the tasks of scales 1 .. in the order they are taken
    std::mutex gate_;
    std::condition_variable made_;
    std::int64_t pyramid_left_;
    std::atomic<bool> out_of_memory_{false};
};

template <typename T>
Outcome run_call(PyramidWork* pyramid, std::vector<ScaleWork<T>>& scales, int threads,
                 StopCheck& check) {
    int limit = 1;
    for (const ScaleWork<T>& s : scales) limit = std::max(limit, s.plan.threads);
    if (pyramid) limit = std::max<int>(limit, static_cast<int>(std::min<std::int64_t>(
                                                  threads, pyramid->tasks())));
    CallTasks<T> tasks(pyramid, scales, limit);
    const bool done = run_tasks(tasks, check);
    if (tasks.out_of_memory()) return Outcome::out_of_memory;
    if (!done) return Outcome::stopped;
    for (ScaleWork<T>& s : scales) s.finish();
    return Outcome::done;
}

template <typename T>
BandInputs<T> scale_inputs(const Comparison& c, PlaneRows<T> x, PlaneRows<T> y,
                           std::int64_t height, std::int64_t width, T* maps) noexcept {
    const T* kernel;
    if constexpr (std::is_same_v<T, double>)
        kernel = c.kernel64;
    else
        kernel = c.kernel;
    return {x,
            y,
            height,
            width,
            kernel,
            c.taps,
            static_cast<T>(c.c1),
            static_cast<T>(c.c2),
            maps,
            &selected_pass_kernels(),
            band_shape(c.cut)};
}

// The planes whose coarser scales are held at once, each plane's taking `pyramid_bytes`.
std::int64_t pyramid_group(std::int64_t pyramid_bytes, const Cut& cut) noexcept {
    if (cut.group_planes > 0) return cut.group_planes;
    return std::max<std::int64_t>(1, max_pyramid_bytes / std::max<std::int64_t>(1, pyramid_bytes));
}

std::vector<std::int64_t> halved(std::int64_t side, int scales) {
    std::vector<std::int64_t> sides{side};
    for (int s = 1; s < scales; ++s) sides.push_back((sides.back() + 1) / 2);
    return sides;
}

// Level s (1 ..) of a pyramid batch in the passes' element type.
template <typename T>
T* level(const PyramidBatch& batch, int s) noexcept {
    if constexpr (std::is_same_v<T, double>)
        return batch.out64[s - 1];
    else
        return batch.out32[s - 1];
}

// A task of the peak search: rows first .. first + rows - 1 of all planes.
class PeakTasks final : public TaskSet {
public:
    PeakTasks(const SourceImages& images, std::int64_t tasks, int limit)
        : TaskSet(tasks, limit),
          images_(images),
          rows_(images.planes() * images.height()),
          peaks_(static_cast<std::size_t>(tasks), 0.0) {}

    void run(std::int64_t task, Worker&) override {
        const std::int64_t first = rows_ * task / count(), end = rows_ * (task + 1) / count();
        peaks_[static_cast<std::size_t>(task)] =
            korvane::peak_magnitude(images_, first, end - first);
    }

    double peak() const noexcept { return *std::max_element(peaks_.begin(), peaks_.end()); }

private:
    const SourceImages& images_;
    std::int64_t rows_;
    std::vector<double> peaks_;
};

template <typename T>
Outcome ssim_sums_of(const Comparison& c, double* sums, T* maps, StopCheck& check,
                     RowErrors* errors) {
    try {
        const std::int64_t n = c.x->planes();
        const int threads = call_threads(c.threads);
        const RowConverter x(*c.x, c.data_range, c.border), y(*c.y, c.data_range, c.border);
        const std::int64_t height = c.x->height() + 2 * c.border;
        const std::int64_t width = c.x->width() + 2 * c.border;
        std::vector<ScaleWork<T>> scales;
        scales.push_back({scale_inputs(c, PlaneRows<T>(x), PlaneRows<T>(y), height, width, maps),
                          plan_scale(n, height, width, c.taps, threads, c.cut), n, sums, sums + n,
                          {}, errors});
        scales[0].prepare();
        return run_call(nullptr, scales, threads, check);
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

template <typename T>
Outcome ms_ssim_sums_of(const Comparison& c, int scales, double* sums, StopCheck& check) {
    try {
        const std::int64_t n = c.x->planes();
        const int threads = call_threads(c.threads);
        const int levels = scales - 1;
        const std::vector<std::int64_t> heights = halved(c.x->height(), scales);
        const std::vector<std::int64_t> widths = halved(c.x->width(), scales);
        std::int64_t pyramid_bytes = 0;
        for (std::size_t s = 1; s < heights.size(); ++s)
            pyramid_bytes += 2 * static_cast<std::int64_t>(sizeof(T)) * heights[s] * widths[s];
        const std::int64_t group = pyramid_group(pyramid_bytes, c.cut);
        const RowConverter x(*c.x, c.data_range), y(*c.y, c.data_range);
        for (std::int64_t g0 = 0; g0 < std::max<std::int64_t>(n, 1); g0 += group) {
            const std::int64_t count = std::min(group, n - g0);
            // Both images' levels, each (count, heights[s], widths[s]), in one allocation.
            std::int64_t level_values = 0;
            for (int s = 1; s <= levels; ++s)
                level_values += count * heights[static_cast<std::size_t>(s)] *
                                widths[static_cast<std::size_t>(s)];
            const PyramidPlanes planes(static_cast<std::size_t>(2 * level_values) * sizeof(T));
            PyramidWork pyramid{c.x, c.y, c.data_range, {}, {}, 0, 1};
            T* next = planes.get<T>();
            for (PyramidBatch* b : {&pyramid.batch_x, &pyramid.batch_y}) {
                b->levels = levels;
                b->first_plane = g0;
                b->block_rows = std::int64_t{1} << levels;
                b->blocks_per_plane = ceil_div(heights[0], b->block_rows);
                for (int s = 0; s <= levels; ++s) {
                    b->height[s] = heights[static_cast<std::size_t>(s)];
                    b->width[s] = widths[static_cast<std::size_t>(s)];
                }
                for (int s = 1; s <= levels; ++s) {
                    if constexpr (std::is_same_v<T, double>)
                        b->out64[s - 1] = next;
                    else
                        b->out32[s - 1] = next;
                    next += count * b->height[s] * b->width[s];
                }
            }
            pyramid.blocks = count * pyramid.batch_x.blocks_per_plane;
            pyramid.blocks_per_task =
                std::max<std::int64_t>(1, ceil_div(pyramid.blocks, max_tasks_per_thread * threads));
            std::vector<ScaleWork<T>> work;
            work.reserve(static_cast<std::size_t>(scales));
            for (int s = 0; s < scales; ++s) {
                const std::int64_t h = heights[static_cast<std::size_t>(s)];
                const std::int64_t w = widths[static_cast<std::size_t>(s)];
                const PlaneRows<T> rx = s == 0 ? PlaneRows<T>(x, g0)
                                               : PlaneRows<T>(level<T>(pyramid.batch_x, s), h, w);
                const PlaneRows<T> ry = s == 0 ? PlaneRows<T>(y, g0)
                                               : PlaneRows<T>(level<T>(pyramid.batch_y, s), h, w);
                work.push_back({scale_inputs<T>(c, rx, ry, h, w, nullptr),
                                plan_scale(count, h, w, c.taps, threads, c.cut), count,
                                sums + 2 * s * n + g0, sums + (2 * s + 1) * n + g0, {}});
                // MS-SSIM takes lum * cs from the last scale only.
                work.back().in.cs_only = s + 1 < scales;
                work.back().prepare();
            }
            const Outcome outcome =
                run_call(levels > 0 && count > 0 ? &pyramid : nullptr, work, threads, check);
            if (outcome != Outcome::done) return outcome;
        }
        return Outcome::done;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

}  // namespace

Outcome ssim_sums(const Comparison& c, double* sums, void* maps, StopCheck& check,
                  RowErrors* errors) {
    if (c.kernel64) return ssim_sums_of(c, sums, static_cast<double*>(maps), check, errors);
    return ssim_sums_of(c, sums, static_cast<float*>(maps), check, errors);
}

Outcome ms_ssim_sums(const Comparison& c, int scales, double* sums, StopCheck& check) {
    if (c.kernel64) return ms_ssim_sums_of<double>(c, scales, sums, check);
    return ms_ssim_sums_of<float>(c, scales, sums, check);
}

Outcome peak_magnitude(const SourceImages& images, int threads, double& peak, StopCheck& check) {
    try {
        const int limit = call_threads(threads);
        const std::int64_t rows = images.planes() * images.height();
        const double work = static_cast<double>(rows) * static_cast<double>(images.width());
        const auto useful = static_cast<std::int64_t>(std::max(1.0, work / min_task_work));
        const std::int64_t tasks = std::max<std::int64_t>(
            1, std::min({rows, useful, max_tasks_per_thread * limit}));
        PeakTasks search(images, tasks, limit);
        if (!run_tasks(search, check)) return Outcome::stopped;
        peak = search.peak();
        return Outcome::done;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

std::int64_t working_bytes(std::int64_t n_planes, std::int64_t height, std::int64_t width,
                           std::int64_t taps, int scales, int threads) noexcept {
    const int members = call_threads(threads);
    const BandShape shape = default_band_shape;
    const std::int64_t chan = shape.tile_columns + 32;
    const std::int64_t per_thread =
        4 * ((shape.step_rows + taps - 1) * moment_channels * chan + 5 * chan +
             5 * (shape.tile_columns + taps)) +
        16 * shape.segment_rows;
    const std::int64_t out_h = std::max<std::int64_t>(0, height - taps + 1);
    const std::int64_t rows = n_planes * out_h <= max_stored_rows ? 16 * n_planes * out_h : 0;
    std::int64_t pyramid = 0;
    std::int64_t h = height, w = width;
    for (int s = 1; s < scales; ++s) {
        h = (h + 1) / 2;
        w = (w + 1) / 2;
        pyramid += 2 * 4 * h * w;
    }
    const std::int64_t group = std::min(n_planes, pyramid_group(pyramid, {}));
    return members * per_thread + rows + group * pyramid;
}

}  // namespace korvane
