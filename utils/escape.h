// The escaping of texts that come from outside (a peer's answer, an error
// text of a peer, a name from a configuration file) before they reach a
// line of the log, standard error or a report: every control character is
// written as an escape, so that a line stays one line and no byte of theirs
// can forge an entry or a terminal sequence; and a cap on how much of such a
// text one line shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace websrv::stdlog {

// `text` with every control character written as an escape: "\n", "\r",
// "\t", else "\u" and four hexadecimal digits. Control characters are the
// bytes below 0x20 and 0x7F, the C1 controls U+0080 to U+009F as UTF-8
// (U+0085, the next-line character; U+009B, which terminals take as the
// start of a control sequence) and the line and paragraph separators
// U+2028 and U+2029, on which some readers of logs split lines. Texts that
// come from outside (a peer's answer, an error text of a peer) pass through
// it before they reach an entry, so that each entry stays one line and no
// byte of theirs can forge an entry or a terminal sequence. Every other
// byte is kept, bytes that are not UTF-8 included.
std::string Escape(std::string_view text);

// The most of a peer's text (an answer's "op" or "message") that one entry
// shows: 4 KiB of its escaped form.
inline constexpr std::size_t kMaxPeerTextBytes = 4096;

// Escape(text), cut to its first `max_bytes` bytes when it is longer, with a
// note of what was left out: "<first bytes>… (2093056 bytes more)", the
// count in bytes of the escaped text. The cut falls between two characters:
// never inside a UTF-8 sequence or an escape ("\u001b" stays whole or goes
// whole); a byte that starts no sequence counts as a character of its own.
// A text that fits comes back as Escape gives it, without a note.
std::string EscapeCapped(std::string_view text, std::size_t max_bytes = kMaxPeerTextBytes);

}  // namespace websrv::stdlog
