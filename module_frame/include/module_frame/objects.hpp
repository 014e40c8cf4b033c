// The operations that module bodies are written in: attribute and item access,
// calls with positional and keyword arguments, truth and comparisons, the
// conversions int() and str(), lists, unpacking and iteration.  Every function
// takes the source location of the statement that uses it, so a failure is
// reported at that statement.
#pragma once

#include "error.hpp"
#include "interpreter.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mf {

// ---- attributes and items ---------------------------------------------------

namespace detail {
// A read of obj.name failed: the AttributeError gets the name and object, as
// PyObject_GetAttr gives them, and is thrown.
[[noreturn]] void attribute_failed(PyObject* obj, PyObject* name, Site loc);
}  // namespace detail

// Straight to the type's hook for a str name, as the interpreter's own
// attribute reads do; PyObject_GetAttr handles everything else.
inline Ref Obj::attr(Obj name, Site loc) const {
    const getattrofunc hook = Py_TYPE(p_)->tp_getattro;
    PyObject* value = hook && PyUnicode_CheckExact(name.ptr()) ? hook(p_, name.ptr()) : PyObject_GetAttr(p_, name.ptr());
    if (!value) detail::attribute_failed(p_, name.ptr(), loc);
    return Ref::steal(value);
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

// The type of our function objects (function.hpp).
extern PyTypeObject* function_type;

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

// The call itself, out of line so that every call site stays one call (a
// new reference, or null with the error set; objects.cpp).
PyObject* call_vector(PyObject* fn, PyObject* const* argv, std::size_t nargsf, PyObject* kwnames);

inline Ref vectorcall(const Callee& f, PyObject* const* argv, std::size_t nargs, PyObject* kwnames) {
    return checked(call_vector(f.fn, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames), f.loc);
}

template <class... A>
constexpr std::size_t keyword_count() {
    if constexpr (EndsWithKeywords<A...>::value)
        return std::tuple_size_v<decltype(std::remove_cvref_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>::values)>;
    else
        return 0;
}

// Lays out [free slot, self if any, positional arguments, keyword values] and
// hands `send` the vector past the slot (callees may borrow argv[-1]), the
// positional count and the keyword names.
template <class Send, class... A>
Ref with_arguments(const Send& send, PyObject* self, const A&... args) {
    static_assert(((IsKeywords<std::remove_cvref_t<A>>::value ? 1 : 0) + ... + 0) <= (EndsWithKeywords<A...>::value ? 1 : 0),
                  "kw(...) comes last in a call");
    constexpr std::size_t nkw = keyword_count<A...>();
    constexpr std::size_t npos = sizeof...(A) - (EndsWithKeywords<A...>::value ? 1 : 0);
    PyObject* argv[2 + npos + nkw];
    argv[0] = nullptr;
    argv[1] = self;
    std::size_t i = 2;
    PyObject* kwnames = nullptr;
    auto put = [&](const auto& a) {
        if constexpr (IsKeywords<std::remove_cvref_t<decltype(a)>>::value) {
            for (PyObject* v : a.values) argv[i++] = v;
            kwnames = a.names;
        } else {
            argv[i++] = static_cast<const Obj&>(a).ptr();
        }
    };
    (put(args), ...);
    (void)put;  // a call without arguments
    return self ? send(argv + 1, npos + 1, kwnames) : send(argv + 2, npos, kwnames);
}

}  // namespace detail

// f(args...), where a trailing kw(...) supplies the keyword arguments.
template <class... A>
Ref call(Callee f, const A&... args) {
    return detail::with_arguments(
        [&](PyObject* const* argv, std::size_t n, PyObject* kwnames) { return detail::vectorcall(f, argv, n, kwnames); },
        nullptr, args...);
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

// A bound method found is kept as its function and object, and called as the
// method itself calls them (the object first), without the method object.
inline Method method(Obj obj, Obj name, Site loc = Site::current()) {
    PyObject* found = nullptr;
    const int unbound = interp::get_method(obj.ptr(), name.ptr(), &found);
    Ref function = checked(found, loc);
    if (unbound) return Method{std::move(function), Ref::borrow(obj.ptr()), loc};
    if (PyMethod_Check(found))
        return Method{Ref::borrow(PyMethod_GET_FUNCTION(found)), Ref::borrow(PyMethod_GET_SELF(found)), loc};
    return Method{std::move(function), Ref(), loc};
}

template <class... A>
Ref call(const Method& m, const A&... args) {
    return detail::with_arguments(
        [&](PyObject* const* argv, std::size_t n, PyObject* kwnames) {
            return detail::vectorcall(Callee(m.function, m.loc), argv, n, kwnames);
        },
        m.self.ptr(), args...);
}

// The object of a method call, with the location of the statement.
struct Receiver {
    PyObject* self;
    Site loc;
    Receiver(Obj o, Site l = Site::current()) noexcept : self(o.ptr()), loc(l) {}
};

// self.name(args...), the method looked up when the arguments are ready and
// no bound method object made for the call.
template <class... A>
Ref call_method(Receiver self, Obj name, const A&... args) {
    Ref held = Ref::borrow(self.self);  // as the interpreter's stack does
    return detail::with_arguments(
        [&](PyObject* const* argv, std::size_t n, PyObject* kwnames) {
            return checked(PyObject_VectorcallMethod(name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames),
                           self.loc);
        },
        self.self, args...);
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
namespace detail {
bool eq_general(Obj a, Obj b, Site loc);
bool lt_general(Obj a, Obj b, Site loc);
}  // namespace detail

// Two exact strs are settled here when they are one object, or two interned
// ones (different, then); everything else compares out of line.
inline bool eq(Obj a, Obj b, Site loc = Site::current()) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        if (a.is(b)) return true;
        if (interp::is_interned(a.ptr()) && interp::is_interned(b.ptr())) return false;
    }
    return detail::eq_general(a, b, loc);
}
// Two small exact ints compare here; everything else out of line.
inline bool lt(Obj a, Obj b, Site loc = Site::current()) {
    long x, y;
    if (interp::small_int_value(a.ptr(), x) && interp::small_int_value(b.ptr(), y)) return x < y;
    return detail::lt_general(a, b, loc);
}

inline bool isinstance(Obj o, Obj cls, Site loc = Site::current()) {
    return checked_status(PyObject_IsInstance(o.ptr(), cls.ptr()), loc) != 0;
}

inline bool is_list_or_tuple(Obj o) noexcept { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

// ---- conversions and containers ---------------------------------------------

// int(o): an exact int is already its own value.
inline Ref to_int(Obj o, Site loc = Site::current()) {
    if (PyLong_CheckExact(o.ptr())) return Ref::borrow(o.ptr());
    return checked(PyNumber_Long(o.ptr()), loc);
}
inline Ref to_str(Obj o, Site loc = Site::current()) { return checked(PyObject_Str(o.ptr()), loc); }
inline Ref from_ssize(Py_ssize_t v, Site loc = Site::current()) { return checked(PyLong_FromSsize_t(v), loc); }
// The interned str of `text` (UTF-8), as the interpreter keeps names.
inline Ref interned(std::string_view text, Site loc = Site::current()) {
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) throw_error(loc);
    PyUnicode_InternInPlace(&s);
    return Ref::steal(s);
}
// operator.index(o) as a Py_ssize_t, a value out of range clamped to it
// (PyNumber_AsSsize_t with no overflow error); a small exact int is read in place.
inline Py_ssize_t index_clamped(Obj o, Site loc = Site::current()) {
    if (long value; interp::small_int_value(o.ptr(), value)) return value;
    const Py_ssize_t value = PyNumber_AsSsize_t(o.ptr(), nullptr);
    if (value == -1 && PyErr_Occurred()) throw_error(loc);
    return value;
}

// len(o)
inline Py_ssize_t length(Obj o, Site loc = Site::current()) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw_error(loc);
    return n;
}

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

// list.append(value), for a list the body made; a value passed as a
// temporary Ref moves into the list.
inline void append(Obj list, Ref&& value, Site loc = Site::current()) {
    checked_status(interp::list_append_owned(list.ptr(), value.release()), loc);
}
inline void append(Obj list, Obj value, Site loc = Site::current()) { append(list, Ref::borrow(value.ptr()), loc); }

inline Ref new_dict(Site loc = Site::current()) { return checked(PyDict_New(), loc); }

// dict.get(key) of a dict, null where it lacks the key (compared as the dict
// compares keys: an __eq__ may run).
inline Ref dict_get(Obj dict, Obj key, Site loc = Site::current()) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw_error(loc);
    return Ref::borrow(value);
}

// ---- raising ----------------------------------------------------------------

// raise <exception>, where the value is an exception instance or class.
[[noreturn]] void raise(Obj exception, Site loc = Site::current());

// ---- unpacking --------------------------------------------------------------

namespace detail {
// Fills `out` with exactly n items of `seq` or throws the unpacking ValueError.
void unpack_into(Obj seq, Ref* out, Py_ssize_t n, Site loc);
}  // namespace detail

// a, b, c = seq; a tuple of the right size (what a call returns for it) is
// taken apart in place.
template <std::size_t N>
std::array<Ref, N> unpack(Obj seq, Site loc = Site::current()) {
    PyObject* const s = seq.ptr();
    if (PyTuple_CheckExact(s) && PyTuple_GET_SIZE(s) == static_cast<Py_ssize_t>(N)) [[likely]]
        return [s]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Ref, N>{Ref::borrow(PyTuple_GET_ITEM(s, I))...};
        }(std::make_index_sequence<N>{});
    std::array<Ref, N> out;
    detail::unpack_into(seq, out.data(), static_cast<Py_ssize_t>(N), loc);
    return out;
}

// ---- iteration --------------------------------------------------------------

// for item in seq: an exact list or tuple is walked by index, reading its
// size on every step as the interpreter's list iterator does (the body may
// change a list); anything else goes through its iterator.
class Iterate {
public:
    Iterate(Obj seq, Site loc) : seq_(Ref::borrow(seq.ptr())), loc_(loc) {
        if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr()))
            iter_ = checked(PyObject_GetIter(seq.ptr()), loc);
    }

    // The number of items an exact list or tuple holds now, else 0.
    Py_ssize_t size_hint() const noexcept { return iter_ ? 0 : Py_SIZE(seq_.ptr()); }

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
        void advance() {
            Iterate& o = *owner_;
            if (!o.iter_) {
                PyObject* s = o.seq_.ptr();
                if (index_ < Py_SIZE(s))
                    current_ = Ref::borrow(PySequence_Fast_ITEMS(s)[index_++]);
                else
                    current_.reset();
                return;
            }
            current_ = Ref::steal(PyIter_Next(o.iter_.ptr()));
            if (!current_ && PyErr_Occurred()) throw_error(o.loc_);
        }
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

// [f(item) for item in seq]: the list has room for every item of an exact
// list or tuple from the start, so each append writes in place.
template <class F>
Ref list_comp(Obj seq, F&& f, Site loc = Site::current()) {
    Iterate items(seq, loc);
    Ref result = checked(interp::new_list_with_capacity(items.size_hint()), loc);
    for (Obj item : items) append(result, f(item), loc);
    return result;
}

}  // namespace mf
