// Typed views of the buffers of Python objects: a plane, kernel, scratch or sum view holds its
// exporter's buffer from acquisition until release and exposes data, extents and byte strides.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "format_check.hpp"
#include "py_ref.hpp"
#include "ssim_passes.hpp"

namespace korvane {

// plane: 3 axes of read-only "const float"; kernel: 1 axis of it; scratch: 3 axes of writable
// "float"; sum: 1 axis of writable "double". The last axis of every kind is contiguous.
enum class ViewKind { plane, kernel, scratch, sum };

// One buffer request: the object, its buffer, and the number of live views on it. The
// destructor releases the buffer; after a failed request buffer.obj is null and that is a no-op.
struct BufferOwner {
    Ref obj;
    Py_buffer buffer{};
    int flags = 0;
    const ElementType* element = nullptr;
    std::atomic<std::int32_t> acquisitions{0};

    BufferOwner() = default;
    BufferOwner(const BufferOwner&) = delete;
    BufferOwner& operator=(const BufferOwner&) = delete;
    ~BufferOwner() { PyBuffer_Release(&buffer); }
};

// A typed view: an owner (or None for the empty view), the first element's address and, per
// axis, extent and stride in bytes. It releases its acquisition when destroyed, so every exit
// path of the function that made it releases it exactly once.
class TypedView {
public:
    static constexpr int max_axes = 3;

    TypedView() noexcept = default;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() { release(); }

    // Makes the view of `obj` for `kind`; None gives the empty view. On failure an exception
    // is set, false is returned and the view stays without an owner.
    bool acquire(PyObject* obj, ViewKind kind);
    // Drops this view's acquisition; the buffer is released with the last view on its owner.
    void release() noexcept;
    // Forgets the acquisition without touching the owner or the buffer (both are leaked), for
    // a thread that the interpreter ends while it does not hold the interpreter lock.
    void abandon() noexcept {
        owner_ = nullptr;
        data_ = nullptr;
    }

    bool is_empty() const noexcept { return empty_; }
    Py_ssize_t extent(int axis) const noexcept { return extent_[axis]; }
    Py_ssize_t stride(int axis) const noexcept { return stride_[axis]; }

    template <typename T>
    T* data() const noexcept { return static_cast<T*>(data_); }

    // The pass-facing form of a three-axis view.
    template <typename T>
    Strided3<T> strided3() const noexcept { return {data<T>(), stride_[0], stride_[1]}; }

private:
    BufferOwner* owner_ = nullptr;
    bool empty_ = false;
    void* data_ = nullptr;
    Py_ssize_t extent_[max_axes] = {};
    Py_ssize_t stride_[max_axes] = {};
};

}  // namespace korvane
