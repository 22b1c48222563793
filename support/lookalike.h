// Names that look alike but are spelt otherwise: a letter composed as one
// code point (U+00E9) against a base letter and a combining mark (U+0065
// U+0301), as a Mac or a Linux tool may write a name the job's author typed
// on Windows.  The file system takes them for two files; a reader cannot
// tell them apart.  Where vorrin says that a file is missing or a name is
// not taken, these say why (Windows tree only: the composition is the
// system's, NormalizeString).
#pragma once
#include <string>

// The composed (NFC) or decomposed (NFD) form of the UTF-8 text s.  False
// when s is no UTF-8 or the system cannot compose (no NormalizeString, as
// before Windows Vista): nothing is said then.
bool normalized_form(const std::string& s, bool composed, std::string& out);

// What to add to the line that says path is missing: when its folder holds
// an entry whose name is path's own name once both are composed (and case
// is folded as the system folds it), " (there is NAME: U+0065 U+0301 where
// WHO has U+00E9)", the code points where the two spellings differ, WHO
// being whoever gave path ("the job").  Empty when there is none.
std::string lookalike_note(const std::string& path, const char* who);
