#include "module_frame/specialize.hpp"

namespace mf::detail {

namespace {

bool immutable(PyTypeObject* type) noexcept { return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE); }

// What a type holds under `name`, as a cache entry for its current version
// tag (0 when it has none).  Refused, as the interpreter's specialiser
// refuses them: a type with its own attribute hooks, a type not ready, an
// instance dict at a negative offset, a descriptor of a class that can change.
NameCache::Entry analyse(PyTypeObject* type, PyObject* name, bool for_call) noexcept {
    NameCache::Entry e;
    if (!type->tp_dict || !PyUnicode_CheckExact(name)) return e;
    PyObject* descr = interp::type_lookup(type, name);  // gives the type a version tag
    e.version = interp::type_version(type);
    e.type = type;
    // A plain module reads its dict first, as an object of the ordinary lookup
    // does; only when the dict lacks the name does its own __getattr__ step in.
    const bool module = type == &PyModule_Type && !for_call;
    if ((type->tp_getattro != PyObject_GenericGetAttr && !module) || type->tp_dictoffset < 0) return e;
    if (!descr) {
        if (type->tp_dictoffset > 0) e.kind = module ? NameCache::module_attr : NameCache::instance_dict;
        return e;
    }
    if (module) return e;
    PyTypeObject* kind = Py_TYPE(descr);
    if (for_call && PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR))
        e.kind = NameCache::method;
    else if (!for_call && immutable(kind) && kind->tp_descr_get && kind->tp_descr_set)
        e.kind = NameCache::data_descriptor;
    if (e.kind != NameCache::general) e.descr = Py_NewRef(descr);
    return e;
}

void remember(NameCache& cache, NameCache::Entry e) noexcept {
    if (!e.version) {
        Py_XDECREF(e.descr);
        return;
    }
    NameCache::Entry& slot = cache.entries[cache.next++ % std::size(cache.entries)];
    PyObject* old = slot.descr;
    slot = e;
    Py_XDECREF(old);  // last: its release may run code that reads this cache
}

}  // namespace

Ref module_attr_read(Obj module, const Str& name, NameCache::Entry& e, Site loc) {
    PyObject* dict = *interp::instance_dict_slot(module.ptr());
    if (dict) {
        const std::uint64_t version = interp::dict_version(dict);  // before the lookup, which may run code
        PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
        if (value) {
            e.dict_version = version;
            e.value = value;
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) throw_error(loc);
    }
    return module.attr(static_cast<const Obj&>(name), loc);
}

Ref attr_first(Obj obj, const Str& name, Site loc) {
    remember(name.reads(), analyse(Py_TYPE(obj.ptr()), name.ptr(), false));
    return obj.attr(static_cast<const Obj&>(name), loc);
}

Method method_first(Obj obj, const Str& name, Site loc) {
    remember(name.calls(), analyse(Py_TYPE(obj.ptr()), name.ptr(), true));
    return method(obj, static_cast<const Obj&>(name), loc);
}

}  // namespace mf::detail

namespace mf {

Method super_method(Obj super, Obj cls, Obj obj, const Str& name, Site loc) {
    PyObject* self = obj.ptr();
    PyTypeObject* start = Py_TYPE(self);
    if (super.ptr() == reinterpret_cast<PyObject*>(&PySuper_Type) && PyType_Check(cls.ptr()) && !PyType_Check(self) &&
        PyType_IsSubtype(start, reinterpret_cast<PyTypeObject*>(cls.ptr())) && start->tp_mro &&
        PyUnicode_CompareWithASCIIString(name.ptr(), "__class__") != 0) {
        Ref mro = Ref::borrow(start->tp_mro);  // the lookups below may replace start->tp_mro
        const Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr());
        Py_ssize_t i = 0;
        while (i + 1 < n && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr()) ++i;
        for (++i; i < n; ++i) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
            PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw_error(loc);
                continue;
            }
            Ref held = Ref::borrow(found);
            PyTypeObject* kind = Py_TYPE(found);
            if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) return Method{std::move(held), Ref::borrow(self), loc};
            if (!kind->tp_descr_get) return Method{std::move(held), Ref(), loc};
            return Method{checked(kind->tp_descr_get(found, self, reinterpret_cast<PyObject*>(start)), loc), Ref(), loc};
        }
    }
    Ref proxy = call(Callee(super, loc), cls, obj);
    return method(proxy, static_cast<const Obj&>(name), loc);
}

}  // namespace mf
