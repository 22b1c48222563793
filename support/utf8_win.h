// UTF-8 and the system's UTF-16 (Windows tree only).  Every call of the
// system that takes or returns a name, a command line or an environment is
// the wide (...W) one, and the text is converted right at the call with
// these.  The system's ANSI code page never holds a name: a name outside it
// could not even be spelt there.
#pragma once
#include <string>

// The UTF-16 form of the UTF-8 text s (null counts as empty).  False, with
// out empty, when s is not well-formed UTF-8: such a text names nothing,
// and the caller fails its call with ERROR_NO_UNICODE_TRANSLATION (1113)
// rather than hand the system a guess.
bool to_wide(const char* s, std::wstring& out);
inline bool to_wide(const std::string& s, std::wstring& out) { return to_wide(s.c_str(), out); }

// The UTF-8 form of the UTF-16 text w (null counts as empty).  False, with
// out empty, when w holds an unpaired surrogate: the system allows one in a
// name, no UTF-8 text can spell it.
bool from_wide(const wchar_t* w, std::string& out);
// The same for the first n units of w.
bool from_wide(const wchar_t* w, size_t n, std::string& out);

// The UTF-8 form of a text that the system hands out (a working directory,
// a message, a command line); an unpaired surrogate becomes U+FFFD.  Never
// use it for a name that is passed on to the system again.
std::string utf8_of(const wchar_t* w);

// The wide form of the UTF-8 text s for a call whose failure the caller
// sees anyway: a text that is not well-formed UTF-8 gives an empty one.
std::wstring wide_of(const char* s);
inline std::wstring wide_of(const std::string& s) { return wide_of(s.c_str()); }
