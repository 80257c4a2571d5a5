// Module initialisation of _lowlevel.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef lowlevel_module = {
    PyModuleDef_HEAD_INIT, "_lowlevel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__lowlevel(void) { return PyModule_Create(&lowlevel_module); }
