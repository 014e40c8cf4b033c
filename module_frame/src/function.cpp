#include "module_frame/function.hpp"

#include "module_frame/constants.hpp"
#include "module_frame/interpreter.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include <structmember.h>

namespace mf::detail {

namespace {

FunctionObject* as_function(PyObject* self) noexcept { return reinterpret_cast<FunctionObject*>(self); }

const char* name_of(const FunctionObject* f) noexcept {
    const char* name = PyUnicode_AsUTF8(f->name);
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    return name;
}

// ---- binding ----------------------------------------------------------------
//
// Every helper below sets the TypeError and returns -1 (or null) on failure.

// "f() takes at least 2 positional arguments (0 given)", as
// PyErr_Format("%.200s() takes %.8s %zd positional argument%.1s (%zd given)")
// writes it, without the printf machinery that formatting the numbers there
// costs (nine tenths of a binding error's time).
int arity_error(const FunctionObject* f, const char* bound, Py_ssize_t count, Py_ssize_t given) {
    char text[320];
    char* const end = text + sizeof text;
    char* out = text;
    auto put = [&](std::string_view part) {
        const std::size_t n = std::min(part.size(), static_cast<std::size_t>(end - out));
        std::memcpy(out, part.data(), n);
        out += n;
    };
    auto number = [&](Py_ssize_t n) {
        const auto [next, error] = std::to_chars(out, end, n);
        if (error == std::errc()) out = next;
    };
    const char* name = name_of(f);
    put(std::string_view(name, strnlen(name, 200)));
    put("() takes ");
    put(std::string_view(bound, strnlen(bound, 8)));
    put(" ");
    number(count);
    put(count == 1 ? " positional argument (" : " positional arguments (");
    number(given);
    put(" given)");
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text, out - text, "replace"));
    if (message) PyErr_SetObject(PyExc_TypeError, message.ptr());
    return -1;
}

// The position of keyword `name` among the parameters, -1 for none, -2 on
// error.  Parameter names are interned, so identity settles every call whose
// keyword names are interned too (those written in Python source are); only
// another string is compared.
Py_ssize_t parameter_index(const FunctionObject* f, PyObject* name) {
    PyObject** params = &PyTuple_GET_ITEM(f->params, 0);
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (params[i] == name) return i;
    if (interp::is_interned(name)) return -1;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        const int same = PyObject_RichCompareBool(name, params[i], Py_EQ);
        if (same < 0) return -2;
        if (same) return i;
    }
    return -1;
}

// ---- the type -----------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->params);
    Py_VISIT(f->defaults);
    Py_VISIT(f->defaults_attr);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->defined_qualname);
    Py_VISIT(f->traceback_name);
    Py_VISIT(f->plan_kwnames);
    return 0;
}

int clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->defaults_attr);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->plan_kwnames);
    return 0;
}

void dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(f->params);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->defined_qualname);
    Py_CLEAR(f->traceback_name);
    for (auto& e : f->entry_codes) Py_CLEAR(e.code);
    PyObject_GC_Del(self);
}

PyObject* repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self); }

// Fetched through an instance, a function binds as a method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_str(PyObject*& slot, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        set_error_format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) { return set_str(as_function(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults_attr;
    return Py_NewRef(d ? d : Py_None);
}

// The tuple that calls use stays the one fixed when the function was made.
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults_attr, Py_XNewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = as_function(self)->globals;
    return Py_NewRef(g ? g : Py_None);
}

// "(a, b, c='cn', **kwargs)", so that inspect.signature() and help() show
// the parameters.
PyObject* get_text_signature(PyObject* self, void*) {
    const FunctionObject* f = as_function(self);
    return guard(
        [&]() -> PyObject* {
            Ref parts = checked(PyList_New(0));
            for (Py_ssize_t i = 0; i < f->nparams; ++i) {
                PyObject* name = PyTuple_GET_ITEM(f->params, i);
                if (i < f->nrequired) {
                    append(parts, Obj(name));
                } else {
                    Ref shown = checked(PyObject_Repr(PyTuple_GET_ITEM(f->defaults, i - f->nrequired)));
                    append(parts, checked(PyUnicode_FromFormat("%U=%U", name, shown.ptr())));
                }
            }
            if (f->collects_keywords)
                append(parts, checked(PyUnicode_FromFormat("**%U", PyTuple_GET_ITEM(f->params, f->nparams))));
            Ref separator = checked(PyUnicode_FromString(", "));
            Ref joined = checked(PyUnicode_Join(separator.ptr(), parts.ptr()));
            return PyUnicode_FromFormat("(%U)", joined.ptr());
        },
        [](int) -> PyObject* { return nullptr; });
}

// Pickled by reference, as Python functions are: the module and qualified name.
PyObject* reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The names in a signature's parameter text ("a, b, **kwargs"), without the
// spaces around them.  All are counted; the first `capacity` are kept, which
// is every name of a signature the binder can take (64 parameters and a
// collector).
struct ParameterNames {
    static constexpr std::size_t capacity = 65;
    std::string_view items[capacity];
    std::size_t size = 0;
};

MF_IMPORT_ONLY ParameterNames split_parameters(const char* text) {
    ParameterNames names;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            if (names.size < ParameterNames::capacity) names.items[names.size] = part;
            ++names.size;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

}  // namespace

namespace {

PyTypeObject own_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Bumped whenever FunctionObject or the slots' reading of it changes; with the
// release in the key, modules of different frames never share a type.
constexpr int function_layout = 3;

void ready_own_function_type() {
    PyTypeObject& t = own_function_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    t.tp_name = "compiled_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function defined by a compiled module.";
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = descr_get;
    t.tp_dealloc = dealloc;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_repr = repr;
    t.tp_getset = getset;
    t.tp_methods = methods;
    t.tp_members = members;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    checked_status(PyType_Ready(&t));
}

}  // namespace

PyTypeObject* function_type = nullptr;

MF_IMPORT_ONLY void ready_function_type() {
    if (function_type) return;
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed; null: none kept
    Ref key;
    if (shared) {
        key = checked(PyUnicode_FromFormat("zarnith.module_frame.compiled_function/" ZARNITH_RELEASE "/%d/%zu",
                                           function_layout, sizeof(FunctionObject)));
        PyObject* found = PyDict_GetItemWithError(shared, key.ptr());
        if (found && PyType_Check(found) &&
            PyType_HasFeature(reinterpret_cast<PyTypeObject*>(found), Py_TPFLAGS_READY)) {
            function_type = reinterpret_cast<PyTypeObject*>(Ref::borrow(found).release());  // kept for the process
            return;
        }
        if (PyErr_Occurred()) throw_error();
    }
    ready_own_function_type();
    if (shared) checked_status(PyDict_SetItem(shared, key.ptr(), reinterpret_cast<PyObject*>(&own_function_type)));
    function_type = &own_function_type;
}

void Pin::release() {
    PyObject* const kwnames = std::exchange(kwnames_, nullptr);
    PyObject** const items = std::exchange(items_, nullptr);
    const Py_ssize_t n = std::exchange(n_, 0);
    for (Py_ssize_t i = 0; i < n; ++i) interp::drop(items[i]);
    if (items != inline_) ::operator delete(items);
    interp::drop(kwnames);
}

PyObject* const* Pin::hold(PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
    PyObject** items = inline_;
    if (n > static_cast<Py_ssize_t>(std::size(inline_)))
        items = static_cast<PyObject**>(::operator new(sizeof(PyObject*) * static_cast<std::size_t>(n), std::nothrow));
    if (!items) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = Py_NewRef(args[i]);
    items_ = items;
    n_ = n;
    kwnames_ = Py_XNewRef(kwnames);
    return items;
}

int bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound, Ref& extra,
         bool make_collector, Pin& pin) {
    const Py_ssize_t n = f->nparams;
    if (nargs > n) return arity_error(f, f->nrequired == n ? "exactly" : "at most", n, nargs);
    const bool planned = kwnames && kwnames == f->plan_kwnames && nargs == f->plan_nargs;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (kwnames && !planned && !(args = pin.hold(args, nargs + nkw, kwnames))) return -1;
    if (f->collects_keywords) {
        if (make_collector) {
            extra = Ref::steal(PyDict_New());
            if (!extra) return -1;
        }
        bound[n] = extra.ptr();
    }
    if (planned) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            const int source = f->plan[i];
            bound[i] = source >= 0 ? args[source] : PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        }
        return 0;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    // One pass over the keywords.  A missing parameter is reported before a
    // bad keyword, and of the bad keywords the first one passed.  Which
    // parameters a keyword filled is kept in a bit mask, not by clearing
    // `bound` first: a few slots cleared by memset and read back at once
    // stall on store forwarding.
    PyObject* const* kwvalues = args + nargs;
    std::uint64_t by_keyword = 0;
    PyObject* bad = nullptr;
    const char* complaint = nullptr;
    // A binding is kept as the plan when every keyword is an exact str (so
    // matching them again gives the same answer) and filled a parameter or
    // went to a collector the body leaves unread.
    constexpr Py_ssize_t plan_size = sizeof(FunctionObject::plan);
    bool plannable = nkw > 0 && n <= plan_size && nargs + nkw <= 127;
    signed char source[plan_size];
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            if (!bad) bad = key, complaint = "%.200s() keywords must be strings";
            continue;
        }
        const Py_ssize_t index = parameter_index(f, key);
        if (index == -2) return -1;
        const std::uint64_t bit = std::uint64_t{1} << (index & 63);
        if (index >= nargs && !(by_keyword & bit)) {
            bound[index] = kwvalues[j];
            by_keyword |= bit;
            if (plannable) source[index] = static_cast<signed char>(nargs + j);
            plannable = plannable && PyUnicode_CheckExact(key);
            continue;
        }
        if (index >= 0) {  // filled by a positional argument, or by this name passed twice (C API)
            if (!bad) bad = key, complaint = "%s() got multiple values for keyword argument '%U'";
        } else if (!f->collects_keywords) {
            if (!bad) bad = key, complaint = "%s() got an unexpected keyword argument '%U'";
        } else if (!extra) {  // collected by a collector the body leaves unread: nothing to keep
            plannable = plannable && PyUnicode_CheckExact(key);
            continue;
        } else if (PyDict_SetItem(extra.ptr(), key, kwvalues[j]) < 0) {
            return -1;
        }
        plannable = false;
    }
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (by_keyword >> i & 1) continue;
        if (i < f->nrequired) return arity_error(f, f->nrequired == n ? "exactly" : "at least", f->nrequired, i);
        bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
    }
    if (bad) {
        set_error_format(PyExc_TypeError, complaint, name_of(f), bad);
        return -1;
    }
    if (plannable) {
        for (Py_ssize_t i = 0; i < n; ++i)
            f->plan[i] = i < nargs ? static_cast<signed char>(i) : by_keyword >> i & 1 ? source[i] : -1;
        f->plan_nargs = nargs;
        Py_XSETREF(f->plan_kwnames, Py_NewRef(kwnames));
    }
    return 0;
}

// The code object of the entry at `line`, from the function's cache or made
// and kept in it, or null with the error chained.
Ref entry_code(FunctionObject* f, int line) {
    for (const auto& e : f->entry_codes)
        if (e.code && e.line == line) return Ref::borrow(e.code);
    const interp::HeldError held = interp::take_error();
    if (!f->traceback_name)  // made at the first error, from the name the function was defined under
        f->traceback_name = PyUnicode_FromFormat("%s.%U", runtime.full_name, f->defined_qualname);
    const char* name = f->traceback_name ? PyUnicode_AsUTF8(f->traceback_name) : nullptr;
    Ref code = Ref::steal(name ? interp::new_entry_code(runtime.source, name, line) : nullptr);
    if (!code) {
        interp::chain_error(held);
        return code;
    }
    interp::restore_error(held);
    auto& slot = f->entry_codes[f->next_entry_code++ % std::size(f->entry_codes)];
    PyObject* old = std::exchange(slot.code, code.copy().release());
    slot.line = line;
    interp::drop(old);  // last: its release may run code that fails here again
    return code;
}

PyObject* fail_at(FunctionObject* f, int line) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    if (line == 0) line = f->first_line;
    if (Ref code = entry_code(f, line)) interp::add_entry(code.ptr(), f->globals ? f->globals : runtime.globals);
    return nullptr;
}

MF_IMPORT_ONLY
Ref make_function(const Scope& scope, const Signature& sig, vectorcallfunc entry, std::size_t arity, Obj defaults,
                  Site loc) {
    const ParameterNames names = split_parameters(sig.params);
    const bool collects = names.size > 0 && names.size <= ParameterNames::capacity &&
                          names.items[names.size - 1].starts_with("**");
    const auto nparams = static_cast<Py_ssize_t>(names.size) - (collects ? 1 : 0);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    if (static_cast<std::size_t>(nparams + (collects ? 1 : 0)) != arity || ndefaults > nparams)
        raise_format(PyExc_SystemError, loc, "signature of %s does not match its body", sig.name);
    if (nparams > 64)  // the binder marks the parameters it filled in one 64-bit word
        raise_format(PyExc_SystemError, loc, "%s has more than 64 parameters", sig.name);

    // The names of the parameters, then that of the collector without its "**".
    Ref params = checked(PyTuple_New(static_cast<Py_ssize_t>(names.size)), loc);
    for (std::size_t i = 0; i < names.size; ++i) {
        std::string_view text = names.items[i];
        if (static_cast<Py_ssize_t>(i) == nparams) text.remove_prefix(2);
        PyTuple_SET_ITEM(params.ptr(), static_cast<Py_ssize_t>(i), interned(text, loc).release());
    }
    Ref name = checked(PyUnicode_InternFromString(sig.name), loc);
    Ref qualname = scope.qualname_prefix
                       ? checked(PyUnicode_Concat(scope.qualname_prefix.ptr(), name.ptr()), loc)
                       : name.copy();
    Ref doc = sig.doc ? checked(PyUnicode_FromString(sig.doc), loc) : none();

    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) throw_error(loc);
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
    f->vectorcall = entry;
    f->params = params.release();
    f->nparams = nparams;
    f->nrequired = nparams - ndefaults;
    f->collects_keywords = collects;
    f->exact_nargs = collects ? -1 : nparams;
    f->first_line = sig.first_line;
    f->running = 0;
    f->defaults = ndefaults ? Ref::borrow(defaults.ptr()).release() : nullptr;
    f->defaults_attr = ndefaults ? Ref::borrow(defaults.ptr()).release() : nullptr;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Ref::borrow(runtime.module_name).release();
    f->doc = doc.release();
    f->globals = Ref::borrow(runtime.globals).release();
    f->dict = nullptr;
    f->defined_qualname = Ref::borrow(f->qualname).release();
    f->traceback_name = nullptr;
    f->weakrefs = nullptr;
    for (auto& e : f->entry_codes) e = {0, nullptr};
    f->next_entry_code = 0;
    f->plan_kwnames = nullptr;
    f->plan_nargs = 0;
    PyObject_GC_Track(f);
    return result;
}

MF_IMPORT_ONLY
void define(const Scope& scope, const Signature& sig, vectorcallfunc entry, std::size_t arity, Obj defaults,
            std::initializer_list<Obj> decorators, Site loc) {
    Ref value = make_function(scope, sig, entry, arity, defaults, loc);
    if (sig.doc && std::strstr(sig.doc, ">>>")) {
        const auto* f = reinterpret_cast<const FunctionObject*>(value.ptr());
        Ref key = checked(PyUnicode_FromFormat("%U (line %d)", f->qualname, sig.first_line), loc);
        checked_status(PyDict_SetItem(runtime.doctests, key.ptr(), f->doc), loc);
    }
    // Applied bottom up: the decorator written last sees the function first.
    for (auto it = std::rbegin(decorators); it != std::rend(decorators); ++it) value = call(Callee(*it, loc), value);
    Ref name = checked(PyUnicode_InternFromString(sig.name), loc);
    scope.namespace_.set_item(name, value, loc);
}

}  // namespace mf::detail
