// The one error idiom of the frame.
//
// A failed C-API call leaves the Python error indicator set and throws `Error`,
// which carries only the source location of the failing statement.  The
// boundary of a function object (or of the module's exec step) catches it, adds
// one traceback entry and returns NULL to the interpreter.
#pragma once

#include "ref.hpp"

#include <exception>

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

// Throws for the Python error that is already set.
[[noreturn]] void throw_error(Site loc = Site::current());

// Sets `type` with a formatted message (PyUnicode_FromFormat); a message that
// cannot be made leaves its MemoryError, where PyErr_Format would replace it by
// `type` without a message.  For code that reports by status, not by throwing.
void set_error_format(PyObject* type, const char* format, ...);

// The same, then throws.
[[noreturn]] void raise_format(PyObject* type, Site loc, const char* format, ...);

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

// Adds one traceback entry for the current Python error.
void add_traceback(const char* function_name, const char* file, int line);

}  // namespace mf
