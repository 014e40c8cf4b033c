/* Floor of get_share_transformation: the same pandas operations called from
 * minimal C, with the gateway, pandas and the validator handed in once by
 * setup(gid, pd, ensure_list_of_string) instead of looked up, no argument
 * binding beyond one optional positional argument and no traceback entry.
 *
 *     basic_floor.setup(gid, pd, ensure_list_of_string)
 *     basic_floor.get_share_transformation(predecessor=None)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Builds a table of share code changes through CPython's C API: setup stores three host objects,
   and get_share_transformation uses them to fetch a table, reshape it and return it sorted. A call
   passes a truthy argument through the validator, asks the gateway for data and a status code, has
   complete fill in columns in place, then selects, filters, sorts and renumbers the rows. setup
   has to run first, because the call uses the stored references as they stand. The names and
   constants are made at import by intern_all. */
static PyObject *gateway, *pandas, *validator;
static PyObject *s_get_code_change, *s_is_success_code, *s_columns, *s_to_datetime, *s_isin, *s_sort_values,
    *s_reset_index, *s_format, *s_predecessor, *s_successor, *s_effective_date, *s_current_code,
    *s_share_conversion_ratio, *s_predecessor_delisted, *s_discretionary_execution, *s_predecessor_delisted_date,
    *s_event, *s_code_change, *s_fail, *full_ratio, *drop_names;

static PyObject *setup(PyObject *self, PyObject *args) {
    PyObject *g, *p, *v;
    (void)self;
    if (!PyArg_ParseTuple(args, "OOO", &g, &p, &v)) return NULL;
    /* The parsed arguments are borrowed, so each gets a reference of its own. Py_XSETREF accepts
       the null of a first call and releases what an earlier call stored, so setup may be repeated
       with other objects. */
    Py_XSETREF(gateway, Py_NewRef(g));
    Py_XSETREF(pandas, Py_NewRef(p));
    Py_XSETREF(validator, Py_NewRef(v));
    Py_RETURN_NONE;
}

static PyObject *list_of(Py_ssize_t n, PyObject **items) {
    PyObject *list = PyList_New(n);
    if (!list) return NULL;
    /* PyList_SET_ITEM steals the reference it is given, hence a new one for each borrowed item. */
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list, i, Py_NewRef(items[i]));
    return list;
}

/* Does df[target] = pandas.to_datetime(df["effective_date"]): the source column is fixed and only
   the destination varies. */
static int convert_into(PyObject *df, PyObject *target) {
    PyObject *column = PyObject_GetItem(df, s_effective_date);
    if (!column) return -1;
    PyObject *converted = PyObject_CallMethodOneArg(pandas, s_to_datetime, column);
    Py_DECREF(column);
    if (!converted) return -1;
    int status = PyObject_SetItem(df, target, converted);
    Py_DECREF(converted);
    return status;
}

/* Steps done in place on the gateway's table.  The extra reference held by
 * the caller matches the interpreter's: pandas reads reference counts to spot
 * chained assignment. */
static int complete(PyObject *df) {
    PyObject *names[] = {s_predecessor, s_effective_date, s_current_code, s_successor};
    PyObject *columns = list_of(4, names);
    if (!columns) return -1;
    /* Renames by position, so the table must arrive with four columns in this order; pandas raises
       ValueError for another number. */
    int status = PyObject_SetAttr(df, s_columns, columns);
    Py_DECREF(columns);
    /* The chain stops at the first failure and leaves earlier assignments on the table.
       predecessor_delisted_date is filled before effective_date is overwritten, so both
       conversions read the column as the gateway delivered it. */
    if (status < 0 || PyObject_SetItem(df, s_share_conversion_ratio, full_ratio) < 0 ||
        PyObject_SetItem(df, s_predecessor_delisted, Py_True) < 0 ||
        PyObject_SetItem(df, s_discretionary_execution, Py_False) < 0 ||
        convert_into(df, s_predecessor_delisted_date) < 0 || convert_into(df, s_effective_date) < 0 ||
        PyObject_SetItem(df, s_event, s_code_change) < 0)
        return -1;
    return 0;
}

static PyObject *get_share_transformation(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)self;
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "get_share_transformation() takes at most 1 argument");
        return NULL;
    }
    PyObject *predecessor = nargs ? args[0] : Py_None;
    PyObject *wanted = NULL, *answer = NULL, *df = NULL, *result = NULL;
    int truth = PyObject_IsTrue(predecessor);
    if (truth < 0) return NULL;
    /* A falsy argument such as None or [] skips the validator and is kept as it is; the later
       truth test on wanted then leaves the rows unfiltered. */
    wanted = truth ? PyObject_CallOneArg(validator, predecessor) : Py_NewRef(predecessor);
    if (!wanted) return NULL;

    answer = PyObject_CallMethodNoArgs(gateway, s_get_code_change);
    if (!answer) goto done;
    if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) != 3) {
        PyErr_SetString(PyExc_ValueError, "expected a three-item tuple");
        goto done;
    }
    df = Py_NewRef(PyTuple_GET_ITEM(answer, 0));
    /* Both are borrowed from the tuple, so answer must stay alive until the failure text is built. */
    PyObject *code = PyTuple_GET_ITEM(answer, 1), *msg = PyTuple_GET_ITEM(answer, 2);
    PyObject *judged = PyObject_CallMethodOneArg(gateway, s_is_success_code, code);
    if (!judged) goto done;
    truth = PyObject_IsTrue(judged);
    Py_DECREF(judged);
    if (truth < 0) goto done;
    if (!truth) {
        /* With code 7 and msg "down" the text ends in "fail.7down". If formatting fails, its own
           exception propagates instead. */
        PyObject *text = PyObject_CallMethod(s_fail, "format", "OO", code, msg);
        if (text) {
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
        }
        goto done;
    }
    Py_CLEAR(answer);  /* the table's references: this function's and the caller's */

    Py_INCREF(df);
    int status = complete(df);
    Py_DECREF(df);
    if (status < 0) goto done;

    PyObject *nine[] = {s_predecessor, s_successor, s_effective_date, s_current_code, s_share_conversion_ratio,
                        s_predecessor_delisted, s_discretionary_execution, s_predecessor_delisted_date, s_event};
    PyObject *selection = list_of(9, nine);
    if (!selection) goto done;
    /* The new table is computed before the old one is released. On failure df becomes null, which
       the cleanup at done accepts. */
    Py_SETREF(df, PyObject_GetItem(df, selection));
    Py_DECREF(selection);
    if (!df) goto done;

    truth = PyObject_IsTrue(wanted);
    if (truth < 0) goto done;
    if (truth) {
        PyObject *column = PyObject_GetItem(df, s_predecessor);
        if (!column) goto done;
        PyObject *mask = PyObject_CallMethodOneArg(column, s_isin, wanted);
        Py_DECREF(column);
        if (!mask) goto done;
        Py_SETREF(df, PyObject_GetItem(df, mask));
        Py_DECREF(mask);
        if (!df) goto done;
    }
    PyObject *sorted = PyObject_CallMethodOneArg(df, s_sort_values, s_predecessor);
    if (!sorted) goto done;
    PyObject *call[] = {sorted, Py_True};
    /* The count 1 covers sorted, the receiver; Py_True follows as the value of the keyword in
       drop_names. drop=True discards the old row labels, so the result is numbered from 0. */
    result = PyObject_VectorcallMethod(s_reset_index, call, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, drop_names);
    Py_DECREF(sorted);
done:
    Py_XDECREF(df);
    Py_XDECREF(answer);
    Py_XDECREF(wanted);
    return result;
}

/* get_share_transformation is METH_FASTCALL without METH_KEYWORDS, so its argument can be passed
   by position only. */
static PyMethodDef methods[] = {
    {"setup", setup, METH_VARARGS, "setup(gid, pd, ensure_list_of_string)"},
    {"get_share_transformation", (PyCFunction)(void (*)(void))get_share_transformation, METH_FASTCALL,
     "get_share_transformation(predecessor=None)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "basic_floor", NULL, -1, methods, NULL, NULL, NULL, NULL};

static int intern_all(void) {
    struct {
        PyObject **slot;
        const char *text;
    } strings[] = {
        {&s_get_code_change, "get_code_change"},
        {&s_is_success_code, "is_success_code"},
        {&s_columns, "columns"},
        {&s_to_datetime, "to_datetime"},
        {&s_isin, "isin"},
        {&s_sort_values, "sort_values"},
        {&s_reset_index, "reset_index"},
        {&s_format, "format"},
        {&s_predecessor, "predecessor"},
        {&s_successor, "successor"},
        {&s_effective_date, "effective_date"},
        {&s_current_code, "current_code"},
        {&s_share_conversion_ratio, "share_conversion_ratio"},
        {&s_predecessor_delisted, "predecessor_delisted"},
        {&s_discretionary_execution, "discretionary_execution"},
        {&s_predecessor_delisted_date, "predecessor_delisted_date"},
        {&s_event, "event"},
        {&s_code_change, "code_change"},
        {&s_fail, "get_code_change  fail.{}{}"},
    };
    /* The bound comes from the table itself, so a new string needs only its variable and a row
       here. */
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; i++)
        if (!(*strings[i].slot = PyUnicode_InternFromString(strings[i].text))) return -1;
    if (!(full_ratio = PyFloat_FromDouble(1.0))) return -1;
    if (!(drop_names = Py_BuildValue("(s)", "drop"))) return -1;
    return 0;
}

PyMODINIT_FUNC PyInit_basic_floor(void) {
    if (intern_all() < 0) return NULL;
    return PyModule_Create(&module);
}
