#pragma once
// The Windows-1252 code chart: 16 column heads and 16 rows of a row head and
// 16 cells. Pure functions.
#include <string>
#include <vector>

namespace calendar_endpoints {

struct CCItem {
  std::string A;  // large text
  std::string B;  // small text
  bool TH = false;  // header cell
  bool AC = false;  // control-code name (shown small)
};

std::vector<CCItem> getCCHeads();
std::vector<std::vector<CCItem>> getCCLines();

}  // namespace calendar_endpoints
