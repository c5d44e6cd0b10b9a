// Command-line options in the usual one- and two-dash form: a small flag set
// of string and bool options, and the service's own options.
//
// Accepted forms: -name value, --name value, -name=value, --name=value; a
// bool option is -name alone (true) or -name=value with value one of 1, t, T,
// true, TRUE, True, 0, f, F, false, FALSE, False, and never takes the next
// argument. Parsing stops at the first argument that is not an option ("-"
// alone is not one) or after "--" alone; the arguments from there on are
// handed back untouched. -h, -help, --h and --help ask for the usage text
// unless options of those names are defined.
//
// Parsing is a pure function of the arguments: it prints nothing and never
// ends the process. The caller prints `err_text` to standard error and, when
// `run` is false, exits with `exit_status` (0 after a request for help, 2
// after a bad option).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace websrv {

// What parsing the command line came to.
struct FlagParseResult {
  bool run = true;              // false: print err_text and exit
  int exit_status = 0;          // meaningful when !run
  std::string err_text;         // for standard error, e.g. the usage text
  std::vector<std::string> args;  // the arguments after the options
};

class FlagSet {
 public:
  // `program` is the name shown in the usage text's first line.
  explicit FlagSet(std::string program);

  // Defines an option. A second definition of a name replaces the first.
  // A word in back quotes in `usage` names the value in the usage text
  // ("the `file` to read" shows "-name file" and "the file to read").
  void String(std::string name, std::string def, std::string usage);
  void Bool(std::string name, bool def, std::string usage);

  // Parses `args`, the arguments after the program name. Options given keep
  // their values even when a later argument fails.
  FlagParseResult Parse(std::span<const std::string> args);

  // The value of option `name`: the last one given, else its default; "" or
  // false when no such option is defined.
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;

  // Whether option `name` was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" and one entry per option in name order:
  // "  -name type" ("  -x type" and a tab for a one-letter name without a
  // type), then "    \t" and the usage, and " (default ...)" unless the
  // default is "" or false.
  std::string Usage() const;

 private:
  struct Option {
    bool is_bool = false;
    std::string def;  // as text; bool: "true"/"false"
    std::string usage;
    std::string value;
    bool set = false;
  };

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

// The service's command line: argv[0] followed by the arguments.
struct ServiceFlags {
  bool run = true;
  int exit_status = 0;
  std::string log = "cServer.log";  // the option log: the log file's name
  std::string err_text;
  std::vector<std::string> args;
};

// Parses the service's options (only `log`, default "cServer.log", usage
// "Log file name"); argv[0] names the program in the usage text.
ServiceFlags ParseServiceFlags(std::span<const std::string> argv);

}  // namespace websrv
