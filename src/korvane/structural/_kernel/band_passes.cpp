#include "band_passes.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvane {
namespace {

constexpr std::size_t scratch_alignment = 64;

std::int64_t round_up(std::int64_t value, std::int64_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}

// The tiles of a row of out_w output columns: `count` tiles of `base` columns, the last one
// perhaps narrower. Every tile but the last starts a whole number of vectors after the one
// before.
struct Tiles {
    std::int64_t count;
    std::int64_t base;
};

Tiles tiles_of(std::int64_t out_w, std::int64_t tile_columns) noexcept {
    const std::int64_t wanted = (out_w + tile_columns - 1) / tile_columns;
    const std::int64_t base = std::min(out_w, round_up((out_w + wanted - 1) / wanted, 16));
    return {(out_w + base - 1) / base, base};
}

// Floats from one channel's row of hsum to the next: whole cache lines, and one more, so that
// the channels and rows that a column block reads do not all fall into the same cache sets.
std::int64_t channel_stride(std::int64_t tile_out) noexcept { return round_up(tile_out, 16) + 16; }

template <typename T>
std::int64_t bytes(std::int64_t count) noexcept {
    return count * static_cast<std::int64_t>(sizeof(T));
}

template <typename T>
T* as(const GrowingBuffer<std::byte>& buffer) noexcept {
    return reinterpret_cast<T*>(buffer.get());
}

// The horizontal pass of input row h of plane p over the input columns of one tile.
template <typename T>
void horizontal_row(const BandInputs<T>& in, std::int64_t p, std::int64_t h, std::int64_t col0,
                    std::int64_t tile_in, std::int64_t tile_out, std::int64_t chan, T* hrow,
                    BandScratch& scratch) noexcept {
    const T* a = in.x.row(p, h, col0, tile_in, as<T>(scratch.row1));
    const T* b = in.y.row(p, h, col0, tile_in, as<T>(scratch.row2));
    const HorizontalArgsOf<T> args{{a, 0, 0},
                                   {b, 0, 0},
                                   in.kernel,
                                   tile_in,
                                   in.taps,
                                   tile_out,
                                   {hrow, 0, bytes<T>(chan)},
                                   {as<T>(scratch.prod), 0, bytes<T>(tile_in)},
                                   0};
    in.kernels->template of<T>().horizontal_rows(args, RowBlock{0, 1}, 0);
}

}  // namespace

template <typename T>
void GrowingBuffer<T>::Free::operator()(T* p) const noexcept {
    ::operator delete(p, std::align_val_t{scratch_alignment});
}

template <typename T>
void GrowingBuffer<T>::reserve(std::int64_t count) {
    if (count <= capacity_) return;
    const std::size_t size = static_cast<std::size_t>(count) * sizeof(T);
    data_.reset(static_cast<T*>(::operator new(size, std::align_val_t{scratch_alignment})));
    capacity_ = count;
}

template class GrowingBuffer<std::byte>;
template class GrowingBuffer<double>;

template <typename T>
void BandScratch::reserve(const BandInputs<T>& in) {
    const Tiles tiles = tiles_of(in.out_w(), in.shape.tile_columns);
    const std::int64_t chan = channel_stride(tiles.base);
    const std::int64_t tile_in = tiles.base + in.taps - 1;
    const std::int64_t step = std::min(in.shape.step_rows, in.out_h());
    const std::int64_t segment = std::min(in.shape.segment_rows, in.out_h());
    hsum.reserve(bytes<T>((step + in.taps - 1) * moment_channels * chan));
    prod.reserve(bytes<T>(3 * tile_in));
    vrow.reserve(bytes<T>(moment_channels * chan));
    row1.reserve(bytes<T>(tile_in));
    row2.reserve(bytes<T>(tile_in));
    l_cs.reserve(segment);
    cs.reserve(segment);
}

template <typename T>
bool band_rows(const BandInputs<T>& in, std::int64_t p, std::int64_t r0, std::int64_t r1,
               BandScratch& scratch, Worker& worker, SegmentSink& sink) {
    const std::int64_t taps = in.taps, out_h = in.out_h(), out_w = in.out_w();
    const std::int64_t step = in.shape.step_rows, shared = taps - 1;
    const Tiles tiles = tiles_of(out_w, in.shape.tile_columns);
    T* const hsum = as<T>(scratch.hsum);
    for (std::int64_t s0 = r0; s0 < r1; s0 += in.shape.segment_rows) {
        const std::int64_t s1 = std::min(r1, s0 + in.shape.segment_rows);
        for (std::int64_t k = 0; k < tiles.count; ++k) {
            const std::int64_t col0 = k * tiles.base;
            const std::int64_t tile_out = std::min(tiles.base, out_w - col0);
            const std::int64_t tile_in = tile_out + shared;
            const std::int64_t chan = channel_stride(tile_out);
            const std::int64_t hsum_row = moment_channels * chan;
            for (std::int64_t ho = s0; ho < s1; ho += step) {
                const std::int64_t outs = std::min(step, s1 - ho);
                // The rows this step shares with the one before move to the top of hsum
                // instead of being filtered again.
                const std::int64_t kept = ho == s0 ? 0 : shared;
                if (kept > 0)
                    std::memmove(hsum, hsum + step * hsum_row,
                                 static_cast<std::size_t>(kept * hsum_row) * sizeof(T));
                for (std::int64_t h = ho + kept; h < ho + outs + shared; ++h) {
                    // A tile's rows lie apart in memory, and the hardware's prefetchers lose
                    // them at every jump; a row that is a whole tile they follow by themselves
                    // (fetching it again would cost more than it saves).
                    if (tiles.count > 1 && h + 1 < in.height) {
                        in.x.fetch(p, h + 1, col0, tile_in);
                        in.y.fetch(p, h + 1, col0, tile_in);
                    }
                    horizontal_row(in, p, h, col0, tile_in, tile_out, chan,
                                   hsum + (h - ho) * hsum_row, scratch);
                }
                VerticalArgsOf<T> v{in.kernel,
                                    taps,
                                    tile_out,
                                    {hsum, bytes<T>(hsum_row), bytes<T>(chan)},
                                    {as<T>(scratch.vrow), 0, bytes<T>(chan)},
                                    scratch.l_cs.get() + (ho - s0),
                                    scratch.cs.get() + (ho - s0),
                                    in.c1,
                                    in.c2,
                                    T{2}};
                v.resume = k > 0;
                const RowKernels<T> kernels = in.kernels->template of<T>();
                if (in.maps) {
                    v.map = in.maps + (p * out_h + ho) * out_w + col0;
                    v.map_stride = bytes<T>(out_w);
                    kernels.vertical_map_rows(v, RowBlock{0, outs}, 0);
                } else if (in.cs_only) {
                    kernels.vertical_cs_rows(v, RowBlock{0, outs}, 0);
                } else {
                    kernels.vertical_rows(v, RowBlock{0, outs}, 0);
                }
                if (!worker.go_on()) return false;
            }
        }
        sink.take({p, s0, s1 - s0, scratch.l_cs.get(), scratch.cs.get()});
    }
    return true;
}

template void BandScratch::reserve(const BandInputs<float>&);
template void BandScratch::reserve(const BandInputs<double>&);
template bool band_rows(const BandInputs<float>&, std::int64_t, std::int64_t, std::int64_t,
                        BandScratch&, Worker&, SegmentSink&);
template bool band_rows(const BandInputs<double>&, std::int64_t, std::int64_t, std::int64_t,
                        BandScratch&, Worker&, SegmentSink&);

}  // namespace korvane
