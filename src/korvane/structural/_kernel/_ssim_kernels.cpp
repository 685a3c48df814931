// The extension module korvane.structural._kernel._ssim_kernels: module definition and
// initialisation, the entry point ssim_plane_sums with its binding and validation, and the
// driver that runs the two parallel passes for every plane pair.
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "buffer_views.hpp"
#include "py_ref.hpp"
#include "ssim_passes.hpp"

namespace korvane {
namespace {

constexpr const char* module_name = "korvane.structural._kernel._ssim_kernels";
constexpr const char* function_name = "korvane.structural._kernel._ssim_kernels.ssim_plane_sums";
constexpr const char* init_name = "init korvane.structural._kernel._ssim_kernels";
constexpr const char* source_file = "korvane/structural/_kernel/_ssim_kernels.cpp";

// Traceback lines of the failure sites of ssim_plane_sums.
namespace line {
constexpr int binding = 14;
constexpr int planes1 = 15;
constexpr int planes2 = 16;
constexpr int kernel = 17;
constexpr int c1 = 18;
constexpr int c2 = 19;
constexpr int num_threads = 20;
constexpr int shape = 53;
constexpr int window = 59;
constexpr int arrays[7] = {66, 67, 71, 72, 73, 74, 75};
constexpr int array_views[7] = {77, 78, 79, 80, 81, 82, 83};
constexpr int result = 168;
constexpr int init_numpy = 9;
constexpr int init_function = 14;
constexpr int init_other = 1;
}  // namespace line

// ---------------------------------------------------------------------------------------
// Process-wide state, created once at import and never released.

struct ModuleState {
    PyObject* module = nullptr;
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    PyObject* param_names[6] = {};
    PyObject* str_np = nullptr;
    PyObject* str_empty = nullptr;
    PyObject* str_float32 = nullptr;
    PyObject* str_float64 = nullptr;
    PyObject* kwnames_dtype = nullptr;
    PyObject* int_3 = nullptr;
    PyObject* int_5 = nullptr;
};

ModuleState state;

// Adds one traceback entry for a module function to the pending exception. The entry carries
// the module's source path and a fixed line of its own, never a line of this file.
void add_traceback(const char* funcname, int lineno) {
    PyObject* exc = PyErr_GetRaisedException();
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, funcname, lineno)));
    Ref globals = Ref::steal(PyDict_New());
    Ref frame;
    if (code && globals)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(),
            nullptr)));
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

PyObject* fail_call(int lineno) {
    add_traceback(function_name, lineno);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Argument conversion.

// c1, c2: an exact float is read without a call; the narrowing rounds to nearest, and -1.0 is
// a failure only with an exception pending.
bool to_float32(PyObject* obj, float& out) {
    const double value = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    out = static_cast<float>(value);
    return !(out == -1.0f && PyErr_Occurred());
}

// One internal digit (magnitude below 2^30) is read directly, two digits (below 2^60) are
// range-checked here; longer values take the interpreter's own conversion and its message.
bool int_to_int32(PyObject* obj, int& out) {
    auto* value = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(value)) {
        out = static_cast<int>(PyUnstable_Long_CompactValue(value));
        return true;
    }
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(obj, &overflow);
    constexpr long long two_digits = 1LL << 60;
    if (!overflow && wide > -two_digits && wide < two_digits) {
        if (wide < INT32_MIN || wide > INT32_MAX) {
            PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
            return false;
        }
        out = static_cast<int>(wide);
        return true;
    }
    out = PyLong_AsInt(obj);
    return !(out == -1 && PyErr_Occurred());
}

// num_threads: an int (or subclass) by value, anything else through its __int__ slot.
bool to_int32(PyObject* obj, int& out) {
    if (PyLong_Check(obj)) return int_to_int32(obj, out);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    Ref result = Ref::steal(number->nb_int(obj));
    if (!result) return false;
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            return false;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0)
            return false;
    }
    return int_to_int32(result.get(), out);
}

// ---------------------------------------------------------------------------------------
// Binding of the six parameters.

constexpr Py_ssize_t n_params = 6;

// The TypeError for a wrong number of positional arguments, also used for a missing one.
bool positional_count_error(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "ssim_plane_sums", "exactly", n_params, "s", given);
    return false;
}

// Equality of two exact str objects: cached hashes first, then length, width and characters.
bool str_equal(PyObject* a, PyObject* b) {
    const Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash;
    const Py_hash_t hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    if (len != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(len) * static_cast<size_t>(kind)) == 0;
}

constexpr Py_ssize_t no_match = -1;
constexpr Py_ssize_t match_failed = -2;

// The parameter a keyword name refers to: its position, no_match, or match_failed with an
// exception set. Names of parameters bound by position are tried last, so that a hit there
// can only mean a duplicate.
Py_ssize_t match_keyword(PyObject* name, Py_ssize_t nargs) {
    PyObject* const* names = state.param_names;
    for (Py_ssize_t i = nargs; i < n_params; ++i)
        if (names[i] == name) return i;
    if (PyUnicode_CheckExact(name)) {
        for (Py_ssize_t i = nargs; i < n_params; ++i)
            if (str_equal(name, names[i])) return i;
        for (Py_ssize_t i = 0; i < nargs; ++i)
            if (str_equal(name, names[i])) return i;
        return no_match;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "ssim_plane_sums");
        return match_failed;
    }
    // A str subclass may define its own equality, which may also raise.
    auto compare = [&](Py_ssize_t i) { return PyObject_RichCompareBool(name, names[i], Py_EQ); };
    for (Py_ssize_t i = nargs; i < n_params; ++i)
        if (int eq = compare(i); eq != 0) return eq > 0 ? i : match_failed;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        if (int eq = compare(i); eq != 0) return eq > 0 ? i : match_failed;
    return no_match;
}

// Binds the six parameters from a vectorcall; each object is referenced from the moment it is
// bound until the call returns.
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Ref (&bound)[n_params]) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != n_params) return positional_count_error(nargs);
        for (Py_ssize_t i = 0; i < n_params; ++i) bound[i] = Ref::new_ref(args[i]);
        return true;
    }
    if (nargs > n_params) return positional_count_error(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = Ref::new_ref(args[i]);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t i = match_keyword(name, nargs);
        if (i == match_failed) return false;
        if (i == no_match) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         "ssim_plane_sums", name);
            return false;
        }
        if (i < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         "ssim_plane_sums", name);
            return false;
        }
        bound[i] = Ref::new_ref(args[nargs + k]);
    }
    for (Py_ssize_t i = nargs; i < n_params; ++i)
        if (!bound[i]) return positional_count_error(i);
    return true;
}

// ---------------------------------------------------------------------------------------
// The plane-sum driver.

struct CallSizes {
    Py_ssize_t n_planes, height, width, taps, out_h, out_w;
};

// np.<name>, looked up in the module namespace first and then in the builtins.
Ref lookup_np_attr(PyObject* attr) {
    PyObject* np = nullptr;
    if (PyDict_GetItemRef(state.globals, state.str_np, &np) < 0) return Ref();
    if (!np) {
        if (PyObject_GetOptionalAttr(state.builtins, state.str_np, &np) < 0) return Ref();
        if (!np) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", state.str_np);
            return Ref();
        }
    }
    Ref np_ref = Ref::steal(np);
    return Ref::steal(PyObject_GetAttr(np_ref.get(), attr));
}

Ref shape_3(Py_ssize_t e0, PyObject* e1, Py_ssize_t e2) {
    Ref a = Ref::steal(PyLong_FromSsize_t(e0));
    Ref c = Ref::steal(PyLong_FromSsize_t(e2));
    if (!a || !c) return Ref();
    return Ref::steal(PyTuple_Pack(3, a.get(), e1, c.get()));
}

// np.empty(shape, dtype=np.<dtype>)
Ref np_empty(Ref shape_or_null, Py_ssize_t extent, PyObject* dtype_name) {
    Ref empty = lookup_np_attr(state.str_empty);
    if (!empty) return Ref();
    Ref shape = shape_or_null ? std::move(shape_or_null) : Ref::steal(PyLong_FromSsize_t(extent));
    if (!shape) return Ref();
    Ref dtype = lookup_np_attr(dtype_name);
    if (!dtype) return Ref();
    PyObject* args[2] = {shape.get(), dtype.get()};
    return Ref::steal(PyObject_Vectorcall(empty.get(), args, 1, state.kwnames_dtype));
}

enum Array { sum_l_cs, sum_cs, hsum, prod, vrow, row_l_cs, row_cs, n_arrays };

// The seven arrays of one call and their views, dropped and released in table order.
struct CallArrays {
    Ref arr[n_arrays];
    TypedView view[n_arrays];

    ~CallArrays() {
        for (Ref& a : arr) a.reset();
        for (TypedView& v : view) v.release();
    }
};

bool allocate(CallArrays& a, const CallSizes& s, int scratch_rows) {
    for (int i = 0; i < n_arrays; ++i) {
        Ref made;
        switch (i) {
            case sum_l_cs:
            case sum_cs: made = np_empty(Ref(), s.n_planes, state.str_float64); break;
            case hsum:
                made = np_empty(shape_3(s.height, state.int_5, s.out_w), 0, state.str_float32);
                break;
            case prod:
                made = np_empty(shape_3(scratch_rows, state.int_3, s.width), 0, state.str_float32);
                break;
            case vrow:
                made = np_empty(shape_3(scratch_rows, state.int_5, s.out_w), 0, state.str_float32);
                break;
            default: made = np_empty(Ref(), s.out_h, state.str_float64); break;
        }
        if (!made) {
            fail_call(line::arrays[i]);
            return false;
        }
        a.arr[i] = std::move(made);
    }
    for (int i = 0; i < n_arrays; ++i) {
        const ViewKind kind = (i == hsum || i == prod || i == vrow) ? ViewKind::scratch : ViewKind::sum;
        if (!a.view[i].acquire(a.arr[i].get(), kind)) {
            fail_call(line::array_views[i]);
            return false;
        }
    }
    return true;
}

void compute(const TypedView& planes1, const TypedView& planes2, const TypedView& kernel,
             float c1, float c2, const CallSizes& s, int scratch_rows, CallArrays& a) noexcept {
    const ConstPlanes p1 = planes1.strided3<const float>();
    const ConstPlanes p2 = planes2.strided3<const float>();
    const float* k = kernel.data<const float>();
    const Scratch hsum_s = a.view[hsum].strided3<float>();
    const Strided3<const float> hsum_c{hsum_s.data, hsum_s.stride0, hsum_s.stride1};
    const Scratch prod_s = a.view[prod].strided3<float>();
    const Scratch vrow_s = a.view[vrow].strided3<float>();
    double* rows_l_cs = a.view[row_l_cs].data<double>();
    double* rows_cs = a.view[row_cs].data<double>();
    double* sums_l_cs = a.view[sum_l_cs].data<double>();
    double* sums_cs = a.view[sum_cs].data<double>();
    const int team_h = team_size_for(scratch_rows, s.height);
    const int team_v = team_size_for(scratch_rows, s.out_h);
    const float two = 2.0f;
    for (Py_ssize_t n = 0; n < s.n_planes; ++n) {
        horizontal_moment_pass(p1, p2, k, s.width, s.taps, s.out_w, hsum_s, prod_s, n, s.height,
                               team_h);
        vertical_ssim_pass(k, s.taps, s.out_w, hsum_c, vrow_s, rows_l_cs, rows_cs, c1, c2, two,
                           s.out_h, team_v);
        double total_l_cs = 0.0;
        double total_cs = 0.0;
        for (Py_ssize_t r = 0; r < s.out_h; ++r) {
            total_l_cs = total_l_cs + rows_l_cs[r];
            total_cs = total_cs + rows_cs[r];
        }
        sums_l_cs[n] = total_l_cs;
        sums_cs[n] = total_cs;
    }
}

PyObject* plane_sums(const TypedView& planes1, const TypedView& planes2, const TypedView& kernel,
                     float c1, float c2, int num_threads, const CallSizes& s) {
    const int scratch_rows = scratch_rows_for(num_threads);
    CallArrays a;
    if (!allocate(a, s, scratch_rows)) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    compute(planes1, planes2, kernel, c1, c2, s, scratch_rows, a);
    Py_END_ALLOW_THREADS
    PyObject* result = PyTuple_Pack(2, a.arr[sum_l_cs].get(), a.arr[sum_cs].get());
    if (!result) return fail_call(line::result);
    return result;
}

// ---------------------------------------------------------------------------------------
// The entry point.

PyObject* shape_text(const TypedView& v) {
    return Py_BuildValue("(nnn)", v.extent(0), v.extent(1), v.extent(2));
}

bool check_shapes(const TypedView& planes1, const TypedView& planes2) {
    for (int axis = 0; axis < 3; ++axis) {
        if (planes1.extent(axis) == planes2.extent(axis)) continue;
        Ref s1 = Ref::steal(shape_text(planes1));
        Ref s2 = Ref::steal(shape_text(planes2));
        if (s1 && s2)
            PyErr_Format(PyExc_ValueError, "planes1 and planes2 must have the same shape, got %S vs %S.",
                         s1.get(), s2.get());
        return false;
    }
    return true;
}

bool check_window(Py_ssize_t height, Py_ssize_t width, Py_ssize_t taps) {
    if (taps > 0 && height >= taps && width >= taps) return true;
    PyErr_Format(PyExc_ValueError, "Planes of size %zdx%zd are smaller than the %zdx%zd window.",
                 height, width, taps, taps);
    return false;
}

PyObject* ssim_plane_sums_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Declared before the views, so the argument objects outlive them.
    Ref bound[n_params];
    if (!bind_arguments(args, nargs, kwnames, bound)) return fail_call(line::binding);

    struct InputViews {
        TypedView planes1, planes2, kernel;
        ~InputViews() {
            planes1.release();
            planes2.release();
            kernel.release();
        }
    } in;
    if (!in.planes1.acquire(bound[0].get(), ViewKind::plane)) return fail_call(line::planes1);
    if (!in.planes2.acquire(bound[1].get(), ViewKind::plane)) return fail_call(line::planes2);
    if (!in.kernel.acquire(bound[2].get(), ViewKind::kernel)) return fail_call(line::kernel);
    float c1 = 0.0f, c2 = 0.0f;
    if (!to_float32(bound[3].get(), c1)) return fail_call(line::c1);
    if (!to_float32(bound[4].get(), c2)) return fail_call(line::c2);
    int num_threads = 0;
    if (!to_int32(bound[5].get(), num_threads)) return fail_call(line::num_threads);

    if (!check_shapes(in.planes1, in.planes2)) return fail_call(line::shape);
    CallSizes s{};
    s.n_planes = in.planes1.extent(0);
    s.height = in.planes1.extent(1);
    s.width = in.planes1.extent(2);
    s.taps = in.kernel.extent(0);
    if (!check_window(s.height, s.width, s.taps)) return fail_call(line::window);
    s.out_h = s.height - s.taps + 1;
    s.out_w = s.width - s.taps + 1;
    return plane_sums(in.planes1, in.planes2, in.kernel, c1, c2, num_threads, s);
}

// No C++ exception may cross into the interpreter.
PyObject* ssim_plane_sums(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return ssim_plane_sums_entry(args, nargs, kwnames);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fail_call(line::binding);
    }
}

// ---------------------------------------------------------------------------------------
// Module initialisation.

PyMethodDef function_def = {
    "ssim_plane_sums", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ssim_plane_sums)),
    METH_FASTCALL | METH_KEYWORDS,
    "Reduce the SSIM component maps of aligned image planes to per-plane sums."};

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s && PyObject_Hash(s) == -1) Py_CLEAR(s);
    return s;
}

bool make_constants() {
    static const char* const names[n_params] = {"planes1", "planes2", "kernel",
                                                "c1",      "c2",      "num_threads"};
    for (Py_ssize_t i = 0; i < n_params; ++i)
        if (!(state.param_names[i] = interned(names[i]))) return false;
    return (state.str_np = interned("np")) && (state.str_empty = interned("empty")) &&
           (state.str_float32 = interned("float32")) && (state.str_float64 = interned("float64")) &&
           (state.int_3 = PyLong_FromLong(3)) && (state.int_5 = PyLong_FromLong(5));
}

int exec_module(PyObject* module) {
    state.module = Py_NewRef(module);
    state.globals = Py_NewRef(PyModule_GetDict(module));
    if (!make_constants()) return -1;
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins.get()) < 0) return -1;
    state.builtins = builtins.release();
    Ref dtype = Ref::steal(PyUnicode_InternFromString("dtype"));
    if (!dtype || !(state.kwnames_dtype = PyTuple_Pack(1, dtype.get()))) {
        add_traceback(init_name, line::init_other);
        return -1;
    }
    Ref numpy = Ref::steal(PyImport_ImportModuleLevel("numpy", state.globals, nullptr, nullptr, 0));
    if (!numpy || PyDict_SetItem(state.globals, state.str_np, numpy.get()) < 0) {
        add_traceback(init_name, line::init_numpy);
        return -1;
    }
    Ref function = Ref::steal(PyCFunction_NewEx(&function_def, nullptr, nullptr));
    if (!function || PyModule_AddObjectRef(module, "ssim_plane_sums", function.get()) < 0) {
        add_traceback(init_name, line::init_function);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_kernels",
    "Compiled kernels for the structural similarity metrics.",
    0,
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvane

PyMODINIT_FUNC PyInit__ssim_kernels() { return PyModuleDef_Init(&korvane::module_def); }
