/* The floor of the lazily-filled tick: the same class, built at import on the
 * host's TickObject, whose methods are bare C functions doing only the host
 * operations the tick needs (attribute reads and writes, the super() call, the
 * bar request).  No argument binding beyond a count check, no traceback entries,
 * attribute reads straight through the type's hook.
 * The module globals DeferredQuote, datetime and Environment are read from the
 * module's dict on every use, so a benchmark may rebind them as on the other
 * contenders. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Creates a tick class at import whose price properties share one bar, requested on first use and
   then kept on the instance. A price getter reads the _bar property; bar returns the stored value
   or has lookup ask the environment's data proxy for it. exec_floor must finish before a tick is
   made, because it creates the interned names, the module globals and the class that the other
   functions use. */
static PyObject *globals;
static PyObject *s_bar, *s_bar_property, *s_trading_date, *s_market_code, *s_init, *s_datetime, *s_combine,
    *s_time, *s_get_instance, *s_data_proxy, *s_get_bar, *s_daily, *s_frequency_kw, *s_end_of_day,
    *s_DeferredQuote, *s_Environment;
static PyObject *s_prices[5];
static PyObject *super_type;

/* Returns a new reference, though the dict lends only a borrowed one. NameError is raised only
   when the lookup itself set no exception, so a real error is not masked. */
static PyObject *global(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    Py_XINCREF(v);
    return v;
}

static PyObject *init(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    /* self arrives separately from args, so three arguments here are the four positional ones the
       message counts. */
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "__init__() takes exactly 4 positional arguments");
        return NULL;
    }
    PyObject *cls = global(s_DeferredQuote);
    if (!cls) return NULL;
    /* A C function has no implicit class cell for a bare super(), so the class is passed
       explicitly. It is the current value of the module global, so rebinding that name changes
       which class super() starts from. */
    PyObject *super_args[2] = {cls, self};
    PyObject *base = PyObject_Vectorcall(super_type, super_args, 2, NULL);
    Py_DECREF(cls);
    if (!base) return NULL;
    PyObject *base_init = PyObject_GetAttr(base, s_init);
    Py_DECREF(base);
    if (!base_init) return NULL;
    /* Only the first two arguments go to the base initialiser; the third is kept below as the
       trading date. */
    PyObject *r = PyObject_Vectorcall(base_init, args, 2, NULL);
    Py_DECREF(base_init);
    if (!r) return NULL;
    Py_DECREF(r);
    if (PyObject_SetAttr(self, s_trading_date, args[2]) < 0) return NULL;
    /* None marks the bar as not yet requested, which is the state bar tests for. */
    if (PyObject_SetAttr(self, s_bar, Py_None) < 0) return NULL;
    Py_RETURN_NONE;
}

/* Evaluates get_bar(self.market_code, datetime.datetime.combine(self._trading_date,
   datetime.time(23, 59, 59)), frequency="1d"). Every local starts as null, so a failure at any
   step can jump to done and release just what was obtained. */
static PyObject *lookup(PyObject *self) {
    PyObject *module = NULL, *datetime_type = NULL, *combine = NULL, *day = NULL, *time_type = NULL, *time = NULL,
             *dt = NULL, *env_class = NULL, *get_instance = NULL, *env = NULL, *proxy = NULL, *get_bar = NULL,
             *code = NULL, *result = NULL;
    if (!(module = global(s_datetime))) goto done;
    /* The one interned string serves twice: as the global holding the module and as the name of
       the class inside it. */
    if (!(datetime_type = PyObject_GetAttr(module, s_datetime))) goto done;
    if (!(combine = PyObject_GetAttr(datetime_type, s_combine))) goto done;
    if (!(day = PyObject_GetAttr(self, s_trading_date))) goto done;
    /* The global is read afresh for datetime.time, as a second mention of the name in Python would
       do. */
    Py_CLEAR(module);
    if (!(module = global(s_datetime))) goto done;
    if (!(time_type = PyObject_GetAttr(module, s_time))) goto done;
    if (!(time = PyObject_Call(time_type, s_end_of_day, NULL))) goto done;
    {
        PyObject *a[2] = {day, time};
        if (!(dt = PyObject_Vectorcall(combine, a, 2, NULL))) goto done;
    }
    if (!(env_class = global(s_Environment))) goto done;
    if (!(get_instance = PyObject_GetAttr(env_class, s_get_instance))) goto done;
    if (!(env = PyObject_CallNoArgs(get_instance))) goto done;
    if (!(proxy = PyObject_GetAttr(env, s_data_proxy))) goto done;
    if (!(get_bar = PyObject_GetAttr(proxy, s_get_bar))) goto done;
    if (!(code = PyObject_GetAttr(self, s_market_code))) goto done;
    {
        PyObject *a[3] = {code, dt, s_daily};
        /* Two positional arguments are counted; the third array item is the value for the keyword
           frequency. */
        result = PyObject_Vectorcall(get_bar, a, 2, s_frequency_kw);
    }
done:
    Py_XDECREF(module);
    Py_XDECREF(datetime_type);
    Py_XDECREF(combine);
    Py_XDECREF(day);
    Py_XDECREF(time_type);
    Py_XDECREF(time);
    Py_XDECREF(dt);
    Py_XDECREF(env_class);
    Py_XDECREF(get_instance);
    Py_XDECREF(env);
    Py_XDECREF(proxy);
    Py_XDECREF(get_bar);
    Py_XDECREF(code);
    return result;
}

/* The attribute hook of the type itself: the names are interned strs. */
static PyObject *get(PyObject *o, PyObject *name) { return Py_TYPE(o)->tp_getattro(o, name); }

/* The getters are plain builtin functions taking the tick as their one
 * argument, which the property passes; no method descriptor checks. */
static PyObject *bar(PyObject *unused, PyObject *self) {
    (void)unused;
    PyObject *known = get(self, s_bar);
    if (!known) return NULL;
    /* Taken before the reference is dropped, so known is not used afterwards. */
    const int missing = known == Py_None;
    Py_DECREF(known);
    if (missing) {
        /* A failed lookup leaves the stored None in place, so the next read tries again. A lookup
           that answers None is stored but looks the same as no bar, so it too is repeated. */
        PyObject *found = lookup(self);
        if (!found) return NULL;
        const int status = PyObject_SetAttr(self, s_bar, found);
        Py_DECREF(found);
        if (status < 0) return NULL;
    }
    return get(self, s_bar);
}

/* Reads through the _bar property rather than the stored attribute, so the first price asked for
   triggers the request and later ones reuse its bar. */
static PyObject *price(PyObject *self, PyObject *name) {
    PyObject *b = get(self, s_bar_property);
    if (!b) return NULL;
    PyObject *r = get(b, name);
    Py_DECREF(b);
    return r;
}

/* The indexes in these five getters must follow the order of price_names in exec_floor, which
   fills s_prices. */
static PyObject *open_price(PyObject *unused, PyObject *self) { (void)unused; return price(self, s_prices[0]); }
static PyObject *prev_close(PyObject *unused, PyObject *self) { (void)unused; return price(self, s_prices[1]); }
static PyObject *prev_settlement(PyObject *unused, PyObject *self) { (void)unused; return price(self, s_prices[2]); }
static PyObject *high_limited(PyObject *unused, PyObject *self) { (void)unused; return price(self, s_prices[3]); }
static PyObject *low_limited(PyObject *unused, PyObject *self) { (void)unused; return price(self, s_prices[4]); }

static PyMethodDef init_def = {"__init__", (PyCFunction)(void (*)(void))init, METH_FASTCALL, NULL};
/* The function objects made from these entries keep pointers to them, so the table must have
   static storage. ml_name also serves as the property name. */
static PyMethodDef getter_defs[] = {
    {"_bar", bar, METH_O, NULL},
    {"open_price", open_price, METH_O, NULL},
    {"prev_close", prev_close, METH_O, NULL},
    {"prev_settlement", prev_settlement, METH_O, NULL},
    {"high_limited", high_limited, METH_O, NULL},
    {"low_limited", low_limited, METH_O, NULL},
};

static PyObject *import_name(const char *module, const char *name) {
    PyObject *m = PyImport_ImportModule(module);
    if (!m) return NULL;
    PyObject *v = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return v;
}

static int exec_floor(PyObject *m) {
    static const char *price_names[5] = {"open_price", "prev_close", "prev_settlement", "high_limited", "low_limited"};
    /* PyModule_GetDict lends its reference, so one is taken to keep the dict for the global
       lookups. */
    globals = PyModule_GetDict(m);
    Py_INCREF(globals);
#define INTERN(var, text) if (!(var = PyUnicode_InternFromString(text))) return -1
    /* This is the mangled form that self.__bar takes inside a class named DeferredQuote; the
       property below has the separate name _bar. */
    INTERN(s_bar, "_DeferredQuote__bar");
    INTERN(s_bar_property, "_bar");
    INTERN(s_trading_date, "_trading_date");
    INTERN(s_market_code, "market_code");
    INTERN(s_init, "__init__");
    INTERN(s_datetime, "datetime");
    INTERN(s_combine, "combine");
    INTERN(s_time, "time");
    INTERN(s_get_instance, "get_instance");
    INTERN(s_data_proxy, "data_proxy");
    INTERN(s_get_bar, "get_bar");
    INTERN(s_daily, "1d");
    INTERN(s_DeferredQuote, "DeferredQuote");
    INTERN(s_Environment, "Environment");
    for (int i = 0; i < 5; ++i) INTERN(s_prices[i], price_names[i]);
#undef INTERN
    if (!(s_frequency_kw = Py_BuildValue("(s)", "frequency"))) return -1;
    if (!(s_end_of_day = Py_BuildValue("(iii)", 23, 59, 59))) return -1;
    super_type = (PyObject *)&PySuper_Type;

    PyObject *datetime = PyImport_ImportModule("datetime");
    /* PyModule_AddObject takes over the reference on success, so there is no release afterwards. */
    if (!datetime || PyModule_AddObject(m, "datetime", datetime) < 0) return -1;
    PyObject *env = import_name("zarnith.korvane.environment", "Environment");
    if (!env || PyModule_AddObject(m, "Environment", env) < 0) return -1;
    PyObject *tick = import_name("zarnith.korvane.model.tick", "TickObject");
    if (!tick) return -1;
    /* Equivalent to type("DeferredQuote", (TickObject,), {"__module__": "deferred_quote_floor"}).
       Without an explicit __module__, type would take it from the Python code running the import. */
    PyObject *cls = PyObject_CallFunction((PyObject *)&PyType_Type, "s(O){s:s}", "DeferredQuote", tick, "__module__",
                                          "deferred_quote_floor");
    Py_DECREF(tick);
    if (!cls) return -1;
    /* A method descriptor binds the instance, which is how init receives self; a plain builtin
       function would not. */
    PyObject *d = PyDescr_NewMethod((PyTypeObject *)cls, &init_def);
    if (!d || PyObject_SetAttrString(cls, "__init__", d) < 0) return -1;
    Py_DECREF(d);
    for (int i = 0; i < 6; ++i) {
        /* Made with a null self, so the property's call getter(tick) delivers the tick as the
           second C parameter. */
        PyObject *getter = PyCFunction_NewEx(&getter_defs[i], NULL, NULL);
        if (!getter) return -1;
        PyObject *prop = PyObject_CallOneArg((PyObject *)&PyProperty_Type, getter);
        Py_DECREF(getter);
        if (!prop || PyObject_SetAttrString(cls, getter_defs[i].ml_name, prop) < 0) return -1;
        Py_DECREF(prop);
    }
    return PyModule_AddObject(m, "DeferredQuote", cls);
}

static PyModuleDef_Slot slots[] = {{Py_mod_exec, exec_floor}, {0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "deferred_quote_floor", NULL, 0, NULL, slots, NULL, NULL, NULL};

/* Returns only the definition; the import system then creates the module and runs exec_floor
   through its slot. */
PyMODINIT_FUNC PyInit_deferred_quote_floor(void) { return PyModuleDef_Init(&def); }
