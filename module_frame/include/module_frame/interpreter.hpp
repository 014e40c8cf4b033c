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
// for the next call of a cycle (its body and the host code between), for the
// error's way back, and for the code that handles the RecursionError where
// the cycle began (a handler that formats a nested value, say).  A thread
// whose stack is less than twice as large keeps half of it.  The unoptimised
// and the checking builds have larger frames.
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
    std::uintptr_t floor = 0;  // calls stop below it: low + the margin for this stack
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
        // in a stack of less than twice the margin, half of it
        const std::uintptr_t half = (bounds.high - bounds.low) / 2;
        bounds.floor = bounds.low + (half < stack_margin ? half : stack_margin);
    }
    pthread_attr_destroy(&attr);
}

// The stack pointer of the caller: one instruction where the machine has a
// name for it, else the frame's address.
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
    std::uintptr_t sp;
#if defined(__x86_64__)
    __asm__("movq %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// Below this address a call of ours looks at the thread's stack: the floor of
// its bounds once stack_stops() has read them, and until then the highest
// address, so that the thread's first call reads them.  Every call of a
// function of ours compares the stack pointer with it, whatever function it
// is and however deep it runs: a chain of many different functions is bounded
// as a cycle of one is.  The initial-exec model makes the read one load from
// the thread pointer (the module's block in the thread's static TLS, a few
// bytes), where the dynamic model would call __tls_get_addr on every call.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t stack_floor asm("mf_stack_floor") = UINTPTR_MAX;

// x86-64: the stack pointer compared with the floor in place, three
// instructions (the floor's offset, the comparison, the branch).
[[gnu::always_inline]] inline bool below_stack_floor() noexcept {
#if defined(__x86_64__) && !defined(__clang__)
    asm goto("movq mf_stack_floor@gottpoff(%%rip), %%rax\n\t"
             "cmpq %%fs:(%%rax), %%rsp\n\t"
             "jb %l[below]"
             :
             :
             : "rax", "cc"
             : below);
    return false;
below:
    return true;
#else
    return stack_pointer() < stack_floor;
#endif
}

// For a call below the floor: whether it runs below the floor of the
// thread's stack.  A frame outside the thread's stack (a stack the program
// made itself) is never stopped.
[[gnu::cold, gnu::noinline]] inline bool stack_stops() noexcept {
    StackBounds& bounds = stack_bounds;
    if (!bounds.read) {
        read_stack_bounds(bounds);
        stack_floor = bounds.floor;
    }
    const std::uintptr_t here = stack_pointer();
    return here >= bounds.low && here < bounds.floor;
}

// The RecursionError of a stack that stack_stops() stopped, worded as the
// interpreter words its own: 3.14 on guard the C stack themselves and report
// how much of it is used; 3.10 to 3.13 stop recursion by a count.
[[gnu::cold, gnu::noinline]] inline void set_stack_error() {
#if PY_VERSION_HEX >= 0x030E0000
    const std::uintptr_t here = stack_pointer();
    PyErr_Format(PyExc_RecursionError, "Stack overflow (used %d kB)", static_cast<int>((stack_bounds.high - here) / 1024));
#else
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
#endif
}

// One call of a function of ours counted against the interpreter's recursion
// limit, as a Python function's frame is: false, with RecursionError set,
// past it (and then not to be left).  Py_EnterRecursiveCall: 3.0 on (3.12
// and 3.13 count C calls apart from Python frames, against a count sized for
// the main thread's stack; 3.14 checks the C stack itself, with a smaller
// margin than ours).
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

// Sets the held error again.  May run code: an error set meanwhile is
// released.
inline void restore_error(HeldError held) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(held.exception);
#else
    PyErr_Restore(held.type, held.value, held.traceback);
#endif
}

// Sets the held error again, as the context of the error that code raised
// meanwhile when there is one.  _PyErr_ChainExceptions: 3.6 to 3.12 (gone from
// the public headers in 3.13); 3.12 on, PyException_SetContext on the
// exception objects.  Runs code: the context it replaces is released (a
// __del__), and before 3.12 the held error is made an exception object (its
// class called).
inline void chain_error(HeldError held) {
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

// ---- lazy imports --------------------------------------------------------------

// 3.15 on (PEP 810): `lazy from M import name` binds a placeholder, which the
// interpreter resolves where the name is read (a global, a module attribute)
// and puts in the binding's place.  The frame does the same: a value read from
// a namespace is looked at for being one (is_lazy), and resolved then
// (resolve_lazy).  The type is types.LazyImportType, taken once per process
// by ready_lazy_imports(); its resolve() is the public way to resolve one.
// Before 3.15 nothing is ever lazy.
#if PY_VERSION_HEX >= 0x030F0000
inline PyTypeObject* lazy_import_type = nullptr;

[[gnu::cold]] inline bool ready_lazy_imports() {
    if (lazy_import_type) return true;
    PyObject* types = PyImport_ImportModule("types");
    if (!types) return false;
    PyObject* type = PyObject_GetAttrString(types, "LazyImportType");
    drop(types);
    if (!type) {  // a build without it has nothing lazy to resolve
        PyErr_Clear();
        return true;
    }
    if (PyType_Check(type)) lazy_import_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
    else drop(type);
    return true;
}

inline bool is_lazy(PyObject* value) noexcept { return Py_TYPE(value) == lazy_import_type; }

// The value of a placeholder found under `name` in `dict` (a new reference, or
// null with the error set), put in the placeholder's place when the binding
// still holds it, as the interpreter does.  Runs code: the import.
[[gnu::cold, gnu::noinline]] inline PyObject* resolve_lazy(PyObject* lazy, PyObject* dict, PyObject* name) {
    Py_INCREF(lazy);
    PyObject* value = PyObject_CallMethod(lazy, "resolve", nullptr);
    if (value) {
        PyObject* bound = PyDict_GetItemWithError(dict, name);
        if (bound == lazy && PyDict_SetItem(dict, name, value) < 0) {
            drop(value);
            value = nullptr;
        } else if (!bound && PyErr_Occurred()) {
            drop(value);
            value = nullptr;
        }
    }
    drop(lazy);
    return value;
}
#else
inline bool ready_lazy_imports() noexcept { return true; }
inline constexpr bool is_lazy(PyObject*) noexcept { return false; }
inline PyObject* resolve_lazy(PyObject*, PyObject*, PyObject*) noexcept { return nullptr; }
#endif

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
//
// Either way a slot is filled only where the dictionary holds the name under
// the interned str itself among str keys alone (entry_of_key_itself: the
// dictionary's probe sequence, comparing keys by identity, so no code runs):
// elsewhere every read asks the dictionary, as the interpreter's own reads do.
//
// The layout of a dictionary's keys, read only by the helpers below, and
// checked once per process by ready_dict_slots(); should the check fail, no
// slot is filled and every read asks the dictionary.  3.11 to 3.15
// (Include/internal/pycore_dict.h, the same in each): the fixed part below,
// then the index table, then the entries, (hash, key, value) for the general
// kind and (key, value) for a dictionary of str keys.  3.10
// (Objects/dict-common.h): the table's size and the lookup function in place
// of the kind, every entry (hash, key, value).
#if PY_VERSION_HEX >= 0x030B0000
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

inline std::size_t dict_table_size(const DictKeysHead* keys) noexcept { return std::size_t{1} << keys->log2_size; }
inline unsigned dict_index_width_log2(const DictKeysHead* keys) noexcept {
    return keys->log2_index_bytes - keys->log2_size;
}
// The key and value of entry `index`.
inline PyObject* const* dict_entry(const DictKeysHead* keys, Py_ssize_t index) noexcept {
    const char* entries = reinterpret_cast<const char*>(keys + 1) + (std::size_t{1} << keys->log2_index_bytes);
    if (keys->kind == dict_keys_general)
        return reinterpret_cast<PyObject* const*>(entries + index * 3 * static_cast<Py_ssize_t>(sizeof(PyObject*))) + 1;
    return reinterpret_cast<PyObject* const*>(entries + index * 2 * static_cast<Py_ssize_t>(sizeof(PyObject*)));
}
#else
struct DictKeysHead {
    Py_ssize_t refcnt, size;
    void* lookup;
    Py_ssize_t usable, nentries;
};

inline std::size_t dict_table_size(const DictKeysHead* keys) noexcept { return static_cast<std::size_t>(keys->size); }
inline unsigned dict_index_width_log2(const DictKeysHead* keys) noexcept {
    const auto size = static_cast<std::uint64_t>(keys->size);
    return size <= 0xff ? 0 : size <= 0xffff ? 1 : size <= 0xffffffff ? 2 : 3;
}
inline PyObject* const* dict_entry(const DictKeysHead* keys, Py_ssize_t index) noexcept {
    const char* entries = reinterpret_cast<const char*>(keys + 1) + (dict_table_size(keys) << dict_index_width_log2(keys));
    return reinterpret_cast<PyObject* const*>(entries + index * 3 * static_cast<Py_ssize_t>(sizeof(PyObject*))) + 1;
}
// The two lookup functions of a dictionary of str keys (without and with
// deleted entries), taken from dictionaries of ours by ready_dict_slots().
inline void* str_keys_lookups[2] = {nullptr, nullptr};
#endif

inline const DictKeysHead* dict_keys(const PyObject* dict) noexcept {
    return static_cast<const DictKeysHead*>(static_cast<const void*>(reinterpret_cast<const PyDictObject*>(dict)->ma_keys));
}

inline bool dict_slots_usable = false;  // set by ready_dict_slots()

// Whether every key of a combined dictionary is an exact str, so that no
// lookup of a str in it runs code: from 3.11 its keys' kind, on 3.10 its
// lookup function.
inline bool str_keys_only(const PyObject* dict) noexcept {
    if (reinterpret_cast<const PyDictObject*>(dict)->ma_values) return false;
#if PY_VERSION_HEX >= 0x030B0000
    return dict_keys(dict)->kind != dict_keys_general;
#else
    void* lookup = dict_keys(dict)->lookup;
    return lookup && (lookup == str_keys_lookups[0] || lookup == str_keys_lookups[1]);
#endif
}

// The entry of `key` itself (by identity) along the probe sequence of its
// hash in the index table of `keys`, as the dictionary's own lookup walks it
// (Objects/dictobject.c: perturb shifted by 5, i = i * 5 + perturb + 1), or
// -1: a few slots of the table, never its entries one by one, and no code.
inline Py_ssize_t probe_identity(const DictKeysHead* keys, PyObject* key, Py_hash_t hash) noexcept {
    const std::size_t mask = dict_table_size(keys) - 1;
    const unsigned width_log2 = dict_index_width_log2(keys);  // 1, 2, 4 or 8 bytes an index
    const char* indices = reinterpret_cast<const char*>(keys + 1);
    std::size_t perturb = static_cast<std::size_t>(hash), i = perturb & mask;
    for (std::size_t tries = 0; tries <= mask; ++tries) {
        Py_ssize_t ix;
        switch (width_log2) {
        case 0: ix = reinterpret_cast<const std::int8_t*>(indices)[i]; break;
        case 1: ix = reinterpret_cast<const std::int16_t*>(indices)[i]; break;
        case 2: ix = reinterpret_cast<const std::int32_t*>(indices)[i]; break;
        default: ix = static_cast<Py_ssize_t>(reinterpret_cast<const std::int64_t*>(indices)[i]); break;
        }
        if (ix == -1) return -1;  // an empty slot ends the sequence; -2 is a deleted entry's
        if (ix >= 0 && ix < keys->nentries && dict_entry(keys, ix)[0] == key) return ix;
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
    return -1;
}

// The index of the entry whose key is `key` itself, an exact str, in a
// dictionary of str keys alone; -1 otherwise (a dictionary that holds the
// name under an equal str of its own, or keys of other types).
inline Py_ssize_t entry_of_key_itself(PyObject* dict, PyObject* key) noexcept {
    if (!dict_slots_usable || !PyUnicode_CheckExact(key) || !str_keys_only(dict)) return -1;
    const Py_hash_t hash = PyObject_Hash(key);  // an exact str: its cached hash, no code
    if (hash == -1) {
        PyErr_Clear();
        return -1;
    }
    return probe_identity(dict_keys(dict), key, hash);
}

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

// The value is kept only where the dictionary's key is the name itself in a
// dictionary of str keys, whose lookup runs no code: elsewhere a read asks
// the dictionary every time, as the interpreter's own reads do (3.11 to 3.13
// specialise a global read only in such a dictionary), and a key's __eq__
// runs on every read as it does in Python.
inline void slot_found(DictSlot& slot, PyObject* dict, PyObject* key, PyObject* value) noexcept {
    if (entry_of_key_itself(dict, key) >= 0) slot.value = value;
}

inline PyObject* slot_value(const DictSlot& slot, const PyObject* dict, const PyObject*) noexcept {
    return slot.dict == dict && slot.tag == dict_tag(dict) ? slot.value : nullptr;
}
#else
struct DictSlot {
    const void* keys = nullptr;
    Py_ssize_t index = 0;
};

inline DictSlot slot_before(PyObject*) noexcept { return {}; }

// The slot of the entry whose key is the name itself, in a dictionary of str
// keys; elsewhere every read asks the dictionary, at the cost of one lookup.
inline void slot_found(DictSlot& slot, PyObject* dict, PyObject* key, PyObject* value) noexcept {
    const Py_ssize_t index = entry_of_key_itself(dict, key);
    if (index >= 0 && dict_entry(dict_keys(dict), index)[1] == value) slot = {dict_keys(dict), index};
}

inline PyObject* slot_value(const DictSlot& slot, const PyObject* dict, const PyObject* key) noexcept {
    const DictKeysHead* keys = dict_keys(dict);
    if (keys != slot.keys || slot.index >= keys->nentries) return nullptr;
    PyObject* const* entry = dict_entry(keys, slot.index);
    return entry[0] == key ? entry[1] : nullptr;
}
#endif

// Checks once per process that slots read this interpreter's dictionaries
// right: a dictionary of str keys, and one with a key of another type, each
// with the name under the interned str itself and then under an equal str of
// its own, read through a slot before and after its value changes and after
// the key goes.  Where a slot reads otherwise, none is filled from then on.
// False, with the error set, when the check could not be made (no memory).
[[gnu::cold]] inline bool ready_dict_slots() {
    if (dict_slots_usable) return true;
#if PY_VERSION_HEX < 0x030B0000
    PyObject* probe = PyDict_New();
    if (!probe) return false;
    bool taken = PyDict_SetItemString(probe, "a", Py_None) == 0;
    if (taken) str_keys_lookups[0] = dict_keys(probe)->lookup;
    taken = taken && PyDict_SetItemString(probe, "b", Py_None) == 0 && PyDict_DelItemString(probe, "a") == 0;
    if (taken) str_keys_lookups[1] = dict_keys(probe)->lookup;
    Py_DECREF(probe);
    if (!taken) return false;
#endif
    PyObject* key = PyUnicode_InternFromString("__dict_slot_check__");
    PyObject* equal = key ? PyUnicode_FromString("__dict_slot_check__") : nullptr;
    PyObject* one = equal ? PyLong_FromLong(1) : nullptr;
    PyObject* two = one ? PyLong_FromLong(2) : nullptr;
    bool made = two != nullptr, right = true;
    for (int general = 0; general < 2 && made && right; ++general) {
        PyObject* dict = PyDict_New();
        made = dict && PyDict_SetItemString(dict, "first", one) == 0 && (!general || PyDict_SetItem(dict, one, two) == 0) &&
               PyDict_SetItem(dict, key, one) == 0;
        if (made) {
            right = str_keys_only(dict) == !general;
            DictSlot slot = slot_before(dict);
            dict_slots_usable = true;
            slot_found(slot, dict, key, one);
            dict_slots_usable = false;
            // filled in the dictionary of str keys alone
            right = right && slot_value(slot, dict, key) == (general ? nullptr : one);
            made = PyDict_SetItem(dict, key, two) == 0;
            // the new value: 3.14 on from the same entry, to 3.13 by asking the dictionary
            right = right && made && slot_value(slot, dict, key) == (PY_VERSION_HEX >= 0x030E0000 && !general ? two : nullptr);
            made = made && PyDict_DelItem(dict, key) == 0 && PyDict_SetItem(dict, equal, one) == 0;
            if (made) {  // the name under an equal str of the dictionary's own: no slot
                DictSlot other = slot_before(dict);
                dict_slots_usable = true;
                slot_found(other, dict, key, one);
                dict_slots_usable = false;
                right = right && slot_value(other, dict, key) == nullptr;
            }
        }
        Py_XDECREF(dict);
    }
    Py_XDECREF(two);
    Py_XDECREF(one);
    Py_XDECREF(equal);
    Py_XDECREF(key);
    dict_slots_usable = made && right;
    return made;
}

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
// The probe's own tag is kept too: code that looks an attribute up on the probe
// after a restart (a walk of object.__subclasses__(), say) gives it a tag
// again, the flag with it, and only the new tag then tells of the restart.
#if PY_VERSION_HEX < 0x030B0000
inline PyTypeObject tag_probe = {PyVarObject_HEAD_INIT(nullptr, 0)};
inline unsigned int tag_probe_tag = 0;
inline bool tags_restarted() noexcept {
    return !(tag_probe.tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || tag_probe.tp_version_tag != tag_probe_tag;
}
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
    tag_probe_tag = tag_probe.tp_version_tag;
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

// ---- instance values ------------------------------------------------------------

// Where the interpreter keeps the attributes of an instance whose class keeps
// its dict (DictLayout::kept) until the dict itself is asked for: an array of
// values, one for each key the class's instances share (the keys of
// ht_cached_keys, which only grow), read at the key's index.  The
// interpreter's own attribute read (LOAD_ATTR_INSTANCE_VALUE) reads them in
// place so, under the class's version tag; so does a name cache
// (NameCache::instance_value).  An empty slot, or values no longer in use (a
// dict made from them and changed since, the class assigned), are told apart
// from a value by null: the ordinary lookup answers then.
//
// 3.13 to 3.15 (Py_TPFLAGS_INLINE_VALUES): inline in the object, past
// tp_basicsize, with their capacity and a flag saying whether they are still
// in use (Include/internal/pycore_dict.h, struct _dictvalues, the same in
// each).  3.12: a word before the object's GC header holds either the dict or
// the values' address tagged by its low bit (_PyDictOrValues).  3.11: the
// values' address one word further down, null once a dict is made.  The
// shared keys are a dictionary's keys (DictKeysHead above) of the split kind,
// whose entries are (key, value).  3.10: the instance's dict, at
// tp_dictoffset, shares the class's keys (split, entries (hash, key, value))
// and holds its values apart (ma_values) until it changes in a way they cannot
// follow; the class may then share other keys.  There the key at the index is
// compared with the name: while it is the name, the dict's value for the name
// is in that place (a dict of str keys alone that no longer shares, its
// entry's own value).  A build without the GIL never reads values in place.
// ready_instance_values() checks the layout once per process; should it read
// otherwise, nothing is read in place.
#if !defined(Py_GIL_DISABLED)
inline bool instance_values_usable = false;  // set by ready_instance_values()

#if PY_VERSION_HEX >= 0x030D0000
struct InlineValues {
    std::uint8_t capacity, size, embedded, valid;
    PyObject* values[1];
};

inline const InlineValues* inline_values(const PyObject* obj) noexcept {
    return reinterpret_cast<const InlineValues*>(reinterpret_cast<const char*>(obj) + Py_TYPE(obj)->tp_basicsize);
}
#endif

inline bool keeps_values(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES);
#elif PY_VERSION_HEX >= 0x030B0000
    return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#else
    return type->tp_dictoffset > 0;
#endif
}

inline const DictKeysHead* shared_keys(PyTypeObject* type) noexcept {
    if (!instance_values_usable || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !keeps_values(type)) return nullptr;
    return static_cast<const DictKeysHead*>(static_cast<const void*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys));
}

// How many keys the instances of `type` share (they only grow in number), or
// -1 where none are read in place.
inline Py_ssize_t shared_key_count(PyTypeObject* type) noexcept {
    const DictKeysHead* keys = shared_keys(type);
    return keys ? keys->nentries : -1;
}

// The index of the key `name` itself (an interned str) among the keys the
// instances of `type` share; -1 when none of them equals the name, -2 when
// one does that is another str (a key made at run time) or the keys cannot
// be read.  The keys are exact strs, compared without code.
inline constexpr Py_ssize_t not_shared = -1, shared_otherwise = -2;
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept {
    const DictKeysHead* keys = shared_keys(type);
    if (!keys || !is_interned(name)) return shared_otherwise;
    const Py_hash_t hash = PyObject_Hash(name);  // an exact str: its cached hash, no code
    if (hash == -1) {
        PyErr_Clear();
        return shared_otherwise;
    }
    const Py_ssize_t index = probe_identity(keys, name, hash);
    if (index >= 0) return index;
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        PyObject* key = dict_entry(keys, i)[0];
        if (key && (!PyUnicode_CheckExact(key) || PyUnicode_Compare(key, name) == 0)) return shared_otherwise;
    }
    return not_shared;
}

// Whether the values of `obj` (whose type keeps them) hold every attribute
// it has: no dict made from them has changed in a way they cannot follow.
inline bool values_in_use(const PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return inline_values(obj)->valid;
#elif PY_VERSION_HEX >= 0x030C0000
    return reinterpret_cast<const std::uintptr_t*>(obj)[-3] & 1;
#elif PY_VERSION_HEX >= 0x030B0000
    return reinterpret_cast<PyObject* const* const*>(obj)[-4] != nullptr;
#else
    (void)obj;
    return false;  // 3.10's instances keep a dict, read as such
#endif
}

// The value at `index` of the values of `obj`, whose type keeps them
// (keeps_values) and shares the key `name` at that index; borrowed, or null.
inline PyObject* instance_value_at(PyObject* obj, Py_ssize_t index, [[maybe_unused]] const PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    const InlineValues* values = inline_values(obj);
    if (!values->valid || index >= values->capacity) return nullptr;
    return values->values[index];
#elif PY_VERSION_HEX >= 0x030C0000
    const std::uintptr_t dict_or_values = reinterpret_cast<const std::uintptr_t*>(obj)[-3];
    if (!(dict_or_values & 1)) return nullptr;
    return reinterpret_cast<PyObject* const*>(dict_or_values + 1)[index];
#elif PY_VERSION_HEX >= 0x030B0000
    PyObject* const* values = reinterpret_cast<PyObject* const* const*>(obj)[-4];
    return values ? values[index] : nullptr;
#else
    const PyObject* dict = *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(obj) + Py_TYPE(obj)->tp_dictoffset);
    if (!dict) return nullptr;
    const DictKeysHead* keys = dict_keys(dict);
    if (index >= keys->nentries) return nullptr;
    PyObject* const* entry = dict_entry(keys, index);
    if (entry[0] != name) return nullptr;
    if (PyObject* const* values = reinterpret_cast<const PyDictObject*>(dict)->ma_values) return values[index];
    return str_keys_only(dict) ? entry[1] : nullptr;
#endif
}

// Checks once per process that values are read in place as the ordinary
// lookup reads them: an instance of a class made here, whose attribute is set,
// changed and deleted, whose dict is made and then changed, and another moved
// to a class whose instances share their keys in another order.  Every read
// in place gives what getattr gives, or null; and the plain case, the value.
// False, with the error set, when the check ran out of memory.
[[gnu::cold]] inline bool ready_instance_values() {
    if (instance_values_usable) return true;
    bool right = true;
    PyObject* first = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "values_probe", PyDict_New());
    PyObject* second = first ? PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "values_probe", PyDict_New()) : nullptr;
    PyObject* a = PyUnicode_InternFromString("a");
    PyObject* b = PyUnicode_InternFromString("b");
    PyObject* one = PyLong_FromLong(1001);
    PyObject* two = PyLong_FromLong(1002);
    PyObject* obj = nullptr;
    PyObject* other = nullptr;
    bool made = second && a && b && one && two;
    if (made) {
        obj = PyObject_CallNoArgs(first);
        other = obj ? PyObject_CallNoArgs(second) : nullptr;
        made = other != nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(first);
    // Each read in place of `name` against getattr: the same object, or null.
    auto agrees = [&](PyObject* o, PyTypeObject* t, PyObject* name, PyObject* expected) {
        instance_values_usable = true;
        const Py_ssize_t index = shared_key_index(t, name);
        instance_values_usable = false;
        PyObject* in_place = index >= 0 ? instance_value_at(o, index, name) : nullptr;
        PyObject* got = PyObject_GetAttr(o, name);
        if (!got) PyErr_Clear();
        const bool fine = (!in_place || in_place == got) && (!expected || in_place == expected);
        Py_XDECREF(got);
        return fine;
    };
    if (made) {
        made = PyObject_SetAttr(obj, a, one) == 0 && PyObject_SetAttr(obj, b, two) == 0;
        right = made && keeps_values(type) && agrees(obj, type, a, one) && agrees(obj, type, b, two);
        made = made && PyObject_SetAttr(obj, a, two) == 0;
        right = right && made && agrees(obj, type, a, two);
        // 3.10 stops sharing keys after a deletion: the read in place finds nothing
        made = made && PyObject_DelAttr(obj, a) == 0;
        right = right && made && agrees(obj, type, a, nullptr) &&
                agrees(obj, type, b, PY_VERSION_HEX >= 0x030B0000 ? two : nullptr);
    }
    if (made && right) {  // the dict made, then given a key of another type
        PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
        made = dict && PyDict_SetItem(dict, a, one) == 0;
        right = made && agrees(obj, type, a, nullptr) && agrees(obj, type, b, nullptr);
        made = made && PyDict_SetItem(dict, one, two) == 0 && PyDict_SetItem(dict, b, one) == 0;
        right = right && made && agrees(obj, type, a, nullptr) && agrees(obj, type, b, nullptr);
        Py_XDECREF(dict);
    }
    if (made && right) {  // b shared first by the second class, a by the first: the instance moved
        PyObject* fresh = PyObject_CallNoArgs(first);
        made = fresh && PyObject_SetAttr(other, b, one) == 0 && PyObject_SetAttr(other, a, two) == 0 &&
               PyObject_SetAttr(fresh, a, one) == 0 && PyObject_SetAttr(fresh, b, two) == 0 &&
               PyObject_SetAttrString(fresh, "__class__", second) == 0;
        right = made && agrees(fresh, reinterpret_cast<PyTypeObject*>(second), a, nullptr) &&
                agrees(fresh, reinterpret_cast<PyTypeObject*>(second), b, nullptr) &&
                agrees(other, reinterpret_cast<PyTypeObject*>(second), b, one);
        Py_XDECREF(fresh);
    }
    Py_XDECREF(other);
    Py_XDECREF(obj);
    Py_XDECREF(two);
    Py_XDECREF(one);
    Py_XDECREF(b);
    Py_XDECREF(a);
    Py_XDECREF(second);
    Py_XDECREF(first);
    instance_values_usable = made && right;
    // A step the interpreter refused for another reason than memory: nothing
    // is read in place, and the import goes on.
    if (!made && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return true;
    }
    return made;
}
#else
inline constexpr bool instance_values_usable = false;
inline constexpr Py_ssize_t not_shared = -1, shared_otherwise = -2;
inline Py_ssize_t shared_key_count(PyTypeObject*) noexcept { return -1; }
inline Py_ssize_t shared_key_index(PyTypeObject*, PyObject*) noexcept { return shared_otherwise; }
inline bool values_in_use(const PyObject*) noexcept { return false; }
inline PyObject* instance_value_at(PyObject*, Py_ssize_t, const PyObject*) noexcept { return nullptr; }
inline bool ready_instance_values() noexcept { return true; }
#endif

// ---- properties ---------------------------------------------------------------

// The getter of an object of exactly PyProperty_Type (borrowed; null when it
// has none), read in place, where property.__get__ would call it with the
// object alone: the first field past the object's head
// (Objects/descrobject.c, propertyobject.prop_get, the same on 3.0 to 3.15).
// Read on every call: property.__init__ and getter() may replace it in place.
// ready_property_getters() checks the place once per process; should it hold
// another field, no getter is read.
inline bool property_getters_usable = false;

inline PyObject* property_getter(PyObject* property) noexcept {
    return property_getters_usable ? reinterpret_cast<PyObject* const*>(property + 1)[0] : nullptr;
}

// False, with the error set, when the check could not be made (no memory).
[[gnu::cold]] inline bool ready_property_getters() {
    if (property_getters_usable) return true;
    PyObject* getter = PyLong_FromLong(1003);
    PyObject* setter = getter ? PyLong_FromLong(1004) : nullptr;
    PyObject* property = setter ? PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), getter,
                                                                setter, nullptr)
                                : nullptr;
    const bool made = property != nullptr;
    property_getters_usable = made && Py_TYPE(property) == &PyProperty_Type &&
                              reinterpret_cast<PyObject* const*>(property + 1)[0] == getter &&
                              reinterpret_cast<PyObject* const*>(property + 1)[1] == setter;
    Py_XDECREF(property);
    Py_XDECREF(setter);
    Py_XDECREF(getter);
    return made;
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
// the error set).  _PyObject_GetMethod: 3.7 to 3.12 in the public headers;
// 3.13 to 3.15 keep exporting it from the interpreter without declaring it
// there, so it is declared here, weak: an interpreter without it gives the
// attribute itself (a bound method where the other way skips making one).
}  // namespace mf::interp
#if PY_VERSION_HEX >= 0x030D0000
extern "C" [[gnu::weak]] int _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif
namespace mf::interp {

inline int get_method(PyObject* obj, PyObject* name, PyObject** found) {
#if PY_VERSION_HEX >= 0x030D0000
    if (!_PyObject_GetMethod) [[unlikely]] {
        *found = PyObject_GetAttr(obj, name);
        return 0;
    }
#endif
    return _PyObject_GetMethod(obj, name, found);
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
//
// PyFrame_New looks __builtins__ up in the globals.  In a namespace that
// holds keys other than str that lookup can run a key's __eq__ (host code,
// which could replace the error), so there the frame gets a namespace of its
// own that holds the builtins alone; a namespace of str keys is looked up
// without code, and the frame's globals are the module's.
inline void add_entry(PyObject* code, PyObject* globals) {
    const HeldError held = take_error();
    PyObject* own = nullptr;
    if (!str_keys_only(globals)) {
        own = PyDict_New();
        if (own && PyDict_SetItemString(own, "__builtins__", PyEval_GetBuiltins()) < 0) {
            drop(own);
            own = nullptr;
        }
        if (!own) {
            chain_error(held);
            return;
        }
        globals = own;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (!frame) {
        drop(own);
        chain_error(held);
        return;
    }
    restore_error(held);
    PyTraceBack_Here(frame);
    drop(reinterpret_cast<PyObject*>(frame));
    drop(own);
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
