// A module's process-wide constants.
//
// A module declares its strings, numbers, keyword-name tuples, captured
// builtins, default tuples and global names as objects of the types below,
// usually grouped in one struct.  Each registers itself when the library is
// loaded; the exec step creates them all, in declaration order: strings and
// numbers first, then the captured builtins, then the tuples built from them.
// A later exec step after a failed import creates them afresh.
#pragma once

#include "interpreter.hpp"
#include "objects.hpp"

#include <cstdint>
#include <cstddef>
#include <type_traits>

namespace mf {

namespace detail {

enum class Stage { values, builtins, tuples };

class Constant;
// The constants in the order the library declares them (static storage, so
// the list exists before any constructor runs).
extern Constant* constants_first;
extern Constant* constants_last;

class Constant : public Ref {
public:
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

protected:
    // Inline, so that loading the library runs no code of the frame's but the
    // static initialiser of the module itself.
    explicit Constant(Stage stage) noexcept : stage_(stage) {
        if (constants_last)
            constants_last->next_ = this;
        else
            constants_first = this;
        constants_last = this;
    }
    // Constants live until the process ends; the interpreter may be gone by
    // the time static destructors run, so the reference is left alone.
    ~Constant() { (void)release(); }
    virtual Ref make() const = 0;
    // Empties what the constant keeps of a type (see NameCache::forget).
    virtual void forget(PyObject* /*type_ref*/) const {}

private:
    friend void make_constants(Stage);
    friend void forget_type(PyObject*);
    Stage stage_;
    Constant* next_ = nullptr;
};

// What the attribute reads (or the method lookups) of one name found on the
// last types they met, keyed on each type's version tag.  `descr` and
// `type_ref` are owned.
struct NameCache {
    enum Kind : unsigned char {
        general,          // nothing to skip: the type's own lookup
        instance_dict,    // no class attribute of that name: the instance dict answers
        data_descriptor,  // a data descriptor of an immutable type: its __get__ answers
        method,           // a method descriptor: called with the object first unless the instance dict shadows it
        module_attr,      // a plain module: its dict answers, and the last answer stands while the dict is unchanged
        instance_value,   // no data descriptor of that name: the instance's values answer at `index`, if they hold it
        method_in_values, // a method descriptor, for instances that keep their values: called with the object
                          // first unless the values hold the name at `index`
    };
    struct Entry {
        const PyTypeObject* type = nullptr;  // identity only: with the tag, guards against a tag counted twice
        unsigned version = 0;
        Kind kind = general;
        PyObject* descr = nullptr;
        // A weak reference to a class (a heap type), whose callback clears the
        // entry when the class goes; null for a static type, which stays.
        PyObject* type_ref = nullptr;
        // module_attr: where the module's dict held the value at the last read
        interp::DictSlot slot;
        // instance_value, method_in_values: the name's index among the keys the
        // type's instances share (interp::shared_key_index), and for a method
        // how many keys they shared when it was found
        Py_ssize_t index = -1;
        Py_ssize_t shared = -1;
    };
    Entry entries[2];
    unsigned char next = 0;

    // Empties the entries made with `type_ref` (all of them for null).
    void forget(PyObject* type_ref);
};

// Empties the entries of every name cache of the library made with `type_ref`
// (all of them for null).
void forget_type(PyObject* type_ref);

// Makes what the name caches need (the callback of their weak references, the
// watch on the interpreter's type tags); once per process, in the exec step.
void ready_name_caches();

// The caches of every name that has learned nothing yet: their entries match
// no type, so the first read or lookup by the name takes the slow path, which
// gives the name caches of its own before it learns.  Never written.
inline NameCache unlearned_caches[2];

// Creates every constant of one stage; throws on failure.
void make_constants(Stage stage);

// What the exec step records for the lookups of module-level names.
struct Runtime {
    PyObject* globals = nullptr;        // the namespace the functions of the module read
    PyObject* builtins_dict = nullptr;  // the namespace of the builtins module
    PyObject* module_name = nullptr;    // the full dotted name, as a str
    PyObject* type_died = nullptr;      // the callback of the name caches' weak references to classes
    PyObject* doctests = nullptr;       // becomes __test__ at the end of the exec step
    const char* full_name = nullptr;
    const char* source = nullptr;
};
inline Runtime runtime;

}  // namespace detail

// An interned string.  Attribute reads and method calls by this name keep
// what they found per type in the string's caches.  The caches are made on
// the heap by the first read or lookup that has something to keep: an import
// writes none of them, and a name only ever bound or compared has none.
class Str final : public detail::Constant {
public:
    explicit Str(const char* text) noexcept : Constant(detail::Stage::values), text_(text) {}

    detail::NameCache& reads() const noexcept { return caches_[0]; }
    detail::NameCache& calls() const noexcept { return caches_[1]; }
    // Whether the name has caches of its own (made now if need be), which it
    // may then write; false when they cannot be made, and the name then reads
    // without keeping anything.
    bool own_caches() const noexcept;

private:
    Ref make() const override;
    void forget(PyObject* type_ref) const override {
        if (caches_ == detail::unlearned_caches) return;
        caches_[0].forget(type_ref);
        caches_[1].forget(type_ref);
    }
    const char* text_;
    mutable detail::NameCache* caches_ = detail::unlearned_caches;  // reads, calls; kept for the life of the process
};

namespace detail {
// Names the frame itself reads: a module's __name__, __spec__ and __getattr__,
// and the one name that super() answers itself.
extern const Str dunder_name, dunder_spec, dunder_getattr, dunder_class;
}  // namespace detail

class Int final : public detail::Constant {
public:
    explicit Int(long value) noexcept : Constant(detail::Stage::values), value_(value) {}

private:
    Ref make() const override;
    long value_;
};

class Float final : public detail::Constant {
public:
    explicit Float(double value) noexcept : Constant(detail::Stage::values), value_(value) {}

private:
    Ref make() const override;
    double value_;
};

// The names of keyword arguments, as the tuple that a vectorcall takes.
class KwNames final : public detail::Constant {
public:
    static constexpr std::size_t capacity = 8;
    template <class... N>
        requires(sizeof...(N) > 0 && sizeof...(N) <= capacity && (std::is_convertible_v<N, const char*> && ...))
    explicit KwNames(N... names) noexcept : Constant(detail::Stage::values), names_{names...}, size_(sizeof...(N)) {}

private:
    Ref make() const override;
    const char* names_[capacity];
    std::size_t size_;
};

// A builtin captured once by the exec step; NameError when builtins lacks it.
class Builtin final : public detail::Constant {
public:
    explicit Builtin(const char* name) noexcept : Constant(detail::Stage::builtins), name_(name) {}

private:
    Ref make() const override;
    const char* name_;
};

struct NoneTag {};
inline constexpr NoneTag py_none{};

// A constant tuple (default values, argument tuples) made of other constants.
class Tuple final : public detail::Constant {
public:
    class Item {
    public:
        Item(const Ref& constant) noexcept : constant_(&constant) {}
        Item(NoneTag) noexcept {}
        Item() noexcept = default;
        PyObject* get() const noexcept { return constant_ ? constant_->ptr() : Py_None; }

    private:
        const Ref* constant_ = nullptr;
    };
    static constexpr std::size_t capacity = 8;
    template <class... I>
        requires(sizeof...(I) > 0 && sizeof...(I) <= capacity && (std::is_convertible_v<const I&, Item> && ...))
    explicit Tuple(const I&... items) noexcept : Constant(detail::Stage::tuples), items_{Item(items)...}, size_(sizeof...(I)) {}

private:
    Ref make() const override;
    Item items_[capacity];
    std::size_t size_;
};

// A module-level name, looked up at the moment of use in the module's
// namespace and then in builtins.  Where the namespace holds it is kept (an
// interpreter's dictionary slot: see interp::DictSlot), so a lookup reads
// that place again until the namespace no longer has it there; a name that
// builtins answer keeps its place there and the namespace's stamp of
// lacking it.
class Global final : public detail::Constant {
public:
    explicit Global(const char* name) noexcept : Constant(detail::Stage::values), name_(name) {}

private:
    friend Ref global(const Global&, Site);
    friend Ref global_slow(const Global&, Site);
    Ref make() const override;
    const char* name_;
    mutable interp::DictSlot slot_;          // in the module's namespace
    mutable interp::DictSlot builtin_slot_;  // in builtins, while the namespace is as absent_ saw it
    mutable interp::DictStamp absent_;
};

Ref global_slow(const Global& name, Site loc);

inline Ref global(const Global& name, Site loc = Site::current()) {
    if (PyObject* value = interp::slot_value(name.slot_, detail::runtime.globals, name.ptr()); value && !interp::is_lazy(value))
        return Ref::borrow(value);
    return global_slow(name, loc);
}

}  // namespace mf
