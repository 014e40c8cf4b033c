/* The floor of a calendar call: `ty == "int"` and return the dates, with no
 * frame at all, as a METH_FASTCALL function (positional) and as a
 * METH_FASTCALL|METH_KEYWORDS one that matches the three keyword names. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Returns the third argument unchanged when the first equals "int" and raises TypeError otherwise;
   two entry points differ only in how they bind arguments before calling pick. */
static PyObject *int_str, *names[3];

static PyObject *pick(PyObject *ty, PyObject *dates) {
    /* An identical object counts as equal at once, so an interned "int" needs no text comparison;
       -1 means the comparison raised. */
    int eq = PyObject_RichCompareBool(ty, int_str, Py_EQ);
    if (eq < 0) return NULL;
    if (eq) return Py_NewRef(dates);
    PyErr_SetObject(PyExc_TypeError, ty);
    return NULL;
}

static PyObject *map_positional(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "takes exactly 3 arguments");
        return NULL;
    }
    return pick(args[0], args[2]);
}

static PyObject *map_keywords(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *bound[3] = {NULL, NULL, NULL};
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > 3) goto arity;
    for (Py_ssize_t i = 0; i < nargs; i++) bound[i] = args[i];
    /* Keyword values follow the positional ones in args. For map_keywords("int", dates=d, fmt=f),
       nargs is 1, so dates at j = 0 puts args[1] in bound[2]. Names are matched by identity, and
       an unknown name or a slot already filled goes to arity. */
    for (Py_ssize_t j = 0; j < nkw; j++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t i = 0;
        while (i < 3 && key != names[i]) i++;
        if (i == 3 || bound[i]) goto arity;
        bound[i] = args[nargs + j];
    }
    if (!bound[0] || !bound[1] || !bound[2]) goto arity;
    return pick(bound[0], bound[2]);
arity:
    PyErr_SetString(PyExc_TypeError, "bad arguments");
    return NULL;
}

static PyMethodDef methods[] = {
    {"map_positional", (PyCFunction)(void (*)(void))map_positional, METH_FASTCALL, NULL},
    {"map_keywords", (PyCFunction)(void (*)(void))map_keywords, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "calendar_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_calendar_floor(void) {
    /* Interned so that map_keywords can match a call's interned keyword names by pointer. */
    int_str = PyUnicode_InternFromString("int");
    names[0] = PyUnicode_InternFromString("ty");
    names[1] = PyUnicode_InternFromString("fmt");
    names[2] = PyUnicode_InternFromString("dates");
    return PyModule_Create(&def);
}
