// The operations that module bodies are written in: attribute and item access,
// calls with positional and keyword arguments, truth and comparisons, the
// conversions int() and str(), lists, unpacking and iteration.  Every function
// takes the source location of the statement that uses it, so a failure is
// reported at that statement.
#pragma once

#include "error.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

namespace mf {

using Site = std::source_location;

// ---- attributes and items ---------------------------------------------------

// Straight to the type's hook for a str name, as the interpreter's own
// attribute reads do; PyObject_GetAttr handles everything else.
inline Ref Obj::attr(Obj name, Site loc) const {
    const getattrofunc hook = Py_TYPE(p_)->tp_getattro;
    PyObject* value = hook && PyUnicode_CheckExact(name.ptr()) ? hook(p_, name.ptr()) : PyObject_GetAttr(p_, name.ptr());
    return checked(value, loc);
}

// The interpreter keeps its own reference to the object of a store or a method
// call on its evaluation stack.  Stores and method calls here hold one too, so
// code that reads reference counts (pandas tells a chained assignment from an
// assignment to a named frame that way) sees what it sees under Python.
inline void Obj::set_attr(Obj name, Obj value, Site loc) const {
    Ref held = Ref::borrow(p_);
    checked_status(PyObject_SetAttr(p_, name.ptr(), value.ptr()), loc);
}

inline Ref Obj::item(Obj key, Site loc) const { return checked(PyObject_GetItem(p_, key.ptr()), loc); }

inline void Obj::set_item(Obj key, Obj value, Site loc) const {
    Ref held = Ref::borrow(p_);
    checked_status(PyObject_SetItem(p_, key.ptr(), value.ptr()), loc);
}

// ---- calls ------------------------------------------------------------------

// The callable of a call, with the location of the statement that calls it.
struct Callee {
    PyObject* fn;
    Site loc;
    Callee(Obj f, Site l = Site::current()) noexcept : fn(f.ptr()), loc(l) {}
};

// Keyword arguments: a constant tuple of names and the values, in that order.
template <std::size_t N>
struct Keywords {
    PyObject* names;
    std::array<PyObject*, N> values;
};

template <class... V>
Keywords<sizeof...(V)> kw(Obj names, const V&... values) noexcept {
    return {names.ptr(), {static_cast<const Obj&>(values).ptr()...}};
}

namespace detail {

template <class T>
struct IsKeywords : std::false_type {};
template <std::size_t N>
struct IsKeywords<Keywords<N>> : std::true_type {};

template <class... A>
struct EndsWithKeywords : std::false_type {};
template <class... A>
    requires(sizeof...(A) > 0)
struct EndsWithKeywords<A...>
    : IsKeywords<std::remove_cvref_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>> {};

inline Ref vectorcall(const Callee& f, PyObject* const* argv, std::size_t nargs, PyObject* kwnames) {
    return checked(PyObject_Vectorcall(f.fn, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames), f.loc);
}

template <class Tuple, std::size_t... I>
Ref call_with_keywords(const Callee& f, const Tuple& args, std::index_sequence<I...>) {
    const auto& k = std::get<sizeof...(I)>(args);
    constexpr std::size_t nk = std::tuple_size_v<decltype(k.values)>;
    PyObject* argv[1 + sizeof...(I) + nk] = {nullptr, static_cast<const Obj&>(std::get<I>(args)).ptr()...};
    for (std::size_t j = 0; j < nk; ++j) argv[1 + sizeof...(I) + j] = k.values[j];
    return vectorcall(f, argv + 1, sizeof...(I), k.names);
}

}  // namespace detail

// f(args...), where a trailing kw(...) supplies the keyword arguments.
template <class... A>
Ref call(Callee f, const A&... args) {
    constexpr std::size_t n = sizeof...(A);
    if constexpr (detail::EndsWithKeywords<A...>::value) {
        return detail::call_with_keywords(f, std::forward_as_tuple(args...), std::make_index_sequence<n - 1>{});
    } else {
        PyObject* argv[n + 1] = {nullptr, static_cast<const Obj&>(args).ptr()...};  // callees may borrow argv[-1]
        return detail::vectorcall(f, argv + 1, n, nullptr);
    }
}

// f(*args) for a tuple of arguments, which the callee receives as it is.
inline Ref call_star(Callee f, Obj args) { return checked(PyObject_Call(f.fn, args.ptr(), nullptr), f.loc); }

// obj.name looked up for a call that comes later, as the interpreter's
// LOAD_METHOD does: a plain function found on the type is kept unbound with
// its object beside it, so the call makes no bound-method object.  Use it
// where the arguments are read after the method, as Python reads them.
struct Method {
    Ref function;
    Ref self;  // null when the lookup gave a ready callable
    Site loc;
};

inline Method method(Obj obj, Obj name, Site loc = Site::current()) {
    PyObject* found = nullptr;
    const int unbound = _PyObject_GetMethod(obj.ptr(), name.ptr(), &found);
    Method m{checked(found, loc), unbound ? Ref::borrow(obj.ptr()) : Ref(), loc};
    return m;
}

template <class... A>
Ref call(const Method& m, const A&... args) {
    constexpr std::size_t n = sizeof...(A);
    if constexpr (detail::EndsWithKeywords<A...>::value) {
        const auto all = std::forward_as_tuple(args...);
        const auto& k = std::get<n - 1>(all);
        constexpr std::size_t nk = std::tuple_size_v<decltype(k.values)>;
        PyObject* argv[2 + n - 1 + nk];
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((argv[2 + I] = static_cast<const Obj&>(std::get<I>(all)).ptr()), ...);
        }(std::make_index_sequence<n - 1>{});
        for (std::size_t j = 0; j < nk; ++j) argv[2 + n - 1 + j] = k.values[j];
        argv[0] = nullptr;
        argv[1] = m.self.ptr();
        PyObject** start = m.self ? argv + 1 : argv + 2;
        const std::size_t npos = (n - 1) + (m.self ? 1 : 0);
        return detail::vectorcall(Callee(m.function, m.loc), start, npos, k.names);
    } else {
        PyObject* argv[n + 2] = {nullptr, m.self.ptr(), static_cast<const Obj&>(args).ptr()...};
        PyObject** start = m.self ? argv + 1 : argv + 2;
        return detail::vectorcall(Callee(m.function, m.loc), start, n + (m.self ? 1 : 0), nullptr);
    }
}

// The object of a method call, with the location of the statement.
struct Receiver {
    PyObject* self;
    Site loc;
    Receiver(Obj o, Site l = Site::current()) noexcept : self(o.ptr()), loc(l) {}
};

namespace detail {

template <class Tuple, std::size_t... I>
Ref call_method_with_keywords(const Receiver& r, Obj name, const Tuple& args, std::index_sequence<I...>) {
    Ref held = Ref::borrow(r.self);  // as the interpreter's stack does
    const auto& k = std::get<sizeof...(I)>(args);
    constexpr std::size_t nk = std::tuple_size_v<decltype(k.values)>;
    PyObject* argv[2 + sizeof...(I) + nk] = {nullptr, r.self, static_cast<const Obj&>(std::get<I>(args)).ptr()...};
    for (std::size_t j = 0; j < nk; ++j) argv[2 + sizeof...(I) + j] = k.values[j];
    return checked(PyObject_VectorcallMethod(name.ptr(), argv + 1, (1 + sizeof...(I)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             k.names),
                   r.loc);
}

}  // namespace detail

// self.name(args...): the method is looked up as an attribute is, but no bound
// method object is made for the call.
template <class... A>
Ref call_method(Receiver self, Obj name, const A&... args) {
    constexpr std::size_t n = sizeof...(A);
    if constexpr (detail::EndsWithKeywords<A...>::value) {
        return detail::call_method_with_keywords(self, name, std::forward_as_tuple(args...),
                                                 std::make_index_sequence<n - 1>{});
    } else {
        Ref held = Ref::borrow(self.self);  // as the interpreter's stack does
        PyObject* argv[n + 2] = {nullptr, self.self, static_cast<const Obj&>(args).ptr()...};
        return checked(
            PyObject_VectorcallMethod(name.ptr(), argv + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
            self.loc);
    }
}

// ---- truth, comparisons, types ----------------------------------------------

inline bool is_true(Obj o, Site loc = Site::current()) {
    if (o.ptr() == Py_True) return true;
    if (o.ptr() == Py_False || o.ptr() == Py_None) return false;
    return checked_status(PyObject_IsTrue(o.ptr()), loc) != 0;
}

// a == b as a value (for a table, the element-by-element mask).
inline Ref equal(Obj a, Obj b, Site loc = Site::current()) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ), loc);
}

// a == b and a < b as Python evaluates them in a condition: the comparison,
// then the truth of its result.
bool eq(Obj a, Obj b, Site loc = Site::current());
bool lt(Obj a, Obj b, Site loc = Site::current());

inline bool isinstance(Obj o, Obj cls, Site loc = Site::current()) {
    return checked_status(PyObject_IsInstance(o.ptr(), cls.ptr()), loc) != 0;
}

inline bool is_list_or_tuple(Obj o) noexcept { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// ---- conversions and containers ---------------------------------------------

inline Ref to_int(Obj o, Site loc = Site::current()) { return checked(PyNumber_Long(o.ptr()), loc); }
inline Ref to_str(Obj o, Site loc = Site::current()) { return checked(PyObject_Str(o.ptr()), loc); }
inline Ref from_ssize(Py_ssize_t v, Site loc = Site::current()) { return checked(PyLong_FromSsize_t(v), loc); }

inline Ref Obj::item(Py_ssize_t index, Site loc) const {
    if (PyList_CheckExact(p_) && index >= 0 && index < PyList_GET_SIZE(p_))
        return Ref::borrow(PyList_GET_ITEM(p_, index));
    Ref key = from_ssize(index, loc);
    return item(key, loc);
}

template <class... V>
Ref new_list(const V&... items) {
    Ref list = checked(PyList_New(sizeof...(V)));
    Py_ssize_t i = 0;
    ((PyList_SET_ITEM(list.ptr(), i++, Ref::borrow(static_cast<const Obj&>(items).ptr()).release())), ...);
    (void)i;
    return list;
}

inline void append(Obj list, Obj value, Site loc = Site::current()) {
    checked_status(PyList_Append(list.ptr(), value.ptr()), loc);
}

inline Ref new_dict(Site loc = Site::current()) { return checked(PyDict_New(), loc); }

// ---- raising ----------------------------------------------------------------

// raise <exception>, where the value is an exception instance or class.
[[noreturn]] void raise(Obj exception, Site loc = Site::current());

// ---- unpacking --------------------------------------------------------------

namespace detail {
// Fills `out` with exactly n items of `seq` or throws the unpacking ValueError.
void unpack_into(Obj seq, Ref* out, Py_ssize_t n, Site loc);
}  // namespace detail

// a, b, c = seq
template <std::size_t N>
std::array<Ref, N> unpack(Obj seq, Site loc = Site::current()) {
    std::array<Ref, N> out;
    detail::unpack_into(seq, out.data(), static_cast<Py_ssize_t>(N), loc);
    return out;
}

// ---- iteration --------------------------------------------------------------

// for item in seq: an exact list or tuple is walked by index, anything else
// through its iterator.
class Iterate {
public:
    Iterate(Obj seq, Site loc);

    class iterator {
    public:
        explicit iterator(Iterate* owner) : owner_(owner) { advance(); }
        Obj operator*() const noexcept { return current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator!=(std::nullptr_t) const noexcept { return static_cast<bool>(current_); }

    private:
        void advance();
        Iterate* owner_;
        Ref current_;
        Py_ssize_t index_ = 0;
    };

    iterator begin() { return iterator(this); }
    std::nullptr_t end() const noexcept { return nullptr; }

private:
    Ref seq_;
    Ref iter_;
    Site loc_;
};

inline Iterate iterate(Obj seq, Site loc = Site::current()) { return Iterate(seq, loc); }

}  // namespace mf
