// Everything the frame leans on that is private to the interpreter or changes
// between its versions, each behind one helper with the versions it holds
// for.  The modules build for CPython 3.10 to 3.15, each helper choosing the
// interpreter's public API wherever the version offers one; moving to another
// interpreter should touch this file and no other.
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

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x03100000
#error "the modules build for CPython 3.10 to 3.15"
#endif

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

// Adds one reference.  3.12 and 3.13 write the count's low 32
// bits alone (Py_INCREF leaves an immortal object's all-ones low half as it
// is), while Py_DECREF and every other read take the whole 64-bit word: a
// reference taken and soon dropped, as a call takes one for each argument,
// then waits for the narrow store to reach the cache before the wide load can
// read it.  Here the same count is written whole: the same value, the same
// immortal objects left alone.  Other versions, 32-bit builds, builds that
// count references in total or without the GIL: Py_INCREF.  add_ref_to takes
// an object known to exist; add_ref also takes null, and then does nothing.
inline void add_ref_to(PyObject* o) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && SIZEOF_VOID_P == 8 && !defined(Py_REF_DEBUG) && \
    !defined(Py_GIL_DISABLED)
    const Py_ssize_t count = o->ob_refcnt;
    if (static_cast<std::uint32_t>(count) == UINT32_MAX) return;
    o->ob_refcnt = count + 1;
#else
    Py_INCREF(o);
#endif
}

inline void add_ref(PyObject* o) noexcept {
    if (o) add_ref_to(o);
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
// it (and then not to be left).  3.0 on (3.12 counts C calls apart from Python
// frames, against a limit of its own; 3.14 checks the C stack itself).
inline bool enter_call() { return Py_EnterRecursiveCall("") == 0; }
inline void leave_call() noexcept { Py_LeaveRecursiveCall(); }

// ---- errors -------------------------------------------------------------------

// The error that is set, taken out so that code can run meanwhile (nothing
// when none is set).  3.0 to 3.11: the (type, value, traceback) triple of
// PyErr_Fetch; 3.12 deprecates that for the exception object alone
// (PyErr_GetRaisedException).
struct HeldError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception = nullptr;
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
#endif
};

inline HeldError take_error() noexcept {
    HeldError held;
#if PY_VERSION_HEX >= 0x030C0000
    held.exception = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&held.type, &held.value, &held.traceback);
#endif
    return held;
}

// Sets the held error again.
inline void restore_error(HeldError held) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(held.exception);
#else
    PyErr_Restore(held.type, held.value, held.traceback);
#endif
}

// Sets the held error again, as the context of the error that code raised
// meanwhile when there is one.  _PyErr_ChainExceptions: 3.6 to 3.12 (gone from
// the public headers in 3.13); 3.12 on, PyException_SetContext on the
// exception objects.
inline void chain_error(HeldError held) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (!held.exception) return;
    if (PyObject* raised = PyErr_GetRaisedException()) {
        PyException_SetContext(raised, held.exception);  // takes the reference
        PyErr_SetRaisedException(raised);
    } else {
        PyErr_SetRaisedException(held.exception);
    }
#else
    _PyErr_ChainExceptions(held.type, held.value, held.traceback);
#endif
}

// ---- dictionaries -------------------------------------------------------------

// What a cache keeps of a dictionary it read: dict_unchanged() is true later
// only while it is the same dictionary, unchanged since.  3.6 to 3.11: the
// dictionary's version tag (ma_version_tag), which changes with every change
// and is unique across dictionaries.  3.12 deprecates the tag (3.14 removes
// it) for dict watchers: the dictionary is watched, and a count that every
// change of a watched dictionary (its release included) moves stands in for
// the tag.  The count is shared by the dictionaries this library watches (its
// module namespaces), so a change to one makes the caches of all read again.
struct DictStamp {
    const PyObject* dict = nullptr;
    std::uint64_t tag = 0;
};

#if PY_VERSION_HEX >= 0x030C0000
inline int dict_watcher = -1;           // this library's watcher, once dict_watch_ready() made it
inline std::uint64_t dict_changes = 1;  // moved by every change of a watched dictionary

inline int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++dict_changes;
    return 0;
}

// Makes the watcher, once per process (watchers are a per-interpreter
// resource, eight in all).  With none left, nothing is watched and no stamp
// ever matches: the caches then read every time.
inline void dict_watch_ready() noexcept {
    if (dict_watcher >= 0) return;
    dict_watcher = PyDict_AddWatcher(count_dict_change);
    if (dict_watcher < 0) PyErr_Clear();
}

// Taken before the dictionary is read: a read that changes it leaves a stale
// stamp behind, never a stale value.
inline DictStamp dict_stamp(PyObject* dict) noexcept {
    if (dict_watcher < 0 || PyDict_Watch(dict_watcher, dict) < 0) {
        if (PyErr_Occurred()) PyErr_Clear();
        return {};
    }
    return {dict, dict_changes};
}

inline bool dict_unchanged(const DictStamp& stamp, const PyObject* dict) noexcept {
    return stamp.dict == dict && stamp.tag == dict_changes;
}
#else
inline void dict_watch_ready() noexcept {}

inline DictStamp dict_stamp(PyObject* dict) noexcept {
    return {dict, reinterpret_cast<PyDictObject*>(dict)->ma_version_tag};
}

inline bool dict_unchanged(const DictStamp& stamp, const PyObject* dict) noexcept {
    return stamp.dict == dict && stamp.tag == reinterpret_cast<const PyDictObject*>(dict)->ma_version_tag;
}
#endif

// ---- strings ------------------------------------------------------------------

// An exact str in the interpreter's table of interned strings: two of them are
// equal only when they are the same object (one interpreter per process).
// 3.3 to 3.15 (PyUnicode_CHECK_INTERNED; 3.12 adds immortal interned strings,
// still in the one table).
inline bool is_interned(PyObject* s) noexcept { return PyUnicode_CheckExact(s) && PyUnicode_CHECK_INTERNED(s); }

// ---- ints -------------------------------------------------------------------

// The value of an exact int of at most one digit (|v| < 2**30), or false for
// any other object.  3.0 to 3.11: ob_size holds the sign and the count of
// digits, and an int of no digits (zero) has none allocated to read.  3.12
// keeps them in a tag of its own, read by PyUnstable_Long_IsCompact and
// PyUnstable_Long_CompactValue.
inline bool small_int_value(PyObject* o, long& value) noexcept {
    if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    const auto* l = reinterpret_cast<const PyLongObject*>(o);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    value = static_cast<long>(PyUnstable_Long_CompactValue(l));
#else
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    value = size == 0 ? 0 : size * static_cast<long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
#endif
    return true;
}

// ---- lists ------------------------------------------------------------------

// The PyListObject layout (ob_item, allocated) is stable from 3.0 to 3.15.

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
// To 3.12, tp_version_tag is valid while Py_TPFLAGS_VALID_VERSION_TAG is set,
// and every change to the type or one of its bases clears the flag
// (PyType_Modified).  3.13 on, the flag is no longer set at all: a change sets
// tp_version_tag itself to 0, which no valid tag is.  Tags are unique while
// the counter lasts (2**32 assignments; 3.10 then starts it again, 3.11 on
// stop assigning), so callers compare the type too.  3.12 also offers type
// watchers.
inline unsigned type_version(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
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
// afterwards.  _PyType_Lookup: 3.0 to 3.15 (3.12 adds
// PyUnstable_Type_AssignVersionTag for the tag alone).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// How the instances of a type keep their dict, for a cache that reads it.
// 3.0 on: at a fixed offset (tp_dictoffset > 0: readable), at an offset from
// the end of a variable-size object (< 0; refused, as the interpreter's
// specialiser refuses it) or not at all (0).  3.11 on, most classes have the
// interpreter keep it (Py_TPFLAGS_MANAGED_DICT: kept), with the values apart
// from any dict until one is asked for (inline in the object from 3.13).  A
// kept dict is read by the interpreter's own attribute lookup, which finds the
// values without making one: asking for the dict would make it, one more
// object for every instance read.
enum class DictLayout { none, readable, kept, refused };

inline DictLayout instance_dict_layout(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) return DictLayout::kept;
#endif
    const Py_ssize_t offset = type->tp_dictoffset;
    return offset > 0 ? DictLayout::readable : offset < 0 ? DictLayout::refused : DictLayout::none;
}

// The instance dict of an object whose type's layout is readable (above), a
// new reference, or null when it has none (and then, past an allocation that
// failed, with the error set).  A dict at a fixed offset is read in place; a
// dict the interpreter keeps comes from PyObject_GenericGetDict (3.3 on),
// which makes it when the object has only inline values, as reading __dict__
// does.
inline PyObject* instance_dict(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030B0000
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return PyObject_GenericGetDict(obj, nullptr);
#endif
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset <= 0) return nullptr;
    return Py_XNewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset));
}

// The namespace of a module (an object of exactly PyModule_Type), borrowed;
// null only for a module object made but never initialised.  Kept at a fixed
// offset (tp_dictoffset > 0) on 3.0 to 3.15.
inline PyObject* module_dict(PyObject* module) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module) + PyModule_Type.tp_dictoffset);
}

// ---- methods --------------------------------------------------------------------

// LOAD_METHOD's lookup: 1 with the unbound function in *found when a call can
// pass `obj` as its first argument, else 0 with the attribute (or null and
// the error set).  _PyObject_GetMethod: 3.7 to 3.12 (private, gone from the
// public headers in 3.13); 3.13 on, the attribute itself (a bound method
// where the other way skips making one).
inline int get_method(PyObject* obj, PyObject* name, PyObject** found) {
#if PY_VERSION_HEX >= 0x030D0000
    *found = PyObject_GetAttr(obj, name);
    return 0;
#else
    return _PyObject_GetMethod(obj, name, found);
#endif
}

// ---- traceback entries ----------------------------------------------------------

// The code object an entry shows: file, function name and line, its first
// line the entry's line.  Made once per function and line and kept.
// PyCode_NewEmpty: 3.0 to 3.15.
inline PyObject* new_entry_code(const char* file, const char* function, int line) {
    return reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line));
}

// Adds a traceback entry for the error that is set: a frame of `code` (from
// new_entry_code) with the given globals.  A frame that has run no
// instruction is at its code's first line, so the entry shows the line the
// code was made for: frames are opaque from 3.11, and their line is not
// written.  The error stays set; when the frame cannot be made, the new error
// is chained to it.  PyFrame_New and PyTraceBack_Here: 3.0 to 3.15.
inline void add_entry(PyObject* code, PyObject* globals) {
    const HeldError held = take_error();
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (!frame) {
        chain_error(held);
        return;
    }
    restore_error(held);
    PyTraceBack_Here(frame);
    drop(reinterpret_cast<PyObject*>(frame));
}

// One entry made from scratch, for errors outside a function object (the
// exec step): a code object and a globals dict of its own, as the
// interpreter's private _PyTraceback_Add (3.5 to 3.12 in the public headers)
// makes them.
inline void add_entry_once(const char* function, const char* file, int line) {
    const HeldError held = take_error();
    PyObject* globals = PyDict_New();
    PyObject* code = globals ? new_entry_code(file, function, line) : nullptr;
    if (!code) {
        drop(globals);
        chain_error(held);
        return;
    }
    restore_error(held);
    add_entry(code, globals);
    drop(code);
    drop(globals);
}

}  // namespace mf::interp
