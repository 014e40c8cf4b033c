#include "module_frame/constants.hpp"

#include <cstdlib>
#include <new>

namespace mf {

namespace detail {

// In the library's initialised data, which its loading has written already
// (relocations), rather than in zero-filled memory, which the first read
// would map and the first write map again.
[[gnu::section(".data")]] Constant* constants_first = nullptr;
[[gnu::section(".data")]] Constant* constants_last = nullptr;

const Str dunder_name{"__name__"}, dunder_spec{"__spec__"}, dunder_getattr{"__getattr__"}, dunder_class{"__class__"};

MF_IMPORT_ONLY void make_constants(Stage stage) {
    for (Constant* c = constants_first; c; c = c->next_) {
        if (c->stage_ != stage) continue;
        static_cast<Ref&>(*c) = c->make();
    }
}

void forget_type(PyObject* type_ref) {
    for (Constant* c = constants_first; c; c = c->next_) c->forget(type_ref);
}

}  // namespace detail

bool Str::own_caches() const noexcept {
    if (caches_ != detail::unlearned_caches) return true;
    // From the C library (the caches are never freed): the C++ runtime's
    // operator new is code that nothing else runs at import or on a call.
    void* block = std::calloc(2, sizeof(detail::NameCache));
    if (!block) return false;
    caches_ = static_cast<detail::NameCache*>(block);
    for (int i = 0; i < 2; ++i) new (&caches_[i]) detail::NameCache();
    return true;
}

MF_IMPORT_ONLY Ref Str::make() const { return checked(PyUnicode_InternFromString(text_)); }

MF_IMPORT_ONLY Ref Int::make() const { return checked(PyLong_FromLong(value_)); }

MF_IMPORT_ONLY Ref Float::make() const { return checked(PyFloat_FromDouble(value_)); }

MF_IMPORT_ONLY Ref KwNames::make() const {
    Ref names = checked(PyTuple_New(static_cast<Py_ssize_t>(size_)));
    for (std::size_t i = 0; i < size_; ++i)
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), checked(PyUnicode_InternFromString(names_[i])).release());
    return names;
}

MF_IMPORT_ONLY Ref Builtin::make() const {
    Ref name = checked(PyUnicode_InternFromString(name_));
    PyObject* value = PyDict_GetItemWithError(detail::runtime.builtins_dict, name.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw_error();
        raise_name_error(name.ptr(), Site::current());
    }
    return Ref::borrow(value);
}

MF_IMPORT_ONLY Ref Tuple::make() const {
    Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(size_)));
    for (std::size_t i = 0; i < size_; ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), Ref::borrow(items_[i].get()).release());
    return tuple;
}

MF_IMPORT_ONLY Ref Global::make() const {
    slot_ = {};
    builtin_slot_ = {};
    absent_ = {};
    return checked(PyUnicode_InternFromString(name_));
}

Ref global_slow(const Global& name, Site loc) {
    PyObject* globals = detail::runtime.globals;
    PyObject* builtins = detail::runtime.builtins_dict;
    if (interp::dict_unchanged(name.absent_, globals))
        if (PyObject* value = interp::slot_value(name.builtin_slot_, builtins, name.ptr()); value && !interp::is_lazy(value))
            return Ref::borrow(value);
    // Each slot is begun before its lookup, which may run code (a key's __eq__).
    interp::DictSlot slot = interp::slot_before(globals);
    const interp::DictStamp absent = interp::dict_stamp(globals);
    if (PyObject* value = PyDict_GetItemWithError(globals, name.ptr())) {
        if (interp::is_lazy(value)) [[unlikely]]  // resolved and put in its place; read from there the next time
            return checked(interp::resolve_lazy(value, globals, name.ptr()), loc);
        Ref found = Ref::borrow(value);
        interp::slot_found(slot, globals, name.ptr(), value);
        name.slot_ = slot;
        return found;
    }
    if (PyErr_Occurred()) throw_error(loc);
    slot = interp::slot_before(builtins);
    PyObject* value = PyDict_GetItemWithError(builtins, name.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw_error(loc);
        raise_name_error(name.ptr(), loc);
    }
    if (interp::is_lazy(value)) [[unlikely]]
        return checked(interp::resolve_lazy(value, builtins, name.ptr()), loc);
    Ref found = Ref::borrow(value);
    interp::slot_found(slot, builtins, name.ptr(), value);
    name.builtin_slot_ = slot;
    name.absent_ = absent;
    return found;
}

}  // namespace mf
