/*
 * Dates the solar terms of a year: SunLongitudeMoment gives each instant as a Julian Day,
 * TermMoment turns it into Unix seconds, and Key makes of that the CST date under which
 * TermsByYear files the name.
 */
#include "util/lunar/terms.h"

#include <cmath>

#include "util/lunar/sun.h"
#include "util/time_zone/cst.h"

namespace lunar {

const SolarTerm kSolarTerms[24] = {
    {"春分", 0},   {"清明", 15},  {"谷雨", 30},  {"立夏", 45},  {"小满", 60},  {"芒种", 75},
    {"夏至", 90},  {"小暑", 105}, {"大暑", 120}, {"立秋", 135}, {"处暑", 150}, {"白露", 165},
    {"秋分", 180}, {"寒露", 195}, {"霜降", 210}, {"立冬", 225}, {"小雪", 240}, {"大雪", 255},
    {"冬至", 270}, {"小寒", 285}, {"大寒", 300}, {"立春", 315}, {"雨水", 330}, {"惊蛰", 345},
};

std::string Key(std::chrono::sys_seconds t) {
  const auto d = zone::DateIn(t, zone::CST);
  return std::to_string(static_cast<unsigned>(d.month())) + "-" + std::to_string(static_cast<unsigned>(d.day()));
}

std::chrono::sys_seconds TermMoment(int year, int degrees) {
  const double jd = SunLongitudeMoment(year, degrees);
  // 2440587.5 is the Julian Day of 1 January 1970, 0h UTC; floor rounds to the earlier second on
  // both sides of it.
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<long long>(std::floor((jd - 2440587.5) * 86400.0))));
}

std::map<std::string, std::string> TermsByYear(int year) {
  std::map<std::string, std::string> out;
  // The map sorts its keys as text, so "10-8" comes before "2-4".
  for (const SolarTerm& t : kSolarTerms) out[Key(TermMoment(year, t.degrees))] = t.name;
  return out;
}

}  // namespace lunar
