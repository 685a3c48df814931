// libFuzzer harness for the engine: images of any sample type, shape, strides (negative and
// zero ones too) and byte order, any window, constants, data range, thread count and cut. Every
// call must end without a crash or a sanitizer report, and the values must not depend on the
// thread count or the cut: sums and maps bitwise equal (NaNs in the same places), MS-SSIM's
// first scale the SSIM sums, the peak the same for every thread count.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libvmaf_ssim.hpp"
#include "ssim_engine.hpp"

namespace {

using korvane::SampleKind;

// One batch of images over bytes of its own, laid out as the fuzzer says.
struct Images {
    // make_images points source.data into this vector, so it must not be resized afterwards, and a
    // copied Images would still point at the original's bytes.
    std::vector<unsigned char> bytes;
    korvane::SourceImages source{};
};

// Strides are built from the innermost axis outwards as multiples of the C-contiguous step, while
// low and high track the furthest offsets reached. With shape (2, 3), 4-byte samples and factors
// -1 and 1, the strides are (-12, 4), low is -12, high is 8, and the buffer gets 24 bytes.
void make_images(FuzzedDataProvider& in, const korvane::SampleType& type, int ndim,
                 const std::int64_t* shape, Images& images) {
    korvane::SourceImages& s = images.source;
    s.type = type;
    s.ndim = ndim;
    std::ptrdiff_t natural = type.size, low = 0, high = 0;
    for (int axis = ndim - 1; axis >= 0; --axis) {
        s.shape[axis] = shape[axis];
        const int factor = in.ConsumeIntegralInRange(-2, 2);
        s.strides[axis] = natural * factor;
        // An empty axis reaches no sample; without this test its extent minus one would count as a
        // step of -1.
        if (shape[axis] > 0) {
            const std::ptrdiff_t reach = s.strides[axis] * (shape[axis] - 1);
            low += std::min<std::ptrdiff_t>(0, reach);
            high += std::max<std::ptrdiff_t>(0, reach);
        }
        natural *= std::max<std::int64_t>(1, shape[axis]);
    }
    images.bytes.resize(static_cast<std::size_t>(high - low + type.size));
    for (unsigned char& b : images.bytes) b = in.ConsumeIntegral<unsigned char>();
    // low is never positive, so this moves the first sample far enough into the buffer that
    // negative strides stay inside it.
    s.data = reinterpret_cast<const char*>(images.bytes.data()) - low;
}

korvane::SampleType sample_type(FuzzedDataProvider& in) {
    static const korvane::SampleType types[] = {
        {SampleKind::boolean, 1, false},     {SampleKind::signed_int, 1, false},
        {SampleKind::unsigned_int, 1, false}, {SampleKind::signed_int, 2, true},
        {SampleKind::unsigned_int, 2, false}, {SampleKind::unsigned_int, 4, true},
        {SampleKind::signed_int, 8, false},  {SampleKind::floating, 2, false},
        {SampleKind::floating, 4, true},     {SampleKind::floating, 8, false},
        {SampleKind::floating, static_cast<int>(sizeof(long double)), false},
    };
    return types[in.ConsumeIntegralInRange<std::size_t>(0, std::size(types) - 1)];
}

// memcmp tells 0.0 from -0.0, which == would not; two NaNs match whatever their payloads.
bool same_bits(const double* a, const double* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(a + i, b + i, 8) != 0)
            return false;
    return true;
}

bool same_bits(const float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(a + i, b + i, 4) != 0)
            return false;
    return true;
}

// A count of 0 leaves that choice to the engine; the upper ends are small enough for cuts to fall
// inside images whose sides are at most 48.
korvane::Cut cut(FuzzedDataProvider& in) {
    korvane::Cut c;
    c.band_rows = in.ConsumeIntegralInRange(0, 40);
    c.planes_per_task = in.ConsumeIntegralInRange(0, 5);
    c.tile_columns = in.ConsumeIntegralInRange(0, 70);
    c.step_rows = in.ConsumeIntegralInRange(0, 40);
    c.group_planes = in.ConsumeIntegralInRange(0, 4);
    return c;
}

void expect(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int ndim = in.ConsumeIntegralInRange(2, 4);
    std::int64_t shape[4] = {};
    std::int64_t samples = 1;
    for (int axis = 0; axis < ndim; ++axis) {
        shape[axis] = in.ConsumeIntegralInRange<std::int64_t>(axis < ndim - 2 ? 0 : 1, 48);
        samples *= shape[axis];
    }
    if (samples > 12000) return -1;
    const korvane::SampleType type_x = sample_type(in), type_y = sample_type(in);
    Images x, y;
    make_images(in, type_x, ndim, shape, x);
    make_images(in, type_y, ndim, shape, y);
    korvane::NeverStop never;

    const int scales = in.ConsumeIntegralInRange(1, 4);
    std::int64_t height = shape[ndim - 2], width = shape[ndim - 1];
    const std::int64_t full_height = height, full_width = width;
    for (int s = 1; s < scales; ++s) {
        height = (height + 1) / 2;
        width = (width + 1) / 2;
    }
    const std::int64_t taps = in.ConsumeIntegralInRange<std::int64_t>(
        1, std::max<std::int64_t>(1, std::min(height, width)));
    std::vector<float> kernel(static_cast<std::size_t>(taps));
    for (float& k : kernel) k = in.ConsumeFloatingPoint<float>();
    korvane::Comparison c{&x.source, &y.source, in.ConsumeFloatingPoint<double>(),
                          kernel.data(), nullptr, taps, in.ConsumeFloatingPoint<float>(),
                          in.ConsumeFloatingPoint<float>(), 1, {}};
    if (taps > height || taps > width) return 0;

    const std::int64_t n = x.source.planes();
    const auto map_size =
        static_cast<std::size_t>(n * (full_height - taps + 1) * (full_width - taps + 1));
    std::vector<double> sums1(static_cast<std::size_t>(2 * n)), sums2(sums1.size());
    std::vector<float> maps1(map_size), maps2(map_size);
    expect(korvane::ssim_sums(c, sums1.data(), maps1.data(), never) == korvane::Outcome::done);
    c.threads = in.ConsumeIntegralInRange(0, 4);
    c.cut = cut(in);
    expect(korvane::ssim_sums(c, sums2.data(), maps2.data(), never) == korvane::Outcome::done);
    expect(same_bits(sums1.data(), sums2.data(), sums1.size()));
    expect(same_bits(maps1.data(), maps2.data(), map_size));

    std::vector<double> scale_sums(static_cast<std::size_t>(2 * n * scales));
    expect(korvane::ms_ssim_sums(c, scales, scale_sums.data(), never) == korvane::Outcome::done);
    // Scale 0's sums of cs are SSIM's, and of lum * cs too where it is the last scale.
    const auto planes = static_cast<std::size_t>(n);
    expect(same_bits(scale_sums.data() + planes, sums1.data() + planes, planes));
    if (scales == 1) expect(same_bits(scale_sums.data(), sums1.data(), planes));

    double peak1 = -1.0, peak2 = -1.0;
    expect(korvane::peak_magnitude(x.source, 1, peak1, never) == korvane::Outcome::done);
    expect(korvane::peak_magnitude(x.source, 3, peak2, never) == korvane::Outcome::done);
    expect(peak1 == peak2 && peak1 >= 0.0);

    const std::int64_t factor = in.ConsumeIntegralInRange<std::int64_t>(1, 4);
    if (korvane::libvmaf_scaled_side(full_height, factor) < 11 ||
        korvane::libvmaf_scaled_side(full_width, factor) < 11)
        return 0;
    korvane::LibvmafComparison v{&x.source, &y.source,
                                 std::ldexp(1.0, in.ConsumeIntegralInRange(0, 8)), c.c1, c.c2,
                                 1, 0};
    std::vector<double> values1(planes), values2(planes);
    expect(korvane::libvmaf_ssim(v, factor, values1.data(), never) == korvane::Outcome::done);
    v.threads = in.ConsumeIntegralInRange(0, 4);
    v.band_rows = in.ConsumeIntegralInRange(0, 40);
    expect(korvane::libvmaf_ssim(v, factor, values2.data(), never) == korvane::Outcome::done);
    expect(same_bits(values1.data(), values2.data(), planes));
    return 0;
}
