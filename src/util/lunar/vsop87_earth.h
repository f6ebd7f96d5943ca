#pragma once
// Heliocentric ecliptic coordinates of the Earth (VSOP87D, truncated), mean
// equinox of date. `tau` is Julian millennia from J2000.0 (TT).

namespace lunar {

struct Heliocentric {
  double l;  // radians
  double b;  // radians
  double r;  // AU
};

Heliocentric EarthVSOP87(double tau);

}  // namespace lunar
