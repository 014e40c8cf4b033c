#include "module_frame/specialize.hpp"

namespace mf::detail {

namespace {

bool immutable(PyTypeObject* type) noexcept { return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE); }

// What a type holds under `name`, as a cache entry for its current version
// tag (0 when it has none).  Refused, as the interpreter's specialiser
// refuses them: a type with its own attribute hooks, a type not ready, an
// instance dict at an offset from the end, a descriptor of a class that can change.
NameCache::Entry analyse(PyTypeObject* type, PyObject* name, bool for_call) {
    NameCache::Entry e;
    if (!PyType_HasFeature(type, Py_TPFLAGS_READY) || !PyUnicode_CheckExact(name)) return e;
    PyObject* descr = interp::type_lookup(type, name);  // gives the type a version tag
    e.version = interp::type_version(type);
    e.type = type;
    // A plain module reads its dict first, as an object of the ordinary lookup
    // does; only when the dict lacks the name does its own __getattr__ step in.
    const bool module = type == &PyModule_Type && !for_call;
    const interp::DictLayout layout = interp::instance_dict_layout(type);
    if ((type->tp_getattro != PyObject_GenericGetAttr && !module) || layout == interp::DictLayout::refused) return e;
    // An instance's own value is read where the interpreter keeps the
    // instance's values, for a name the instances share, when the type has
    // nothing of that name that comes before the instance's value: no
    // attribute, or a value whose type cannot change and is no data
    // descriptor (a method, a default).  Elsewhere a dict the interpreter keeps
    // (DictLayout::kept) is left to its lookup, which reads the values without
    // making the dict.
    if (!for_call && !module && layout != interp::DictLayout::none &&
        (!descr || (immutable(Py_TYPE(descr)) && !Py_TYPE(descr)->tp_descr_set))) {
        e.index = interp::shared_key_index(type, name);
        if (e.index >= 0) e.kind = NameCache::instance_value;
        if (e.index >= 0 || layout == interp::DictLayout::kept) return e;
    }
    if (!descr) {
        if (layout == interp::DictLayout::readable) e.kind = module ? NameCache::module_attr : NameCache::instance_dict;
    } else if (!module) {
        PyTypeObject* kind = Py_TYPE(descr);
        // The instance dict is searched first for a shadowing value: one the
        // interpreter keeps is left to its lookup, as for reads.
        if (for_call && PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            if (layout != interp::DictLayout::kept) {
                e.kind = NameCache::method;
            } else if ((e.shared = interp::shared_key_count(type)) >= 0) {  // a shadow looked for among the values
                e.index = interp::shared_key_index(type, name);
                if (e.index != interp::shared_otherwise) e.kind = NameCache::method_in_values;
            }
        }
        else if (!for_call && immutable(kind) && kind->tp_descr_get && kind->tp_descr_set)
            e.kind = NameCache::data_descriptor;
    }
    if (e.kind == NameCache::general) return e;
    e.descr = Py_XNewRef(descr);
    return e;
}

// Keeps `e` in the cache.  A class gets a weak reference whose callback
// empties the entry when the class goes; where one cannot be made, nothing
// is kept.  The entry it replaces is released last: that may run code that
// reads this cache.
void remember(NameCache& cache, NameCache::Entry e) {
    Ref descr = Ref::steal(e.descr);
    if (!e.version) return;
    Ref type_ref;
    if (PyType_HasFeature(const_cast<PyTypeObject*>(e.type), Py_TPFLAGS_HEAPTYPE)) {
        type_ref = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(const_cast<PyTypeObject*>(e.type)),
                                               runtime.type_died));
        if (!type_ref) {
            PyErr_Clear();
            return;
        }
    }
    // The lookups above may have run code that changed the type since.
    if (interp::type_version(const_cast<PyTypeObject*>(e.type)) != e.version) return;
    NameCache::Entry& slot = cache.entries[cache.next++ % std::size(cache.entries)];
    NameCache::Entry old = std::exchange(slot, e);
    slot.descr = descr.release();
    slot.type_ref = type_ref.release();
    interp::drop(old.type_ref);
    interp::drop(old.descr);
}

// What the type of `obj` holds under `name`, kept in `cache`.  The type is
// held meanwhile: the lookup compares keys, and a key's __eq__ may change the
// class of `obj`.
void learn(NameCache& cache, Obj obj, const Str& name, bool for_call) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    const Ref held = Ref::borrow(reinterpret_cast<PyObject*>(type));
    remember(cache, analyse(type, name.ptr(), for_call));
}

// The callback of the weak references to classes.
PyObject* type_died(PyObject*, PyObject* type_ref) {
    forget_type(type_ref);
    Py_RETURN_NONE;
}

PyMethodDef type_died_def = {"_type_died", type_died, METH_O, nullptr};

}  // namespace

void NameCache::forget(PyObject* type_ref) {
    for (Entry& e : entries) {
        if (!e.version || (type_ref && e.type_ref != type_ref)) continue;
        Entry old = std::exchange(e, Entry{});
        interp::drop(old.type_ref);
        interp::drop(old.descr);
    }
}

void restart_name_caches() {
    forget_type(nullptr);
    if (!interp::restart_tag_watch()) PyErr_Clear();  // then the next hit empties the caches again
}

MF_IMPORT_ONLY void ready_name_caches() {
    if (!runtime.type_died) runtime.type_died = checked(PyCFunction_NewEx(&type_died_def, nullptr, nullptr)).release();
    if (!interp::restart_tag_watch() || !interp::ready_dict_slots() || !interp::ready_lazy_imports() ||
        !interp::ready_instance_values() || !interp::ready_property_getters())
        throw_error();
}

// What the module's own lookup does once its dict lacks the name (and its
// type has no such attribute): module.__getattr__(name), else the
// AttributeError.  The error is the interpreter's own: a stand-in module that
// holds the same __name__ and __spec__, and nothing else, is asked for the
// name, and the error gets this module as its object.
Ref module_missing(Obj module, Obj dict, const Str& name, Site loc) {
    if (Ref hook = dict_get(dict, dunder_getattr, loc)) {
        Ref value = Ref::steal(PyObject_CallOneArg(hook.ptr(), name.ptr()));
        if (!value) attribute_failed(module.ptr(), name.ptr(), loc);  // as the interpreter's module lookup
        return value;
    }
    Ref module_name = dict_get(dict, dunder_name, loc);
    Ref spec = module_name && PyUnicode_Check(module_name.ptr()) ? dict_get(dict, dunder_spec, loc) : Ref();
    Ref stand_in = checked(PyModule_NewObject(name.ptr()), loc);
    Obj namespace_ = interp::module_dict(stand_in.ptr());
    PyDict_Clear(namespace_.ptr());
    if (module_name) namespace_.set_item(dunder_name, module_name, loc);
    if (spec) namespace_.set_item(dunder_spec, spec, loc);
    Ref value = Ref::steal(Py_TYPE(stand_in.ptr())->tp_getattro(stand_in.ptr(), name.ptr()));
    if (value) return value;
    interp::add_attribute_error_context(module.ptr(), name.ptr());
    throw_error(loc);
}

Ref module_attr_read(Obj module, Obj dict, const Str& name, NameCache::Entry& e, Site loc) {
    const Ref held = Ref::borrow(dict.ptr());
    interp::DictSlot slot = interp::slot_before(dict.ptr());  // before the lookup, which may run code
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw_error(loc);
        return module_missing(module, dict, name, loc);
    }
    if (interp::is_lazy(value)) [[unlikely]]  // resolved and put in its place; read from there the next time
        return checked(interp::resolve_lazy(value, dict.ptr(), name.ptr()), loc);
    Ref found = Ref::borrow(value);
    interp::slot_found(slot, dict.ptr(), name.ptr(), value);
    e.slot = slot;
    return found;
}

void no_attribute(Obj obj, const Str& name, Site loc) {
    interp::set_no_attribute_error(obj.ptr(), name.ptr());
    throw_error(loc);
}

Ref attr_cached(Obj obj, const Str& name, Site loc) {
    PyObject* p = obj.ptr();
    PyTypeObject* type = Py_TYPE(p);
    NameCache::Entry* e = find_entry(name.reads(), type);
    if (!e) return attr_first(obj, name, loc);
    switch (e->kind) {
    case NameCache::module_attr:
        if (PyObject* dict = interp::module_dict(p)) {
            if (PyObject* value = interp::slot_value(e->slot, dict, name.ptr()); value && !interp::is_lazy(value))
                return Ref::borrow(value);
            return module_attr_read(obj, dict, name, *e, loc);
        }
        break;  // a module never initialised: its own lookup
    case NameCache::instance_dict:
        if (Ref value = instance_value(obj, name.ptr(), loc)) return value;
        no_attribute(obj, name, loc);
    case NameCache::data_descriptor:
        return descriptor_read(e->descr, p, type, name.ptr(), loc);
    case NameCache::instance_value:
        if (PyObject* value = interp::instance_value_at(p, e->index, name.ptr())) return Ref::borrow(value);
        break;  // not among the values in use: the ordinary lookup
    default:
        break;
    }
    return obj.attr(static_cast<const Obj&>(name), loc);
}

Ref attr_first(Obj obj, const Str& name, Site loc) {
    if (name.own_caches()) learn(name.reads(), obj, name, false);
    return obj.attr(static_cast<const Obj&>(name), loc);
}

Method method_first(Obj obj, const Str& name, Site loc) {
    if (name.own_caches()) learn(name.calls(), obj, name, true);
    return method(obj, static_cast<const Obj&>(name), loc);
}

}  // namespace mf::detail

namespace mf {

Method super_method(Obj super, Obj cls, Obj obj, const Str& name, Site loc) {
    PyObject* self = obj.ptr();
    PyTypeObject* start = Py_TYPE(self);
    // Held: the lookups below compare keys, and a key's __eq__ may change obj.__class__.
    const Ref start_held = Ref::borrow(reinterpret_cast<PyObject*>(start));
    if (super.ptr() == reinterpret_cast<PyObject*>(&PySuper_Type) && PyType_Check(cls.ptr()) && !PyType_Check(self) &&
        PyType_IsSubtype(start, reinterpret_cast<PyTypeObject*>(cls.ptr())) && start->tp_mro &&
        name.ptr() != detail::dunder_class.ptr()) {  // both interned: equal strings are the same object
        Ref mro = Ref::borrow(start->tp_mro);  // the lookups below may replace start->tp_mro
        const Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr());
        Py_ssize_t i = 0;
        while (i + 1 < n && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr()) ++i;
        for (++i; i < n; ++i) {
            const Ref dict = Ref::steal(interp::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i))));
            if (!dict) continue;
            Ref found = dict_get(dict, name, loc);
            if (!found) continue;
            PyTypeObject* kind = Py_TYPE(found.ptr());
            if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) return Method{std::move(found), Ref::borrow(self), loc};
            if (!kind->tp_descr_get) return Method{std::move(found), Ref(), loc};
            return Method{checked(kind->tp_descr_get(found.ptr(), self, reinterpret_cast<PyObject*>(start)), loc), Ref(), loc};
        }
        // Not on the MRO past cls: what is left of the super object's lookup,
        // its own attributes, without walking the MRO again.
        Ref proxy = call(Callee(super, loc), cls, obj);
        return Method{checked(PyObject_GenericGetAttr(proxy.ptr(), name.ptr()), loc), Ref(), loc};
    }
    Ref proxy = call(Callee(super, loc), cls, obj);
    return method(proxy, static_cast<const Obj&>(name), loc);
}

}  // namespace mf
