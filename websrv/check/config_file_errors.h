// What a configuration file that is there but cannot be used means, said
// to the operator beside the loaders' own lines: a JSON error in plain
// English (where reading stopped, what was expected there and what was
// found), and what websrv runs with when its application configuration
// cannot be read. websrv-check says these before anything else, so that
// the consequences (the built-in sites, settings left at their defaults)
// are never judged as if the operator had written them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace websrv {

// The JSON error of the configuration file `path` in English, e.g.
// `app.config.json: not valid JSON at line 1, column 40: expected a "," or
// the end of the object or array, found '"'`. The file is read again as the
// loaders read it (ReadConfigFile, a leading byte-order mark dropped) and the
// place is counted as theirs is (LineColumnAt). What was found is named by
// its kind, JSON's own punctuation shown as it is ("'{'", "'\"'"), anything
// else by class ("a letter", "a digit", "the end of the file"), so that no
// byte of a password is ever shown; a file of white space only is said to
// be empty. None when the file cannot be read or now reads as JSON.
std::optional<std::string> JsonErrorInEnglish(const std::string& path);

// The file named by a loader's error text "JSON解析异常, 文件:<path>,
// 第<L>行第<C>列: <reason>" (kind kParse); none for any other error.
std::optional<std::string> JsonErrorFile(const Error& error);

// What websrv does when the application configuration files in
// `unusable` (AppConfigProblems, in search order) cannot be used and
// `loaded` (none: no file) is the one it reads instead:
// "websrv would then read config/app.config.json instead", or, without
// one, "websrv would then run with its built-in sites (pellagrove,
// quinmere, tarnwick) and none of the settings of app.config.json; put it
// right first (what websrv would do without it is not checked)".
std::string WithoutAppConfigText(const std::vector<std::string>& unusable, const std::optional<std::string>& loaded);

}  // namespace websrv
