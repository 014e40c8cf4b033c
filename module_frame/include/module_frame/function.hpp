// Function objects.
//
// A module function is a C++ body that receives its bound arguments as
// views (of references the call owns) and returns a new reference:
//
//     Ref get_trading_dates(Obj start_date, Obj end_date, Obj market);
//
// The frame wraps it in a function object with the attributes of a Python
// function.  Calls arrive through vectorcall; a call with exactly the
// positional arguments the function takes goes straight to the body, one with
// fewer that its defaults complete takes them in place, any other call goes
// through the binder, which is driven by the signature alone.  An
// exception leaving the body gets one traceback entry named after the
// function, carrying the line of the failing statement.
#pragma once

#include "objects.hpp"

#include <array>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mf {

// What a `def` statement fixes about a function.  `params` lists the
// parameter names as in Python source, "**name" last for a collector of extra
// keywords: "type_, date, market, **kwargs".
struct Signature {
    const char* name;
    const char* params;
    int first_line;
    const char* doc = nullptr;
};

// A parameter the body does not read, written in its place of an Obj.  The
// call binds and checks it as any other; a keyword collector left unread
// makes no dict.
struct Unused {
    explicit Unused(PyObject*) noexcept {}
};

namespace detail {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* params;          // interned parameter names, the collector's last
    Py_ssize_t nparams;        // without the keyword collector
    Py_ssize_t nrequired;      // parameters without a default
    bool collects_keywords;
    Py_ssize_t exact_nargs;    // the positional count that binds as it comes: nparams, or -1 with a collector
    int first_line;
    unsigned running;          // calls of it now running, in all threads together (run_held)
    PyObject* defaults;        // the tuple calls use, fixed at creation, or NULL
    PyObject* defaults_attr;   // what __defaults__ shows
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* dict;
    PyObject* defined_qualname;  // the qualified name it was defined under
    PyObject* traceback_name;    // "<module>.<defined qualname>", made at the first error
    PyObject* weakrefs;
    // The code objects of the traceback entries made so far, one per line,
    // so an error passing again makes only the frame.
    struct EntryCode {
        int line;
        PyObject* code;
    } entry_codes[4];
    unsigned next_entry_code;
    // The binding of the last call with keywords: for its keyword-name tuple
    // (held, so an equal pointer is the same names) and count of positional
    // arguments, where each parameter's value comes from: an index into the
    // call's arguments, or -1 for its default.  Call sites pass the same
    // constant tuple every time, so a repeated keyword call binds by table.
    PyObject* plan_kwnames;
    Py_ssize_t plan_nargs;
    signed char plan[16];
};

// The type of our function objects.  The first of our modules that an
// interpreter imports readies its own and leaves it, under a key naming the
// object layout, in the interpreter's dict for the others to take: modules
// built from this frame share one type, as functions share theirs
// (function_type, declared in objects.hpp for the calls).
void ready_function_type();

// The arguments of a call whose binding can run Python code (a keyword name
// compared by value, a key stored in the collector's dict): that code may drop
// the caller's last references to them, so they are held, and read from a copy
// of the caller's vector, until the call ends.
class Pin {
public:
    Pin() noexcept = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() noexcept(false) {
        if (kwnames_ || n_) release();  // inline: most calls pin nothing
    }
    // Holds `kwnames` and the `n` objects of `args`; returns the copy to read
    // them from, or null with MemoryError set.
    PyObject* const* hold(PyObject* const* args, Py_ssize_t n, PyObject* kwnames);

private:
    void release();
    PyObject* inline_[8];
    PyObject** items_ = nullptr;
    Py_ssize_t n_ = 0;
    PyObject* kwnames_ = nullptr;
};

// Binds a call that missed the fast path into `bound` (borrowed pointers) and,
// for a collector the body reads, a new dict in `extra`; a collector the body
// leaves unread accepts the extra keywords without a dict.  Returns -1 with
// the TypeError set: a binding error is an ordinary outcome of a call and
// costs no C++ throw.  `pin` holds the arguments where binding can run code.
[[nodiscard]] int bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** bound, Ref& extra, bool make_collector, Pin& pin);

// Adds the function's traceback entry for the error that is set, at `line`
// (0: the first line of the function), and returns NULL for the interpreter.
PyObject* fail_at(FunctionObject* f, int line);

template <class F>
struct Arity;
template <class... P>
struct Arity<Ref (*)(P...)> {
    static constexpr std::size_t value = sizeof...(P);
    static_assert(((std::is_same_v<P, Obj> || std::is_same_v<P, Unused>) && ...),
                  "a body takes its arguments as Obj, or Unused for one it does not read");
    // Whether the last parameter is read (a keyword collector then needs its dict).
    static constexpr bool reads_last = !std::is_same_v<std::tuple_element_t<sizeof...(P), std::tuple<Obj, P...>>, Unused>;
};

// The body called with each argument owned for the call, as a Python frame
// owns its arguments: the caller's references may go while the body runs.
// A parameter the body leaves unread is not held (its slot may be null: a
// keyword collector that made no dict).
template <class P>
inline Ref own_argument(PyObject* p) noexcept {
    if constexpr (std::is_same_v<P, Unused>)
        return Ref();
    else
        return Ref::hold(p);
}

template <auto Body, class... P, std::size_t... I>
inline PyObject* invoke(Ref (*)(P...), PyObject* const* bound, std::index_sequence<I...>) {
    const std::array<Ref, sizeof...(P)> owned{own_argument<P>(bound[I])...};
    return Body(P(bound[I])...).release();
}

// A call of one of our functions counts against the interpreter's recursion
// limit, as a frame does, once the function is already running a few calls
// deep (in all threads together); below that depth it is counted on the
// function alone.  A recursion without end passes that depth in some function
// of its cycle, and from there on each of those calls counts, so the
// interpreter stops it while the calls it did not count are a few per
// function.  The common call, of a function not already running, then costs
// two updates of the function object instead of a lookup of the thread
// state.  A build without the global lock counts every call.  Apart from the
// count, every call stops where the thread's C stack runs short
// (interp::below_stack_floor, one comparison of the stack pointer), whichever
// function it is: in a thread with a small stack, and in a chain of many
// different functions, before the interpreter's count would.
#ifndef Py_GIL_DISABLED
inline constexpr unsigned uncounted_depth = 4;
#else
inline constexpr unsigned uncounted_depth = 0;
#endif

// A call on the way that counts it against the interpreter's limit, past the
// depth above.  The function is counted as running once its body runs
// (run_held); Python code that a binding runs, a keyword name's comparison or
// hash, counts its own frames.
class CountedCall {
public:
    explicit CountedCall(FunctionObject* f) noexcept : f_(f) {}
    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;

    bool enter() {
        if (interp::below_stack_floor() && interp::stack_stops()) [[unlikely]] {
            interp::set_stack_error();
            return false;
        }
        if (f_->running >= uncounted_depth) {
            if (!interp::enter_call()) return false;
            counted_ = true;
        }
        return true;
    }
    // On the ways out that return to the interpreter.  A thread the
    // interpreter ends inside the call (exiting_without_gil) unwinds past it
    // without the GIL and leaves the count as it is, as it leaves its
    // references.
    void leave() noexcept {
        if (counted_) interp::leave_call();
    }

private:
    FunctionObject* f_;
    bool counted_ = false;
};

// The body run on bound arguments; an error it throws becomes the function's
// traceback entry and NULL for the interpreter.
template <auto Body>
inline PyObject* run(FunctionObject* f, PyObject* const* bound) {
    return guard(
        [&] {
            // The body's type alone picks the parameters: its address is not
            // taken, so the body is called here only and can be put inline.
            return invoke<Body>(static_cast<decltype(Body)>(nullptr), bound,
                                std::make_index_sequence<Arity<decltype(Body)>::value>{});
        },
        [f](int line) { return fail_at(f, line); });
}

// The body run on bound arguments with the function held (a body may drop
// the last other reference to it: a property given a new getter while its
// getter runs) and counted as running.  Every call of a function ends here,
// so this is its body's one call site, where the compiler may put the body
// inline (it does unless the body's stack frame is large): the common call is
// then one function of ours, not two.  A thread the interpreter ends inside
// the body unwinds past it without the GIL and leaves the count as it is (see
// CountedCall::leave).
template <auto Body>
[[gnu::noinline]] PyObject* run_held(FunctionObject* f, PyObject* const* bound) {
    const Ref function = Ref::hold(reinterpret_cast<PyObject*>(f));
    ++f->running;
    PyObject* const result = run<Body>(f, bound);
    --f->running;
    return result;
}

// The two bindings that match no keyword and run no code, so nothing is
// pinned, into `storage` for a function of `Params` parameters (and after
// them the slot of a collector the body leaves unread, which gets no dict, as
// in the binder); false for a call the binder must take.
template <Py_ssize_t Params>
inline bool bind_unmatched(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** storage) noexcept {
    if (!kwnames) {
        // Leading positional arguments, defaults for the rest.
        if (nargs < f->nrequired || nargs > Params) return false;
        for (Py_ssize_t i = 0; i < nargs; ++i) storage[i] = args[i];
        for (Py_ssize_t i = nargs; i < Params; ++i) storage[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        return true;
    }
    if constexpr (Params <= static_cast<Py_ssize_t>(sizeof(FunctionObject::plan))) {
        // The keyword names of the last keyword call (the same held tuple):
        // bound by the plan it left.
        if (kwnames != f->plan_kwnames || nargs != f->plan_nargs) return false;
        for (Py_ssize_t i = 0; i < Params; ++i) {
            const int source = f->plan[i];
            storage[i] = source >= 0 ? args[source] : PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        }
        return true;
    }
    return false;
}

// A call other than one positional argument per parameter: defaults filled
// in, keywords matched, or a binding error reported.
template <auto Body>
inline PyObject* bind_and_run(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using A = Arity<decltype(Body)>;
    constexpr auto n = static_cast<Py_ssize_t>(A::value);
    PyObject* storage[n == 0 ? 1 : n];
    if (!f->collects_keywords) {
        if (bind_unmatched<n>(f, args, nargs, kwnames, storage)) return run_held<Body>(f, storage);
    } else if constexpr (n > 0 && !A::reads_last) {
        storage[n - 1] = nullptr;
        if (bind_unmatched<n - 1>(f, args, nargs, kwnames, storage)) return run_held<Body>(f, storage);
    }
    Ref extra;
    Pin pin;
    if (bind(f, args, nargs, kwnames, storage, extra, A::reads_last, pin) < 0) return fail_at(f, 0);
    return run_held<Body>(f, storage);
}

// Whether a call passes one positional argument per parameter (of a function
// that collects no keywords: one comparison with the function's exact count).
template <auto Body>
inline bool exact_call(FunctionObject* f, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return nargs == f->exact_nargs && !kwnames;
}

// Any call but the common one below: binding, or a depth that counts against
// the interpreter's limit.  Out of line, so that the common call sets up none
// of it.  The function is held from the start: binding can run code.
template <auto Body>
[[gnu::noinline]] PyObject* general_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    const Ref function = Ref::hold(reinterpret_cast<PyObject*>(f));
    CountedCall call(f);
    if (!call.enter()) return nullptr;
    PyObject* const result = exact_call<Body>(f, nargs, kwnames) ? run_held<Body>(f, args)
                                                                 : bind_and_run<Body>(f, args, nargs, kwnames);
    call.leave();
    return result;
}

// The common call: one positional argument per parameter, of a function not
// running deep, on a stack with room, straight to the body.
template <auto Body>
PyObject* entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!exact_call<Body>(f, nargs, kwnames) || f->running >= uncounted_depth || interp::below_stack_floor())
        [[unlikely]]
        return general_call<Body>(f, args, nargs, kwnames);
    return run_held<Body>(f, args);
}

// Where a definition binds its result, and the prefix of its qualified name.
struct Scope {
    Obj namespace_;
    Obj qualname_prefix;  // "Class." inside a class body, null at module level
};

Ref make_function(const Scope& scope, const Signature& sig, vectorcallfunc entry, std::size_t arity, Obj defaults,
                  Site loc);
void define(const Scope& scope, const Signature& sig, vectorcallfunc entry, std::size_t arity, Obj defaults,
            std::initializer_list<Obj> decorators, Site loc);

}  // namespace detail

}  // namespace mf
