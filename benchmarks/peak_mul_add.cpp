// Peak float32 throughput of separate multiplies and adds on one core: many independent chains
// of vector multiplies and vector adds in equal numbers, the widest vectors the build targets.
// Prints the best rate over several runs in GFLOP/s (one multiply or add per lane is one flop).
#include <chrono>
#include <cstdio>

namespace {

#if defined(__AVX512F__)
constexpr int lanes = 16;
#elif defined(__AVX__)
constexpr int lanes = 8;
#else
constexpr int lanes = 4;
#endif
typedef float vfloat __attribute__((vector_size(lanes * sizeof(float))));

constexpr int chains = 8;  // per operation: enough to cover the latency of every pipe

// The factor 1 and the term 0 come from volatile memory so that nothing is folded away, and
// the values neither grow nor shrink into subnormals.
volatile float one = 1.0f;
volatile float zero = 0.0f;

double run(long iterations) {
    vfloat m, c;
    for (int i = 0; i < lanes; ++i) {
        m[i] = one;
        c[i] = zero;
    }
    vfloat x[chains], y[chains];
    for (int k = 0; k < chains; ++k) x[k] = y[k] = m + static_cast<float>(k);
    const auto start = std::chrono::steady_clock::now();
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 8
        for (int k = 0; k < chains; ++k) {
            x[k] = x[k] * m;
            y[k] = y[k] + c;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    float sink = 0.0f;
    for (int k = 0; k < chains; ++k) sink += x[k][0] + y[k][0];
    if (sink == -1.0f) std::puts("");
    return 2.0 * chains * lanes * static_cast<double>(iterations) / elapsed.count() / 1e9;
}

}  // namespace

int main() {
    double best = 0.0;
    for (int rep = 0; rep < 7; ++rep) {
        const double rate = run(20'000'000);
        if (rate > best) best = rate;
    }
    std::printf("%.2f %d\n", best, lanes);
    return 0;
}
