// The standard log: the one process-wide, line-oriented log output, shared by
// all threads. It starts on standard error with a local date-and-time header;
// the service later points it at its log file and adds the caller's source
// position to the header.
//
// Header fields (flags, combinable):
//   kDate      (1)  "2022/04/18 "           local date
//   kTime      (2)  "12:00:03 "             local time
//   kShortFile (16) "transmission.cpp:57: " base name of the caller's file, line
// The local zone is the process's one local zone (LocalZone(): TZ as the C
// library reads it, else /etc/localtime).
//
// The service hands its log file to the log with SetOutputFile; on SIGHUP
// (after logrotate moved the file away) ReopenOutputFile opens the file of
// that name again, so that later entries go to a fresh file.
//
// Under systemd the outcome entries ("service:", "run:", "mistake:") can go
// to the journal as well (SetJournal): one line each on a stream of the
// journal, with the priority prefix of sd-daemon(3) in place of the header.
// The log file is written exactly as without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/escape.h"

namespace websrv::stdlog {

inline constexpr int kDate = 1;
inline constexpr int kTime = 2;
inline constexpr int kShortFile = 16;
inline constexpr int kStdFlags = kDate | kTime;

// Points the log at `fd`. The log does not own it: the caller keeps it open
// for as long as the log writes to it. The default is 2 (standard error).
// A file handed over with SetOutputFile is closed.
void SetOutput(int fd);

// Points the log at `fd`, the file `path` opened for appending, and takes
// `fd` over: the log closes it when ReopenOutputFile or SetOutput replaces
// it. `path` is kept as given (relative to the working directory, which the
// service never changes) for ReopenOutputFile.
void SetOutputFile(int fd, std::string path);

// Opens the file named at SetOutputFile again (O_RDWR | O_APPEND | O_CREAT |
// O_CLOEXEC, mode 0666 less the umask) and makes it the output; the old
// file is closed. Meant for SIGHUP after the file was moved away (log
// rotation): later entries go to a file of that name again. The swap
// happens under the log's lock, between two entries, so no entry is lost
// or split across the two files. When the file cannot be opened, the log
// keeps writing to the old one and the error says why:
// `cannot reopen the log file "/var/log/websrv/cServer.log": Permission
// denied`; without SetOutputFile: `the log writes to no file of its own`.
// Safe to call from any thread (not from a signal handler).
std::expected<void, Error> ReopenOutputFile();

// The priority of an entry in the journal, as the prefixes of sd-daemon(3)
// give it: "<3>", "<4>", "<6>".
enum class Priority { kErr = 3, kWarning = 4, kInfo = 6 };

// Copies every outcome entry (one that begins with "service:", "run:" or
// "mistake:") to `fd` as well, after it reached the log's output: the
// priority's prefix and the entry, without the log's header, with its
// control characters escaped (Escape) so that it stays one line, e.g.
// "<3>mistake:Error 2002 (HY000): Can't connect ...". The priority is that
// given to OutputAt, else "<3>" for "mistake:" and "<6>" for the others.
// Each copy is one write(2), under the log's lock, so copies keep the
// entries' order. No copy is made while the log's output is `fd` itself
// (before the service points it at its file). An entry that ends with a
// file (OutputFile) is never copied. -1 stops the copies. The log does not
// own `fd`. A failed write is ignored.
void SetJournal(int fd);

// Whether `journal_stream`, the value of JOURNAL_STREAM ("<device>:<inode>"
// in decimal, which systemd sets for a service whose standard output or
// error is a stream of the journal; see systemd.exec(5)), names the file
// open at `fd`: the device and inode of fstat(2) of `fd`. False when it is
// null, empty or malformed, names another file, or `fd` is not open.
bool JournalStreamNames(const char* journal_stream, int fd);

// Sets the header fields; the default is kStdFlags.
void SetFlags(int flags);
int Flags();

// Writes one entry: header, `message`, and a line end when `message` has
// none. The entry reaches the destination in one write, so entries of
// concurrent threads never interleave. `where` defaults to the caller's
// position. A failed write is ignored.
void Output(std::string_view message,
            std::source_location where = std::source_location::current());

// As Output, with the priority of the entry's copy in the journal given
// (SetJournal) rather than taken from its kind; only outcome entries are
// copied all the same.
void OutputAt(Priority priority, std::string_view message,
              std::source_location where = std::source_location::current());

// As Output, for an entry made of several parts written one after the
// other (e.g. a label and a large document text). The parts are handed to
// one writev(2) as they are, so no copy of them is made.
void OutputParts(std::initializer_list<std::string_view> parts,
                 std::source_location where = std::source_location::current());

// As Output, for an entry that ends with the first `size` bytes of the file
// `fd` (a large text spooled to disk): header, `message`, the file's bytes
// and a line end, one after the other under the log's lock, so that no
// other entry comes between them. The bytes are copied without passing
// through memory where the destination allows it.
void OutputFile(std::string_view message, int fd, std::size_t size,
                std::source_location where = std::source_location::current());

// Builds the header for `flags` at the present time and position `where`;
// exposed for the logger and for tests.
std::string Header(int flags, const std::source_location& where);

// As Header, at `unix_seconds` (seconds since 1970-01-01 UTC) instead of the
// present; the date and time are shown in the process's local zone.
std::string HeaderAt(int flags, std::int64_t unix_seconds, const std::source_location& where);

}  // namespace websrv::stdlog
