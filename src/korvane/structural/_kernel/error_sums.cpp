#include "error_sums.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace korvane {
namespace {

// Samples per task below which handing a task to a worker costs about as much as computing it.
constexpr double min_task_samples = 1 << 18;
// Enough tasks per thread that threads slowed down by other programs are helped out.
constexpr std::int64_t max_tasks_per_thread = 8;
// Rows computed between two questions whether the call goes on.
constexpr std::int64_t rows_per_piece = 64;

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

RowErrors::RowErrors(const SourceImages& x, const SourceImages& y, bool squares32)
    : x_(x), y_(y), squares32_(squares32), rows_(static_cast<std::size_t>(x.planes() * x.height())) {}

void RowErrors::add(std::int64_t first, std::int64_t rows) noexcept {
    squared_errors(x_, y_, first, rows, squares32_, rows_.data() + first);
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
