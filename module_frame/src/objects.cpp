#include "module_frame/constants.hpp"
#include "module_frame/objects.hpp"

namespace mf {

bool detail::eq_general(Obj a, Obj b, Site loc) {
    // Exact str only: a subclass may override __eq__, so it takes the rich comparison.
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return a.is(b) || PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    Ref result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ), loc);
    return is_true(result, loc);
}

bool detail::lt_general(Obj a, Obj b, Site loc) {
    Ref result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT), loc);
    return is_true(result, loc);
}

// A Python function, a class whose metaclass is type, and a function of ours
// are called through their own vectorcall slot, read at the type's
// tp_vectorcall_offset on every call (a function's may be replaced, a class's
// is null for most): their result is a value or an error, never both, so
// PyObject_Vectorcall's look at the thread state and at the result is left
// out.  Every other callable, and one whose slot is empty, goes through it.
PyObject* detail::call_vector(PyObject* fn, PyObject* const* argv, std::size_t nargsf, PyObject* kwnames) {
    PyTypeObject* type = Py_TYPE(fn);
    if (type == &PyFunction_Type || type == function_type || type == &PyType_Type) {
        const vectorcallfunc slot =
            *reinterpret_cast<const vectorcallfunc*>(reinterpret_cast<const char*>(fn) + type->tp_vectorcall_offset);
        if (slot) return slot(fn, argv, nargsf, kwnames);
    }
    return PyObject_Vectorcall(fn, argv, nargsf, kwnames);
}

void detail::attribute_failed(PyObject* obj, PyObject* name, Site loc) {
    interp::add_attribute_error_context(obj, name);
    throw_error(loc);
}

// A name constant is an interned exact str, which is what the interpreter's
// own store makes of a name before it calls the type's hook: the store goes to
// the hook at once (PyObject_SetAttr where the type has none).  The object is
// held for the store, as the interpreter's stack holds it.  Out of line: the
// bodies that store keep their common paths as they were.
void Obj::set_attr(const Str& name, Obj value, Site loc) const {
    const Ref held = Ref::borrow(p_);
    const setattrofunc hook = Py_TYPE(p_)->tp_setattro;
    checked_status(hook ? hook(p_, name.ptr(), value.ptr()) : PyObject_SetAttr(p_, name.ptr(), value.ptr()), loc);
}

void raise(Obj exception, Site loc) {
    PyObject* e = exception.ptr();
    if (PyExceptionClass_Check(e)) {
        // As Python's raise statement: the class is called at once, and what
        // the call gives must be an instance of BaseException.
        Ref instance = checked(PyObject_CallNoArgs(e), loc);
        if (!PyExceptionInstance_Check(instance.ptr()))
            raise_format(PyExc_TypeError, loc, "calling %R should have returned an instance of BaseException, not %R",
                         e, Py_TYPE(instance.ptr()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    } else if (PyExceptionInstance_Check(e)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw_error(loc);
}

namespace detail {

[[noreturn]] static void too_few(Py_ssize_t found, Site loc) {
    // %.1s takes the "s" or nothing: 1 gives "value", 0 or 2 "values".
    raise_format(PyExc_ValueError, loc, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

[[noreturn]] static void too_many(Py_ssize_t expected, Site loc) {
    raise_format(PyExc_ValueError, loc, "too many values to unpack (expected %zd)", expected);
}

void unpack_into(Obj seq, Ref* out, Py_ssize_t n, Site loc) {
    PyObject* s = seq.ptr();
    // Size is known here, so a mismatch throws before out is touched.
    if (PyTuple_CheckExact(s) || PyList_CheckExact(s)) {
        const Py_ssize_t size = Py_SIZE(s);
        if (size > n) too_many(n, loc);
        if (size < n) too_few(size, loc);
        PyObject** items = PySequence_Fast_ITEMS(s);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return;
    }
    Ref it = checked(PyObject_GetIter(s), loc);
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.ptr()));
        if (!out[i]) {
            // Null means exhausted or failed; only the pending error tells which. Two items for n
            // = 3 stop at i = 2.
            if (PyErr_Occurred()) throw_error(loc);
            too_few(i, loc);
        }
    }
    // One extra fetch detects a surplus, so even an endless iterator stops after n + 1 items.
    Ref extra = Ref::steal(PyIter_Next(it.ptr()));
    if (extra) too_many(n, loc);
    if (PyErr_Occurred()) throw_error(loc);
}

}  // namespace detail

}  // namespace mf
