// Drives the text decoding over arbitrary bytes: TEXT_STREAM in every
// encoding it chooses (the first byte of the input picks a byte-order mark
// or a declaration to put before the rest, and a read-ahead limit), then
// decode_entities on what it handed out.  Checks what every reader relies
// on: the text handed out is well-formed UTF-8 without a zero byte,
// whatever the input; the places only move forward and count the line
// ends handed out; faults are few, placed and said; a reference decoding
// never grows the text, leaves it as it was when it refuses it, and gives
// UTF-8 for UTF-8.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/strings.h"
#include "support/text_stream.h"
#include "support/utf8.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// What comes before the fuzzer's bytes, by the first byte's low bits.
const char* const PREFIXES[] = {
    "",
    "\xEF\xBB\xBF",
    "\xFF\xFE",
    "\xFE\xFF",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n",
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n",
    "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n",
    "<?xml version=\"1.0\"?>\n",
    "<?xml encoding='",
};
const size_t PREFIX_COUNT = sizeof PREFIXES / sizeof PREFIXES[0];

void decode_stream(const std::string& bytes, long limit, bool unget, std::string& text) {
    FILE* f = fmemopen((void*)bytes.data(), bytes.size(), "rb");
    if (!f) return;
    TEXT_STREAM s(f);
    s.lookahead_limit = limit;
    int lines = 1;
    int last_line = 1, last_column = 0;
    char piece[7];
    for (int turn = 0;; turn++) {
        // Now and then a line read, as the record readers do, or a byte
        // given back, as the tag scanner does.
        if (turn % 11 == 5) {
            if (!s.read_line(piece, sizeof piece)) break;
            size_t n = strlen(piece);
            check(n < sizeof piece);
            for (size_t i = 0; i < n; i++) lines += piece[i] == '\n';
            text.append(piece, n);
        } else {
            int c = s.get_char();
            if (c == EOF) break;
            check(c > 0 && c < 256);
            if (unget && turn % 7 == 3) {
                int line = s.line, column = s.column;
                s.unget_char(c);
                check(s.get_char() == c);
                check(s.line == line && s.column == column);
            }
            lines += c == '\n';
            text += (char)c;
        }
        check(s.line == lines);
        check(s.line > last_line || (s.line == last_line && s.column >= last_column));
        last_line = s.line;
        last_column = s.column;
    }
    check(s.get_char() == EOF);  // the end stays
    check(s.faults.size() <= TEXT_FAULTS_KEPT);
    check(s.faults_dropped >= 0);
    for (const XML_FAULT& fault : s.faults) {
        check(fault.line >= 1 && fault.line <= s.line && fault.column >= 1);
        check(!fault.message.empty() && !fault.plain.empty());
        check(fault.kind == XML_FAULT_ENCODING || fault.kind == XML_FAULT_TEXT);
    }
    if (s.encoding == TEXT_UNREADABLE) check(text.empty() && !s.faults.empty());
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1 << 16)) return 0;
    unsigned seed = data[0];
    std::string bytes = std::string(PREFIXES[seed % PREFIX_COUNT]) + std::string((const char*)data + 1, size - 1);
    if (bytes.empty()) return 0;  // fmemopen refuses an empty buffer
    long limit = (seed & 0x40) ? (long)(seed >> 3 & 7) * 17 : 0;
    std::string text;
    decode_stream(bytes, limit, (seed & 0x80) != 0, text);
    check(utf8_valid(text));
    check(memchr(text.data(), 0, text.size()) == nullptr);

    // References in what came out, and in the raw bytes.
    for (const std::string& in : {text, std::string((const char*)data, size)}) {
        std::string s = in.substr(0, strnlen(in.c_str(), in.size()));
        std::string before = s;
        ENTITY_FAULT fault;
        bool ok = decode_entities(&s[0], &fault);
        size_t n = strlen(s.c_str());
        check(n <= before.size());
        if (!ok) {
            check(s == before);
            check(fault.offset < before.size() && before[fault.offset] == '&' && fault.length >= 2);
            check(!entity_fault_text(before.c_str(), fault).empty());
        } else if (utf8_valid(before)) {
            check(utf8_valid(s.c_str(), n));
        }
    }
    return 0;
}
