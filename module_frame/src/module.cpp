#include "module_frame/module.hpp"

#include <cstdint>
#include <cstdio>

namespace mf {

namespace {

ModuleInfo stored_info{};
const ModuleInfo* info = &stored_info;

// Process-wide: the interpreter of the first create step, and the module
// instance once an exec step has taken it on.
std::int64_t interpreter = -1;
PyObject* instance = nullptr;
PyObject* globals_owner = nullptr;   // keeps the namespace of the functions alive
PyObject* builtins_owner = nullptr;

// spec.<attribute> copied to module.<key>; a spec without the attribute skips it.
MF_IMPORT_ONLY
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute, const char* key, bool skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, attribute);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return;
    }
    Ref owned = Ref::steal(value);
    if (skip_none && owned.is_none()) return;
    checked_status(PyObject_SetAttrString(module, key, value));
}

// The import system sets the state pointer of the module that a create step
// returns to NULL, without freeing it, and the exec step that follows allocates a
// new block (CPython 3.5 to 3.13, moduleobject.c: PyModule_FromDefAndSpec2 and
// PyModule_ExecDef; one byte here, as m_size is 0).  When create hands back the
// module of an earlier import, the block of that import is freed here, as
// nothing else would; nothing reads it before the pointer is reset.
void release_state_block(PyObject* module) noexcept { PyMem_Free(PyModule_GetState(module)); }

MF_IMPORT_ONLY PyObject* create(PyObject* spec, PyModuleDef*) {
    return guard(
        [&]() -> PyObject* {
            const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
            if (current == -1) throw_error();
            if (interpreter == -1)
                interpreter = current;
            else if (interpreter != current)
                raise_format(PyExc_ImportError, Site::current(),
                             "Interpreter change detected - this module can only be loaded into one interpreter per "
                             "process.");
            if (instance) {
                release_state_block(instance);
                return Py_NewRef(instance);
            }

            Ref name = checked(PyObject_GetAttrString(spec, "name"));
            Ref module = checked(PyModule_NewObject(name.ptr()));
            copy_spec_attribute(spec, module.ptr(), "loader", "__loader__", false);
            copy_spec_attribute(spec, module.ptr(), "origin", "__file__", false);
            copy_spec_attribute(spec, module.ptr(), "parent", "__package__", false);
            copy_spec_attribute(spec, module.ptr(), "submodule_search_locations", "__path__", true);
            return module.release();
        },
        [](int) -> PyObject* { return nullptr; });
}

MF_IMPORT_ONLY void hold(PyObject*& slot, PyObject* value) { interp::drop(std::exchange(slot, Py_NewRef(value))); }

MF_IMPORT_ONLY int exec(PyObject* module) {
    if (instance) {
        if (instance == module) return 0;
        set_error_format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.", info->short_name);
        return -1;
    }
    instance = Py_NewRef(module);
    detail::Runtime& rt = detail::runtime;
    bool constants_made = false;
    return guard(
        [&] {
            detail::ready_function_type();
            detail::ready_name_caches();
            PyObject* globals = PyModule_GetDict(module);
            hold(globals_owner, globals);
            rt.globals = globals;

            // The builtins module as sys.modules has it; imported only if it is gone from there.
            Ref builtins_name = checked(PyUnicode_InternFromString("builtins"));
            Ref builtins = Ref::steal(PyImport_GetModule(builtins_name.ptr()));
            if (!builtins) {
                if (PyErr_Occurred()) throw_error();
                builtins = checked(PyImport_Import(builtins_name.ptr()));
            }
            checked_status(PyObject_SetAttrString(module, "__builtins__", builtins.ptr()));
            hold(builtins_owner, builtins.ptr());
            rt.builtins_dict = PyModule_GetDict(builtins.ptr());

            detail::make_constants(detail::Stage::values);
            Ref module_name = checked(PyUnicode_FromString(info->full_name));
            hold(rt.module_name, module_name.ptr());
            Ref doctests = checked(PyDict_New());
            hold(rt.doctests, doctests.ptr());
            constants_made = true;

            detail::make_constants(detail::Stage::builtins);
            detail::make_constants(detail::Stage::tuples);

            info->statements(Exec{});
            checked_status(PyDict_SetItemString(globals, "__test__", doctests.ptr()));
            return 0;
        },
        [&](int line) {
            if (constants_made) {
                char name[256];
                std::snprintf(name, sizeof name, "init %s", info->full_name);
                add_traceback(name, info->source, line);
            }
            Py_CLEAR(instance);
            return -1;
        });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

}  // namespace

MF_IMPORT_ONLY ModuleDef::ModuleDef(const ModuleInfo& module) noexcept {
    stored_info = module;
    detail::runtime.full_name = module.full_name;
    detail::runtime.source = module.source;
    def_ = {PyModuleDef_HEAD_INIT, module.short_name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
}

MF_IMPORT_ONLY void Exec::bind(Obj name, Obj value, Site loc) const {
    checked_status(PyDict_SetItem(detail::runtime.globals, name.ptr(), value.ptr()), loc);
}

}  // namespace mf
