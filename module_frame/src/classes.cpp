// Class statements: base resolution through __mro_entries__, the choice of the
// metaclass, __prepare__, the namespace entries the frame stores itself, and
// the metaclass call.
#include "module_frame/module.hpp"

namespace mf::detail {

namespace {

// Bases that are not classes but know __mro_entries__ are replaced by what it
// returns; the original tuple is kept when nothing changed.
MF_IMPORT_ONLY Ref resolve_bases(Obj orig, Site loc, bool& replaced) {
    replaced = false;
    Ref resolved = checked(PyList_New(0), loc);
    for (Obj base : iterate(orig, loc)) {
        // A real class is kept as it is, even if an attribute lookup on it would find
        // __mro_entries__.
        if (!PyType_Check(base.ptr())) {
            Ref entries = Ref::steal(PyObject_GetAttrString(base.ptr(), "__mro_entries__"));
            if (entries) {
                // The hook gets the whole original tuple, not just this base.
                Ref items = call(Callee(entries, loc), orig);
                if (!PyTuple_Check(items.ptr()))
                    raise_format(PyExc_TypeError, loc, "__mro_entries__ must return a tuple");
                // The returned items are spliced in at the base's place; an empty tuple drops the
                // base and still counts as a replacement.
                for (Obj item : iterate(items, loc)) append(resolved, item, loc);
                replaced = true;
                continue;
            }
            // Only an AttributeError means that the base has no hook; it is cleared so that the
            // calls below don't run with an error set.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error(loc);
            PyErr_Clear();
        }
        append(resolved, base, loc);
    }
    return replaced ? checked(PyList_AsTuple(resolved.ptr()), loc) : Ref::borrow(orig.ptr());
}

// The most derived metaclass among the bases' types.
MF_IMPORT_ONLY Ref choose_metaclass(Obj bases, Site loc) {
    const Py_ssize_t n = PyTuple_GET_SIZE(bases.ptr());
    // With no bases left, as when __mro_entries__ returned (), the metaclass is type.
    PyTypeObject* winner = n ? Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), i));
        // For bases whose types are type, ABCMeta, type, the winner starts as type, becomes
        // ABCMeta at the second and stays so at the third.
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        raise_format(PyExc_TypeError, loc,
                     "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                     "metaclasses of all its bases");
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// Gives the namespace the class body fills: a new dict if the metaclass has no __prepare__,
// otherwise its result, which may be any mapping.
MF_IMPORT_ONLY Ref prepare_namespace(Obj meta, Obj name, Obj bases, Site loc) {
    Ref prepare = Ref::steal(PyObject_GetAttrString(meta.ptr(), "__prepare__"));
    if (!prepare) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error(loc);
        PyErr_Clear();
        return new_dict(loc);
    }
    Ref ns = call(Callee(prepare, loc), name, bases);
    if (!PyMapping_Check(ns.ptr()))
        raise_format(PyExc_TypeError, loc, "%.200s.__prepare__() must return a mapping, not %.200s",
                     PyType_Check(meta.ptr()) ? reinterpret_cast<PyTypeObject*>(meta.ptr())->tp_name : "<metaclass>",
                     Py_TYPE(ns.ptr())->tp_name);
    return ns;
}

}  // namespace

// Fills the frame in dependency order: the metaclass is chosen from the resolved bases, and
// __prepare__ needs both. The entries stored after it replace those it made under the same keys.
MF_IMPORT_ONLY void begin_class(ClassFrame& frame, Obj name, Obj base, const char* doc, Site loc) {
    frame.name = Ref::borrow(name.ptr());
    frame.orig_bases = checked(PyTuple_Pack(1, base.ptr()), loc);
    bool replaced = false;
    frame.bases = resolve_bases(frame.orig_bases, loc, replaced);
    frame.meta = choose_metaclass(frame.bases, loc);
    frame.ns = prepare_namespace(frame.meta, name, frame.bases, loc);
    frame.ns.set_item(interned("__module__", loc), runtime.module_name, loc);
    frame.ns.set_item(interned("__qualname__", loc), name, loc);
    if (doc) frame.ns.set_item(interned("__doc__", loc), checked(PyUnicode_FromString(doc), loc), loc);
    if (replaced) frame.ns.set_item(interned("__orig_bases__", loc), frame.orig_bases, loc);
    // For a class named C this is "C.".
    frame.qualname_prefix = checked(PyUnicode_FromFormat("%U.", name.ptr()), loc);
}

// Needs a frame that begin_class has filled. The metaclass receives the resolved bases; the
// original ones reach it only as __orig_bases__ in the namespace.
MF_IMPORT_ONLY
Ref end_class(ClassFrame& frame, Site loc) { return call(Callee(frame.meta, loc), frame.name, frame.bases, frame.ns); }

}  // namespace mf::detail
