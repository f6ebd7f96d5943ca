#pragma once
// Text to speech through espeak-ng. Voices come from `<command> --voices`,
// kept in one process-wide table from locale ("en_US", "zh_CN", ...) to voice,
// guarded by a lock; the text-to-MP3 endpoint empties it before each request
// so every request lists the voices afresh.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"

namespace speech {

// One voice: ID selects it with -v (espeak-ng's voice file), Name is the name
// as listed (underscores shown as blanks), Lang its locale.
struct speaker {
  std::string ID, Name, Lang;
};

// espeak-ng's language code as a locale: "en-us" → "en_US", "cmn" → "zh_CN",
// "yue" → "zh_HK"; other codes keep their letters with '_' for '-'.
std::string LocaleOf(std::string_view code);

// One line of the voice listing; nullopt when it names no voice (header,
// blank, a single word). Text after '#' is ignored. Lines in espeak-ng's
// column layout ("Pty Language Age/Gender VoiceName File ...") and plain
// "<name words> <locale>" lines are both understood.
std::optional<speaker> parseLine(std::string_view line);

// Empties the voice table.
void ResetVoices();
// Fills the table from `command --voices` when it is empty. For each locale
// the last voice listed wins, except that a voice named "Samantha" is never
// replaced. Failure: "failed to load voices: %v".
base::Error loadVoices(const std::string& command);
// A copy of the table (for tests and diagnostics).
std::map<std::string, speaker> Voices();

class Say {
 public:
  explicit Say(std::string command = "espeak-ng") : command_(std::move(command)) {}

  // Speak `text` into <out_dir>/<random v4 UUID>.wav with the en_US voice
  // (Samantha) or the zh_CN voice (TingTing). The text goes in on standard
  // input, so nothing in it is ever read as an option. Failures:
  // "samantha(): %w" / "TingTing(): %w" when the voices cannot be listed,
  // "samantha(): voice not found" / "TingTing(): voice not found", else the
  // run failure itself with the output path (not to be used then).
  std::pair<std::string, base::Error> Samantha(const base::Context& ctx, std::string_view text,
                                               const std::string& out_dir) const;
  std::pair<std::string, base::Error> TingTing(const base::Context& ctx, std::string_view text,
                                               const std::string& out_dir) const;

 private:
  std::pair<std::string, base::Error> speak(const base::Context& ctx, const char* who, const char* locale,
                                            std::string_view text, const std::string& out_dir) const;
  std::string command_;
};

}  // namespace speech
