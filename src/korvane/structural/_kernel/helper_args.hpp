// The arguments and entry points of our helper modules: buffers held for the duration of one
// call, units of planes, thread counts, and the guard around every entry point.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "plane_units.hpp"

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

inline bool to_count(PyObject* obj, std::int64_t& out) {
    const long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0) return fail(PyExc_ValueError, "unit numbers must not be negative");
    out = value;
    return true;
}

// A tuple of four counts, none negative; `what` names its fields in the message.
inline bool to_counts(PyObject* obj, std::int64_t* const (&fields)[4], const char* what) {
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 4) {
        PyErr_Format(PyExc_TypeError, "%s must be a tuple of four counts", what);
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (!to_count(PyTuple_GET_ITEM(obj, i), *fields[i])) return false;
    return true;
}

inline bool to_units(PyObject* obj, Units& units) {
    std::int64_t* const fields[4] = {&units.first_unit, &units.per_plane, &units.row0,
                                     &units.step};
    if (!to_counts(obj, fields, "units (first_unit, per_plane, row0, step)")) return false;
    return units.per_plane > 0 || fail(PyExc_ValueError, "per_plane must be at least 1");
}

inline bool to_threads(PyObject* obj, int& out) {
    const int value = PyLong_AsInt(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 1) return fail(PyExc_ValueError, "num_threads must be at least 1");
    out = value;
    return true;
}

// Every one of `n` units of `rows` rows must lie within `planes` planes of `rows_limit` rows.
inline bool units_fit(const Units& u, std::int64_t n, std::int64_t rows, std::int64_t planes,
                      std::int64_t rows_limit) {
    if (n == 0) return true;
    const std::int64_t first_index = u.first_unit % u.per_plane;
    const std::int64_t last_index =
        n >= u.per_plane || first_index + n > u.per_plane ? u.per_plane - 1 : first_index + n - 1;
    std::int64_t last_unit = 0, top = 0, end = 0;
    const bool overflow = __builtin_add_overflow(u.first_unit, n - 1, &last_unit) ||
                          __builtin_mul_overflow(last_index, u.step, &top) ||
                          __builtin_add_overflow(top, u.row0, &top) ||
                          __builtin_add_overflow(top, rows, &end);
    if (!overflow && last_unit / u.per_plane < planes && end <= rows_limit) return true;
    return fail(PyExc_ValueError, "the units do not lie within the images");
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
