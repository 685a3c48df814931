// Many threads calling the engine at once (MS-SSIM, and libvmaf's SSIM and MS-SSIM), some of
// their calls stopped part-way, for ThreadSanitizer (make tsan). Every call that is not stopped
// must give the bits of the same call made alone on one thread; a stopped call must return and
// leave the pool usable. Then calls with a few threads beside one with many: none may have more
// threads in its tasks at once than its own limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "libvmaf_ssim.hpp"
#include "ssim_engine.hpp"
#include "task_pool.hpp"

namespace {

// The views sx and sy point into the heap buffers of x and y. Moving a Case keeps those buffers,
// so growing the vector in main by moves is harmless; the views of a copied Case would still point
// at the original's buffers.
struct Case {
    std::vector<std::uint8_t> x, y;
    korvane::SourceImages sx{}, sy{};
    std::int64_t n, h, w;

    Case(std::int64_t planes, std::int64_t height, std::int64_t width, std::uint32_t seed)
        : x(static_cast<std::size_t>(planes * height * width)), y(x.size()), n(planes), h(height),
          w(width) {
        std::mt19937 rng(seed);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<std::uint8_t>(rng());
            // The sum wraps modulo 256 instead of saturating: 250 + 39 is stored as 33.
            y[i] = static_cast<std::uint8_t>(x[i] + rng() % 40);
        }
        for (auto [s, data] : {std::pair{&sx, x.data()}, std::pair{&sy, y.data()}}) {
            s->data = reinterpret_cast<const char*>(data);
            s->type = {korvane::SampleKind::unsigned_int, 1, false};
            s->ndim = 3;
            s->shape[0] = planes;
            s->shape[1] = height;
            s->shape[2] = width;
            // Strides count bytes, which equal samples here because each sample is one byte.
            s->strides[0] = height * width;
            s->strides[1] = width;
            s->strides[2] = 1;
        }
    }
};

// Stops a call after a given number of checks.
class StopAfter final : public korvane::StopCheck {
public:
    // With an interval of zero, the count rather than the clock decides when the call stops.
    explicit StopAfter(int checks) : StopCheck(std::chrono::milliseconds(0)), left_(checks) {}

protected:
    // With left_ at 0 the first check already stops the call; with 3, three checks pass and the
    // fourth stops it.
    bool check() override { return left_-- > 0; }

private:
    int left_;
};

const float gaussian[11] = {0.00102838f, 0.00759876f, 0.03600077f, 0.10936069f, 0.21300554f,
                            0.26601172f, 0.21300554f, 0.10936069f, 0.03600077f, 0.00759876f,
                            0.00102838f};

// The result holds pointers into `c` and to the static window, so the Case must outlive every call
// that uses it.
korvane::Comparison comparison(const Case& c, int threads, korvane::Cut cut) {
    return {&c.sx, &c.sy, 255.0, gaussian, nullptr, 11, 1e-4f, 9e-4f, threads, cut};
}

// libvmaf's MS-SSIM where the planes are large enough for it, else its SSIM after halving.
std::size_t libvmaf_values(const Case& c) {
    return static_cast<std::size_t>(std::min(c.h, c.w) >= 161
                                        ? korvane::libvmaf_scales * korvane::libvmaf_terms * c.n
                                        : c.n);
}

korvane::Outcome libvmaf_call(const Case& c, int threads, std::int64_t band_rows, double* out,
                              korvane::StopCheck& check) {
    const korvane::LibvmafComparison v{&c.sx, &c.sy, 1.0, 6.5025, 58.5225, threads, band_rows};
    return std::min(c.h, c.w) >= 161 ? korvane::libvmaf_ms_ssim(v, out, check)
                                     : korvane::libvmaf_ssim(v, 2, out, check);
}

// Tasks that each keep their thread busy for a while, counting the threads inside them at once.
class BusyTasks final : public korvane::TaskSet {
public:
    BusyTasks(std::int64_t count, int limit, std::chrono::microseconds each)
        : TaskSet(count, limit), each_(each) {}

    void run(std::int64_t, korvane::Worker&) override {
        const int now = inside_.fetch_add(1) + 1;
        int seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
        const auto until = std::chrono::steady_clock::now() + each_;
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        inside_.fetch_sub(1);
    }

    int most() const noexcept { return most_.load(); }

private:
    std::chrono::microseconds each_;
    std::atomic<int> inside_{0};
    std::atomic<int> most_{0};
};

// Calls limited to 1, 2 and 3 threads while another thread keeps a call of 8 in progress: the
// pool lets helpers in while fewer threads compute than the largest limit, and each small call
// must still get no more helpers than its own limit allows. Returns the calls that had more.
int over_their_limit() {
    std::atomic<bool> done{false};
    std::thread wide([&] {
        korvane::NeverStop never;
        while (!done.load()) {
            BusyTasks tasks(200, 8, std::chrono::microseconds(100));
            korvane::run_tasks(tasks, never);
        }
    });
    int over = 0;
    for (int round = 0; round < 30; ++round)
        for (const int limit : {1, 2, 3}) {
            korvane::NeverStop never;
            BusyTasks tasks(48, limit, std::chrono::microseconds(200));
            korvane::run_tasks(tasks, never);
            if (tasks.most() > limit) {
                std::printf("a call of %d threads had %d in its tasks at once\n", limit,
                            tasks.most());
                ++over;
            }
        }
    done.store(true);
    wide.join();
    return over;
}

}  // namespace

int main() {
    const std::vector<Case> cases = [] {
        std::vector<Case> v;
        v.emplace_back(1, 300, 257, 1);
        v.emplace_back(20, 96, 96, 2);
        v.emplace_back(3, 170, 190, 3);
        return v;
    }();
    std::vector<std::vector<double>> expected, expected_libvmaf;
    for (const Case& c : cases) {
        korvane::NeverStop never;
        expected.emplace_back(static_cast<std::size_t>(2 * c.n * 4));
        expected_libvmaf.emplace_back(libvmaf_values(c));
        if (korvane::ms_ssim_sums(comparison(c, 1, {}), 4, expected.back().data(), never) !=
                korvane::Outcome::done ||
            libvmaf_call(c, 1, 0, expected_libvmaf.back().data(), never) !=
                korvane::Outcome::done)
            return 1;
    }
    std::atomic<int> failures{0}, stopped{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<std::uint32_t>(t));
            for (int i = 0; i < 40; ++i) {
                const Case& c = cases[rng() % cases.size()];
                const std::size_t k = static_cast<std::size_t>(&c - cases.data());
                const auto below = [&](std::uint32_t n) {
                    return static_cast<std::int64_t>(rng() % n);
                };
                korvane::Cut cut{below(40), below(3), below(80), below(9), 0};
                const bool libvmaf = i % 2 == 1;
                const std::vector<double>& want = libvmaf ? expected_libvmaf[k] : expected[k];
                std::vector<double> sums(want.size());
                const bool stop = rng() % 4 == 0;
                StopAfter checks(stop ? static_cast<int>(rng() % 5) : 1 << 30);
                const int threads = 1 + static_cast<int>(rng() % 6);
                const korvane::Outcome outcome =
                    libvmaf ? libvmaf_call(c, threads, cut.band_rows, sums.data(), checks)
                            : korvane::ms_ssim_sums(comparison(c, threads, cut), 4, sums.data(),
                                                    checks);
                if (outcome == korvane::Outcome::stopped) {
                    ++stopped;
                    continue;
                }
                if (outcome != korvane::Outcome::done ||
                    std::memcmp(sums.data(), want.data(), sums.size() * sizeof(double)))
                    ++failures;
            }
        });
    for (std::thread& caller : callers) caller.join();
    std::printf("%d calls stopped, %d wrong\n", stopped.load(), failures.load());
    const int over = over_their_limit();
    std::printf("%d calls over their limit of threads\n", over);
    return failures.load() == 0 && over == 0 ? 0 : 1;
}
