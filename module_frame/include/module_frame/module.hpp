// A module: its definition for multi-phase initialisation, the create step
// that ties it to one interpreter, and the exec step that creates the
// constants and runs the module's statements once.
//
//     MF_IMPORT_ONLY void statements(const mf::Exec& m) { m.import_from("zarnith", {"gid"}, 0); ... }
//     mf::ModuleDef module{{"calendar", "zarnith.korvane.datac.services.calendar",
//                           "zarnith/korvane/datac/services/calendar.cpp", statements}};
//     PyMODINIT_FUNC PyInit_calendar() { return module.init(); }
#pragma once

#include "constants.hpp"
#include "function.hpp"

#include <initializer_list>

namespace mf {

class Exec;
class ClassBody;

struct ModuleInfo {
    const char* short_name;
    const char* full_name;
    const char* source;  // the file named by traceback entries
    void (*statements)(const Exec&);
};

class ModuleDef {
public:
    explicit ModuleDef(const ModuleInfo& info) noexcept;
    PyObject* init() noexcept { return PyModuleDef_Init(&def_); }

private:
    PyModuleDef def_;
};

namespace detail {
struct ClassFrame;
void begin_class(ClassFrame& frame, Obj name, Obj base, const char* doc, Site loc);
Ref end_class(ClassFrame& frame, Site loc);
struct ClassFrame {
    Ref name, bases, orig_bases, meta, ns, qualname_prefix;
};
}  // namespace detail

// The statements of a class body.
class ClassBody {
public:
    explicit ClassBody(const detail::ClassFrame& frame) noexcept : frame_(frame) {}

    // name = value
    void set(Obj name, Obj value, Site loc = Site::current()) const { Obj(frame_.ns).set_item(name, value, loc); }

    // def name(...): ..., with its decorators written top down.
    template <auto Body>
    void def(const Signature& sig, Obj defaults = {}, std::initializer_list<Obj> decorators = {},
             Site loc = Site::current()) const {
        detail::define({frame_.ns, frame_.qualname_prefix}, sig, &detail::entry<Body>,
                       detail::Arity<decltype(Body)>::value, defaults, decorators, loc);
    }

private:
    const detail::ClassFrame& frame_;
};

// The module's statements run through this object, in order.
class Exec {
public:
    // from <module> import <names...>; level 0 absolute, 2 relative to the parent
    // of the module's package.  Each name is bound as soon as it is fetched.
    void import_from(const char* module, std::initializer_list<const char*> names, int level,
                     Site loc = Site::current()) const;
    // import <module> [as <alias>], for a top-level module.
    void import_module(const char* module, const char* alias = nullptr, Site loc = Site::current()) const;
    // import <a.b.c> as <alias>: binds the innermost module.
    void import_dotted(const char* dotted, const char* alias, Site loc = Site::current()) const;

    // name = value
    void bind(Obj name, Obj value, Site loc = Site::current()) const;

    // def name(...): ..., with its decorators written top down.
    template <auto Body>
    void def(const Signature& sig, Obj defaults = {}, std::initializer_list<Obj> decorators = {},
             Site loc = Site::current()) const {
        detail::define({detail::runtime.globals, {}}, sig, &detail::entry<Body>,
                       detail::Arity<decltype(Body)>::value, defaults, decorators, loc);
    }

    // class Name(base): <body>.  `base` is the value of the base expression,
    // `doc` the class docstring or null.
    template <class BodyFn>
    void class_statement(Obj name, Obj base, const char* doc, BodyFn&& body, Site loc = Site::current()) const {
        detail::ClassFrame frame;
        detail::begin_class(frame, name, base, doc, loc);
        body(ClassBody(frame));
        Ref cls = detail::end_class(frame, loc);
        bind(name, cls, loc);
    }
};

}  // namespace mf
