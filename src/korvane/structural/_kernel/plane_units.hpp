// Runs of whole planes or of overlapping row bands, as the API hands them to our modules.
#pragma once

#include <cstdint>

namespace korvane {

// Which rows of which planes a batch of planes receives. Batch plane k holds rows
// r .. r + rows - 1 of source plane p, for unit u = first_unit + k: p = u / per_plane and
// r = row0 + (u % per_plane) * step. Whole planes are units with per_plane 1, row0 0 and step
// 0; overlapping row bands of each plane are units with per_plane bands, row0 0 and step rows.
struct Units {
    std::int64_t first_unit;
    std::int64_t per_plane;
    std::int64_t row0;
    std::int64_t step;

    std::int64_t plane(std::int64_t k) const noexcept { return (first_unit + k) / per_plane; }
    std::int64_t row(std::int64_t k) const noexcept {
        return row0 + ((first_unit + k) % per_plane) * step;
    }
};

}  // namespace korvane
