/*
 * Finds when the Sun stands at a given longitude. ApparentLongitude turns the Earth's heliocentric
 * position into the Sun's direction and applies small corrections, nutation among them;
 * SunLongitudeMoment calls it repeatedly to close in on the wanted angle. That search runs in
 * Terrestrial Time, and its result goes through TTtoUT, which takes the clock difference from
 * DeltaT.
 */
#include "util/lunar/sun.h"

#include <chrono>
#include <cmath>
#include <numbers>

#include "util/lunar/vsop87_earth.h"
#include "util/time_zone/cst.h"

namespace lunar {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kJ2000 = 2451545.0;

// fmod keeps the sign of x, so -10 stays -10 and needs the added turn to become 350.
double norm360(double x) {
  x = std::fmod(x, 360.0);
  return x < 0 ? x + 360.0 : x;
}

// Largest terms of the IAU 1980 nutation series: multiples of D, M, M', F, Ω
// and the coefficient of sin() in 0.0001", with its secular part per century.
struct NutTerm {
  int d, m, mp, f, om;
  double s0, s1;
};
constexpr NutTerm kNutation[] = {
    {0, 0, 0, 0, 1, -171996, -174.2}, {-2, 0, 0, 2, 2, -13187, -1.6}, {0, 0, 0, 2, 2, -2274, -0.2},
    {0, 0, 0, 0, 2, 2062, 0.2},       {0, 1, 0, 0, 0, 1426, -3.4},    {0, 0, 1, 0, 0, 712, 0.1},
    {-2, 1, 0, 2, 2, -517, 1.2},      {0, 0, 0, 2, 1, -386, -0.4},    {0, 0, 1, 2, 2, -301, 0},
    {-2, -1, 0, 2, 2, 217, -0.5},     {-2, 0, 1, 0, 0, -158, 0},      {-2, 0, 0, 2, 1, 129, 0.1},
    {0, 0, -1, 2, 2, 123, 0},         {2, 0, 0, 0, 0, 63, 0},         {0, 0, 1, 0, 1, 63, 0.1},
    {2, 0, -1, 2, 2, -59, 0},         {0, 0, -1, 0, 1, -58, -0.1},    {0, 0, 1, 2, 1, -51, 0},
};

// Coefficients go from the constant upwards: {a, b, c} means a + b*t + c*t*t.
double poly(double t, std::initializer_list<double> c) {
  double s = 0, p = 1;
  for (double v : c) {
    s += v * p;
    p *= t;
  }
  return s;
}

}  // namespace

double NutationInLongitude(double jde) {
  const double t = (jde - kJ2000) / 36525.0;
  const double d = poly(t, {297.85036, 445267.111480, -0.0019142, 1.0 / 189474});
  const double m = poly(t, {357.52772, 35999.050340, -0.0001603, -1.0 / 300000});
  const double mp = poly(t, {134.96298, 477198.867398, 0.0086972, 1.0 / 56250});
  const double f = poly(t, {93.27191, 483202.017538, -0.0036825, 1.0 / 327270});
  const double om = poly(t, {125.04452, -1934.136261, 0.0020708, 1.0 / 450000});
  double s = 0;
  for (const NutTerm& n : kNutation) {
    const double arg = n.d * d + n.m * m + n.mp * mp + n.f * f + n.om * om;
    // t is in Julian centuries here, matching the secular part s1.
    s += (n.s0 + n.s1 * t) * std::sin(arg * kDeg);
  }
  // From 0.0001" to degrees: the leading coefficient, -171996, is -17.1996", or about -0.0048°.
  return s * 0.0001 / 3600.0;
}

double ApparentLongitude(double jde) {
  // The series wants millennia, ten times the unit used for nutation.
  const double tau = (jde - kJ2000) / 365250.0;
  const Heliocentric e = EarthVSOP87(tau);
  // The Sun seen from the Earth lies opposite the Earth seen from the Sun.
  double lon = e.l / kDeg + 180.0;  // geocentric
  lon -= 0.09033 / 3600.0;          // VSOP87 dynamical frame to FK5
  lon += NutationInLongitude(jde);
  lon -= 20.4898 / 3600.0 / e.r;    // annual aberration
  return norm360(lon);
}

// Each branch relies on the earlier tests having failed, and each polynomial has its own reference
// year and unit (centuries before 1600, years from then on), so coefficients cannot move between
// branches. For y = 1950 the argument is 0 and the result is 29.07.
double DeltaT(double y) {
  if (y < -500) {
    const double u = (y - 1820) / 100;
    return -20 + 32 * u * u;
  }
  if (y < 500) {
    return poly(y / 100, {10583.6, -1014.41, 33.78311, -5.952053, -0.1798452, 0.022174192, 0.0090316521});
  }
  if (y < 1600) {
    return poly((y - 1000) / 100,
                {1574.2, -556.01, 71.23472, 0.319781, -0.8503463, -0.005050998, 0.0083572073});
  }
  if (y < 1700) return poly(y - 1600, {120, -0.9808, -0.01532, 1.0 / 7129});
  if (y < 1800) return poly(y - 1700, {8.83, 0.1603, -0.0059285, 0.00013336, -1.0 / 1174000});
  if (y < 1860) {
    return poly(y - 1800, {13.72, -0.332447, 0.0068612, 0.0041116, -0.00037436, 0.0000121272, -0.0000001699,
                           0.000000000875});
  }
  if (y < 1900) return poly(y - 1860, {7.62, 0.5737, -0.251754, 0.01680668, -0.0004473624, 1.0 / 233174});
  if (y < 1920) return poly(y - 1900, {-2.79, 1.494119, -0.0598939, 0.0061966, -0.000197});
  if (y < 1941) return poly(y - 1920, {21.20, 0.84493, -0.076100, 0.0020936});
  if (y < 1961) return poly(y - 1950, {29.07, 0.407, -1.0 / 233, 1.0 / 2547});
  if (y < 1986) return poly(y - 1975, {45.45, 1.067, -1.0 / 260, -1.0 / 718});
  if (y < 2005) {
    return poly(y - 2000, {63.86, 0.3345, -0.060374, 0.0017275, 0.000651814, 0.00002373599});
  }
  if (y < 2050) {
    // Observed values to 2025, predicted ones after, at five-year steps.
    constexpr double kTable[] = {64.69, 66.07, 67.64, 69.36, 69.07, 69.02, 69.25, 69.48, 70.26, 71.05};
    // y is in [2005, 2050), so i is 0..8 and i + 1 stays within the ten entries. For 2007.5, f is
    // 0.5 and the result lies midway between 64.69 and 66.07, at 65.38.
    const double f = (y - 2005) / 5;
    const int i = static_cast<int>(f);
    return kTable[i] + (kTable[i + 1] - kTable[i]) * (f - i);
  }
  // The long-term parabola of tidal braking; its offset from the 2050 value
  // fades out over the following century.
  const auto parabola = [](double yr) {
    const double u = (yr - 1820) / 100;
    return -20 + 31 * u * u;
  };
  if (y >= 2150) return parabola(y);
  // At 2050 the whole offset is subtracted, leaving exactly the table's last value of 71.05; at
  // 2100 half of it, and at 2150 nothing, so the curve joins both neighbours without a jump.
  return parabola(y) - (parabola(2050) - 71.05) * (2150 - y) / 100;
}

double TTtoUT(double jde) {
  // DeltaT changes slowly, so a year reckoned from the mean length is precise enough.
  const double year = 2000.0 + (jde - kJ2000) / 365.2425;
  return jde - DeltaT(year) / 86400.0;
}

double SunLongitudeMoment(int year, double degrees) {
  // Days after 1 January 0h of the year by the mean motion, starting from
  // the Sun's longitude of about 280.5° at the turn of the year.
  const double mean_rate = 360.0 / 365.2422;
  using namespace std::chrono;
  const double jan1 = zone::JDOfDayNumber(sys_days(std::chrono::year{year} / 1 / 1).time_since_epoch().count());
  // norm360 keeps the first guess inside the year: 270° is 10.5° short of the starting longitude,
  // becomes 349.5° and lands some 354.6 days in, around 21 December.
  double jde = jan1 + norm360(degrees - 280.5) / mean_rate;
  for (int i = 0; i < 20; i++) {
    double diff = degrees - ApparentLongitude(jde);
    // Takes the short way round: for a target of 0° and a longitude of 359.9° the difference
    // becomes 0.1 instead of -359.9, which would move the guess back by a year.
    diff = std::remainder(diff, 360.0);
    jde += diff / mean_rate;
    // 1e-8 degrees is just under a millisecond of solar motion.
    if (std::fabs(diff) < 1e-8) break;
  }
  return TTtoUT(jde);
}

}  // namespace lunar
