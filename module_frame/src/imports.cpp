// Import statements.  Both forms go straight to the interpreter's module-level
// import function, so a replaced builtins.__import__ plays no part; relative
// paths resolve against the module's own __package__ and __spec__.
#include "module_frame/module.hpp"

#include <string_view>

namespace mf {

namespace {

// What the import statements read on a module's spec (with the frame's
// __spec__ and __name__), made with the module's own constants.
const Str initializing_name{"_initializing"};

MF_IMPORT_ONLY Ref import_level(Obj name, Obj fromlist, int level, Site loc) {
    Ref locals = new_dict(loc);
    return checked(PyImport_ImportModuleLevelObject(name.ptr(), detail::runtime.globals, locals.ptr(),
                                                    fromlist.ptr(), level),
                   loc);
}

// A module in sys.modules whose spec does not report it as still initialising.
// Anything unreadable on the way counts as ready.  None, which blocks the
// import, is no module: the import function then raises ModuleNotFoundError.
MF_IMPORT_ONLY Ref ready_module(Obj name, Site loc) {
    Ref module = Ref::steal(PyImport_GetModule(name.ptr()));
    if (!module) {
        if (PyErr_Occurred()) throw_error(loc);
        return module;
    }
    if (module.is_none()) {
        module.reset();
        return module;
    }
    Ref spec = Ref::steal(PyObject_GetAttr(module.ptr(), detail::dunder_spec.ptr()));
    if (!spec) {
        PyErr_Clear();
        return module;
    }
    Ref initializing = Ref::steal(PyObject_GetAttr(spec.ptr(), initializing_name.ptr()));
    if (!initializing) {
        PyErr_Clear();
        return module;
    }
    const int flag = PyObject_IsTrue(initializing.ptr());
    if (flag < 0) {
        PyErr_Clear();
        return module;
    }
    if (flag) module.reset();
    return module;
}

}  // namespace

MF_IMPORT_ONLY
void Exec::import_from(const char* module, std::initializer_list<const char*> names, int level, Site loc) const {
    Ref module_name = checked(PyUnicode_FromString(module), loc);
    // A tuple, as the import statement's own: its names stay as they are
    // whatever the import runs, and each is interned once.
    Ref fromlist = checked(PyTuple_New(static_cast<Py_ssize_t>(names.size())), loc);
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, interned(n, loc).release());
    Ref imported = import_level(module_name, fromlist, level, loc);
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.ptr()); ++i) {
        const Obj name = PyTuple_GET_ITEM(fromlist.ptr(), i);
        Ref value = Ref::steal(PyObject_GetAttr(imported.ptr(), name.ptr()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error(loc);
            PyErr_Clear();
            // A submodule that is loaded but not yet an attribute of its package.
            Ref package = imported.attr(Obj(detail::dunder_name.ptr()), loc);
            Ref full = checked(PyUnicode_FromFormat("%S.%U", package.ptr(), name.ptr()), loc);
            value = Ref::steal(PyImport_GetModule(full.ptr()));
            if (!value) {
                if (PyErr_Occurred()) throw_error(loc);
                raise_cannot_import(imported.ptr(), name.ptr(), loc);
            }
        }
        bind(name, value, loc);
    }
}

MF_IMPORT_ONLY void Exec::import_module(const char* module, const char* alias, Site loc) const {
    Ref name = interned(module, loc);
    Ref value = ready_module(name, loc);
    if (!value) value = import_level(name, Obj(), 0, loc);
    bind(alias ? interned(alias, loc) : name.copy(), value, loc);
}

MF_IMPORT_ONLY void Exec::import_dotted(const char* dotted, const char* alias, Site loc) const {
    Ref name = interned(dotted, loc);
    Ref value = ready_module(name, loc);
    if (!value) {
        Ref top = import_level(name, Obj(), 0, loc);
        value = Ref::steal(PyImport_GetModule(name.ptr()));
        if (!value) {
            if (PyErr_Occurred()) throw_error(loc);
            // Walk the attributes down from the top-level package.
            value = std::move(top);
            const std::string_view path(dotted);
            std::size_t end = path.find('.');
            while (end != std::string_view::npos) {
                const std::size_t next = path.find('.', end + 1);
                const std::size_t stop = next == std::string_view::npos ? path.size() : next;
                const std::string_view part(path.data() + end + 1, stop - end - 1);
                const std::string_view prefix(path.data(), stop);
                Ref attribute = checked(PyUnicode_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size())), loc);
                Ref child = Ref::steal(PyObject_GetAttr(value.ptr(), attribute.ptr()));
                if (!child) {
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error(loc);
                    PyErr_Clear();
                    Ref missing = checked(PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size())), loc);
                    raise_format(PyExc_ModuleNotFoundError, loc, "No module named '%U'", missing.ptr());
                }
                value = std::move(child);
                end = next;
            }
        }
    }
    bind(interned(alias, loc), value, loc);
}

}  // namespace mf
