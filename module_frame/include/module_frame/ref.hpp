// Ownership of Python references.
//
// `Obj` is a borrowed view: it never changes a reference count.  `Ref` owns one
// reference: moves steal it, the destructor drops it.  Every new reference that
// the frame receives from the C API lands in a `Ref` the moment it exists, and no
// frame helper returns a borrowed reference or steals an argument.
//
// Releasing a reference can run Python code (a __del__), so the destructor and
// the assignments that release one are not noexcept: the interpreter may end
// the thread inside that code, and its unwinding must pass.
#pragma once

#include "interpreter.hpp"

#include <utility>

namespace mf {

// Where a statement of a module body is: its line, which the traceback entry
// of an error passing through it shows.  As a default argument,
// Site::current() is the line of the call that leaves it out.  Only the line
// is kept, so a call site costs an int, not a record of file and function
// names to store and relocate.
class Site {
public:
    static constexpr Site current(int line = __builtin_LINE()) noexcept { return Site(line); }
    constexpr int line() const noexcept { return line_; }

private:
    explicit constexpr Site(int line) noexcept : line_(line) {}
    int line_;
};

// Code that only an import runs (the create and exec steps, import and class
// statements, making constants and function objects): compiled for size and
// kept together with the other code the compiler knows to run rarely, so that
// an import touches fewer lines and pages of the module.  Nothing a call of a
// module function runs is marked so.
#define MF_IMPORT_ONLY [[gnu::cold]]

class Ref;
class Str;

class Obj {
public:
    constexpr Obj() noexcept = default;
    constexpr Obj(PyObject* p) noexcept : p_(p) {}

    PyObject* ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(Obj other) const noexcept { return p_ == other.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }

    // Attribute and item protocol; each returns a new reference or throws.
    Ref attr(Obj name, Site loc = Site::current()) const;
    // The same read through the cache that a name constant keeps.
    Ref attr(const Str& name, Site loc = Site::current()) const;
    void set_attr(Obj name, Obj value, Site loc = Site::current()) const;
    // The same store by a name constant, to the type's hook at once.
    void set_attr(const Str& name, Obj value, Site loc = Site::current()) const;
    Ref item(Obj key, Site loc = Site::current()) const;
    Ref item(Py_ssize_t index, Site loc = Site::current()) const;
    void set_item(Obj key, Obj value, Site loc = Site::current()) const;

protected:
    PyObject* p_ = nullptr;
};

class Ref : public Obj {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : Obj(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) {
        if (this != &other) {
            PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            interp::drop(old);
        }
        return *this;
    }
    ~Ref() noexcept(false) { interp::drop(p_); }

    // Takes over a reference the caller owns (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer (may be null).
    static Ref borrow(PyObject* p) noexcept {
        interp::add_ref(p);
        return Ref(p);
    }
    // The same for a pointer known not to be null.
    static Ref hold(PyObject* p) noexcept {
        interp::add_ref_to(p);
        return Ref(p);
    }
    // A second owner of the same object.
    Ref copy() const noexcept { return borrow(p_); }
    // Hands the reference to the caller (for returning to the C API).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() { interp::drop(std::exchange(p_, nullptr)); }

private:
    explicit Ref(PyObject* p) noexcept : Obj(p) {}
};

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }

}  // namespace mf
