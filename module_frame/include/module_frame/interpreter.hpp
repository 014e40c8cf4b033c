// Everything the frame leans on that is private to the interpreter or changes
// between its versions, each behind one helper with the versions it holds
// for.  The modules target CPython 3.10; moving to another interpreter should
// touch this file and no other.
//
// A helper that can run Python code (a lookup that compares keys, an
// allocation that starts the garbage collector, the release of a reference)
// is not noexcept: the interpreter may end the thread inside that code
// (exiting_without_gil), and the unwinding must pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace mf::interp {

// ---- references and threads ----------------------------------------------------

// Whether this thread is being ended by the interpreter while it runs our code:
// from 3.0 to 3.13 a thread that asks for the GIL after finalisation began is
// ended with pthread_exit(), and the unwinding passes through our frames
// without the GIL.  _Py_IsFinalizing: 3.7 to 3.12 (Py_IsFinalizing from 3.13);
// PyGILState_Check: 3.4 on.
inline bool exiting_without_gil() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() && !PyGILState_Check();
#else
    return _Py_IsFinalizing() && !PyGILState_Check();
#endif
}

// Drops one reference.  The last reference is left alone on a thread that the
// interpreter is ending (above): freeing an object there would run without the
// GIL, beside the finalising thread, and the interpreter leaves the references
// of its own frames on such a thread as well.  May run code (a __del__).
inline void drop(PyObject* o) {
    if (!o) return;
    if (Py_REFCNT(o) == 1 && exiting_without_gil()) return;
    Py_DECREF(o);
}

// ---- calls --------------------------------------------------------------------

// One call of a function of ours counted against the interpreter's recursion
// limit, as a Python function's frame is: false, with RecursionError set, past
// it.  3.0 on (3.12 counts C calls apart from Python frames, against a limit
// of its own).
inline bool enter_call() { return Py_EnterRecursiveCall("") == 0; }
inline void leave_call() noexcept { Py_LeaveRecursiveCall(); }

// ---- dictionaries -------------------------------------------------------------

// A number that changes whenever the dictionary changes.  ma_version_tag:
// 3.6 to 3.11 (deprecated in 3.12, gone in 3.14; 3.12 offers dict watchers).
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// ---- strings ------------------------------------------------------------------

// An exact str in the interpreter's table of interned strings: two of them are
// equal only when they are the same object.  3.3 to 3.13 (PyUnicode_CHECK_INTERNED).
inline bool is_interned(PyObject* s) noexcept { return PyUnicode_CheckExact(s) && PyUnicode_CHECK_INTERNED(s); }

// ---- ints -------------------------------------------------------------------

// The value of an exact int of at most one digit (|v| < 2**30), or false for
// any other object.  3.0 to 3.11: ob_size holds the sign and the count of
// digits, and an int of no digits (zero) has none allocated to read.
inline bool small_int_value(PyObject* o, long& value) noexcept {
    if (!PyLong_CheckExact(o)) return false;
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    value = size == 0 ? 0 : size * static_cast<long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
    return true;
}

// ---- lists ------------------------------------------------------------------

// The PyListObject layout (ob_item, allocated) is stable from 3.0 to 3.13.

// An empty list with room for `capacity` items, so that appends up to that
// many write in place.  No slot past the size is ever visible.
inline PyObject* new_list_with_capacity(Py_ssize_t capacity) {
    PyObject* list = PyList_New(capacity);
    if (list) Py_SET_SIZE(list, 0);
    return list;
}

// list.append(value) for a new reference the caller hands over: into spare
// room in place, through PyList_Append to grow.  The reference is the list's
// or, on failure, released.
inline int list_append_owned(PyObject* list, PyObject* value) {
    auto* l = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t size = Py_SIZE(l);
    if (size < l->allocated) {
        l->ob_item[size] = value;
        Py_SET_SIZE(l, size + 1);
        return 0;
    }
    const int status = PyList_Append(list, value);
    drop(value);
    return status;
}

// ---- types ------------------------------------------------------------------

// The version tag of a type, or 0 when it has none that a cache can key on.
// tp_version_tag is valid while Py_TPFLAGS_VALID_VERSION_TAG is set, and every
// change to the type or one of its bases clears the flag (PyType_Modified);
// tags are unique while the counter lasts (2**32 assignments; 3.10 then
// starts it again, 3.12 stops assigning), so callers compare the type too.
// 3.4 to 3.13; 3.12 also offers type watchers.
inline unsigned type_version(PyTypeObject* type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// Whether the interpreter has started its type version tags again since the
// last restart_tag_watch(), so that a tag a type held before may come back to
// that type with other contents.  3.10: the counter wraps after 2**32
// assignments, and the interpreter then marks every tag invalid, that of a
// probe type of ours too.  3.11 and later stop assigning instead.
#if PY_VERSION_HEX < 0x030B0000
inline PyTypeObject tag_probe = {PyVarObject_HEAD_INIT(nullptr, 0)};
inline bool tags_restarted() noexcept { return !(tag_probe.tp_flags & Py_TPFLAGS_VALID_VERSION_TAG); }
// Readies the probe (once) and gives it a tag; false with the error set.
inline bool restart_tag_watch() {
    if (!(tag_probe.tp_flags & Py_TPFLAGS_READY)) {
        tag_probe.tp_name = "type_tag_probe";
        tag_probe.tp_basicsize = sizeof(PyObject);
        tag_probe.tp_flags = Py_TPFLAGS_DEFAULT;
        if (PyType_Ready(&tag_probe) < 0) return false;
    }
    PyObject* name = PyUnicode_InternFromString("__tag_probe__");
    if (!name) return false;
    _PyType_Lookup(&tag_probe, name);  // assigns the tag
    Py_DECREF(name);
    return true;
}
#else
inline bool tags_restarted() noexcept { return false; }
inline bool restart_tag_watch() { return true; }
#endif

// `name` looked up along the type's MRO, borrowed, or null; no error is set.
// Assigns the type a version tag as it goes, so type_version() can answer
// afterwards.  _PyType_Lookup: 3.0 to 3.13 (3.12 adds
// PyUnstable_Type_AssignVersionTag for the tag alone).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// The slot holding the instance dict of an object whose type keeps it at a
// fixed offset (tp_dictoffset > 0), or null for any other layout.  3.0 to
// 3.10; 3.11 and later keep the dict of most classes before the object
// (Py_TPFLAGS_MANAGED_DICT), and the callers' fast paths refuse those.
inline PyObject** instance_dict_slot(PyObject* obj) noexcept {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) : nullptr;
}

// ---- methods --------------------------------------------------------------------

// LOAD_METHOD's lookup: 1 with the unbound function in *found when a call can
// pass `obj` as its first argument, else 0 with the attribute (or null and
// the error set).  _PyObject_GetMethod: 3.7 to 3.12 (private).
inline int get_method(PyObject* obj, PyObject* name, PyObject** found) {
    return _PyObject_GetMethod(obj, name, found);
}

// ---- traceback entries ----------------------------------------------------------

// The code object an entry shows: file, function name and line.  Made once per
// function and line and kept.  PyCode_NewEmpty: 3.0 to 3.13.
inline PyObject* new_entry_code(const char* file, const char* function, int line) {
    return reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line));
}

// Adds a traceback entry for the error that is set: a frame of `code` with the
// given globals, at `line`.  The error stays set; when the frame cannot be
// made, the new error is chained to it.  PyFrame_New with f_lineno written:
// 3.0 to 3.10; 3.11 makes frames opaque (_PyTraceback_Add still works there,
// at the cost of a code object per entry).
inline void add_entry(PyObject* code, PyObject* globals, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (!frame) {
        _PyErr_ChainExceptions(type, value, tb);
        return;
    }
    frame->f_lineno = line;
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    drop(reinterpret_cast<PyObject*>(frame));
}

// One entry made from scratch, for errors outside a function object (the
// exec step).  _PyTraceback_Add: 3.5 to 3.13 (private).
inline void add_entry_once(const char* function, const char* file, int line) {
    _PyTraceback_Add(function, file, line);
}

}  // namespace mf::interp
