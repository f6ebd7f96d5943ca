/*
 * Builds the cells of a 16 by 16 Windows-1252 chart, in which the row gives the high hex digit of
 * a code and the column the low one.
 */
#include "web/endpoints/calendar/codechart.h"

#include <cstdio>

#include "util/common/text.h"

namespace calendar_endpoints {
namespace {

// At least two digits, so 0 gives "0x00" and 240 gives "0xF0".
std::string hex(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

std::vector<CCItem> getCCHeads() {
  std::vector<CCItem> heads;
  for (int i = 0; i < 16; i++) heads.push_back({std::to_string(i), hex(i), false, false});
  return heads;
}

std::vector<std::vector<CCItem>> getCCLines() {
  const auto controls = util::GetAsciCtrlM();
  std::vector<std::vector<CCItem>> lines;
  for (int k = 0; k < 16; k++) {
    std::vector<CCItem> row;
    row.push_back({std::to_string(16 * k), hex(16 * k), true, false});
    for (int l = 0; l < 16; l++) {
      // Row 4, column 1 is 65, shown as "A".
      const int c = 16 * k + l;
      CCItem item;
      if (auto it = controls.find(c); it != controls.end()) {
        item.A = it->second;
        // Names of codes from 32 up, if the table has them, keep the large text.
        item.AC = c < 32;
      } else if (c == 32) {
        // A real space would leave the cell looking blank.
        item.A = "SP";
      } else {
        item.A = util::Win1252ToUTF8(std::string(1, static_cast<char>(c))).first;
      }
      item.B = std::to_string(c);
      row.push_back(std::move(item));
    }
    lines.push_back(std::move(row));
  }
  return lines;
}

}  // namespace calendar_endpoints
