#include "module_frame/error.hpp"

#include "module_frame/interpreter.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace mf {

void throw_error(Site loc) {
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

void raise_format(PyObject* type, Site loc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    set_error_format_v(type, format, args);
    va_end(args);
    throw Error{loc};
}

int set_python_error_from_current_exception() {
    try {
        throw;
    } catch (const Error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return e.where.line();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return 0;
}

void add_traceback(const char* function_name, const char* file, int line) {
    interp::add_entry_once(function_name, file, line);
}

}  // namespace mf

#if defined(__GLIBCXX__)
// The handler std::terminate calls unless another is set.  GCC's library
// names the type of the exception in flight, and with it brings in a C++ name
// demangler: 50 KB and 200 relocations of its tables in every module, a page
// more to fault in at each import.  The frame lets no exception out of a
// function or the exec step, so a terminate is a fault of the frame itself;
// this one says so and aborts.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::fputs("zarnith module frame: std::terminate called\n", stderr);
    std::abort();
}
}  // namespace __gnu_cxx
#endif
