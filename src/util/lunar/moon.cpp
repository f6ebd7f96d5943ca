/*
 * Computes the instant of a new moon as an evenly spaced mean value plus sine corrections, all in
 * days of Terrestrial Time. LunationAtOrBefore goes the other way: it guesses a lunation from the
 * mean spacing, then checks the guess against NewMoonJDE.
 */
#include "util/lunar/moon.h"

#include <cmath>
#include <numbers>

namespace lunar {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kSynodic = 29.530588861;
constexpr double kEpoch = 2451550.09766;

double sind(double x) { return std::sin(x * kDeg); }

// t counts Julian centuries from 2000, at about 1236.85 lunations each; its powers carry the slow
// drift of the mean month.
double meanNewMoon(double k) {
  const double t = k / 1236.85;
  return kEpoch + kSynodic * k + t * t * (0.00015437 + t * (-0.000000150 + t * 0.00000000073));
}

}  // namespace

double NewMoonJDE(long kk) {
  const double k = static_cast<double>(kk);
  const double t = k / 1236.85, t2 = t * t, t3 = t2 * t, t4 = t3 * t;
  // e scales the larger terms that contain the Sun's anomaly m, because the eccentricity of the
  // Earth's orbit slowly changes; it enters squared with 2 * m.
  const double e = 1 - 0.002516 * t - 0.0000074 * t2;
  // Angles in degrees: the mean anomalies of Sun and Moon, the Moon's argument of latitude and the
  // longitude of its ascending node. They run far past 360, which the sine allows.
  const double m = 2.5534 + 29.10535670 * k - 0.0000014 * t2 - 0.00000011 * t3;
  const double mp = 201.5643 + 385.81693528 * k + 0.0107582 * t2 + 0.00001238 * t3 - 0.000000058 * t4;
  const double f = 160.7108 + 390.67050284 * k - 0.0016118 * t2 - 0.00000227 * t3 + 0.000000011 * t4;
  const double om = 124.7746 - 1.56375588 * k + 0.0020672 * t2 + 0.00000215 * t3;

  double c = -0.40720 * sind(mp) + 0.17241 * e * sind(m) + 0.01608 * sind(2 * mp) + 0.01039 * sind(2 * f) +
             0.00739 * e * sind(mp - m) - 0.00514 * e * sind(mp + m) + 0.00208 * e * e * sind(2 * m) -
             0.00111 * sind(mp - 2 * f) - 0.00057 * sind(mp + 2 * f) + 0.00056 * e * sind(2 * mp + m) -
             0.00042 * sind(3 * mp) + 0.00042 * e * sind(m + 2 * f) + 0.00038 * e * sind(m - 2 * f) -
             0.00024 * e * sind(2 * mp - m) - 0.00017 * sind(om) - 0.00007 * sind(mp + 2 * m) +
             0.00004 * sind(2 * mp - 2 * f) + 0.00004 * sind(3 * m) + 0.00003 * sind(mp + m - 2 * f) +
             0.00003 * sind(2 * mp + 2 * f) - 0.00003 * sind(mp + m + 2 * f) + 0.00003 * sind(mp - m + 2 * f) -
             0.00002 * sind(mp - m - 2 * f) - 0.00002 * sind(3 * mp + m) + 0.00002 * sind(4 * mp);

  // Planetary arguments.
  const double a[14] = {
      299.77 + 0.107408 * k - 0.009173 * t2, 251.88 + 0.016321 * k, 251.83 + 26.651886 * k,
      349.42 + 36.412478 * k,                84.66 + 18.206239 * k, 141.74 + 53.303771 * k,
      207.14 + 2.453732 * k,                 154.84 + 7.306860 * k, 34.52 + 27.261239 * k,
      207.19 + 0.121824 * k,                 291.34 + 1.844379 * k, 161.72 + 24.198154 * k,
      239.56 + 25.513099 * k,                331.55 + 3.592518 * k,
  };
  constexpr double w[14] = {325, 165, 164, 126, 110, 62, 60, 56, 47, 42, 40, 37, 35, 23};
  // Weights are millionths of a day: 325 is 0.000325 day, about 28 seconds.
  for (int i = 0; i < 14; i++) c += w[i] * 1e-6 * sind(a[i]);

  return meanNewMoon(k) + c;
}

long LunationAtOrBefore(double jde) {
  // The true new moon can lie hours from the mean one, so the guess may be one off. For jde =
  // 2451550.2 it is 0, but that new moon comes at about 2451550.26, and the first loop steps back
  // to -1.
  long k = static_cast<long>(std::floor((jde - kEpoch) / kSynodic));
  while (NewMoonJDE(k) > jde) k--;
  while (NewMoonJDE(k + 1) <= jde) k++;
  return k;
}

}  // namespace lunar
