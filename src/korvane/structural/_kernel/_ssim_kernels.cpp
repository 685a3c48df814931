// The extension module korvane.structural._kernel._ssim_kernels: module definition and
// initialisation, the entry point ssim_plane_sums with its binding and validation, and the
// driver that runs the two parallel passes for every plane pair.
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "buffer_views.hpp"
#include "interpreter_lock.hpp"
#include "py_ref.hpp"
#include "ssim_passes.hpp"
#include "thread_teams.hpp"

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
// Process-wide state: written only by the two initialisation steps, read by every call, and
// never released (not even at interpreter shutdown), so calls never see it torn down.

struct ModuleState {
    std::int64_t main_interpreter_id = -1;
    PyObject* module = nullptr;
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    PyObject* param_names[6] = {};
    PyObject* str_np = nullptr;
    PyObject* str_empty = nullptr;
    PyObject* str_dtype = nullptr;
    PyObject* str_float32 = nullptr;
    PyObject* str_float64 = nullptr;
    PyObject* str_numpy = nullptr;
    PyObject* str_function = nullptr;
    PyObject* str_test = nullptr;
    PyObject* str_module_name = nullptr;
    PyObject* str_source_file = nullptr;
    PyObject* str_function_doc = nullptr;
    PyObject* kwnames_dtype = nullptr;
    PyObject* int_3 = nullptr;
    PyObject* int_5 = nullptr;
    PyObject* code = nullptr;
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

    void abandon() noexcept {
        for (Ref& a : arr) a.abandon();
        for (TypedView& v : view) v.abandon();
    }
};

constexpr const char* array_names[n_arrays] = {"sum_l_cs_arr", "sum_cs_arr", "hsum_arr",
                                               "prod_arr",     "vrow_arr",   "row_l_cs_arr",
                                               "row_cs_arr"};

struct RequestedShape {
    int axes;
    Py_ssize_t extent[3];
};

RequestedShape requested_shape(int i, const CallSizes& s, int scratch_rows) {
    switch (i) {
        case sum_l_cs:
        case sum_cs: return {1, {s.n_planes, 0, 0}};
        case hsum: return {3, {s.height, moment_channels, s.out_w}};
        case prod: return {3, {scratch_rows, 3, s.width}};
        case vrow: return {3, {scratch_rows, moment_channels, s.out_w}};
        default: return {1, {s.out_h, 0, 0}};
    }
}

PyObject* shape_tuple(int axes, const Py_ssize_t* extent) {
    return axes == 1 ? Py_BuildValue("(n)", extent[0])
                     : Py_BuildValue("(nnn)", extent[0], extent[1], extent[2]);
}

// The passes write every element of the shapes they were asked for, so an `np` whose `empty`
// hands back other extents must be refused before they run.
bool check_extents(int i, const TypedView& view, const RequestedShape& want) {
    Py_ssize_t got[3] = {};
    bool same = true;
    for (int axis = 0; axis < want.axes; ++axis) {
        got[axis] = view.extent(axis);
        same = same && got[axis] == want.extent[axis];
    }
    if (same) return true;
    Ref got_text = Ref::steal(shape_tuple(want.axes, got));
    Ref want_text = Ref::steal(shape_tuple(want.axes, want.extent));
    if (got_text && want_text)
        PyErr_Format(PyExc_ValueError, "np.empty returned an array of shape %S for %s, expected %S",
                     got_text.get(), array_names[i], want_text.get());
    return false;
}

bool is_scratch(int i) { return i == hsum || i == prod || i == vrow; }

Ref make_array(const RequestedShape& want, bool scratch) {
    PyObject* dtype = scratch ? state.str_float32 : state.str_float64;
    if (want.axes == 1) return np_empty(Ref(), want.extent[0], dtype);
    // The channel extents are the ints made once at import.
    PyObject* channels = want.extent[1] == 3 ? state.int_3 : state.int_5;
    return np_empty(shape_3(want.extent[0], channels, want.extent[2]), 0, dtype);
}

bool allocate(CallArrays& a, const CallSizes& s, int scratch_rows) {
    for (int i = 0; i < n_arrays; ++i) {
        a.arr[i] = make_array(requested_shape(i, s, scratch_rows), is_scratch(i));
        if (!a.arr[i]) {
            fail_call(line::arrays[i]);
            return false;
        }
    }
    for (int i = 0; i < n_arrays; ++i) {
        const ViewKind kind = is_scratch(i) ? ViewKind::scratch : ViewKind::sum;
        if (!a.view[i].acquire(a.arr[i].get(), kind) ||
            !check_extents(i, a.view[i], requested_shape(i, s, scratch_rows))) {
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
    // The first pass writes hsum, the second only reads it.
    const Scratch hsum_s = a.view[hsum].strided3<float>();
    const Strided3<const float> hsum_c = a.view[hsum].strided3<const float>();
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
    run_without_lock([&] { compute(planes1, planes2, kernel, c1, c2, s, scratch_rows, a); },
                     [&] { a.abandon(); });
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
    // The interpreter is ending this thread as it takes the lock back (run_without_lock):
    // the arguments and their views are left alone.
    const auto abandon_inputs = [&] {
        in.planes1.abandon();
        in.planes2.abandon();
        in.kernel.abandon();
        for (Ref& arg : bound) arg.abandon();
    };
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
    try {
        return plane_sums(in.planes1, in.planes2, in.kernel, c1, c2, num_threads, s);
    } catch (abi::__forced_unwind&) {
        abandon_inputs();
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// The function object. A small type of the module's own rather than a builtin function, so
// that it can show the attributes of a Python function (globals, code, defaults, a dictionary)
// that introspection and pickling read, while its calls go straight to the entry point.

struct KernelFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* annotations;
    PyObject* dict;
};

KernelFunction* as_function(PyObject* self) { return reinterpret_cast<KernelFunction*>(self); }

// No C++ exception may cross into the interpreter. The forced unwinding of a thread that the
// interpreter ends must go on, or glibc aborts the process.
PyObject* call_function(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return ssim_plane_sums_entry(args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in ssim_plane_sums");
    }
    return fail_call(line::binding);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    KernelFunction* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Calls never read these fields, so a cleared function object still calls safely.
int function_clear(PyObject* self) {
    KernelFunction* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<compiled function %U>", as_function(self)->qualname);
}

// Pickled by reference: the qualified name, found again in the module named by __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
    PyObject* qualname = as_function(self)->qualname;
    if (!qualname) {
        PyErr_SetString(PyExc_AttributeError, "__qualname__");
        return nullptr;
    }
    return Py_NewRef(qualname);
}

PyObject* get_none(PyObject*, void*) { return Py_NewRef(Py_None); }

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(KernelFunction, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(KernelFunction, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(KernelFunction, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(KernelFunction, doc), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(KernelFunction, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(KernelFunction, code), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(KernelFunction, annotations), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type: it lives for the process like the rest of the module's state. Without a
// tp_new it cannot be instantiated from Python.
PyTypeObject function_type = [] {
    PyTypeObject t{};
    const PyVarObject head = {PyObject_HEAD_INIT(nullptr) 0};
    t.ob_base = head;
    t.tp_name = "korvane.structural._kernel._ssim_kernels.compiled_function";
    t.tp_basicsize = sizeof(KernelFunction);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(KernelFunction, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_dictoffset = offsetof(KernelFunction, dict);
    return t;
}();

PyObject* new_function() {
    if (!(function_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&function_type) < 0)
        return nullptr;
    Ref annotations = Ref::steal(PyDict_New());
    Ref dict = Ref::steal(PyDict_New());
    if (!annotations || !dict) return nullptr;
    KernelFunction* f = PyObject_GC_New(KernelFunction, &function_type);
    if (!f) return nullptr;
    f->vectorcall = call_function;
    f->name = Py_NewRef(state.str_function);
    f->qualname = Py_NewRef(state.str_function);
    f->module = Py_NewRef(state.str_module_name);
    f->doc = Py_NewRef(state.str_function_doc);
    f->globals = Py_NewRef(state.globals);
    f->code = Py_NewRef(state.code);
    f->annotations = annotations.release();
    f->dict = dict.release();
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

// ---------------------------------------------------------------------------------------
// Constant strings, stored as plain text and created once at the first exec step.

constexpr const char* function_doc =
    "\n"
    "    Reduce the SSIM component maps of aligned image planes to per-plane sums.\n"
    "\n"
    "    For every plane pair the five local moments are estimated under the\n"
    "    separable window ``kernel x kernel`` in \"valid\" mode, the luminance and\n"
    "    contrast-structure values are formed per output pixel, and their products\n"
    "    and the contrast-structure values are summed over the whole map. Dividing\n"
    "    the sums by ``(H - k + 1) * (W - k + 1)`` yields the map means used by\n"
    "    SSIM (``luminance * contrast_structure``) and MS-SSIM\n"
    "    (``contrast_structure`` at intermediate scales).\n"
    "\n"
    "    :param planes1: ``(N, H, W)`` C-contiguous ``float32`` image planes.\n"
    "    :param planes2: ``(N, H, W)`` planes aligned with ``planes1``.\n"
    "    :param kernel: One-dimensional, symmetric window kernel of length ``k``.\n"
    "    :param c1: Luminance stabilization constant ``(k1 * L) ** 2``.\n"
    "    :param c2: Contrast stabilization constant ``(k2 * L) ** 2``.\n"
    "    :return: A ``(sum_l_cs, sum_cs)`` tuple of ``(N,)`` ``float64`` arrays\n"
    "        holding the map sums of ``luminance * contrast_structure`` and of\n"
    "        ``contrast_structure``.\n"
    "    :raises ValueError: If the plane batches differ in shape or a plane is\n"
    "        smaller than the window.\n"
    "    ";

struct ConstantString {
    PyObject** slot;
    const char* text;
    bool identifier;
};

// Identifiers are interned, so the binding can match keyword names by identity; every hash is
// computed now, so dictionary lookups by these names never hash during a call.
bool make_string(const ConstantString& c) {
    if (*c.slot) return true;
    Ref s = Ref::steal(c.identifier ? PyUnicode_InternFromString(c.text) : PyUnicode_FromString(c.text));
    if (!s || PyObject_Hash(s.get()) == -1) return false;
    *c.slot = s.release();
    return true;
}

// Each object is made only while its slot is empty, so a retry after a failed import neither
// leaks nor replaces what an earlier attempt made.
bool make_constants() {
    static const char* const names[n_params] = {"planes1", "planes2", "kernel",
                                                "c1",      "c2",      "num_threads"};
    for (Py_ssize_t i = 0; i < n_params; ++i)
        if (!make_string({&state.param_names[i], names[i], true})) return false;
    const ConstantString strings[] = {
        {&state.str_np, "np", true},
        {&state.str_empty, "empty", true},
        {&state.str_dtype, "dtype", true},
        {&state.str_float32, "float32", true},
        {&state.str_float64, "float64", true},
        {&state.str_numpy, "numpy", true},
        {&state.str_function, "ssim_plane_sums", true},
        {&state.str_test, "__test__", true},
        {&state.str_module_name, module_name, false},
        {&state.str_source_file, source_file, false},
        {&state.str_function_doc, function_doc, false},
        {&state.empty_str, "", false},
    };
    for (const ConstantString& c : strings)
        if (!make_string(c)) return false;
    if (!state.empty_tuple && !(state.empty_tuple = PyTuple_New(0))) return false;
    if (!state.empty_bytes && !(state.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0)))
        return false;
    if (!state.int_3 && !(state.int_3 = PyLong_FromLong(3))) return false;
    return state.int_5 || (state.int_5 = PyLong_FromLong(5));
}

// The code object that introspection reads: the six parameters, then the entry point's locals.
constexpr const char* code_varnames[] = {
    "planes1",  "planes2",  "kernel",       "c1",           "c2",         "num_threads",
    "n_planes", "height",   "width",        "taps",         "out_h",      "out_w",
    "sum_l_cs_arr", "sum_cs_arr", "hsum_arr", "prod_arr",   "vrow_arr",   "row_l_cs_arr",
    "row_cs_arr", "sum_l_cs", "sum_cs",     "hsum",         "prod",       "vrow",
    "row_l_cs", "row_cs",   "n",            "h",            "ho",         "w",
    "wo",       "j",        "t",            "r",            "k0",         "kj",
    "a",        "b",        "mu1",          "mu2",          "e11",        "e22",
    "e12",      "mu12",     "mu11",         "mu22",         "lum",        "cs",
    "two",      "acc_l_cs", "acc_cs",       "total_l_cs",   "total_cs",
};
constexpr int n_varnames = static_cast<int>(std::size(code_varnames));
static_assert(n_varnames == 53);

bool make_code() {
    if (state.code) return true;
    Ref varnames = Ref::steal(PyTuple_New(n_varnames));
    if (!varnames) return false;
    for (int i = 0; i < n_varnames; ++i) {
        PyObject* name = PyUnicode_InternFromString(code_varnames[i]);
        if (!name) return false;
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    // The body of an empty code object raises AssertionError when run, so executing this
    // code object by hand fails cleanly instead of running off the end of no bytecode.
    Ref body = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(source_file, "ssim_plane_sums", line::init_function)));
    if (!body) return false;
    Ref bytecode = Ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(body.get())));
    Ref linetable = Ref::steal(PyObject_GetAttrString(body.get(), "co_linetable"));
    if (!bytecode || !linetable) return false;
    const int stacksize = reinterpret_cast<PyCodeObject*>(body.get())->co_stacksize;
    state.code = reinterpret_cast<PyObject*>(PyUnstable_Code_New(
        static_cast<int>(n_params), 0, n_varnames, stacksize, CO_OPTIMIZED | CO_NEWLOCALS,
        bytecode.get(), state.empty_tuple, state.empty_tuple, varnames.get(), state.empty_tuple,
        state.empty_tuple, state.str_source_file, state.str_function, state.str_function,
        line::init_function, linetable.get(), state.empty_bytes));
    return state.code != nullptr;
}

// ---------------------------------------------------------------------------------------
// Module initialisation: the create step, then the exec step.

// Copies one attribute of the import spec into the new module. A missing attribute is
// skipped; None is copied only where `none_too` says so.
bool copy_spec_attribute(PyObject* spec, const char* from, PyObject* module, const char* to,
                         bool none_too) {
    PyObject* value = nullptr;
    const int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found < 0) return false;
    Ref held = Ref::steal(value);
    if (found == 0 || (value == Py_None && !none_too)) return true;
    return PyObject_SetAttrString(module, to, value) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    const std::int64_t id =
        PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1) return nullptr;
    if (state.main_interpreter_id == -1) {
        state.main_interpreter_id = id;
    } else if (state.main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // Once loaded, the module is the only instance in the process.
    if (state.module) return Py_NewRef(state.module);
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* m = module.get();
    if (!copy_spec_attribute(spec, "loader", m, "__loader__", true) ||
        !copy_spec_attribute(spec, "origin", m, "__file__", true) ||
        !copy_spec_attribute(spec, "parent", m, "__package__", true) ||
        !copy_spec_attribute(spec, "submodule_search_locations", m, "__path__", false))
        return nullptr;
    return module.release();
}

// The version of the running interpreter. Test-only builds define KORVANE_FAKE_RUNTIME_VERSION
// to exercise the mismatch warning, which the real interpreter cannot produce.
unsigned long runtime_version() {
#ifdef KORVANE_FAKE_RUNTIME_VERSION
    return KORVANE_FAKE_RUNTIME_VERSION;
#else
    return Py_Version;
#endif
}

// Only the major and minor version matter; micro version and release level are ignored.
bool check_version() {
    const unsigned long version = runtime_version();
    const int major = static_cast<int>((version >> 24) & 0xFF);
    const int minor = static_cast<int>((version >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Records the module and readies the process-wide constants; these failures add no
// traceback entry.
bool prepare(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) return false;
    state.module = Py_NewRef(module);
    // A retry after a failed import replaces the namespace of the failed module.
    Py_XSETREF(state.globals, Py_NewRef(globals));
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins.get()) < 0)
        return false;
    Py_XSETREF(state.builtins, builtins.release());
    return check_version() && make_constants();
}

// The interpreter's import machinery registers the module itself; this covers loaders that
// execute it without doing so.
bool register_module(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyMapping_HasKeyWithError(modules, state.str_module_name);
    if (present < 0) return false;
    return present || PyObject_SetItem(modules, state.str_module_name, module) == 0;
}

bool make_call_constants() {
    if (!state.kwnames_dtype && !(state.kwnames_dtype = PyTuple_Pack(1, state.str_dtype)))
        return false;
    return make_code();
}

// Takes numpy from sys.modules when it is there, else imports it with this module's namespace
// as the importer's globals.
bool bind_numpy() {
    Ref numpy = Ref::steal(
        PyImport_ImportModuleLevelObject(state.str_numpy, state.globals, nullptr, nullptr, 0));
    return numpy && PyDict_SetItem(state.globals, state.str_np, numpy.get()) == 0;
}

bool bind_function() {
    Ref function = Ref::steal(new_function());
    return function && PyDict_SetItem(state.globals, state.str_function, function.get()) == 0;
}

bool bind_test_dict() {
    Ref test = Ref::steal(PyDict_New());
    return test && PyDict_SetItem(state.globals, state.str_test, test.get()) == 0;
}

// Fills the namespace; each failure adds the init traceback entry of its line. The typed
// buffer views need no one-time preparation.
bool fill_namespace(PyObject* module) {
    int failed_line = 0;
    if (!register_module(module) || !make_call_constants())
        failed_line = line::init_other;
    else if (!bind_numpy())
        failed_line = line::init_numpy;
    else if (!bind_function())
        failed_line = line::init_function;
    else if (!bind_test_dict())
        failed_line = line::init_other;
    if (failed_line == 0) return true;
    add_traceback(init_name, failed_line);
    return false;
}

int exec_module(PyObject* module) {
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_ssim_kernels' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    if (prepare(module) && fill_namespace(module)) return 0;
    // Back to not loaded: a later import starts again from the create step.
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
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
