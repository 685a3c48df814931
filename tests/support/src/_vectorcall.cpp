// call(func, args, kwnames): a raw vectorcall of func, for calls that Python's own call syntax
// cannot make (keyword names that are not str, or str subclasses passed through unchanged).
// args holds the positional arguments followed by one value per keyword name; kwnames is a
// tuple of names (any objects) or None.
#include <Python.h>

namespace {

PyObject* call(PyObject*, PyObject* const* argv, Py_ssize_t argc) {
    if (argc != 3) {
        PyErr_SetString(PyExc_TypeError, "call(func, args, kwnames) takes 3 arguments");
        return nullptr;
    }
    PyObject* func = argv[0];
    PyObject* args = argv[1];
    PyObject* kwnames = argv[2] == Py_None ? nullptr : argv[2];
    if (!PyTuple_Check(args) || (kwnames && !PyTuple_Check(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "args must be a tuple and kwnames a tuple or None");
        return nullptr;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args) - nkw;
    if (nargs < 0) {
        PyErr_SetString(PyExc_ValueError, "args holds fewer values than kwnames has names");
        return nullptr;
    }
    // The tuple keeps every value alive for the duration of the call.
    return PyObject_Vectorcall(func, &PyTuple_GET_ITEM(args, 0), static_cast<size_t>(nargs),
                               kwnames);
}

PyMethodDef methods[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)), METH_FASTCALL,
     "call(func, args, kwnames): vectorcall func with args and the keyword-name tuple kwnames."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vectorcall", "Raw vectorcalls for the korvane tests.", 0, methods,
    slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__vectorcall() { return PyModuleDef_Init(&module_def); }
