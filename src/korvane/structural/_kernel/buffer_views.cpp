#include "buffer_views.hpp"

#include <new>

namespace korvane {
namespace {

constexpr ElementType const_float_element{"const float", 4, 'f'};
constexpr ElementType float_element{"float", 4, 'f'};
constexpr ElementType double_element{"double", 8, 'd'};

struct KindRules {
    const ElementType* element;
    int axes;
    int flags;
};

KindRules rules_of(ViewKind kind) noexcept {
    constexpr int read = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    constexpr int write = read | PyBUF_WRITABLE;
    switch (kind) {
        case ViewKind::plane: return {&const_float_element, 3, read};
        case ViewKind::kernel: return {&const_float_element, 1, read};
        case ViewKind::scratch: return {&float_element, 3, write};
        case ViewKind::sum: return {&double_element, 1, write};
    }
    return {&const_float_element, 3, read};
}

bool check_axes(const Py_buffer& buf, int axes) {
    if (buf.ndim == axes) return true;
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 axes, buf.ndim);
    return false;
}

bool check_format(const Py_buffer& buf, const ElementType& element) {
    const char* format = buf.format ? buf.format : "B";
    if (format[0] == element.format && format[1] == '\0') return true;
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                 element.name, format);
    return false;
}

bool check_item_size(const Py_buffer& buf, const ElementType& element) {
    if (buf.itemsize == element.size) return true;
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 buf.itemsize, buf.itemsize > 1 ? "s" : "", element.name, element.size,
                 element.size > 1 ? "s" : "");
    return false;
}

// The last axis must be contiguous, the others strided; the buffer as a whole row-major.
bool check_layout(const Py_buffer& buf) {
    if (buf.len <= 0) return true;
    const int last = buf.ndim - 1;
    for (int axis = 0; axis < buf.ndim; ++axis) {
        const Py_ssize_t extent = buf.shape[axis];
        if (extent > 1) {
            if (buf.strides) {
                const Py_ssize_t stride = buf.strides[axis];
                const bool ok = axis == last ? stride == buf.itemsize
                                             : (stride < 0 ? -stride : stride) >= buf.itemsize;
                if (!ok) {
                    PyErr_SetString(PyExc_ValueError,
                                    "Buffer and memoryview are not contiguous in the same dimension.");
                    return false;
                }
            } else if (buf.suboffsets) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                return false;
            }
        }
        if (buf.suboffsets && buf.suboffsets[axis] >= 0) {
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.",
                         axis);
            return false;
        }
    }
    if (buf.strides) {
        Py_ssize_t expected = buf.itemsize;
        for (int axis = last; axis >= 0; --axis) {
            if (buf.shape[axis] > 1 && buf.strides[axis] != expected) {
                PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                return false;
            }
            expected *= buf.shape[axis];
        }
    }
    return true;
}

}  // namespace

bool TypedView::acquire(PyObject* obj, ViewKind kind) {
    if (obj == Py_None) {
        empty_ = true;
        return true;
    }
    const KindRules rules = rules_of(kind);
    auto* owner = new (std::nothrow) BufferOwner;
    if (!owner) {
        PyErr_NoMemory();
        return false;
    }
    owner->obj = Ref::new_ref(obj);
    owner->flags = rules.flags;
    owner->element = rules.element;
    if (PyObject_GetBuffer(obj, &owner->buffer, rules.flags) < 0) {
        owner->buffer.obj = nullptr;  // nothing to release
        delete owner;
        return false;
    }
    const Py_buffer& buf = owner->buffer;
    if (!check_axes(buf, rules.axes) || !check_format(buf, *rules.element) ||
        !check_item_size(buf, *rules.element) || !check_layout(buf)) {
        delete owner;
        return false;
    }
    // Strides default to row-major order when the exporter gives none.
    Py_ssize_t next = buf.itemsize;
    for (int axis = rules.axes - 1; axis >= 0; --axis) {
        extent_[axis] = buf.shape[axis];
        stride_[axis] = buf.strides ? buf.strides[axis] : next;
        next = stride_[axis] * extent_[axis];
    }
    data_ = buf.buf;
    owner->acquisitions.fetch_add(1, std::memory_order_relaxed);
    owner_ = owner;
    return true;
}

void TypedView::release() noexcept {
    BufferOwner* owner = owner_;
    owner_ = nullptr;
    data_ = nullptr;
    empty_ = false;
    if (owner && owner->acquisitions.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owner;
}

}  // namespace korvane
