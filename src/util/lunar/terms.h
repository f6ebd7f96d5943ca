#pragma once
// The 24 solar terms and their dates in the CST zone.
#include <chrono>
#include <map>
#include <string>

namespace lunar {

struct SolarTerm {
  const char* name;
  int degrees;  // apparent solar longitude at which the term begins
};

// The 24 terms in order of longitude from 春分 (0°).
extern const SolarTerm kSolarTerms[24];

// Date key "month-day" of moment `t` in CST, without leading zeros ("3-20").
std::string Key(std::chrono::sys_seconds t);

// Moment (UTC) in Gregorian year `year` at which the Sun reaches `degrees`.
std::chrono::sys_seconds TermMoment(int year, int degrees);

// Date key → term name for the 24 terms that fall in Gregorian year `year`.
std::map<std::string, std::string> TermsByYear(int year);

}  // namespace lunar
