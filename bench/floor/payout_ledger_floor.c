/* Floors of the dividend store's queries, with no frame, no cache wrapper and
 * no attribute chains:
 *
 *   miss(table, shift, code): the host operations a cache miss needs, given the
 *     stored table and the bound get_next_trading_date:
 *         ret = table[table.index == code].to_records(index=False)
 *         for i in range(len(ret)):
 *             ret[i][0] = int(shift(str(ret[i][0]), n=-1).strftime("%Y%m%d"))
 *   remember(store, code, value) / hit(store, code): a plain dict keyed by the
 *     (store, code) pair, the least a cache hit can cost. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Provides the work of a cache miss and a bare dictionary cache as separate calls. miss selects
   the rows for a code, turns them into records and has shift_one rewrite the first field of each;
   it neither reads nor fills the cache. remember and hit share the process-wide dict, and a pair
   must be remembered before hit can return it. */
static PyObject *s_index, *s_to_records, *s_strftime, *s_format, *k_index, *k_n, *zero, *minus_one, *cache;

/* ret[i][0] = int(shift(str(ret[i][0]), n=-1).strftime("%Y%m%d")); -1 on failure. */
static int shift_one(PyObject *ret, Py_ssize_t i, PyObject *shift) {
    PyObject *record = PySequence_GetItem(ret, i);
    if (!record) return -1;
    PyObject *field = PyObject_GetItem(record, zero);
    Py_DECREF(record);
    if (!field) return -1;
    PyObject *text = PyObject_Str(field);
    Py_DECREF(field);
    if (!text) return -1;
    /* The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET: a bound method may put its
       self there instead of copying the arguments. text is the one positional argument and
       minus_one the value of n. */
    PyObject *argv[3] = {NULL, text, minus_one};
    PyObject *day = PyObject_Vectorcall(shift, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_n);
    Py_DECREF(text);
    if (!day) return -1;
    PyObject *formatted = PyObject_CallMethodOneArg(day, s_strftime, s_format);
    Py_DECREF(day);
    if (!formatted) return -1;
    /* For a field of 20240105, shift receives "20240105"; if it answers 4 January 2024, the
       formatted text is "20240104" and the integer 20240104 is stored. */
    PyObject *value = PyNumber_Long(formatted);
    Py_DECREF(formatted);
    if (!value) return -1;
    /* The record is fetched again because the Python statement evaluates ret[i] anew for its
       assignment. A NumPy record is a view of its array, so setting field 0 changes ret itself. */
    record = PySequence_GetItem(ret, i);
    if (!record) {
        Py_DECREF(value);
        return -1;
    }
    int status = PyObject_SetItem(record, zero, value);
    Py_DECREF(record);
    Py_DECREF(value);
    return status;
}

static PyObject *miss(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "miss(table, shift, code)");
        return NULL;
    }
    PyObject *table = args[0], *shift = args[1], *code = args[2];
    PyObject *index = PyObject_GetAttr(table, s_index);
    if (!index) return NULL;
    /* Compares element by element, giving the mask that picks the rows; when nothing matches, ret
       is empty and the loop below does nothing. */
    PyObject *mask = PyObject_RichCompare(index, code, Py_EQ);
    Py_DECREF(index);
    if (!mask) return NULL;
    PyObject *df = PyObject_GetItem(table, mask);
    Py_DECREF(mask);
    if (!df) return NULL;
    PyObject *to_records = PyObject_GetAttr(df, s_to_records);
    Py_DECREF(df);
    if (!to_records) return NULL;
    PyObject *argv[2] = {NULL, Py_False};
    /* No positional arguments, only index=False. With the index included, field 0 would be the
       index instead of the first column that shift_one expects. */
    PyObject *ret = PyObject_Vectorcall(to_records, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, k_index);
    Py_DECREF(to_records);
    if (!ret) return NULL;
    Py_ssize_t n = PyObject_Length(ret);
    if (n < 0) goto fail;
    for (Py_ssize_t i = 0; i < n; i++)
        if (shift_one(ret, i, shift) < 0) goto fail;
    return ret;
fail:
    Py_DECREF(ret);
    return NULL;
}

static PyObject *remember(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "remember(store, code, value)");
        return NULL;
    }
    /* Both parts must be hashable or the dict raises TypeError. The entry holds references to
       store, code and value, and storing an equal pair again replaces the value. */
    PyObject *key = PyTuple_Pack(2, args[0], args[1]);
    if (!key) return NULL;
    int status = PyDict_SetItem(cache, key, args[2]);
    Py_DECREF(key);
    return status < 0 ? NULL : Py_NewRef(Py_None);
}

static PyObject *hit(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "hit(store, code)");
        return NULL;
    }
    PyObject *key = PyTuple_Pack(2, args[0], args[1]);
    if (!key) return NULL;
    PyObject *value = PyDict_GetItemWithError(cache, key);
    Py_DECREF(key);
    if (!value) {
        /* A missing key sets no exception by itself, unlike a failed hash or comparison, whose
           error is kept. */
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "not remembered");
        return NULL;
    }
    /* The dict only lends the value, so the caller gets a reference of its own. */
    return Py_NewRef(value);
}

static PyMethodDef methods[] = {
    {"miss", (PyCFunction)(void (*)(void))miss, METH_FASTCALL, NULL},
    {"remember", (PyCFunction)(void (*)(void))remember, METH_FASTCALL, NULL},
    {"hit", (PyCFunction)(void (*)(void))hit, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "payout_ledger_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_payout_ledger_floor(void) {
    s_index = PyUnicode_InternFromString("index");
    s_to_records = PyUnicode_InternFromString("to_records");
    s_strftime = PyUnicode_InternFromString("strftime");
    s_format = PyUnicode_InternFromString("%Y%m%d");
    k_index = Py_BuildValue("(s)", "index");
    k_n = Py_BuildValue("(s)", "n");
    zero = PyLong_FromLong(0);
    minus_one = PyLong_FromLong(-1);
    cache = PyDict_New();
    /* The creations are checked together, so the module exists only if all its constants and the
       cache do. */
    if (!s_index || !s_to_records || !s_strftime || !s_format || !k_index || !k_n || !zero || !minus_one || !cache)
        return NULL;
    return PyModule_Create(&def);
}
