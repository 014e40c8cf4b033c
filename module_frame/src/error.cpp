#include "module_frame/error.hpp"

#include "module_frame/interpreter.hpp"

#include <cxxabi.h>

#include <cstdarg>
#include <exception>
#include <new>

namespace mf {

void throw_error(std::source_location loc) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw Error{loc};
}

namespace {

void set_error_format_v(PyObject* type, const char* format, va_list args) {
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    if (message) PyErr_SetObject(type, message.ptr());
}

}  // namespace

void set_error_format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_format_v(type, format, args);
    va_end(args);
}

void raise_format(PyObject* type, std::source_location loc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_format_v(type, format, args);
    va_end(args);
    throw Error{loc};
}

namespace {

// Called in a catch (...) block: throws the unwinding of a thread being ended
// on, and returns for any other exception.  A forced unwind carries no
// exception object for the handler to bind, and the sanitizers' own
// bookkeeping of a rethrow fails on the stack of a thread that glibc is
// unwinding, so this one handler goes unchecked.
__attribute__((noinline, no_sanitize("address", "undefined"))) void pass_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

int set_python_error_from_current_exception() {
    pass_forced_unwind();
    try {
        throw;
    } catch (const Error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return static_cast<int>(e.where.line());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return 0;
}

void add_traceback(const char* function_name, const char* file, int line) {
    interp::add_entry_once(function_name, file, line);
}

}  // namespace mf
