// Raising and reporting errors: the frame's one error idiom (error.hpp).
//
// The frame's own exception, an error leaving a module body unwound in one
// pass:
//
// A C++ throw is two passes over the stack (the first finds the handler, the
// second runs the cleanups and enters it), each asking the C++ personality
// routine about every frame, and that routine reads a frame's call-site table
// record by record to find the call that raised, for each pass and again each
// time a cleanup resumes the unwinding.  For an error leaving a module
// function that came to 34,000 to 78,000 instructions, most of them the
// unwinder's and the routine's, where the peers' status return costs a few
// hundred.  Here the handler is known before anything is unwound: the
// boundary of the function (`guard`), whose first clause catches
// `const Flight*`.  So the error is raised as a Flight, an exception of a class
// of its own, by _Unwind_ForcedUnwind, which makes the second pass only; and
// the personality routine of our frames is wrapped (the modules link with
// --wrap=__gxx_personality_v0 and --wrap=__cxa_begin_catch): a Flight is
// answered here, every other exception by the C++ runtime's routine, as
// before.  For a Flight this routine runs the cleanups of a frame and enters
// the first clause that catches a Flight (the boundary's) or anything
// (catch (...), which then rethrows or ends it as for any foreign exception);
// clauses of other types pass it.  A call the table does not cover ends in
// std::terminate, as a C++ exception leaving a noexcept function does.
//
// The boundary's clause receives the Flight itself: __cxa_begin_catch, asked
// about a Flight the routine sent to that clause, returns it and leaves the
// runtime's list of caught exceptions alone, so that __cxa_end_catch has
// nothing to undo.  A Flight is raised only when no exception is being caught
// in this copy of the runtime (a catch (...) on its way would otherwise have
// to hold two, which the runtime refuses for foreign exceptions); then, or
// where malloc fails, the error is thrown as Error.  The stop
// function never stops: the unwinding ends at a handler, or at the end of the
// stack, where no boundary caught it and std::terminate follows, as for an
// uncaught throw.
//
// A thread that the interpreter ends inside a call (glibc's forced unwind) is
// not a Flight and passes our frames as it did: the runtime's routine runs
// their cleanups and no clause for a Flight matches it.
#include "module_frame/error.hpp"

#include "module_frame/interpreter.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <utility>
#include <typeinfo>
#include <unwind.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using mf::detail::Flight;

// "ZRNTHMF\0": the class of a Flight, as the unwinder and the personality
// routines tell exceptions apart.
static constexpr std::uint64_t flight_class = 0x5A524E54484D4600ull;

// The type of the boundary's clause, as the call-site tables of our frames
// name it (the type information that the compiler emits for that clause,
// which -fno-rtti does not drop; one copy within a module).
extern "C++" const std::type_info boundary_clause_type __asm__("_ZTIPKN2mf6detail6FlightE");

extern "C" {
_Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, std::uint64_t, _Unwind_Exception*,
                                                _Unwind_Context*);
void* __real___cxa_begin_catch(void*) noexcept;
_Unwind_Reason_Code __wrap___gxx_personality_v0(int, _Unwind_Action, std::uint64_t, _Unwind_Exception*,
                                                _Unwind_Context*);
void* __wrap___cxa_begin_catch(void*) noexcept;
}

namespace {

// The DWARF pointer encodings (DW_EH_PE_*) that call-site tables use.
constexpr unsigned char pe_omit = 0xFF, pe_uleb128 = 0x01, pe_udata2 = 0x02, pe_udata4 = 0x03, pe_udata8 = 0x04,
                        pe_sleb128 = 0x09, pe_sdata2 = 0x0A, pe_sdata4 = 0x0B, pe_sdata8 = 0x0C, pe_pcrel = 0x10,
                        pe_textrel = 0x20, pe_datarel = 0x30, pe_funcrel = 0x40, pe_indirect = 0x80;

// An LEB128 value at p; `shift` gets the bit count read, for a sign to extend.
const unsigned char* read_uleb(const unsigned char* p, std::uintptr_t& value, unsigned* shift = nullptr) noexcept {
    std::uintptr_t result = 0;
    unsigned bits = 0;
    unsigned char byte;
    do {
        byte = *p++;
        result |= static_cast<std::uintptr_t>(byte & 0x7F) << bits;
        bits += 7;
    } while (byte & 0x80);
    value = result;
    if (shift) *shift = bits;
    return p;
}

const unsigned char* read_sleb(const unsigned char* p, std::intptr_t& value) noexcept {
    std::uintptr_t result;
    unsigned bits;
    p = read_uleb(p, result, &bits);
    if (bits < 8 * sizeof result && (p[-1] & 0x40)) result |= ~std::uintptr_t{0} << bits;
    value = static_cast<std::intptr_t>(result);
    return p;
}

// Most values of a call-site table fit one byte.
[[gnu::always_inline]] inline const unsigned char* next_uleb(const unsigned char* p, std::uintptr_t& value) noexcept {
    if (*p < 0x80) {
        value = *p;
        return p + 1;
    }
    return read_uleb(p, value);
}

template <class T>
const unsigned char* read_fixed(const unsigned char* p, std::uintptr_t& value) noexcept {
    T raw;
    std::memcpy(&raw, p, sizeof raw);
    value = static_cast<std::uintptr_t>(raw);
    return p + sizeof raw;
}

std::size_t encoded_size(unsigned char encoding) noexcept {
    switch (encoding & 0x0F) {
    case 0x00: return sizeof(void*);
    case pe_udata2: case pe_sdata2: return 2;
    case pe_udata4: case pe_sdata4: return 4;
    case pe_udata8: case pe_sdata8: return 8;
    default: return 0;  // variable length: not in a type table
    }
}

// A value of the given encoding at p; the application part (pc-, text-,
// data- or function-relative, indirect) applied for pointers.
const unsigned char* read_encoded(const unsigned char* p, unsigned char encoding, _Unwind_Context* context,
                                  std::uintptr_t& value) noexcept {
    const unsigned char* const at = p;
    std::intptr_t signed_value;
    switch (encoding & 0x0F) {
    case 0x00: p = read_fixed<std::uintptr_t>(p, value); break;
    case pe_uleb128: p = read_uleb(p, value); break;
    case pe_sleb128: p = read_sleb(p, signed_value); value = static_cast<std::uintptr_t>(signed_value); break;
    case pe_udata2: p = read_fixed<std::uint16_t>(p, value); break;
    case pe_udata4: p = read_fixed<std::uint32_t>(p, value); break;
    case pe_udata8: p = read_fixed<std::uint64_t>(p, value); break;
    case pe_sdata2: p = read_fixed<std::int16_t>(p, value); break;
    case pe_sdata4: p = read_fixed<std::int32_t>(p, value); break;
    case pe_sdata8: p = read_fixed<std::int64_t>(p, value); break;
    default: std::terminate();  // no compiler writes another
    }
    if (value == 0) return p;  // a null pointer stays null (a catch (...) entry)
    switch (encoding & 0x70) {
    case 0x00: break;
    case pe_pcrel: value += reinterpret_cast<std::uintptr_t>(at); break;
    case pe_textrel: value += _Unwind_GetTextRelBase(context); break;
    case pe_datarel: value += _Unwind_GetDataRelBase(context); break;
    case pe_funcrel: value += _Unwind_GetRegionStart(context); break;
    default: std::terminate();
    }
    if (encoding & pe_indirect) value = *reinterpret_cast<const std::uintptr_t*>(value);
    return p;
}

// What a frame does with a Flight at one call: the landing pad to enter
// (none: the unwinding goes on), with its selector.
struct Landing {
    std::uintptr_t ip = 0;   // the call, as the unwinder gives it
    std::uintptr_t pad = 0;  // the landing pad's address, or 0
    std::intptr_t selector = 0;
    bool to_boundary = false;
};

// The call-site table (the LSDA of the Itanium C++ ABI) read up to the call.
[[gnu::noinline]] Landing find_landing(const unsigned char* p, std::uintptr_t ip, _Unwind_Context* context) noexcept {
    const std::uintptr_t start = _Unwind_GetRegionStart(context);
    Landing found;
    found.ip = ip;
    std::uintptr_t landing_base = start;
    const unsigned char lp_encoding = *p++;
    if (lp_encoding != pe_omit) p = read_encoded(p, lp_encoding, context, landing_base);
    const unsigned char type_encoding = *p++;
    const unsigned char* types = nullptr;
    if (type_encoding != pe_omit) {
        std::uintptr_t offset;
        p = read_uleb(p, offset);
        types = p + offset;
    }
    const unsigned char site_encoding = *p++;
    std::uintptr_t table_size;
    p = read_uleb(p, table_size);
    const unsigned char* const actions = p + table_size;

    while (p < actions) {
        std::uintptr_t site_start, site_length, pad, action;
        if (site_encoding == pe_uleb128) {  // what GCC and Clang write: read inline
            p = next_uleb(p, site_start);
            p = next_uleb(p, site_length);
            p = next_uleb(p, pad);
        } else {
            p = read_encoded(p, site_encoding, context, site_start);
            p = read_encoded(p, site_encoding, context, site_length);
            p = read_encoded(p, site_encoding, context, pad);
        }
        p = next_uleb(p, action);
        if (ip < start + site_start) break;  // the table is in address order
        if (ip >= start + site_start + site_length) continue;

        if (pad == 0) return found;
        bool cleanup = action == 0;
        if (action != 0) {
            const unsigned char* a = actions + action - 1;
            for (;;) {
                std::intptr_t filter, next;
                a = read_sleb(a, filter);
                const unsigned char* const link = a;
                read_sleb(a, next);
                if (filter < 0) std::terminate();  // a throw(...) list: none in C++17 code
                if (filter > 0) {
                    if (!types) std::terminate();
                    std::uintptr_t type;
                    read_encoded(types - static_cast<std::size_t>(filter) * encoded_size(type_encoding),
                                 type_encoding, context, type);
                    const bool catch_all = type == 0;
                    if (catch_all || reinterpret_cast<const std::type_info*>(type) == &boundary_clause_type) {
                        found.selector = filter;
                        found.to_boundary = !catch_all;
                        break;
                    }
                }
                if (filter == 0) cleanup = true;
                if (next == 0) break;
                a = link + next;
            }
            if (found.selector == 0 && !cleanup) return found;  // clauses of other types only
        }
        found.pad = landing_base + pad;
        return found;
    }
    std::terminate();  // the call is in no record: it may not throw
}

// The landings found, by call: a module raises from the same few calls
// again and again, and a table is read once for each.  Two ways to a set, the
// newer first, so that two calls of one error's way whose addresses fall in
// the same set do not take turns reading their tables.  Under the global
// lock, which every unwinding of a Flight holds; a build without it reads
// the table each time.
#ifndef Py_GIL_DISABLED
constexpr std::size_t landing_sets = 64;
Landing landings[landing_sets][2];

Landing& cached_landing(const unsigned char* lsda, std::uintptr_t ip, _Unwind_Context* context) noexcept {
    Landing* set = landings[(static_cast<std::uint64_t>(ip) * UINT64_C(0x9E3779B97F4A7C15)) >> 58];  // top 6 bits: one of 64
    static_assert(landing_sets == 64);
    if (set[0].ip == ip) return set[0];
    if (set[1].ip != ip) set[1] = find_landing(lsda, ip, context);
    std::swap(set[0], set[1]);
    return set[0];
}
#endif

_Unwind_Reason_Code land(Flight* flight, _Unwind_Context* context) noexcept {
    const auto* lsda = static_cast<const unsigned char*>(_Unwind_GetLanguageSpecificData(context));
    if (!lsda) return _URC_CONTINUE_UNWIND;
    int before = 0;
    std::uintptr_t ip = _Unwind_GetIPInfo(context, &before);
    if (!before) --ip;  // the return address is past the call
#ifndef Py_GIL_DISABLED
    const Landing found = cached_landing(lsda, ip, context);
#else
    const Landing found = find_landing(lsda, ip, context);
#endif
    if (!found.pad) return _URC_CONTINUE_UNWIND;
    flight->to_boundary = found.to_boundary;
    _Unwind_SetGR(context, __builtin_eh_return_data_regno(0), reinterpret_cast<std::uintptr_t>(flight));
    _Unwind_SetGR(context, __builtin_eh_return_data_regno(1), static_cast<std::uintptr_t>(found.selector));
    _Unwind_SetIP(context, found.pad);
    return _URC_INSTALL_CONTEXT;
}

_Unwind_Reason_Code go_on(int, _Unwind_Action, std::uint64_t, _Unwind_Exception*, _Unwind_Context*, void*) {
    return _URC_NO_REASON;
}

// Called by the runtime for a Flight that a catch (...) ended.
void free_flight(_Unwind_Reason_Code, _Unwind_Exception* header) { std::free(header); }

// Whether this copy of the runtime is inside a catch block: the first member
// of its per-thread globals (__cxa_eh_globals in the Itanium C++ ABI) is the
// list of exceptions being caught.
#if defined(_LIBCPPABI_VERSION)
}  // namespace
// LLVM's library exports it without declaring it in <cxxabi.h>.
extern "C" void* __cxa_get_globals() noexcept;
namespace {
bool catching() noexcept { return *static_cast<void* const*>(__cxa_get_globals()) != nullptr; }
#else
bool catching() noexcept { return *reinterpret_cast<void* const*>(abi::__cxa_get_globals()) != nullptr; }
#endif

}  // namespace

extern "C" _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                           std::uint64_t exception_class, _Unwind_Exception* header,
                                                           _Unwind_Context* context) {
    if (exception_class != flight_class)
        return __real___gxx_personality_v0(version, actions, exception_class, header, context);
    if (!(actions & _UA_CLEANUP_PHASE)) return _URC_FATAL_PHASE1_ERROR;  // a Flight is never searched for
    return land(reinterpret_cast<Flight*>(header), context);
}

extern "C" void* __wrap___cxa_begin_catch(void* header) noexcept {
    auto* flight = static_cast<Flight*>(header);
    if (flight->header.exception_class == flight_class && flight->to_boundary) return flight;
    return __real___cxa_begin_catch(header);
}

namespace mf::detail {

// Inline in each raiser, so that the unwinding starts in its frame: one frame
// less for the unwinder to step through.
[[noreturn, gnu::always_inline]] inline void raise_flight(int line) {
    if (!catching()) {
        if (auto* flight = static_cast<Flight*>(std::malloc(sizeof(Flight)))) {
            std::memset(static_cast<void*>(flight), 0, sizeof *flight);
            flight->header.exception_class = flight_class;
            flight->header.exception_cleanup = free_flight;
            flight->line = line;
#if defined(__SANITIZE_ADDRESS__)
            __asan_handle_no_return();
#endif
            _Unwind_ForcedUnwind(&flight->header, go_on, nullptr);
            std::terminate();  // the end of the stack: no boundary took it
        }
    }
    throw Error{Site::current(line)};
}

int landed(const Flight* flight) noexcept {
    const int line = flight->line;
    std::free(const_cast<Flight*>(flight));
    return line;
}

}  // namespace mf::detail

namespace mf {

void throw_error(Site loc) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    detail::raise_flight(loc.line());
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
    detail::raise_flight(loc.line());
}

void raise_name_error(PyObject* name, Site loc) {
    Ref message = checked(PyUnicode_FromFormat("name '%U' is not defined", name), loc);
    Ref error = checked(PyObject_CallOneArg(PyExc_NameError, message.ptr()), loc);
    checked_status(PyObject_SetAttrString(error.ptr(), "name", name), loc);
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw_error(loc);
}

void raise_cannot_import(PyObject* module, PyObject* name, Site loc) {
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!module_name || !PyUnicode_Check(module_name.ptr())) {
        PyErr_Clear();
        module_name = none();
    }
    Ref path = Ref::steal(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    if (!path) {
        PyErr_Clear();
        path = none();
    }
    Ref message = checked(PyUnicode_FromFormat("cannot import name %S", name), loc);
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        checked_status(PyObject_SetAttrString(error.ptr(), "name_from", name), loc);
        PyErr_SetRaisedException(error.release());
    }
#endif
    throw_error(loc);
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
