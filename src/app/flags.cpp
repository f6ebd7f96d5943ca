/*
 * Turns the command line into Options, going through the arguments from left to right until one is
 * not an option. Each option is split into a name and an optional value, then checked against the
 * known names. Help and errors end the parsing at once with an exit status and a text.
 */
#include "app/flags.h"

#include "core/base/error.h"

namespace app {

namespace {

bool ParseBool(const std::string& s, bool* v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return *v = true, true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return *v = false, true;
  return false;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -debug\n    \tturn on debug\n";
}

int ParseOptions(const std::vector<std::string>& args, const std::string& program, Options* opt,
                 std::string* message) {
  auto fail = [&](const std::string& line) {
    *message = line + "\n" + Usage(program);
    return 2;
  };
  for (const std::string& s : args) {
    // A lone "-" counts as a non-option. In "-debug false" the second word stops the parsing too,
    // so debug stays true; only "-debug=false" turns it off.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 2 && s.size() == 2) break;  // "--" ends the options
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "debug") {
      if (name == "h" || name == "help") {
        *message = Usage(program);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      // A repeated option overwrites the earlier result, so the last one wins.
      opt->debug = true;
    } else if (!ParseBool(value, &opt->debug)) {
      return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error");
    }
  }
  return -1;
}

}  // namespace app
