#pragma once
// Apparent geocentric position of the Sun from a truncated VSOP87 series
// (about one arcsecond over several millennia), with nutation, aberration and
// the FK5 correction, and the moments at which it reaches a given longitude.
// Pure functions, safe from any thread.

namespace lunar {

// Apparent ecliptic longitude of the Sun in degrees [0, 360) at Julian
// Ephemeris Day `jde` (Terrestrial Time).
double ApparentLongitude(double jde);

// Nutation in longitude, in degrees, at `jde`.
double NutationInLongitude(double jde);

// ΔT = TT − UT in seconds for a decimal Gregorian year.
double DeltaT(double year);

// Julian Day (UT) of the moment in Gregorian year `year` at which the Sun's
// apparent longitude reaches `degrees` (a multiple of 15 for the solar terms).
double SunLongitudeMoment(int year, double degrees);

// Converts between Terrestrial Time and Universal Time with DeltaT.
double TTtoUT(double jde);

}  // namespace lunar
