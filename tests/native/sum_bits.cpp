// Prints the bits of the sums of the kernel's passes (on OpenMP teams of several sizes) and of
// the engine (SSIM with and without the map, MS-SSIM, libvmaf's SSIM and MS-SSIM of the integer
// shapes; several thread counts and cuts) on a table of shapes, windows and sample types, one
// line per run, so that builds for different
// machines can be compared byte for byte (make arm-check: aarch64 under qemu against x86-64 at
// every instruction-set level). Within one run every team size, thread count and cut must give
// the bits of the first, and the engine those of the passes: the program fails otherwise.
//
//   sum_bits VARIANT   VARIANT: the pass variant this build was made to run
//                      (KORVANE_FORCE_PASS_VARIANT); exit status 77, and no output, if the
//                      processor lacks it
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libvmaf_ssim.hpp"
#include "ssim_engine.hpp"
#include "ssim_passes.hpp"

namespace {

using korvane::SampleKind;

// splitmix64: the same sequence on every machine.
struct Mix {
    std::uint64_t state;
    // Unsigned arithmetic wraps modulo 2**64 by definition, so the overflow in the additions and
    // products is part of the sequence.
    std::uint64_t next() noexcept {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
};

// Integer weights divided by their sum in float32: correctly rounded on every machine, unlike
// a window made with a library's exp.
std::vector<float> window(std::initializer_list<int> weights) {
    // The weights and their partial sums are integers far below 2**24, so float32 adds them
    // exactly. The binomial windows add up to 1024 and 65536, which makes their divisions exact
    // too: 252 / 1024 is 0.24609375.
    float sum = 0.0f;
    for (const int w : weights) sum += static_cast<float>(w);
    std::vector<float> taps;
    for (const int w : weights) taps.push_back(static_cast<float>(w) / sum);
    return taps;
}

// The name is the key by which a Shape picks its window.
struct Window {
    const char* name;
    std::vector<float> taps;
};

// Built on the first call and never changed afterwards, so pointers to the taps stay valid for the
// rest of the run.
const std::vector<Window>& windows() {
    static const std::vector<Window> all = {
        {"one tap", {0.75f}},
        {"two taps", {0.4f, 0.6f}},
        {"asymmetric 7", {0.05f, 0.3f, 0.1f, 0.25f, 0.2f, 0.02f, 0.08f}},
        {"binomial 11", window({1, 10, 45, 120, 210, 252, 210, 120, 45, 10, 1})},
        {"gaussian 11", {0.00102838f, 0.00759876f, 0.03600077f, 0.10936069f, 0.21300554f,
                         0.26601172f, 0.21300554f, 0.10936069f, 0.03600077f, 0.00759876f,
                         0.00102838f}},
        {"binomial 17", window({1, 16, 120, 560, 1820, 4368, 8008, 11440, 12870, 11440, 8008,
                                4368, 1820, 560, 120, 16, 1})},
        {"unnormalised 3", {1.0f, 2.0f, 3.0f}},
    };
    return all;
}

// Two batches of images (n, h, w) of one sample type, the second a noisy copy of the first.
struct Images {
    // As sx and sy point into x and y, an Images object has to stay alive, with its vectors
    // unresized, while a Comparison refers to it. The samples are kept as raw bytes so that one
    // type serves all four sample formats.
    std::int64_t n, h, w;
    SampleKind kind;
    int size;
    double data_range;
    std::vector<unsigned char> x, y;
    korvane::SourceImages sx{}, sy{};

    Images(std::int64_t planes, std::int64_t height, std::int64_t width, SampleKind sample_kind,
           int sample_size, std::uint64_t seed)
        : n(planes), h(height), w(width), kind(sample_kind), size(sample_size) {
        const auto count = static_cast<std::size_t>(n * h * w);
        x.resize(count * static_cast<std::size_t>(size));
        y.resize(x.size());
        Mix mix{seed};
        data_range = kind == SampleKind::floating ? 1.0 : size == 1 ? 255.0 : 65535.0;
        for (std::size_t i = 0; i < count; ++i) {
            // Two draws per sample whatever the kind, in this order, so the position in the
            // sequence depends only on the sample's index.
            const std::uint64_t a = mix.next(), noise = mix.next();
            if (kind == SampleKind::floating) {
                // Multiples of 2**-24 in [0, 1) and a noisy copy, exact in both types.
                const double va = static_cast<double>(a >> 40) * 0x1p-24;
                // The noise lies between -0.1 and 0.1 and is not clamped, so the second image can
                // go slightly below 0 or above 1.
                const double vb = va + (static_cast<double>(noise >> 40) * 0x1p-24 - 0.5) * 0.2;
                put(x, i, va);
                put(y, i, vb);
            } else {
                const std::uint64_t top = size == 1 ? 255 : 65535;
                const std::uint64_t va = a % (top + 1);
                // The noise is only added, at most a sixth of the range, and the result saturates:
                // for uint8 it is 0 to 42, and 250 + 42 gives 255. Without the minimum, put would
                // receive values that its integer type cannot hold.
                const std::uint64_t vb = std::min(top, va + noise % (top / 6 + 1));
                put(x, i, static_cast<double>(va));
                put(y, i, static_cast<double>(vb));
            }
        }
        for (auto [s, data] : {std::pair{&sx, x.data()}, std::pair{&sy, y.data()}}) {
            s->data = reinterpret_cast<const char*>(data);
            s->type = {kind, size, false};
            s->ndim = 3;
            s->shape[0] = n;
            s->shape[1] = h;
            s->shape[2] = w;
            // Strides are in bytes: a 300 by 257 plane of uint16 has strides 154200, 514 and 2.
            s->strides[0] = h * w * size;
            s->strides[1] = w * size;
            s->strides[2] = size;
        }
    }

    // Stores sample `i` in the machine's byte order; `planes` reads it back with the same
    // branches, so the two must change together. A double carries every uint8 and uint16 value
    // exactly. The bytes are copied with memcpy because the buffer holds unsigned chars, not
    // objects of the sample type.
    void put(std::vector<unsigned char>& out, std::size_t i, double v) const {
        unsigned char* p = out.data() + i * static_cast<std::size_t>(size);
        if (kind == SampleKind::floating && size == 4) {
            const auto f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
        } else if (kind == SampleKind::floating) {
            std::memcpy(p, &v, 8);
        } else if (size == 1) {
            *p = static_cast<unsigned char>(v);
        } else {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(p, &u, 2);
        }
    }

    // The images divided by the data range in float64 and rounded to float32, as the engine
    // hands them to the passes.
    std::vector<float> planes(const std::vector<unsigned char>& bytes) const {
        std::vector<float> out(static_cast<std::size_t>(n * h * w));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const unsigned char* p = bytes.data() + i * static_cast<std::size_t>(size);
            double v = 0.0;
            if (kind == SampleKind::floating && size == 4) {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            } else if (kind == SampleKind::floating) {
                std::memcpy(&v, p, 8);
            } else if (size == 1) {
                v = *p;
            } else {
                std::uint16_t u;
                std::memcpy(&u, p, 2);
                v = u;
            }
            // The division is done in float64 and rounded to float32 once; dividing in float32
            // could give other bits than the engine's input.
            out[i] = static_cast<float>(v / data_range);
        }
        return out;
    }
};

// `window` must match a name in windows(), and h and w must be at least its number of taps, or no
// output row or column is left. The kind and size pairs that Images can store are floating with 4
// or 8 bytes and unsigned with 1 or 2.
struct Shape {
    std::int64_t n, h, w;
    const char* window;
    SampleKind kind;
    int size;
};

// Vector tails and narrow rows of every level, column strips, tall planes in bands, batches.
const Shape shapes[] = {
    {2, 9, 21, "one tap", SampleKind::floating, 4},
    {2, 14, 7, "asymmetric 7", SampleKind::unsigned_int, 1},
    {1, 12, 9, "asymmetric 7", SampleKind::floating, 8},
    {1, 19, 21, "asymmetric 7", SampleKind::unsigned_int, 2},
    {1, 23, 23, "asymmetric 7", SampleKind::floating, 4},
    {2, 30, 43, "gaussian 11", SampleKind::unsigned_int, 1},
    {1, 17, 37, "two taps", SampleKind::floating, 4},
    {1, 36, 50, "binomial 17", SampleKind::floating, 8},
    {1, 26, 50, "unnormalised 3", SampleKind::floating, 4},
    {1, 40, 1100, "gaussian 11", SampleKind::unsigned_int, 1},
    {1, 29, 1034, "binomial 11", SampleKind::floating, 4},
    {1, 300, 257, "gaussian 11", SampleKind::unsigned_int, 2},
    {3, 170, 190, "gaussian 11", SampleKind::unsigned_int, 1},
    {1, 600, 97, "asymmetric 7", SampleKind::floating, 8},
};

const char* kind_name(SampleKind kind, int size) {
    if (kind == SampleKind::floating) return size == 4 ? "float32" : "float64";
    return size == 1 ? "uint8" : "uint16";
}

// Copies the representation, so comparisons see the exact bits: 1.0 becomes 3ff0000000000000, and
// 0.0 differs from -0.0.
std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// FNV-1a over the bytes of a float32 map.
template <typename T>
std::uint64_t digest(const std::vector<T>& map) {
    // The template also serves the float64 map. It hashes bytes in memory order, so digests agree
    // only between machines of the same byte order.
    std::uint64_t h = 0xCBF29CE484222325u;
    const auto* p = reinterpret_cast<const unsigned char*>(map.data());
    for (std::size_t i = 0; i < map.size() * sizeof(T); ++i) h = (h ^ p[i]) * 0x100000001B3u;
    return h;
}

// Every value takes exactly 17 characters, a space and 16 digits. run_shape relies on this fixed
// width when it compares the beginnings of two strings.
std::string hex(const std::vector<double>& values) {
    std::string out;
    char word[20];
    for (const double v : values) {
        std::snprintf(word, sizeof word, " %016llx", static_cast<unsigned long long>(bits(v)));
        out += word;
    }
    return out;
}

// Counts both runs that differ and engine calls that did not finish; main turns it into the exit
// status.
int failures = 0;

// Prints one run's line, and checks it against the first run of its case.
void report(const std::string& label, const std::string& run, const std::string& values,
            std::string& first) {
    std::printf("%s | %s:%s\n", label.c_str(), run.c_str(), values.c_str());
    // An empty `first` marks a case with no run yet, so the caller's string is filled by the first
    // run and serves as the reference afterwards. Later differences are all counted, but messages
    // stop once the shared failure count passes ten.
    if (first.empty()) {
        first = values;
    } else if (values != first && ++failures <= 10) {
        std::fprintf(stderr, "%s | %s differs from the first run\n", label.c_str(), run.c_str());
    }
}

// Both passes on teams of `team` members, plane after plane, the rows added in row order:
// sums[p] (lum * cs) and sums[n + p] (cs).
std::vector<double> pass_sums(const std::vector<float>& p1, const std::vector<float>& p2,
                              const Images& im, const std::vector<float>& taps, float c1,
                              float c2, int team) {
    const std::int64_t k = static_cast<std::int64_t>(taps.size());
    // Only positions where the window fits entirely give output: 300 by 257 with 11 taps leaves
    // 290 by 247.
    const std::int64_t out_h = im.h - k + 1, out_w = im.w - k + 1;
    const auto f = static_cast<std::ptrdiff_t>(sizeof(float));
    // hsum keeps five rows of out_w floats for each image row and is shared by the team, while
    // prod and vrow give each member its own three and five scratch rows. The sizes here must
    // agree with the byte strides passed below.
    std::vector<float> hsum(static_cast<std::size_t>(im.h * 5 * out_w));
    std::vector<float> prod(static_cast<std::size_t>(team * 3 * im.w));
    std::vector<float> vrow(static_cast<std::size_t>(team * 5 * out_w));
    std::vector<double> row_l_cs(static_cast<std::size_t>(out_h)), row_cs(row_l_cs.size());
    std::vector<double> sums(static_cast<std::size_t>(2 * im.n));
    for (std::int64_t p = 0; p < im.n; ++p) {
        korvane::horizontal_moment_pass({p1.data(), im.h * im.w * f, im.w * f},
                                        {p2.data(), im.h * im.w * f, im.w * f}, taps.data(), im.w,
                                        k, out_w, {hsum.data(), 5 * out_w * f, out_w * f},
                                        {prod.data(), 3 * im.w * f, im.w * f}, p, im.h, team);
        // Reads the hsum rows that the horizontal pass has just filled for this plane, so it has
        // to come second.
        korvane::vertical_ssim_pass(taps.data(), k, out_w,
                                    {hsum.data(), 5 * out_w * f, out_w * f},
                                    {vrow.data(), 5 * out_w * f, out_w * f}, row_l_cs.data(),
                                    row_cs.data(), c1, c2, 2.0f, out_h, team);
        // Floating-point addition is not associative, so adding the rows here on one thread, in a
        // fixed order, keeps the team size from affecting the rounding.
        double total_l_cs = 0.0, total_cs = 0.0;
        for (std::int64_t r = 0; r < out_h; ++r) {
            total_l_cs = total_l_cs + row_l_cs[static_cast<std::size_t>(r)];
            total_cs = total_cs + row_cs[static_cast<std::size_t>(r)];
        }
        sums[static_cast<std::size_t>(p)] = total_l_cs;
        sums[static_cast<std::size_t>(im.n + p)] = total_cs;
    }
    return sums;
}

struct NamedCut {
    const char* name;
    korvane::Cut cut;
};

// Each name spells out the nonzero fields of its cut; the all-zero cut leaves the choice to the
// engine. Cuts change how the work is divided and must not change a bit of the result.
const NamedCut cuts[] = {
    {"engine's cut", {}},
    {"bands of 16", {16, 0, 0, 0, 0}},
    {"bands of 5, tiles of 32, steps of 3", {5, 0, 32, 3, 0}},
    {"one plane a task, steps of 1", {0, 1, 0, 1, 0}},
};
// The single thread comes first, so with the engine's cut it gives the reference for the cases
// that only the engine runs.
const int engine_threads[] = {1, 3, 7};
// A team of one comes first and becomes the reference for the plain sums. Sixteen is more than the
// rows of the smallest shapes.
const int teams[] = {1, 2, 5, 16};

// Counts the scales, at most five, whose sides still hold the window when each side is halved and
// rounded up. With 11 taps, 30 by 43 gives 15 by 22, which fits, then 8 by 11, which does not, so
// the answer is 2. The first scale is counted without a test.
int scales_that_fit(const Shape& s, std::int64_t taps) {
    int scales = 1;
    for (std::int64_t h = (s.h + 1) / 2, w = (s.w + 1) / 2; scales < 5 && h >= taps && w >= taps;
         h = (h + 1) / 2, w = (w + 1) / 2)
        ++scales;
    return scales;
}

void run_shape(const Shape& s, std::uint64_t seed) {
    const std::vector<float>* taps = nullptr;
    for (const Window& w : windows())
        if (std::strcmp(w.name, s.window) == 0) taps = &w.taps;
    const auto k = static_cast<std::int64_t>(taps->size());
    const Images im(s.n, s.h, s.w, s.kind, s.size, seed);
    const float c1 = 1e-4f, c2 = 9e-4f;
    char label[160];
    std::snprintf(label, sizeof label, "%lldx%lldx%lld %s %s", static_cast<long long>(s.n),
                  static_cast<long long>(s.h), static_cast<long long>(s.w), s.window,
                  kind_name(s.kind, s.size));

    std::string first;
    const std::vector<float> p1 = im.planes(im.x), p2 = im.planes(im.y);
    for (const int team : teams)
        report(label, "passes, team of " + std::to_string(team),
               hex(pass_sums(p1, p2, im, *taps, c1, c2, team)), first);

    std::string first_map;
    const int scales = scales_that_fit(s, k);
    std::string first_ms;
    const std::vector<double> taps64(taps->begin(), taps->end());
    std::string first64, first_border64, first_ms64;
    for (const NamedCut& cut : cuts)
        for (const int threads : engine_threads) {
            const korvane::Comparison c{&im.sx, &im.sy, im.data_range, taps->data(), nullptr, k,
                                        c1, c2, threads, cut.cut};
            const std::string run =
                std::string(cut.name) + ", " + std::to_string(threads) + " threads";
            korvane::NeverStop never;
            std::vector<double> sums(static_cast<std::size_t>(2 * s.n));
            if (korvane::ssim_sums(c, sums.data(), nullptr, never) != korvane::Outcome::done)
                ++failures;
            report(label, "ssim, " + run, hex(sums), first);

            std::vector<float> map(static_cast<std::size_t>(s.n * (s.h - k + 1) * (s.w - k + 1)));
            if (korvane::ssim_sums(c, sums.data(), map.data(), never) != korvane::Outcome::done)
                ++failures;
            char map_bits[24];
            std::snprintf(map_bits, sizeof map_bits, " map %016llx",
                          static_cast<unsigned long long>(digest(map)));
            report(label, "ssim with map, " + run, hex(sums) + map_bits, first_map);

            std::vector<double> ms(static_cast<std::size_t>(2 * scales * s.n));
            if (korvane::ms_ssim_sums(c, scales, ms.data(), never) != korvane::Outcome::done)
                ++failures;
            report(label, "ms_ssim " + std::to_string(scales) + " scales, " + run, hex(ms),
                   first_ms);

            // The float64 passes: the sums, the map of the images with a reflected border, and
            // MS-SSIM's scales.
            korvane::Comparison c64 = c;
            c64.kernel64 = taps64.data();
            if (korvane::ssim_sums(c64, sums.data(), nullptr, never) != korvane::Outcome::done)
                ++failures;
            report(label, "float64 ssim, " + run, hex(sums), first64);
            c64.border = std::min({k / 2, s.h, s.w});
            std::vector<double> map64(static_cast<std::size_t>(
                s.n * (s.h + 2 * c64.border - k + 1) * (s.w + 2 * c64.border - k + 1)));
            if (korvane::ssim_sums(c64, sums.data(), map64.data(), never) != korvane::Outcome::done)
                ++failures;
            std::snprintf(map_bits, sizeof map_bits, " map %016llx",
                          static_cast<unsigned long long>(digest(map64)));
            report(label, "float64 ssim with a border and map, " + run, hex(sums) + map_bits,
                   first_border64);
            c64.border = 0;
            if (korvane::ms_ssim_sums(c64, scales, ms.data(), never) != korvane::Outcome::done)
                ++failures;
            report(label, "float64 ms_ssim, " + run, hex(ms), first_ms64);
        }
    if (first_map.compare(0, first.size(), first) != 0) {
        std::fprintf(stderr, "%s | the sums with the map differ from those without\n", label);
        ++failures;
    }
    // The first scale's sums of cs (the second half of SSIM's words), and of lum * cs where
    // it is the only scale.
    const std::size_t half = first.size() / 2, from = scales == 1 ? 0 : half;
    if (first_ms.compare(from, first.size() - from, first, from) != 0) {
        std::fprintf(stderr, "%s | MS-SSIM's first scale differs from SSIM\n", label);
        ++failures;
    }
}

// libvmaf's SSIM at every factor up to 4 whose window fits, and its MS-SSIM where the sides
// allow it, for several thread counts and bands.
void run_libvmaf(const Shape& s, std::uint64_t seed) {
    const Images im(s.n, s.h, s.w, s.kind, s.size, seed);
    char label[160];
    std::snprintf(label, sizeof label, "%lldx%lldx%lld libvmaf %s", static_cast<long long>(s.n),
                  static_cast<long long>(s.h), static_cast<long long>(s.w),
                  kind_name(s.kind, s.size));
    std::string first_ssim[4], first_ms;
    for (const std::int64_t band_rows : {0, 5})
        for (const int threads : engine_threads) {
            const korvane::LibvmafComparison c{&im.sx, &im.sy, s.size == 1 ? 1.0 : 256.0,
                                               6.5025, 58.5225, threads, band_rows};
            const std::string run = "bands of " + std::to_string(band_rows) + ", " +
                                    std::to_string(threads) + " threads";
            korvane::NeverStop never;
            for (std::int64_t f = 1; f <= 4; ++f) {
                if (korvane::libvmaf_scaled_side(s.h, f) < 11 ||
                    korvane::libvmaf_scaled_side(s.w, f) < 11)
                    continue;
                std::vector<double> values(static_cast<std::size_t>(s.n));
                if (korvane::libvmaf_ssim(c, f, values.data(), never) != korvane::Outcome::done)
                    ++failures;
                report(label, "ssim factor " + std::to_string(f) + ", " + run, hex(values),
                       first_ssim[f - 1]);
            }
            if (std::min(s.h, s.w) < 161) continue;
            std::vector<double> means(
                static_cast<std::size_t>(korvane::libvmaf_scales * korvane::libvmaf_terms * s.n));
            if (korvane::libvmaf_ms_ssim(c, means.data(), never) != korvane::Outcome::done)
                ++failures;
            report(label, "ms_ssim, " + run, hex(means), first_ms);
        }
}

}  // namespace

int main(int argc, char** argv) {
    const korvane::PassKernels& chosen = korvane::selected_pass_kernels();
    if (argc != 2 || std::strcmp(argv[1], chosen.name) != 0) {
        std::fprintf(stderr, "usage: %s %s (the variant this build runs)\n", argv[0], chosen.name);
        return 2;
    }
    if (!chosen.supported()) return 77;
    std::uint64_t seed = 1;
    for (const Shape& s : shapes) {
        run_shape(s, seed);
        if (s.kind == SampleKind::unsigned_int) run_libvmaf(s, seed);
        ++seed;
    }
    if (failures) std::fprintf(stderr, "%d runs differ\n", failures);
    return failures ? 1 : 0;
}
