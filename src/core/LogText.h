// Text that goes into the log file and the console's log box. Both are
// UTF-8; bytes that come from a peer are neither trusted to be UTF-8 nor to
// be free of line ends, so they pass through here first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Peer bytes for a log line: valid printable UTF-8 passes (Chinese text
// stays readable); every other byte, control bytes (CR, LF, ESC ...) and
// DEL become \xNN; characters a viewer would not show as themselves (C1
// controls such as U+0085, U+2028/U+2029, bidirectional marks, embeddings,
// overrides and isolates, zero-width and other invisible format
// characters, the BOM, tag characters) become \uXXXX (\UXXXXXXXX above
// U+FFFF); a backslash becomes \\. So the line stays one line, reads in
// its own order and cannot be mistaken for something the server wrote. At
// most cap input bytes are shown; a longer input ends in "...(N bytes)".
std::string logEscape(std::string_view bytes, size_t cap = 64);

// The recorder's last line of defence for whole log texts written by this
// process: invalid UTF-8 and control bytes (tab excepted) become \xNN, the
// hidden characters above \uXXXX; everything else, backslashes included,
// is left as it is.
std::string logSanitize(std::string_view text);

// Length of the valid UTF-8 sequence at s[0] (1..4), or 0 when s does not
// start with one (overlong forms, surrogates and values above U+10FFFF are
// invalid).
size_t utf8SeqLen(std::string_view s);
