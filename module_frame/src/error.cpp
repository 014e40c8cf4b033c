#include "module_frame/error.hpp"

#include "module_frame/interpreter.hpp"

#include <cstdarg>
#include <exception>
#include <new>

namespace mf {

void throw_error(std::source_location loc) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw Error{loc};
}

// The message is made first: PyErr_FormatV would replace the MemoryError of a
// message that cannot be made by `type` without a message.
void raise_format(PyObject* type, std::source_location loc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (!message) throw_error(loc);
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    throw Error{loc};
}

int set_python_error_from_current_exception() noexcept {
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

void add_traceback(const char* function_name, const char* file, int line) noexcept {
    interp::add_entry_once(function_name, file, line);
}

}  // namespace mf
