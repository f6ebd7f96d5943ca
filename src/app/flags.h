#pragma once
// The command line: one boolean option `debug`, parsed the way Go's flag
// package parses it (one or two dashes, "=value" forms, stop at the first
// non-option or after "--", -h/-help print the usage).
#include <string>
#include <vector>

namespace app {

struct Options {
  bool debug = false;
};

// Parses `args` (without the program name). Returns -1 to go on; otherwise the
// exit status (0 after -h/-help, 2 after an error), with the text for standard
// error (error line, then the usage) in *message.
int ParseOptions(const std::vector<std::string>& args, const std::string& program, Options* opt,
                 std::string* message);

std::string Usage(const std::string& program);

}  // namespace app
