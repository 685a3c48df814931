// Both passes down a band of output rows of one plane pair, with scratch that stays in the
// caches. The input rows are made as the horizontal pass needs them, straight from the caller's
// images, and the band goes in tiles of columns, left to right, and in steps of rows down each
// tile. The sums of an output row depend only on the input rows of its windows, and each row is
// added in column order across the tiles, so every row sum is the kernel's own bit for bit,
// whatever the band, tile or step. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plane_preparation.hpp"
#include "ssim_passes.hpp"
#include "task_pool.hpp"

namespace korvane {

// Where the rows of a batch of planes come from, in the passes' element type T (float32, or
// float64 for the float64 passes): the caller's images, converted as they are read (and
// reflected about their edges, for the full-size map), or planes (n, height, width) made
// before, such as the coarser scales of MS-SSIM.
template <typename T>
class PlaneRows {
public:
    // Plane p is plane first_plane + p of the converter's images.
    explicit PlaneRows(const RowConverter& converter, std::int64_t first_plane = 0) noexcept
        : converter_(&converter), first_plane_(first_plane) {}
    PlaneRows(const T* planes, std::int64_t height, std::int64_t width) noexcept
        : planes_(planes), height_(height), width_(width) {}

    // Columns col0 .. col0 + count - 1 of row h of plane p, written to `buffer` if they have to
    // be made.
    const T* row(std::int64_t p, std::int64_t h, std::int64_t col0, std::int64_t count,
                 T* buffer) const noexcept {
        if (converter_) return converter_->row(first_plane_ + p, h, col0, count, buffer);
        return planes_ + (p * height_ + h) * width_ + col0;
    }

    // Starts fetching those columns into the caches.
    void fetch(std::int64_t p, std::int64_t h, std::int64_t col0, std::int64_t count) const noexcept {
        if (converter_)
            converter_->fetch_row(first_plane_ + p, h, col0, count);
        else
            fetch_bytes(planes_ + (p * height_ + h) * width_ + col0,
                        count * static_cast<std::int64_t>(sizeof(T)));
    }

private:
    const RowConverter* converter_ = nullptr;
    std::int64_t first_plane_ = 0;
    const T* planes_ = nullptr;
    std::int64_t height_ = 0;
    std::int64_t width_ = 0;
};

// How a band is walked. None of these changes a value.
struct BandShape {
    std::int64_t tile_columns;  // output columns per tile, a multiple of 16
    std::int64_t step_rows;     // output rows per step down a tile
    std::int64_t segment_rows;  // output rows whose sums are held at once
};

inline constexpr BandShape default_band_shape{512, 32, 4096};

// One scale of a comparison: the planes of both images (height and width as the passes see
// them: with the reflected border, if any), the window and the outputs, in element type T.
template <typename T>
struct BandInputs {
    PlaneRows<T> x;
    PlaneRows<T> y;
    std::int64_t height;
    std::int64_t width;
    const T* kernel;
    std::int64_t taps;
    T c1;
    T c2;
    T* maps;  // (planes, out_h, out_w) C-contiguous, or null
    const PassKernels* kernels;
    BandShape shape;
    bool cs_only = false;  // the sums of cs only; those of lum * cs come out 0 (no maps)

    std::int64_t out_h() const noexcept { return height - taps + 1; }
    std::int64_t out_w() const noexcept { return width - taps + 1; }
};

// A buffer of T that grows when asked for more and keeps what it has otherwise.
template <typename T>
class GrowingBuffer {
public:
    // Room for `count` values; throws std::bad_alloc.
    void reserve(std::int64_t count);
    T* get() const noexcept { return data_.get(); }

private:
    struct Free {
        void operator()(T* p) const noexcept;
    };
    std::unique_ptr<T[], Free> data_;
    std::int64_t capacity_ = 0;
};

// The scratch of a band, kept from call to call (scratch_of_this_depth) and grown when a band
// needs more. The passes' buffers hold elements of either type, so they are kept as bytes.
struct BandScratch {
    GrowingBuffer<std::byte> hsum, prod, vrow, row1, row2;
    GrowingBuffer<double> l_cs, cs;

    // Space for the bands of `inputs`; throws std::bad_alloc.
    template <typename T>
    void reserve(const BandInputs<T>& inputs);
};

// The row sums of one segment of a band: rows first .. first + rows - 1 of plane p.
struct SegmentSums {
    std::int64_t plane;
    std::int64_t first;
    std::int64_t rows;
    const double* l_cs;
    const double* cs;
};

// Where the sums of a band's segments go, in row order.
class SegmentSink {
public:
    virtual void take(const SegmentSums& sums) noexcept = 0;

protected:
    ~SegmentSink() = default;
};

// Computes output rows r0 .. r1 - 1 of plane p (and their map rows, if any) and hands the sums
// of each segment, in row order, to `sink`. `worker.go_on()` is asked between steps; when it
// says no the band is left unfinished and false returned. The scratch must be reserved for
// `in`.
template <typename T>
bool band_rows(const BandInputs<T>& in, std::int64_t p, std::int64_t r0, std::int64_t r1,
               BandScratch& scratch, Worker& worker, SegmentSink& sink);

}  // namespace korvane
