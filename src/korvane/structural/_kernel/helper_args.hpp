// The arguments and entry points of our helper modules: buffers held for the duration of one
// call, the caller's images, counts, and the guard around every entry point. Only C API that
// every interpreter the package supports has in common.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "plane_preparation.hpp"

namespace korvane {

// One buffer request, released exactly once when the holder goes.
class HeldBuffer {
public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool acquire(PyObject* obj, int flags) {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }
    // Leaves the buffer acquired, for a thread the interpreter ends without the lock.
    void abandon() noexcept { held_ = false; }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

inline bool fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return false;
}

// A C-contiguous array of `axes` axes of float32 ('f') or float64 ('d') in the machine's byte
// order, writable if asked; its data and extents. `what` names it in the message.
template <int Axes>
bool contiguous_array(PyObject* obj, HeldBuffer& held, char format, bool writable,
                      const char* what, void*& data, Py_ssize_t (&shape)[Axes]) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (!held.acquire(obj, flags)) return false;
    const Py_buffer& b = held.view();
    const char* f = b.format ? b.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    const Py_ssize_t size = format == 'f' ? 4 : 8;
    if (b.ndim != Axes || f[0] != format || f[1] || b.itemsize != size) {
        PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous %s array of %d axes", what,
                     format == 'f' ? "float32" : "float64", Axes);
        return false;
    }
    data = b.buf;
    std::memcpy(shape, b.shape, sizeof shape);
    return true;
}

// The sample type of a NumPy-style format: an optional byte-order mark and one type character,
// sized by the buffer's item size.
inline bool sample_type(const Py_buffer& b, SampleType& type) {
    const char* f = b.format ? b.format : "B";
    bool swapped = false;
    if (*f == '>' || *f == '!') {
        swapped = true;
        ++f;
    } else if (*f == '<' || *f == '=' || *f == '@') {
        ++f;
    }
    if (!f[0] || f[1]) return fail(PyExc_TypeError, "images must hold real numbers");
    const int size = static_cast<int>(b.itemsize);
    switch (*f) {
        case '?': type = {SampleKind::boolean, 1, false}; break;
        case 'b': case 'h': case 'i': case 'l': case 'q':
            type = {SampleKind::signed_int, size, swapped};
            break;
        case 'B': case 'H': case 'I': case 'L': case 'Q':
            type = {SampleKind::unsigned_int, size, swapped};
            break;
        case 'e': case 'f': case 'd': case 'g':
            type = {SampleKind::floating, size, swapped};
            break;
        default: return fail(PyExc_TypeError, "images must hold real numbers");
    }
    const bool known_size = type.kind == SampleKind::floating
                                ? (size == 2 || size == 4 || size == 8 ||
                                   size == static_cast<int>(sizeof(long double)))
                                : (size == 1 || size == 2 || size == 4 || size == 8);
    return known_size || fail(PyExc_TypeError, "images have a sample size that is not supported");
}

// The caller's images (..., H, W): any real sample type, strides and byte order, read in place.
// Their sample count must fit a signed 64-bit integer (zero strides can make huge views).
inline bool source_images(PyObject* obj, HeldBuffer& held, SourceImages& source) {
    if (!held.acquire(obj, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& b = held.view();
    if (b.ndim < 2 || b.ndim > max_source_axes)
        return fail(PyExc_ValueError, "images must have 2 to 64 axes");
    if (!sample_type(b, source.type)) return false;
    source.data = static_cast<const char*>(b.buf);
    source.ndim = b.ndim;
    std::int64_t samples = 1;
    for (int axis = 0; axis < b.ndim; ++axis) {
        source.shape[axis] = b.shape[axis];
        source.strides[axis] = b.strides[axis];
        if (__builtin_mul_overflow(samples, std::int64_t{b.shape[axis]}, &samples) ||
            samples > (std::int64_t{1} << 62))
            return fail(PyExc_ValueError, "the images have too many samples");
    }
    return true;
}

// A non-negative count; `what` names it in the message.
inline bool to_count(PyObject* obj, std::int64_t& out, const char* what) {
    const long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", what);
        return false;
    }
    out = value;
    return true;
}

// A thread count: None for every core (0), else 1 to INT_MAX.
inline bool to_threads(PyObject* obj, int& out) {
    if (obj == Py_None) {
        out = 0;
        return true;
    }
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 1 || value > INT_MAX)
        return fail(PyExc_ValueError, "num_threads must be None or between 1 and 2**31 - 1");
    out = static_cast<int>(value);
    return true;
}

inline bool to_float(PyObject* obj, float& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<float>(value);
    return true;
}

inline bool to_double(PyObject* obj, double& out) {
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

// The entry points of our helper modules, as METH_FASTCALL functions. No C++ exception
// crosses into the interpreter; the forced unwinding of a thread that the interpreter ends
// goes on.
template <PyObject* (*Entry)(PyObject* const*, Py_ssize_t)>
PyObject* guarded(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    try {
        return Entry(args, nargs);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
        return nullptr;
    }
}

// METH_FASTCALL functions travel as PyCFunction; the detour through void(*)() says so.
template <PyObject* (*Entry)(PyObject* const*, Py_ssize_t)>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<Entry>));
}

}  // namespace korvane
