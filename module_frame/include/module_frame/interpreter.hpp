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

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x03100000
#error "the modules build for CPython 3.10 to 3.15"
#endif

// The thread functions that read a thread's stack (read_stack_bounds below)
// moved into glibc's libc in 2.34 under new versions (2.32, 2.34), which an
// older glibc lacks.  They are bound to their first versions instead, which
// glibc keeps, so that modules built against a newer glibc run on glibc 2.17
// on (manylinux2014); there those versions live in libpthread, which every
// CPython of such a system links.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
#if defined(__x86_64__)
#define MF_GLIBC_FIRST "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define MF_GLIBC_FIRST "GLIBC_2.17"
#endif
#ifdef MF_GLIBC_FIRST
__asm__(".symver pthread_getattr_np,pthread_getattr_np@" MF_GLIBC_FIRST "\n"
        ".symver pthread_attr_getstack,pthread_attr_getstack@" MF_GLIBC_FIRST "\n"
        ".symver pthread_attr_getguardsize,pthread_attr_getguardsize@" MF_GLIBC_FIRST);
#undef MF_GLIBC_FIRST
#endif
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

// How much of a thread's stack a call of ours leaves free below itself: room
// for the next call of a cycle (its body and the host code between), and for
// the error's way back.  The unoptimised and the checking builds have larger
// frames.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uintptr_t stack_margin = 256 * 1024;
#elif !defined(__OPTIMIZE__)
inline constexpr std::uintptr_t stack_margin = 128 * 1024;
#else
inline constexpr std::uintptr_t stack_margin = 64 * 1024;
#endif

// The current thread's stack, read once per thread: its lowest usable address
// (above the guard pages) and its top; both 0 where they cannot be read.
// pthread_getattr_np: glibc and musl (for the main thread, glibc works them
// out from the process's stack mapping and limit).
struct StackBounds {
    std::uintptr_t low = 0, high = 0;
    bool read = false;
};
inline thread_local StackBounds stack_bounds;

[[gnu::cold, gnu::noinline]] inline void read_stack_bounds(StackBounds& bounds) noexcept {
    bounds.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0 && size > guard) {
        bounds.low = reinterpret_cast<std::uintptr_t>(low) + guard;
        bounds.high = reinterpret_cast<std::uintptr_t>(low) + size;
    }
    pthread_attr_destroy(&attr);
}

// Whether the current thread's stack has less than stack_margin left below
// the caller.  A frame outside the thread's stack (a stack the program made
// itself) is never stopped.
inline bool stack_exhausted() noexcept {
    StackBounds& bounds = stack_bounds;
    if (!bounds.read) [[unlikely]]
        read_stack_bounds(bounds);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= bounds.low && here < bounds.low + stack_margin && here < bounds.high;
}

// The RecursionError of a stack that stack_exhausted() stopped, worded as
// the interpreter words its own: 3.14 on guard the C stack themselves and
// report how much of it is used; 3.10 to 3.13 stop recursion by a count.
[[gnu::cold, gnu::noinline]] inline void set_stack_error() {
#if PY_VERSION_HEX >= 0x030E0000
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    PyErr_Format(PyExc_RecursionError, "Stack overflow (used %d kB)", static_cast<int>((stack_bounds.high - here) / 1024));
#else
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
#endif
}

// One call of a function of ours counted against the interpreter's recursion
// limit, as a Python function's frame is, and stopped where the thread's
// stack runs short: false, with RecursionError set, past either (and then
// not to be left).  Py_EnterRecursiveCall: 3.0 on (3.12 and 3.13 count C
// calls apart from Python frames, against a count sized for the main thread's
// stack; 3.14 checks the C stack itself, with a smaller margin than ours).
inline bool enter_call() {
    if (stack_exhausted()) [[unlikely]] {
        set_stack_error();
        return false;
    }
    return Py_EnterRecursiveCall("") == 0;
}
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

// Where a cache found a key of a dictionary (a module namespace: a plain dict,
// never split), so that a later read of the key gives what the dictionary
// holds then, never what it once held.  slot_before() is taken before the
// lookup, slot_found() completes the slot with the value the lookup found,
// and slot_value() later gives the dictionary's value for the key while the
// slot still says where it is (borrowed), else null.  docs/caches.md says
// where code can run while a dictionary changes.
//
// 3.6 to 3.13: the dictionary's version tag (ma_version_tag), unique across
// dictionaries and changed by every change, and the value found under it,
// borrowed: the dictionary holds it while the tag is the same.  The
// interpreter writes the new tag together with the change: from 3.12 it
// first tells the dictionary's watchers, whose callbacks may run any code (a
// call of ours among it), then stores, then sets a tag drawn after the
// watchers returned.  A lookup made while a watcher runs finds the old value
// under the old tag, and the store that follows moves the tag: such a slot
// never matches.  A lookup that itself changes the dictionary (a key's
// __eq__) leaves a stale tag in the slot, never a stale value.  3.12 and 3.13
// declare the field deprecated and keep it up to date (PEP 699); 3.14 removes
// it.
//
// 3.14 on: the keys object and the index of the entry, as the interpreter's
// own LOAD_GLOBAL keeps them, and the value read from that entry every time.
// A read matches while the dictionary's keys are that object, the index lies
// among its entries and the entry's key is the very key read (an interned
// name its owner holds): a dictionary has one live entry per key, so that
// entry's value is the dictionary's value for the key, whatever changed in
// between, a watcher's code included; a keys object freed and another made
// at its address can only match through the same key at the same place.
// slot_found() finds the entry by walking the entries with PyDict_Next
// (whose position is the entry index), comparing keys by identity: no code
// runs.  The layout read is PyDictKeysObject of 3.11 to 3.15
// (Include/internal/pycore_dict.h, the same in each), checked once per
// process by ready_dict_slots(); should the check fail, no slot is filled and
// every read asks the dictionary.
#if PY_VERSION_HEX < 0x030E0000
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline std::uint64_t dict_tag(const PyObject* dict) noexcept {
    return reinterpret_cast<const PyDictObject*>(dict)->ma_version_tag;
}
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif

struct DictSlot {
    const PyObject* dict = nullptr;
    std::uint64_t tag = 0;
    PyObject* value = nullptr;  // borrowed: held by the dictionary while its tag is `tag`
};

inline DictSlot slot_before(PyObject* dict) noexcept { return {dict, dict_tag(dict), nullptr}; }

inline void slot_found(DictSlot& slot, PyObject*, PyObject*, PyObject* value) noexcept { slot.value = value; }

inline PyObject* slot_value(const DictSlot& slot, const PyObject* dict, const PyObject*) noexcept {
    return slot.dict == dict && slot.tag == dict_tag(dict) ? slot.value : nullptr;
}

inline bool ready_dict_slots() noexcept { return true; }
#else
struct DictSlot {
    const void* keys = nullptr;
    Py_ssize_t index = 0;
};

// The fixed part of PyDictKeysObject; the index table follows it, then the
// entries: (hash, key, value) for the general kind, (key, value) otherwise.
struct DictKeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size, log2_index_bytes, kind;
#ifdef Py_GIL_DISABLED
    std::uint8_t mutex;
#endif
    std::uint32_t version;
    Py_ssize_t usable, nentries;
};
inline constexpr std::uint8_t dict_keys_general = 0;

inline const DictKeysHead* dict_keys(const PyObject* dict) noexcept {
    return static_cast<const DictKeysHead*>(static_cast<const void*>(reinterpret_cast<const PyDictObject*>(dict)->ma_keys));
}

// The key and value of entry `index` of `keys`.
inline PyObject* const* dict_entry(const DictKeysHead* keys, Py_ssize_t index) noexcept {
    const char* entries = reinterpret_cast<const char*>(keys + 1) + (std::size_t{1} << keys->log2_index_bytes);
    if (keys->kind == dict_keys_general)
        return reinterpret_cast<PyObject* const*>(entries + index * 3 * static_cast<Py_ssize_t>(sizeof(PyObject*))) + 1;
    return reinterpret_cast<PyObject* const*>(entries + index * 2 * static_cast<Py_ssize_t>(sizeof(PyObject*)));
}

inline bool dict_slots_usable = false;  // set by ready_dict_slots()

inline DictSlot slot_before(PyObject*) noexcept { return {}; }

inline void slot_found(DictSlot& slot, PyObject* dict, PyObject* key, PyObject* value) noexcept {
    if (!dict_slots_usable || reinterpret_cast<PyDictObject*>(dict)->ma_values) return;
    Py_ssize_t position = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &position, &k, &v)) {
        if (k != key) continue;
        if (v == value) slot = {dict_keys(dict), position - 1};
        return;
    }
}

inline PyObject* slot_value(const DictSlot& slot, const PyObject* dict, const PyObject* key) noexcept {
    const DictKeysHead* keys = dict_keys(dict);
    if (keys != slot.keys || slot.index >= keys->nentries) return nullptr;
    PyObject* const* entry = dict_entry(keys, slot.index);
    return entry[0] == key ? entry[1] : nullptr;
}

// Checks once per process that slots read this interpreter's dictionaries
// right: a dictionary of each kind of keys is read through a slot before and
// after its value changes and after the key goes.  Where a slot reads
// otherwise, none is filled from then on.  False, with the error set, when
// the check could not be made (no memory).
[[gnu::cold]] inline bool ready_dict_slots() {
    if (dict_slots_usable) return true;
    PyObject* key = PyUnicode_InternFromString("__dict_slot_check__");
    PyObject* one = key ? PyLong_FromLong(1) : nullptr;
    PyObject* two = one ? PyLong_FromLong(2) : nullptr;
    bool made = two != nullptr, right = true;
    for (int general = 0; general < 2 && made && right; ++general) {
        PyObject* dict = PyDict_New();
        made = dict && PyDict_SetItemString(dict, "first", one) == 0 && (!general || PyDict_SetItem(dict, one, two) == 0) &&
               PyDict_SetItem(dict, key, one) == 0;
        if (made) {
            DictSlot slot;
            dict_slots_usable = true;
            slot_found(slot, dict, key, one);
            dict_slots_usable = false;
            right = slot_value(slot, dict, key) == one;
            made = PyDict_SetItem(dict, key, two) == 0;
            right = right && made && slot_value(slot, dict, key) == two;
            made = made && PyDict_DelItem(dict, key) == 0;
            right = right && made && slot_value(slot, dict, key) == nullptr;
        }
        Py_XDECREF(dict);
    }
    Py_XDECREF(two);
    Py_XDECREF(one);
    Py_XDECREF(key);
    dict_slots_usable = made && right;
    return made;
}
#endif

// What a cache keeps of a dictionary that lacked a key: dict_unchanged() is
// true later only while it is the same dictionary, unchanged since (and so
// lacks the key still).  3.6 to 3.13: the version tag, as above.  3.14 on:
// never, there being no tag; the cache asks the dictionary again.
struct DictStamp {
    const PyObject* dict = nullptr;
    std::uint64_t tag = 0;
};

#if PY_VERSION_HEX < 0x030E0000
inline DictStamp dict_stamp(PyObject* dict) noexcept { return {dict, dict_tag(dict)}; }

inline bool dict_unchanged(const DictStamp& stamp, const PyObject* dict) noexcept {
    return stamp.dict == dict && stamp.tag == dict_tag(dict);
}
#else
inline DictStamp dict_stamp(PyObject*) noexcept { return {}; }

inline bool dict_unchanged(const DictStamp&, const PyObject*) noexcept { return false; }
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

// The dict of a type's own attributes, a new reference (null for a type not
// ready).  To 3.11 tp_dict; 3.12 on, the interpreter keeps the dicts of its
// static builtin types apart (tp_dict is null there) and PyType_GetDict gives
// every type's.
inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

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

// ---- attribute errors -------------------------------------------------------------

// Gives the AttributeError that is set the name and object of the failed read,
// as PyObject_GetAttr does for every read that fails (3.10 on; the traceback's
// suggestions read them), unless it has either already.  An error in setting
// them replaces it, as there.
inline void add_attribute_error_context(PyObject* obj, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception = PyErr_GetRaisedException();
#else
    PyObject *type, *exception, *traceback;
    PyErr_Fetch(&type, &exception, &traceback);
    PyErr_NormalizeException(&type, &exception, &traceback);
#endif
    const auto* error = reinterpret_cast<const PyAttributeErrorObject*>(exception);
    bool failed = false;
    if (exception && PyErr_GivenExceptionMatches(exception, PyExc_AttributeError) && !error->name && !error->obj)
        failed = PyObject_SetAttrString(exception, "name", name) < 0 || PyObject_SetAttrString(exception, "obj", obj) < 0;
#if PY_VERSION_HEX >= 0x030C0000
    if (failed)
        drop(exception);
    else
        PyErr_SetRaisedException(exception);
#else
    if (failed) {
        drop(type);
        drop(exception);
        drop(traceback);
    } else {
        PyErr_Restore(type, exception, traceback);
    }
#endif
}

// The AttributeError of the ordinary lookup (PyObject_GenericGetAttr, and the
// method lookup) for an object whose type and instance dict lack `name`.  3.10
// and 3.11 cut the type's name at 50 characters, 3.12 on at 100.
inline void set_no_attribute_error(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
#else
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
#endif
    add_attribute_error_context(obj, name);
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
