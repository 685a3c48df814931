/*
 * Turns a Python object's buffer into a typed view, or sets a Python exception and returns false.
 * The view kind picks the element, axis count and request flags; the buffer obtained is then
 * tested for axes, format, item size, layout, addressability and length. That order matters,
 * because the later tests index the shape and multiply by the item size that the earlier ones have
 * settled. Only after all of them pass does the view take its address, extents and strides and
 * count itself on the heap-held owner, which the last release deletes.
 */
#include "buffer_views.hpp"

#include <new>

namespace korvane {
namespace {

// Rules and owners point at these elements, so they need static storage. The name only appears in
// messages; the tests compare the size and the format character.
constexpr ElementType const_float_element{"const float", 4, 'f'};
constexpr ElementType float_element{"float", 4, 'f'};
constexpr ElementType double_element{"double", 8, 'd'};

struct KindRules {
    const ElementType* element;
    int axes;
    int flags;
};

KindRules rules_of(ViewKind kind) noexcept {
    // PyBUF_C_CONTIGUOUS also requests shape and strides, which the checks below read.
    constexpr int read = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    constexpr int write = read | PyBUF_WRITABLE;
    switch (kind) {
        case ViewKind::plane: return {&const_float_element, 3, read};
        case ViewKind::kernel: return {&const_float_element, 1, read};
        case ViewKind::scratch: return {&float_element, 3, write};
        case ViewKind::sum: return {&double_element, 1, write};
    }
    // Reached only by a value outside the four enumerators.
    return {&const_float_element, 3, read};
}

// Must pass before any other test: the later loops index shape by axis and fill arrays of max_axes
// entries.
bool check_axes(const Py_buffer& buf, int axes) {
    if (buf.ndim != axes) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     axes, buf.ndim);
        return false;
    }
    // Extents were asked for; an exporter that gives none leaves nothing to address.
    if (!buf.shape) {
        PyErr_SetString(PyExc_ValueError, "Buffer exposes no shape");
        return false;
    }
    for (int axis = 0; axis < axes; ++axis) {
        if (buf.shape[axis] >= 0) continue;
        PyErr_Format(PyExc_ValueError, "Buffer has a negative extent (%zd) in dimension %d",
                     buf.shape[axis], axis);
        return false;
    }
    return true;
}

void raise_format_fault(const FormatVerdict& v, const ElementType& element) {
    PyObject* const error = PyExc_ValueError;
    // The %c conversion takes an int; going through unsigned char keeps a byte above 127 from
    // turning negative where char is signed.
    const int ch = static_cast<unsigned char>(v.character);
    switch (v.fault) {
        case FormatFault::none: return;
        case FormatFault::big_endian:
            PyErr_SetString(error, "Big-endian buffer not supported on little-endian compiler");
            return;
        case FormatFault::unknown_character:
            PyErr_Format(error, "Does not understand character buffer dtype format string ('%c')", ch);
            return;
        case FormatFault::bad_complex:
            PyErr_SetString(error, "Unexpected format string character: 'Z'");
            return;
        case FormatFault::expected_brace:
            PyErr_SetString(error, "Buffer acquisition: Expected '{' after 'T'");
            return;
        case FormatFault::type_mismatch:
            // The quotes are separate arguments so that the "end" case below can share the wording
            // without them. Format "d" against a plane gives: expected 'const float' but got
            // 'double'.
            PyErr_Format(error, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                         element.name, "'", v.got);
            return;
        case FormatFault::end_mismatch:
            // The element matched but more followed: "ff" is one chunk with repeat 2, reported as
            // expected end but got 'float'.
            PyErr_Format(error, "Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "",
                         v.got);
            return;
        case FormatFault::field_offset:
            // The element is the only field, so it has to start at offset 0; "4xf" puts it at 4
            // and ends here.
            PyErr_Format(error, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                         static_cast<Py_ssize_t>(v.number), Py_ssize_t{0});
            return;
        case FormatFault::repeated_array:
            PyErr_SetString(error, "Cannot handle repeated arrays in format string");
            return;
        case FormatFault::subarray_dimensions:
            PyErr_Format(error, "Expected %d dimension(s), got %d", 0, static_cast<int>(v.number));
            return;
        case FormatFault::expected_comma:
            PyErr_Format(error, "Expected a comma in format string, got '%c'", ch);
            return;
        case FormatFault::subarray_end:
            PyErr_SetString(error, "Unexpected end of format string, expected ')'");
            return;
        case FormatFault::field_name_end:
            PyErr_SetString(error, "Unexpected end of format string, expected ':'");
            return;
        case FormatFault::structure_end:
            PyErr_SetString(error, "Unexpected end of format string, expected '}'");
            return;
        case FormatFault::zero_structure:
            PyErr_SetString(error, "Cannot handle a structure repeated 0 times in format string");
            return;
        case FormatFault::number_too_large:
            PyErr_SetString(error, "Repeat count or extent too large in format string");
            return;
        case FormatFault::item_too_large:
            PyErr_SetString(error, "Item described by format string too large");
            return;
        case FormatFault::out_of_memory:
            PyErr_NoMemory();
            return;
    }
}

// A null format is read as "B", so an exporter that gives none fails as 'unsigned char'.
bool check_item_format(const Py_buffer& buf, const ElementType& element) {
    const FormatVerdict verdict = check_format(buf.format, element);
    if (verdict.fault == FormatFault::none) return true;
    raise_format_fault(verdict, element);
    return false;
}

bool check_item_size(const Py_buffer& buf, const ElementType& element) {
    if (buf.itemsize == element.size) return true;
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                 static_cast<size_t>(buf.itemsize), buf.itemsize > 1 ? "s" : "", element.name,
                 static_cast<size_t>(element.size), element.size > 1 ? "s" : "");
    return false;
}

// The row-major stride of every axis, the item size times the extents of all later axes;
// `beyond` marks a product too large for Py_ssize_t, which no real stride can equal.
struct RowMajor {
    Py_ssize_t stride[TypedView::max_axes] = {};
    bool beyond[TypedView::max_axes] = {};
};

// Works from the last axis back: extents 2, 3, 4 with 4-byte items give strides 48, 16 and 4. Each
// axis records the product before its own extent is multiplied in.
RowMajor row_major(const Py_buffer& buf) noexcept {
    RowMajor rm;
    Py_ssize_t next = buf.itemsize;
    bool beyond = false;
    for (int axis = buf.ndim - 1; axis >= 0; --axis) {
        rm.stride[axis] = next;
        rm.beyond[axis] = beyond;
        const Py_ssize_t extent = buf.shape[axis];
        // A zero extent makes the product exactly 0 for all earlier axes, even if it had
        // overflowed before, so the mark is cleared. Otherwise the mark stays set, since the
        // wrapped value in next is meaningless.
        if (extent == 0) {
            next = 0;
            beyond = false;
        } else if (!beyond && __builtin_mul_overflow(next, extent, &next)) {
            beyond = true;
        }
    }
    return rm;
}

// Axes 0 .. ndim-2 need only a stride of at least one item; the last axis must be contiguous.
bool check_strides(const Py_buffer& buf, int axis) {
    // An axis of extent 0 or 1 is never stepped along, so its stride may be anything.
    if (buf.shape[axis] <= 1) return true;
    if (buf.strides) {
        const Py_ssize_t stride = buf.strides[axis];
        const Py_ssize_t item = buf.itemsize;
        // Looser than check_row_major, which runs afterwards and wants the exact stride. For
        // extents 2, 3, 4 of float, a middle stride of 32 passes here and is refused there, where
        // 16 is needed.
        const bool ok = axis == buf.ndim - 1 ? stride == item : stride >= item || stride <= -item;
        if (ok) return true;
        PyErr_SetString(PyExc_ValueError,
                        "Buffer and memoryview are not contiguous in the same dimension.");
        return false;
    }
    if (!buf.suboffsets) return true;
    PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
    return false;
}

bool check_direct(const Py_buffer& buf, int axis) {
    // A negative suboffset means no pointer has to be followed along that axis.
    if (!buf.suboffsets || buf.suboffsets[axis] < 0) return true;
    PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.",
                 axis);
    return false;
}

bool check_row_major(const Py_buffer& buf, const RowMajor& rm) {
    if (!buf.strides) return true;
    for (int axis = buf.ndim - 1; axis >= 0; --axis) {
        if (buf.shape[axis] > 1 && (rm.beyond[axis] || buf.strides[axis] != rm.stride[axis])) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return false;
        }
    }
    return true;
}

// The extents must fit in the bytes the exporter handed over; an exporter that claims more
// elements than its buffer holds would otherwise have the passes read past its end.
bool check_length(const Py_buffer& buf) {
    Py_ssize_t needed = buf.itemsize;
    bool beyond = false;
    for (int axis = 0; axis < buf.ndim; ++axis) {
        // No elements means no bytes are needed, whatever the other extents are, even if their
        // product has already overflowed.
        if (buf.shape[axis] == 0) return true;
        beyond = beyond || __builtin_mul_overflow(needed, buf.shape[axis], &needed);
    }
    // Extents 2, 3, 4 of float need 96 bytes; a longer buffer is accepted too.
    if (!beyond && needed <= buf.len) return true;
    PyErr_Format(PyExc_ValueError, "Buffer of %zd bytes is too small for its extents", buf.len);
    return false;
}

// Only a buffer that holds bytes has a layout to check.
bool check_layout(const Py_buffer& buf, const RowMajor& rm) {
    // A buffer skipped here still meets check_length, which refuses it unless some extent is 0.
    if (buf.len <= 0) return true;
    for (int axis = 0; axis < buf.ndim; ++axis)
        if (!check_strides(buf, axis) || !check_direct(buf, axis)) return false;
    return check_row_major(buf, rm);
}

// Without strides from the exporter the view takes the row-major ones, which must exist for
// every axis that is ever stepped along.
bool check_addressable(const Py_buffer& buf, const RowMajor& rm) {
    if (buf.strides) return true;
    for (int axis = 0; axis < buf.ndim; ++axis) {
        if (buf.shape[axis] > 1 && rm.beyond[axis]) {
            PyErr_SetString(PyExc_ValueError, "Buffer shape too large to address");
            return false;
        }
    }
    return true;
}

}  // namespace

// Call it on a view that holds no owner, since owner_ is overwritten without a release.
bool TypedView::acquire(PyObject* obj, ViewKind kind) {
    if (obj == Py_None) {
        empty_ = true;
        return true;
    }
    const KindRules rules = rules_of(kind);
    // The Py_buffer lives in the heap owner, so it keeps one address from request to release. The
    // nothrow form lets a failed allocation become a Python MemoryError.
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
    if (!check_axes(buf, rules.axes) || !check_item_format(buf, *rules.element) ||
        !check_item_size(buf, *rules.element)) {
        // The request succeeded, so deleting the owner also releases the buffer.
        delete owner;
        return false;
    }
    const RowMajor rm = row_major(buf);
    if (!check_layout(buf, rm) || !check_addressable(buf, rm) || !check_length(buf)) {
        delete owner;
        return false;
    }
    for (int axis = 0; axis < rules.axes; ++axis) {
        extent_[axis] = buf.shape[axis];
        stride_[axis] = buf.strides ? buf.strides[axis] : rm.stride[axis];
    }
    data_ = buf.buf;
    // The owner's creation reference passes to this view.
    owner->acquisitions.fetch_add(1, std::memory_order_relaxed);
    owner_ = owner;
    return true;
}

// Members are cleared first, so a second call, such as the destructor's, does nothing. The last
// release runs PyBuffer_Release, so the caller must hold the interpreter lock.
void TypedView::release() noexcept {
    BufferOwner* owner = owner_;
    owner_ = nullptr;
    data_ = nullptr;
    empty_ = false;
    if (owner && owner->acquisitions.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owner;
}

}  // namespace korvane
