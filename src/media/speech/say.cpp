/*
 * Speaks text by running the command twice over: once with --voices to fill the shared locale
 * table, then to write a WAV file in the chosen voice. Samantha and TingTing differ in the locale
 * they look up and the name put before their errors; speak does the work. It fills the table when
 * it finds it empty, so ResetVoices makes the next request list the voices again. g_mu is held
 * while the listing runs, and other users of the table wait for it.
 */
#include "media/speech/say.h"

#include <mutex>
#include <sstream>
#include <vector>

#include "media/programs/resolve.h"
#include "media/programs/run.h"
#include "util/common/uuid.h"

namespace speech {
namespace {

std::mutex g_mu;
std::map<std::string, speaker> g_voices;  // guarded by g_mu

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// An empty string is not a number here.
bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Caller holds g_mu.
base::Error loadVoicesLocked(const std::string& command) {
  auto [path, rerr] = programs::ResolveBinary(command, {});
  if (rerr) return base::Wrap("failed to load voices: %v", rerr);
  // The listing runs without a cancellation context.
  auto [out, err] = programs::Output(base::Context::Background(), path, {"--voices"});
  if (err) return base::Wrap("failed to load voices: %v", err);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (Trim(line).empty()) continue;
    auto sp = parseLine(line);
    if (!sp) continue;
    auto it = g_voices.find(sp->Lang);
    // The last voice listed for a locale wins until one named "Samantha" takes the place; later
    // lines then leave it alone.
    if (it != g_voices.end() && it->second.Name == "Samantha") continue;
    g_voices[sp->Lang] = *sp;
  }
  return {};
}

}  // namespace

// The two fixed codes aside, a single two-character suffix is taken as a region and put in
// capitals: "en-gb" gives "en_GB". A longer or further part stays in lower case: "en-029" gives
// "en_029" and "en-gb-scotland" gives "en_gb_scotland".
std::string LocaleOf(std::string_view code) {
  std::string c(code);
  for (char& ch : c)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (c == "cmn") return "zh_CN";
  if (c == "yue") return "zh_HK";
  size_t dash = c.find('-');
  if (dash != std::string::npos && c.size() - dash - 1 == 2 && c.find('-', dash + 1) == std::string::npos) {
    std::string region = c.substr(dash + 1);
    for (char& ch : region) ch = static_cast<char>(ch - 'a' + 'A');
    return c.substr(0, dash) + "_" + region;
  }
  for (char& ch : c)
    if (ch == '-') ch = '_';
  return c;
}

std::optional<speaker> parseLine(std::string_view line) {
  line = Trim(line.substr(0, line.find('#')));
  std::vector<std::string> f = Fields(line);
  if (f.size() < 2) return std::nullopt;
  if (f[0] == "Pty") return std::nullopt;  // espeak-ng's header
  // A leading number and five or more fields mark the column layout. "5 en-us --/M
  // English_(America) gmw/en-US" gives ID "gmw/en-US", Name "English (America)" and Lang "en_US".
  if (f.size() >= 5 && AllDigits(f[0])) {
    // Pty Language Age/Gender VoiceName File [Other languages]
    std::string name = f[3];
    for (char& ch : name)
      if (ch == '_') ch = ' ';
    return speaker{f[4], name, LocaleOf(f[1])};
  }
  std::string name;
  // The last word is the locale and the words before it the name: "Ting Ting zh_CN" gives "Ting
  // Ting", which serves as the ID too.
  for (size_t i = 0; i + 1 < f.size(); ++i) name += (i ? " " : "") + f[i];
  return speaker{name, name, f.back()};
}

void ResetVoices() {
  std::lock_guard lock(g_mu);
  g_voices.clear();
}

// Runs the listing whatever the table holds; the test for an empty table is in speak.
base::Error loadVoices(const std::string& command) {
  std::lock_guard lock(g_mu);
  return loadVoicesLocked(command);
}

std::map<std::string, speaker> Voices() {
  std::lock_guard lock(g_mu);
  return g_voices;
}

std::pair<std::string, base::Error> Say::speak(const base::Context& ctx, const char* who, const char* locale,
                                               std::string_view text, const std::string& out_dir) const {
  speaker voice;
  {
    std::lock_guard lock(g_mu);
    // Test and load share one lock, so simultaneous first requests run the listing once.
    if (g_voices.empty())
      if (auto err = loadVoicesLocked(command_)) return {"", base::Wrap(std::string(who) + "(): %w", err)};
    auto it = g_voices.find(locale);
    if (it == g_voices.end()) return {"", base::Error::New(std::string(who) + "(): voice not found")};
    // Copied out so that the lock is free during the synthesis and a reset meanwhile does no harm.
    voice = it->second;
  }
  // A fresh name per call keeps parallel requests in one directory apart.
  std::string out = out_dir + "/" + util::NewUUIDv4() + ".wav";
  auto [path, rerr] = programs::ResolveBinary(command_, {});
  if (rerr) return {out, rerr};
  std::istringstream in{std::string(text)};
  // No text argument at all: espeak-ng reads it from standard input.
  programs::Result r = programs::Run(ctx, {.path = path, .args = {"-v", voice.ID, "-b", "1", "-w", out, "--stdin"}, .in = &in});
  return {out, r.err};
}

std::pair<std::string, base::Error> Say::Samantha(const base::Context& ctx, std::string_view text,
                                                  const std::string& out_dir) const {
  return speak(ctx, "samantha", "en_US", text, out_dir);
}

std::pair<std::string, base::Error> Say::TingTing(const base::Context& ctx, std::string_view text,
                                                  const std::string& out_dir) const {
  return speak(ctx, "TingTing", "zh_CN", text, out_dir);
}

}  // namespace speech
