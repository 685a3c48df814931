// Peak float32 throughput of separate multiplies and adds on one core, for each instruction-set
// level of the passes this processor runs: baseline (4 lanes), AVX2 (8), AVX-512 (16). Every
// loop keeps as many independent multiply chains as add chains in registers, as many as the
// level's vector registers hold besides the two constants (16 registers: 7 + 7, 32: 15 + 15),
// which covers the latency of every pipe on the cores we know: nothing is spilled, so the loop
// measures the arithmetic pipes and not the store-to-load path. benchmarks/peak_code_check.py
// checks that in the object code of each peak_loop_* function.
//
// Build it like the passes' copies: the file for the baseline (-march=x86-64), the wider loops
// from their target attributes. `peak_mul_add [runs] [level ...]` prints one line per level
// this processor runs: "name lanes GFLOP/s", the best rate of `runs` runs of about 20 ms (15
// by default; one multiply or add per lane is one flop). With level names, only those levels.
// Built as a shared library too, it gives the same figure to the benchmark in its own process
// (peak_gflops), without starting a program between the rounds it times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A struct member, not an alias template: GCC drops a dependent vector_size from the latter.
template <int Lanes>
struct Vector {
    typedef float type __attribute__((vector_size(Lanes * sizeof(float))));
};

// The loop itself: x[k] = x[k] * m and y[k] = y[k] + c, `chains` of each, for `iterations`
// rounds. The factor 1 and the term 0 come from memory, so nothing is folded away and the
// values neither grow nor shrink into subnormals; the chains go back to memory at the end.
template <int Lanes, int Chains>
[[gnu::always_inline]] inline void mul_add_chains(long iterations, float* state) {
    using V = typename Vector<Lanes>::type;
    V m, c, x[Chains], y[Chains];
    std::memcpy(&m, state, sizeof m);
    std::memcpy(&c, state + Lanes, sizeof c);
    for (int k = 0; k < Chains; ++k) {
        std::memcpy(&x[k], state + (2 + k) * Lanes, sizeof(V));
        std::memcpy(&y[k], state + (2 + Chains + k) * Lanes, sizeof(V));
    }
    for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 16
        for (int k = 0; k < Chains; ++k) {
            x[k] = x[k] * m;
            y[k] = y[k] + c;
        }
    }
    for (int k = 0; k < Chains; ++k) {
        std::memcpy(state + (2 + k) * Lanes, &x[k], sizeof(V));
        std::memcpy(state + (2 + Chains + k) * Lanes, &y[k], sizeof(V));
    }
}

}  // namespace

// One function per level, not inlined, so that its loop can be found and checked by name.
extern "C" [[gnu::noinline]] void peak_loop_baseline(long iterations, float* state) {
    mul_add_chains<4, 7>(iterations, state);
}

#if defined(__x86_64__)
extern "C" [[gnu::noinline, gnu::target("arch=x86-64-v3")]] void peak_loop_avx2(long iterations,
                                                                                float* state) {
    mul_add_chains<8, 7>(iterations, state);
}

extern "C" [[gnu::noinline, gnu::target("arch=x86-64-v4")]] void peak_loop_avx512(
    long iterations, float* state) {
    mul_add_chains<16, 15>(iterations, state);
}
#endif

namespace {

struct Level {
    const char* name;
    int lanes;
    int chains;
    bool (*supported)();
    void (*loop)(long, float*);
};

bool always() { return true; }

#if defined(__x86_64__)
bool has_v3() { return __builtin_cpu_supports("x86-64-v3"); }
bool has_v4() { return __builtin_cpu_supports("x86-64-v4"); }
#endif

constexpr Level levels[] = {
    {"baseline", 4, 7, always, peak_loop_baseline},
#if defined(__x86_64__)
    {"avx2", 8, 7, has_v3, peak_loop_avx2},
    {"avx512", 16, 15, has_v4, peak_loop_avx512},
#endif
};

constexpr int max_state = 16 * (2 + 2 * 15);

double rate(const Level& level, long iterations) {
    float state[max_state];
    for (int i = 0; i < max_state; ++i) state[i] = i < level.lanes ? 1.0f : i < 2 * level.lanes ? 0.0f : 1.5f;
    const auto start = std::chrono::steady_clock::now();
    level.loop(iterations, state);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (state[2 * level.lanes] != 1.5f) std::puts("unexpected value");
    return 2.0 * level.chains * level.lanes * static_cast<double>(iterations) / elapsed.count() / 1e9;
}

const Level* level_named(const char* name) {
    for (const Level& level : levels)
        if (std::strcmp(level.name, name) == 0) return &level;
    return nullptr;
}

bool is_count(const char* s) { return *s != '\0' && std::strspn(s, "0123456789") == std::strlen(s); }

bool wanted(const Level& level, int argc, char** argv) {
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        if (is_count(argv[i])) continue;
        named = true;
        if (std::strcmp(argv[i], level.name) == 0) return true;
    }
    return !named;
}

}  // namespace

// The best GFLOP/s of `runs` runs of the level's loop, about 20 ms each at the peak (the best
// is the least disturbed by other work on the machine); 0 for a level this processor lacks.
extern "C" double peak_gflops(const char* name, int runs) {
    const Level* level = level_named(name);
    if (!level || !level->supported()) return 0.0;
    const long iterations = 60'000'000L / level->chains;
    double best = 0.0;
    for (int run = 0; run < runs; ++run) best = std::max(best, rate(*level, iterations));
    return best;
}

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i < argc; ++i)
        if (is_count(argv[i])) runs = std::max(1, std::atoi(argv[i]));
    for (const Level& level : levels)
        if (level.supported() && wanted(level, argc, argv))
            std::printf("%s %d %.2f\n", level.name, level.lanes, peak_gflops(level.name, runs));
    return 0;
}
