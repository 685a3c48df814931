#include "error_sums.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace korvane {
namespace {

// Samples per task below which handing a task to a worker costs about as much as computing it.
constexpr double min_task_samples = 1 << 18;
// Enough tasks per thread that threads slowed down by other programs are helped out.
constexpr std::int64_t max_tasks_per_thread = 8;
// Rows computed between two questions whether the call goes on.
constexpr std::int64_t rows_per_piece = 64;

// Native integers of one or two bytes, adjacent and aligned in both images: their rows' sums
// come from the loop of row_squared_errors.
template <typename T>
bool adjacent_rows_of(const SourceImages& s) noexcept {
    const auto align = static_cast<std::ptrdiff_t>(alignof(T));
    for (int axis = 0; axis < s.ndim; ++axis)
        if (s.strides[axis] % align != 0) return false;
    return s.type.kind != SampleKind::boolean && s.type.kind != SampleKind::floating &&
           !s.type.swapped && s.type.size == static_cast<int>(sizeof(T)) &&
           (s.type.kind == SampleKind::signed_int) == std::is_signed_v<T> &&
           s.strides[s.ndim - 1] == static_cast<std::ptrdiff_t>(sizeof(T)) &&
           reinterpret_cast<std::uintptr_t>(s.data) % alignof(T) == 0;
}

template <typename T>
bool exact_rows(const SourceImages& x, const SourceImages& y, std::int64_t first,
                std::int64_t rows, ErrorSum* out) noexcept {
    if (!adjacent_rows_of<T>(x) || !adjacent_rows_of<T>(y)) return false;
    for (std::int64_t r = first; r < first + rows; ++r) {
        const std::int64_t p = r / x.height(), h = r % x.height();
        out[r] = {row_squared_errors(reinterpret_cast<const T*>(x.row(p, h)),
                                     reinterpret_cast<const T*>(y.row(p, h)), x.width()),
                  0.0};
    }
    return true;
}

// A task: rows first .. end - 1 of all planes.
class ErrorTasks final : public TaskSet {
public:
    ErrorTasks(RowErrors& errors, std::int64_t rows, std::int64_t tasks, int limit)
        : TaskSet(tasks, limit), errors_(errors), rows_(rows) {}

    void run(std::int64_t task, Worker& worker) override {
        const std::int64_t first = rows_ * task / count(), end = rows_ * (task + 1) / count();
        for (std::int64_t r = first; r < end; r += rows_per_piece) {
            if (r > first && !worker.go_on()) return;
            errors_.add(r, std::min(rows_per_piece, end - r));
        }
    }

private:
    RowErrors& errors_;
    std::int64_t rows_;
};

}  // namespace

// The exact sum of the squared differences of `width` samples, as squared_errors makes it.
template <typename T>
KORVANE_WIDE_CLONES ExactSum row_squared_errors(const T* __restrict a, const T* __restrict b,
                                                std::int64_t width) noexcept {
    // Squares of differences of up to 17 bits: 2**16 of them fit 64 bits, and those of bytes
    // 32 bits.
    using Part = std::conditional_t<sizeof(T) == 1, std::uint32_t, std::uint64_t>;
    using Diff = std::conditional_t<sizeof(T) <= 2, std::int32_t, std::int64_t>;
    constexpr std::int64_t chunk = std::int64_t{1} << 16;
    ExactSum sum = 0;
    for (std::int64_t x0 = 0; x0 < width; x0 += chunk) {
        const std::int64_t end = std::min(width, x0 + chunk);
        Part part = 0;
        for (std::int64_t x = x0; x < end; ++x) {
            const Diff d = Diff{a[x]} - Diff{b[x]};
            const auto m = static_cast<std::uint32_t>(d < 0 ? -d : d);
            part += static_cast<Part>(Part{m} * m);
        }
        sum += part;
    }
    return sum;
}

template ExactSum row_squared_errors(const std::uint8_t*, const std::uint8_t*, std::int64_t);
template ExactSum row_squared_errors(const std::int8_t*, const std::int8_t*, std::int64_t);
template ExactSum row_squared_errors(const std::uint16_t*, const std::uint16_t*, std::int64_t);
template ExactSum row_squared_errors(const std::int16_t*, const std::int16_t*, std::int64_t);
template ExactSum row_squared_errors(const std::int32_t*, const std::int32_t*, std::int64_t);

RowErrors::RowErrors(const SourceImages& x, const SourceImages& y, bool squares32)
    : x_(x),
      y_(y),
      squares32_(squares32),
      rows_(static_cast<std::size_t>(x.planes() * x.height())) {}

void RowErrors::add(std::int64_t first, std::int64_t rows) noexcept {
    ErrorSum* out = rows_.data();
    if (exact_rows<std::uint8_t>(x_, y_, first, rows, out) ||
        exact_rows<std::int8_t>(x_, y_, first, rows, out) ||
        exact_rows<std::uint16_t>(x_, y_, first, rows, out) ||
        exact_rows<std::int16_t>(x_, y_, first, rows, out))
        return;
    squared_errors(x_, y_, first, rows, squares32_, out + first);
}

void RowErrors::fold(std::int64_t image_planes, double* sums) const noexcept {
    const bool exact = sums_exactly(x_.type, y_.type);
    const std::int64_t image_rows = image_planes * x_.height();
    const std::int64_t images = image_planes > 0 ? x_.planes() / image_planes : 0;
    const ErrorSum* row = rows_.data();
    for (std::int64_t i = 0; i < images; ++i, row += image_rows) {
        ExactSum exact_sum = 0;
        double real_sum = 0.0;
        for (std::int64_t r = 0; r < image_rows; ++r) {
            exact_sum += row[r].exact;
            real_sum += row[r].real;
        }
        sums[i] = exact ? static_cast<double>(exact_sum) : real_sum;
    }
}

Outcome squared_error_sums(const SourceImages& x, const SourceImages& y,
                           std::int64_t image_planes, bool squares32, int threads, double* sums,
                           StopCheck& check) {
    try {
        const int cores = available_cores();
        const int limit = threads <= 0 ? cores : std::min(threads, cores);
        const std::int64_t rows = x.planes() * x.height();
        const double work = static_cast<double>(rows) * static_cast<double>(x.width());
        const auto useful = static_cast<std::int64_t>(std::max(1.0, work / min_task_samples));
        const std::int64_t tasks = std::max<std::int64_t>(
            1, std::min({rows, useful, max_tasks_per_thread * limit}));
        RowErrors row_errors(x, y, squares32);
        ErrorTasks errors(row_errors, rows, tasks, limit);
        if (!run_tasks(errors, check)) return Outcome::stopped;
        row_errors.fold(image_planes, sums);
        return Outcome::done;
    } catch (const std::bad_alloc&) {
        return Outcome::out_of_memory;
    }
}

}  // namespace korvane
