#pragma once
// File names taken from clients, made safe to store and show: valid UTF-8,
// no control or bidirectional-formatting characters, no path separators, and
// short enough for the file system. Stateless; safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace files {

// The longest file name (one path element) Linux file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
// An extension longer than this (dot included) is taken as part of the stem.
inline constexpr size_t kMaxExtBytes = 32;

// The last path element of `client_name` ("/" and "\" both separate) with
// invalid UTF-8 replaced by U+FFFD and C0/C1 controls, DEL and bidirectional
// controls (U+061C, U+200E-U+200F, U+202A-U+202E, U+2066-U+2069) removed.
std::string CleanName(std::string_view client_name);

// {stem, extension}: the extension runs from the last dot (kept with it) when
// it is at most kMaxExtBytes long; else the whole name is the stem.
std::pair<std::string, std::string> SplitExtension(std::string_view name);

// stem + middle + ext, the stem cut at a character boundary so the whole is
// at most kMaxNameBytes (middle and ext are kept whole; they are short).
std::string FitName(std::string_view stem, std::string_view middle, std::string_view ext);

// `name` percent-encoded for one path segment of a URL: everything but
// letters, digits and "-._~" is escaped, so "#", "?", "%" and "/" survive.
std::string EscapePathSegment(std::string_view name);

}  // namespace files
