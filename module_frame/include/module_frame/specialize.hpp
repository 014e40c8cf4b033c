// Attribute reads and method calls by a name constant, specialised on the
// object's type the way the interpreter's adaptive instructions are.
//
// The first read of `obj.name` for a type looks at what the type holds under
// that name and records, under the type's version tag, which part of the full
// lookup can be skipped next time:
//
//   - no class attribute of that name (and the type's ordinary attribute
//     lookup): the value is the instance dict's entry;
//   - a data descriptor whose type cannot change (property, __slots__
//     members): the value is what its __get__ returns;
//   - for a method call, a function-like descriptor: it is called with the
//     object as its first argument unless the instance dict shadows it.
//
// Everything else, a type with __getattr__ or __getattribute__ among them,
// takes the full lookup every time.  Any change to the type or one of its
// bases gives the type a new tag, so a cached answer is never used for a
// type that changed; when the quick way finds nothing (a missing key) the
// full lookup gives the answer or the error.  A shortcut never changes what a
// read or call returns.
//
// An entry holds what it found (it is used before any code can run), and a
// weak reference to a class it was made for, whose death clears the entry:
// the cache keeps nothing of a class that is gone.
#pragma once

#include "constants.hpp"
#include "interpreter.hpp"
#include "objects.hpp"

namespace mf {

namespace detail {

// Empties every name cache of the library after the interpreter started its
// type tags again (interp::tags_restarted).
void restart_name_caches();

// The entry for `type` as it is now, or null.
inline NameCache::Entry* find_entry(NameCache& cache, PyTypeObject* type) {
    const unsigned version = interp::type_version(type);
    if (!version) return nullptr;
    for (auto& e : cache.entries) {
        if (e.version != version || e.type != type) continue;
        if (interp::tags_restarted()) [[unlikely]] {
            restart_name_caches();
            return nullptr;
        }
        return &e;
    }
    return nullptr;
}

// The instance dict's value for `name` (a new reference), or null when the
// object has no dict or the dict no such key.  Throws when the lookup fails.
// The dict is held for the lookup, as the interpreter's own lookup holds it: a
// key's __eq__ may replace obj.__dict__ and so free the dict it searches.
inline Ref instance_value(Obj obj, PyObject* name, Site loc) {
    const Ref dict = Ref::steal(interp::instance_dict(obj.ptr()));
    if (!dict) {
        if (PyErr_Occurred()) throw_error(loc);
        return Ref();
    }
    return dict_get(dict, name, loc);
}

// What is left of the ordinary lookup of obj.name once the instance dict
// lacks the name and the type has no attribute of that name: its
// AttributeError.  The dict is not searched again (a key's __eq__ would run
// twice, and could answer otherwise the second time).
[[noreturn]] void no_attribute(Obj obj, const Str& name, Site loc);

// The first read by this name for the object's type: records what the type
// holds and answers through the full lookup.
Ref attr_first(Obj obj, const Str& name, Site loc);
// The first method lookup by this name for the object's type.
Method method_first(Obj obj, const Str& name, Site loc);
// A module attribute read that its entry's slot does not answer: the module's
// dict searched once, and where it holds the name kept in the entry.
Ref module_attr_read(Obj module, Obj dict, const Str& name, NameCache::Entry& e, Site loc);
// A read by the entries of the name's cache other than the common case below.
Ref attr_cached(Obj obj, const Str& name, Site loc);

// obj.name through the hook of its type: a name constant is an exact str, so
// its read goes to the hook as attr(Obj) would send it, less that function's
// checks.
inline Ref read_by_hook(PyObject* obj, PyTypeObject* type, const Str& name, Site loc) {
    PyObject* value = type->tp_getattro(obj, name.ptr());
    if (!value) attribute_failed(obj, name.ptr(), loc);
    return Ref::steal(value);
}

// What a data descriptor the cache found gives for `obj` of `type`.  A plain
// property's getter is called as property.__get__ calls it, with the object
// alone, through the getter's own vectorcall slot, and held for the call (the
// property may be given another getter meanwhile).
inline Ref descriptor_read(PyObject* found, PyObject* obj, PyTypeObject* type, PyObject* name, Site loc) {
    const Ref descr = Ref::hold(found);  // held: the call may refill the cache
    PyObject* value;
    if (PyObject* getter = Py_TYPE(found) == &PyProperty_Type ? interp::property_getter(found) : nullptr) {
        const Ref held = Ref::borrow(getter);
        PyObject* argv[2] = {nullptr, obj};
        value = call_vector(getter, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    } else {
        value = Py_TYPE(found)->tp_descr_get(found, obj, reinterpret_cast<PyObject*>(type));
    }
    if (!value) attribute_failed(obj, name, loc);  // an AttributeError names the object read, as the interpreter's
    return Ref::steal(value);
}

}  // namespace detail

// The common reads by the first entry are made in place: a type whose entry
// says there is nothing to skip (its own lookup, or an instance dict the
// interpreter keeps) goes to its hook at once, whose answer is the read's
// whatever the type became since, so there the check only keeps the entry
// fresh; a value kept where the interpreter keeps the instance's values is
// read there (its hook answers when they do not hold it); a data descriptor
// answers through its __get__.
inline Ref Obj::attr(const Str& name, Site loc) const {
    PyTypeObject* type = Py_TYPE(p_);
    const detail::NameCache::Entry& first = name.reads().entries[0];
    if (first.type == type && first.version == interp::type_version(type)) [[likely]] {
        // One call of the hook for both kinds that end there: every call site
        // inlined here lengthens the unwinding tables of each caller.
        bool to_hook = first.kind == detail::NameCache::general;
        if (first.kind == detail::NameCache::instance_value && !interp::tags_restarted()) {
            if (PyObject* value = interp::instance_value_at(p_, first.index, name.ptr())) return Ref::borrow(value);
            to_hook = true;  // the entry was made for the generic hook
        }
        if (to_hook && type->tp_getattro) return detail::read_by_hook(p_, type, name, loc);
        if (first.kind == detail::NameCache::data_descriptor && !interp::tags_restarted())
            return detail::descriptor_read(first.descr, p_, type, name.ptr(), loc);
    }
    return detail::attr_cached(*this, name, loc);
}

namespace detail {

// obj.name looked up for a later call through `e`, the name's cache entry for
// the object's type (null: none yet).
inline Method method_through(NameCache::Entry* e, Obj obj, const Str& name, Site loc) {
    if (!e) return method_first(obj, name, loc);
    switch (e->kind) {
    case NameCache::method_in_values: {
        PyObject* self = obj.ptr();
        if (!interp::values_in_use(self)) break;  // a dict made and changed: the ordinary lookup
        if (const Py_ssize_t shared = interp::shared_key_count(Py_TYPE(self)); shared != e->shared) [[unlikely]] {
            // keys shared since: the name may be one of them now
            e->index = interp::shared_key_index(Py_TYPE(self), name.ptr());
            e->shared = shared;
        }
        if (e->index >= 0) {
            if (PyObject* shadow = interp::instance_value_at(self, e->index, name.ptr()))
                return Method{Ref::borrow(shadow), Ref(), loc};
        } else if (e->index == interp::shared_otherwise) {
            break;
        }
        return Method{Ref::borrow(e->descr), Ref::borrow(self), loc};
    }
    case NameCache::method: {
        Ref descr = Ref::borrow(e->descr);  // before the dict lookup, which may run code
        if (Ref shadow = instance_value(obj, name.ptr(), loc)) return Method{std::move(shadow), Ref(), loc};
        return Method{std::move(descr), Ref::borrow(obj.ptr()), loc};
    }
    case NameCache::instance_dict:
        if (Ref value = instance_value(obj, name.ptr(), loc)) return Method{std::move(value), Ref(), loc};
        no_attribute(obj, name, loc);
    default:
        break;
    }
    return method(obj, static_cast<const Obj&>(name), loc);
}

}  // namespace detail

// obj.name looked up for a later call, through the name's cache.
inline Method method(Obj obj, const Str& name, Site loc = Site::current()) {
    return detail::method_through(detail::find_entry(name.calls(), Py_TYPE(obj.ptr())), obj, name, loc);
}

// super(cls, obj).name looked up for a later call, where `super` is the value
// the module captured for it.  When that is the builtin super and obj an
// instance of cls, the lookup walks obj's MRO past cls itself, as the super
// object would, without making one or a bound method; anything else asks a
// super object.
Method super_method(Obj super, Obj cls, Obj obj, const Str& name, Site loc = Site::current());

// self.name(args...) through the name's cache; the object is held for the
// call as the interpreter's stack holds it.  Where the cache has nothing to
// skip for the type, the interpreter's own method call takes it, which makes
// no bound method either.
template <class... A>
Ref call_method(Receiver self, const Str& name, const A&... args) {
    detail::NameCache::Entry* e = detail::find_entry(name.calls(), Py_TYPE(self.self));
    // That call holds the object itself.
    if (e && e->kind == detail::NameCache::general) return call_method(self, static_cast<const Obj&>(name), args...);
    Ref held = Ref::borrow(self.self);
    const Method m = detail::method_through(e, self.self, name, self.loc);
    return call(m, args...);
}

}  // namespace mf
