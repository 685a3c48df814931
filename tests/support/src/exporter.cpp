// korvane_testsupport.exporter: a buffer exporter whose every field is chosen by the test.
//
// Exporter(shape, *, format="f", itemsize=4, strides=None, suboffsets=None, ndim=None,
//          len=None, data=None, readonly=False, strict=False, error=None)
//
// shape None exports no extents (ndim then defaults to 1); format None exports no format
// string; len defaults to itemsize times the extents. The memory is zeroed, `len` bytes or
// the size of `data` (copied in), whichever is larger. By default the request flags are
// ignored and the buffer is exported exactly as described; `strict` refuses a write request
// on a read-only buffer and a contiguous request on a strided or indirect layout with
// BufferError, as a well-behaved exporter does. `error` (an exception instance or class) is
// raised from every request. The attributes requests, exports, releases and last_flags count
// the requests, the successful ones and the releases, and give the last request's flags.
//
// request(obj, flags) asks any object for its buffer with those flags and releases it at once,
// so a test can see what an exporter raises when it is asked directly.
#include <Python.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

// Everything one Exporter describes and counts. The initialisers are the defaults for omitted
// keywords, and the has_ flags keep None apart from an empty sequence: shape () gives zero axes,
// shape None gives one. Views point straight into these members, so none of the storage may be
// resized or replaced once configure has returned.
struct Config {
    bool has_format = true;
    std::string format = "f";
    Py_ssize_t itemsize = 4;
    int ndim = 1;
    bool has_shape = false;
    std::vector<Py_ssize_t> shape;
    bool has_strides = false;
    std::vector<Py_ssize_t> strides;
    bool has_suboffsets = false;
    std::vector<Py_ssize_t> suboffsets;
    Py_ssize_t len = 0;
    bool readonly = false;
    bool strict = false;
    PyObject* error = nullptr;
    std::vector<char> memory;
    Py_ssize_t requests = 0;
    Py_ssize_t exports = 0;
    Py_ssize_t releases = 0;
    int last_flags = -1;

    ~Config() { Py_XDECREF(error); }
};

// Holds only a pointer because tp_alloc hands out zeroed memory and runs no C++ constructor:
// exporter_new builds the Config and exporter_dealloc deletes it.
struct Exporter {
    PyObject_HEAD
    Config* config;
};

bool read_sizes(PyObject* seq, const char* what, std::vector<Py_ssize_t>& out) {
    PyObject* fast = PySequence_Fast(seq, what);
    if (!fast) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t v = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(fast, i));
        // -1 is also a legal value, such as the suboffset of an axis without indirection, so only
        // a pending exception marks a failed conversion.
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return false;
        }
        out.push_back(v);
    }
    Py_DECREF(fast);
    return true;
}

bool read_format(PyObject* obj, Config& c) {
    if (obj == Py_None) {
        c.has_format = false;
        return true;
    }
    if (PyBytes_Check(obj)) {
        c.format.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
        return true;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!text) return false;
    c.format.assign(text, static_cast<size_t>(size));
    return true;
}

bool configure(Config& c, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"shape", "format", "itemsize", "strides", "suboffsets",
                                     "ndim",  "len",    "data",     "readonly", "strict",
                                     "error", nullptr};
    // format starts as null, not None, because the two differ: omitted keeps the default "f",
    // while None exports no format string. For the other optional objects None means the same as
    // omitted.
    PyObject *shape, *format = nullptr, *strides = Py_None, *suboffsets = Py_None;
    PyObject *ndim = Py_None, *len = Py_None, *data = Py_None, *error = Py_None;
    int readonly = 0, strict = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OnOOOOOppO", const_cast<char**>(keywords),
                                     &shape, &format, &c.itemsize, &strides, &suboffsets, &ndim,
                                     &len, &data, &readonly, &strict, &error))
        return false;
    if (format && !read_format(format, c)) return false;
    c.has_shape = shape != Py_None;
    if (c.has_shape && !read_sizes(shape, "shape must be a sequence", c.shape)) return false;
    c.has_strides = strides != Py_None;
    if (c.has_strides && !read_sizes(strides, "strides must be a sequence", c.strides))
        return false;
    c.has_suboffsets = suboffsets != Py_None;
    if (c.has_suboffsets && !read_sizes(suboffsets, "suboffsets must be a sequence", c.suboffsets))
        return false;
    // The axis count follows shape, so (2, 3) gives 2, unless ndim overrides it. The two are not
    // compared, which lets a test export an ndim that contradicts the extents.
    c.ndim = c.has_shape ? static_cast<int>(c.shape.size()) : 1;
    if (ndim != Py_None) {
        c.ndim = PyLong_AsInt(ndim);
        if (c.ndim == -1 && PyErr_Occurred()) return false;
    }
    if (len != Py_None) {
        c.len = PyLong_AsSsize_t(len);
        if (c.len == -1 && PyErr_Occurred()) return false;
    } else {
        // Itemsize 4 with shape (2, 3) gives 4 * 2 * 3 = 24, and without a shape just 4. A product
        // that overflows becomes 0 and stays 0 through the remaining extents, and a negative
        // result is raised to 0. An explicit len is kept as given.
        c.len = c.itemsize;
        for (Py_ssize_t e : c.shape)
            if (__builtin_mul_overflow(c.len, e, &c.len)) c.len = 0;
        if (c.len < 0) c.len = 0;
    }
    c.readonly = readonly != 0;
    c.strict = strict != 0;
    if (error != Py_None) c.error = Py_NewRef(error);
    // Zero-initialised so that without data its len is 0 and its obj null, which the size and copy
    // steps rely on.
    Py_buffer source{};
    if (data != Py_None && PyObject_GetBuffer(data, &source, PyBUF_SIMPLE) < 0) return false;
    // With len 24, 30 bytes of data allocate 30 bytes, and 8 bytes of data allocate 24, of which
    // the last 16 stay zero. The exported length is c.len either way. At least one byte is
    // allocated, so the buffer pointer is not null even for an empty export.
    const size_t size = static_cast<size_t>(c.len > source.len ? c.len : source.len);
    c.memory.assign(size > 0 ? size : 1, 0);
    if (source.obj) {
        std::copy_n(static_cast<const char*>(source.buf), static_cast<size_t>(source.len),
                    c.memory.data());
        PyBuffer_Release(&source);
    }
    return true;
}

// The object arrives zeroed, so config is null until assigned and both failure paths can use
// Py_DECREF: exporter_dealloc deletes either null, which does nothing, or the partly filled
// Config.
PyObject* exporter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<Exporter*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->config = new (std::nothrow) Config;
    if (!self->config) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (!configure(*self->config, args, kwargs)) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

void exporter_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<Exporter*>(obj);
    // Read before the object is freed and released last, because an instance of a heap type owns a
    // reference to its type.
    PyTypeObject* type = Py_TYPE(obj);
    delete self->config;
    type->tp_free(obj);
    Py_DECREF(type);
}

// Whether the described layout is the row-major one without indirection.
bool c_contiguous(const Config& c) {
    if (c.has_suboffsets) return false;
    if (!c.has_strides || !c.has_shape) return true;
    Py_ssize_t expected = c.itemsize;
    // Walks from the last axis outwards. With itemsize 4 and shape (2, 3) the strides must be 4,
    // then 12, so (12, 4) passes and (16, 4) fails. An axis of extent 1 or less is not compared,
    // as its stride is never stepped, nor is an axis without an entry in strides.
    for (size_t i = c.shape.size(); i-- > 0;) {
        if (i < c.strides.size() && c.shape[i] > 1 && c.strides[i] != expected) return false;
        expected *= c.shape[i];
    }
    return true;
}

int exporter_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
    Config& c = *reinterpret_cast<Exporter*>(obj)->config;
    ++c.requests;
    c.last_flags = flags;
    // The buffer protocol requires obj to be null when a request fails.
    view->obj = nullptr;
    if (c.error) {
        // An instance is raised as itself, so a test can check its identity; a class is raised
        // without a value.
        if (PyExceptionInstance_Check(c.error))
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(c.error)), c.error);
        else
            PyErr_SetNone(c.error);
        return -1;
    }
    if (c.strict && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && c.readonly) {
        PyErr_SetString(PyExc_BufferError, "Exporter is read-only");
        return -1;
    }
    // PyBUF_C_CONTIGUOUS includes the bits of PyBUF_STRIDES, so all its bits are compared; a test
    // for nonzero would also refuse a plain strided request.
    if (c.strict && (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contiguous(c)) {
        PyErr_SetString(PyExc_BufferError, "Exporter is not C-contiguous");
        return -1;
    }
    view->buf = c.memory.data();
    // The view's reference keeps the exporter, and with it the memory, format and arrays the view
    // points into, alive until PyBuffer_Release drops it.
    view->obj = Py_NewRef(obj);
    view->len = c.len;
    view->itemsize = c.itemsize;
    view->readonly = c.readonly;
    view->ndim = c.ndim;
    view->format = c.has_format ? c.format.data() : nullptr;
    view->shape = c.has_shape ? c.shape.data() : nullptr;
    view->strides = c.has_strides ? c.strides.data() : nullptr;
    view->suboffsets = c.has_suboffsets ? c.suboffsets.data() : nullptr;
    view->internal = nullptr;
    ++c.exports;
    return 0;
}

// Only counts: the storage belongs to Config, and PyBuffer_Release drops the view's reference
// itself.
void exporter_releasebuffer(PyObject* obj, Py_buffer*) {
    ++reinterpret_cast<Exporter*>(obj)->config->releases;
}

PyObject* get_requests(PyObject* obj, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<Exporter*>(obj)->config->requests);
}
PyObject* get_exports(PyObject* obj, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<Exporter*>(obj)->config->exports);
}
PyObject* get_releases(PyObject* obj, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<Exporter*>(obj)->config->releases);
}
PyObject* get_last_flags(PyObject* obj, void*) {
    return PyLong_FromLong(reinterpret_cast<Exporter*>(obj)->config->last_flags);
}

PyGetSetDef exporter_getset[] = {
    {"requests", get_requests, nullptr, "Number of buffer requests.", nullptr},
    {"exports", get_exports, nullptr, "Number of requests that succeeded.", nullptr},
    {"releases", get_releases, nullptr, "Number of buffer releases.", nullptr},
    {"last_flags", get_last_flags, nullptr, "Flags of the last request, -1 before any.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot exporter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(exporter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(exporter_dealloc)},
    {Py_tp_getset, exporter_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(exporter_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(exporter_releasebuffer)},
    {0, nullptr},
};

PyType_Spec exporter_spec = {"korvane_testsupport.exporter.Exporter", sizeof(Exporter), 0,
                             Py_TPFLAGS_DEFAULT, exporter_slots};

PyObject* request(PyObject*, PyObject* args) {
    PyObject* obj;
    int flags;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &flags)) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, flags) < 0) return nullptr;
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"request", request, METH_VARARGS, "request(obj, flags): request a buffer, release it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "exporter", "A configurable buffer exporter.",
                          -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_exporter() {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    PyObject* type = PyType_FromSpec(&exporter_spec);
    // PyModule_AddObjectRef takes its own reference, so this one is dropped on success and failure
    // alike; Py_XDECREF covers a type that could not be created.
    if (!type || PyModule_AddObjectRef(module, "Exporter", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    Py_DECREF(type);
    return module;
}
