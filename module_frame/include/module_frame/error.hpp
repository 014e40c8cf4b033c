// The one error idiom of the frame.
//
// A failed C-API call leaves the Python error indicator set and raises it as
// a C++ exception that carries only the line of the failing statement.  The
// boundary of a function object (or of the module's create and exec steps,
// see `guard`) catches it, adds one traceback entry and returns NULL to the
// interpreter.  Between the two, the frames in the way are unwound and their
// references released, as for any C++ exception.
//
// The exception is the frame's own where the C++ runtime allows it
// (error.cpp): unwound in one pass, with a personality routine that knows
// only cleanups and the boundary's clause, it costs a few thousand
// instructions where a C++ throw through the same frames costs tens of
// thousands.  Where it cannot be used, it is `Error`, thrown as any C++
// exception.
#pragma once

#include "ref.hpp"

#include <exception>
#include <unwind.h>

namespace mf {

// A std::exception, so that the frame's boundaries catch std::exception and
// nothing else: the unwinding of a thread that is being ended (glibc's forced
// unwind, which the C++ runtime has no type for in LLVM's library) passes them
// as it passes any cleanup, under either C++ library.
struct Error : std::exception {
    explicit Error(Site loc) noexcept : where(loc) {}
    const char* what() const noexcept override { return "Python error"; }
    Site where;
};

namespace detail {

// The frame's own exception, as the boundary's first clause catches it
// (`catch (const Flight*)`).  Made by the raisers below, freed by the boundary.
struct Flight {
    _Unwind_Exception header;  // first: the unwinder's pointer is the Flight's
    int line;
    bool to_boundary;  // sent to a clause for a Flight, not to a catch (...)
};

// The line of a Flight that a boundary caught; frees it.
int landed(const Flight* flight) noexcept;

}  // namespace detail

// Throws for the Python error that is already set: as a Flight where the C++
// runtime allows it, else as Error.
[[noreturn]] void throw_error(Site loc = Site::current());

// Sets `type` with a formatted message (PyUnicode_FromFormat); a message that
// cannot be made leaves its MemoryError, where PyErr_Format would replace it by
// `type` without a message.  For code that reports by status, not by throwing.
void set_error_format(PyObject* type, const char* format, ...);

// The same, then throws.
[[noreturn]] void raise_format(PyObject* type, Site loc, const char* format, ...);

// NameError "name '<name>' is not defined", with `name` as its name
// attribute (3.10 on), as the interpreter raises it.
[[noreturn]] void raise_name_error(PyObject* name, Site loc);

// ImportError "cannot import name <name>" for a from-import of `module`, with
// the attributes the interpreter's own gives it: name (the module's __name__),
// path (its file, or None) and, from 3.12, name_from.
[[noreturn]] void raise_cannot_import(PyObject* module, PyObject* name, Site loc);

// A new reference from the C API: owned, or thrown for when it is null.
inline Ref checked(PyObject* p, Site loc = Site::current()) {
    if (!p) throw_error(loc);
    return Ref::steal(p);
}

// A status from the C API: -1 means the error is set.
inline int checked_status(int status, Site loc = Site::current()) {
    if (status < 0) throw_error(loc);
    return status;
}

// The C++ exception in flight (a std::exception: the frame's boundaries catch
// nothing else), turned into the Python error indicator.  Returns the line to
// report, or 0 when no C++ location is known.
int set_python_error_from_current_exception();

// A boundary: runs `body` and returns what it returns; for an error raised in
// it (the frame's own, Error or any other std::exception) the Python error is
// set and `failed(line)` gives the result, outside the catch, with the line
// of the statement that raised it (0 when none is known).  Every boundary of
// the frame is one: the frame's own exception passes any other clause.
template <class Body, class Failed>
inline auto guard(Body&& body, Failed&& failed) -> decltype(body()) {
    int line;
    try {
        return body();
    } catch (const detail::Flight* flight) {
        line = detail::landed(flight);
    } catch (const std::exception&) {
        line = set_python_error_from_current_exception();
    }
    return failed(line);
}

// Adds one traceback entry for the current Python error.
void add_traceback(const char* function_name, const char* file, int line);

}  // namespace mf
