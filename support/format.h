// printf-style formatting without the C library: no locale, no errno, no
// lock, no allocation, nothing but the caller's stack.  The crash report
// formats with it: a thread that the report has stopped may hold the C
// library's locks (its number conversion takes the locale's), and a
// crashing process's heap may be locked or damaged.  Portable: standard
// C++ only, no Windows header.
//
// Conversions: d i u x X o c s p f F and %%; flags - 0 + space #; width and
// precision as numbers or *; lengths hh h l ll z j t and I64.  A string
// given as null prints "(null)".  %p prints the pointer as 16 upper-case
// hexadecimal digits, as mingw-w64's printf does (the report's addresses
// have always read so).  %f is exact, as printf's: every digit is the
// value's own, rounded half to even; a precision above FIXED_PRECISION_MAX
// is taken as that.  A conversion outside this list (%e,
// %g, %ls, %n ...) is written out as it stands, with its argument left
// unread: callers check their formats at compile time, and none of them
// uses one.
#pragma once
#include <stdarg.h>
#include <stddef.h>

#if defined(__MINGW32__)
#define FORMAT_CHECK(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define FORMAT_CHECK(f, a) __attribute__((format(printf, f, a)))
#endif

enum { FIXED_PRECISION_MAX = 120 };

// Receives the formatted text piece by piece (never terminated).  context
// is the caller's.
typedef void (*FORMAT_WRITE)(void* context, const char* data, size_t len);

// The largest piece format_stream hands over at once.  It lives on the
// caller's stack, which on a thread whose stack has overflowed is the few
// kilobytes the system leaves for the exception's handling.
enum { FORMAT_PIECE = 256 };

// Formats into write, in pieces of at most FORMAT_PIECE bytes, so that no
// text is ever cut for want of room.  Returns the number of bytes written.
size_t format_stream(FORMAT_WRITE write, void* context, const char* format, va_list args);

// Formats into out (size bytes with the terminator; nothing written when
// size is 0) and returns the length the whole text has, as snprintf does: a
// result >= size means it was cut.  Callers that must not cut check it or
// use format_stream.
size_t format_text(char* out, size_t size, const char* format, ...) FORMAT_CHECK(3, 4);
size_t vformat_text(char* out, size_t size, const char* format, va_list args);
