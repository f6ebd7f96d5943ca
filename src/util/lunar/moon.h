#pragma once
// New moons from the mean lunation corrected by the periodic and planetary
// terms of the lunar theory (a few seconds of accuracy in modern times).
// Pure functions, safe from any thread.

namespace lunar {

// Julian Ephemeris Day (TT) of the new moon of lunation `k`; k = 0 is the new
// moon of 6 January 2000.
double NewMoonJDE(long k);

// The lunation number whose new moon is the last one at or before Julian
// Ephemeris Day `jde`.
long LunationAtOrBefore(double jde);

}  // namespace lunar
