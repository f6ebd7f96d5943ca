/*
 * Registers the calendar, code chart, UUID, mix and browser-only pages. The handlers start from
 * the common page data, add their own values and render a template; setCalendar and setChart turn
 * the structures of calendar.h and codechart.h into the nested lists the templates walk through.
 * The names passed to set are the contract with those templates and must change together with
 * them.
 */
#include "web/endpoints/calendar/pages.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "web/endpoints/calendar/calendar.h"
#include "web/endpoints/calendar/codechart.h"
#include "web/responses/tplctx.h"
#include "web/pages/pages.h"
#include "util/common/uuid.h"

namespace calendar_endpoints {
namespace {

using responses::Data;

// Nests boxes, lines and days as lists. Unused week rows are passed on as lines with an empty Days
// list, so each month keeps its six rows.
void setCalendar(Data& out, int year, const std::vector<CalendarBox>& boxes) {
  Data list{Data::type::list};
  for (const CalendarBox& b : boxes) {
    Data lines{Data::type::list};
    for (const auto& row : b.Lines) {
      Data cells{Data::type::list};
      for (const CalendarDay& d : row) {
        Data c;
        // A padding cell has Solar 0 and must show no number, so it gets empty text and EMPTY set
        // to true.
        c.set("Solar", d.Solar ? std::to_string(d.Solar) : std::string());
        c.set("EMPTY", d.Solar == 0);
        c.set("Lunar", d.Lunar);
        c.set("WEEKEND", d.WEEKEND);
        c.set("TODAY", d.TODAY);
        cells.push_back(c);
      }
      Data line;
      line.set("Days", cells);
      lines.push_back(line);
    }
    Data box;
    box.set("Month", std::to_string(b.Month));
    box.set("Name", b.Name);
    box.set("Lines", lines);
    list.push_back(box);
  }
  out.set("YEAR", std::to_string(year));
  out.set("BOXES", list);
  // PREV and NEXT are left out at the ends of the range that ParseYear accepts, so year 1 has no
  // PREV and 9999 no NEXT.
  if (year > 1) out.set("PREV", std::to_string(year - 1));
  if (year < 9999) out.set("NEXT", std::to_string(year + 1));
}

Data item(const CCItem& it) {
  Data d;
  d.set("A", it.A);
  d.set("B", it.B);
  d.set("TH", it.TH);
  d.set("AC", it.AC);
  return d;
}

void setChart(Data& out) {
  Data heads{Data::type::list};
  for (const CCItem& h : getCCHeads()) heads.push_back(item(h));
  Data lines{Data::type::list};
  for (const auto& row : getCCLines()) {
    Data items{Data::type::list};
    for (const CCItem& it : row) items.push_back(item(it));
    Data line;
    line.set("Items", items);
    lines.push_back(line);
  }
  out.set("CCHeads", heads);
  out.set("CCLines", lines);
}

// The file server of the rain sound and picture of the mix page; the page
// works without one.
std::string mixFileServer() {
  const char* v = std::getenv("APP_MIX_FILE_SERVER");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return v ? v : "";
}

// Pages that call no endpoint: route, page file.
constexpr std::pair<const char*, const char*> kBrowserPages[] = {
    {"/t/image/mask.html", "mosaic.html"},
    {"/t/json/viewer.html", "json-viewer.html"},
    {"/t/excel.html", "excel.html"},
    {"/mysterious/cover-439f99.html", "my_cover.html"},
    {"/mysterious/hex-439f99.html", "hex-convert.html"},
    {"/mysterious/regex-439f99.html", "regex-tester.html"},
};

}  // namespace

void Register(http::Router& r, core::App& app) {
  // The handlers copy this pointer, so the application object must outlive the router.
  core::App* a = &app;

  auto calendarH = [a](http::Request& req, http::Response& w) {
    // Read once, so the default year and the marked day agree even when midnight passes during the
    // request.
    const auto today = LocalToday();
    int year = static_cast<int>(today.year());
    // A missing or invalid year is not an error; the current year stays.
    if (auto y = ParseYear(req.Query("year"))) year = *y;
    Data d = pages::PageData(*a);
    setCalendar(d, year, BuildYear(year, today));
    // Rendered directly rather than through pages::Render, so that a failure is logged under this
    // page's own message.
    if (auto err = responses::HTML(w, pages::PageSet("calendar.html"), d)) {
      a->Logger()->Error("calendar html", {{"error", err}});
    }
  };
  r.Get("/", calendarH);
  r.Get("/calendar.html", calendarH);

  r.Get("/mysterious/asc-439f99.html", [a](http::Request&, http::Response& w) {
    Data d = pages::PageData(*a);
    setChart(d);
    pages::Render(w, "codechart.html", d);
  });

  r.Get("/mysterious/uuid.html", [a](http::Request&, http::Response& w) {
    Data d = pages::PageData(*a);
    // Three separate calls, so each request gets three different values.
    d.set("UUID", util::NewUUIDv4());
    d.set("TOKEN_A", util::NewUUIDv4());
    d.set("TOKEN_B", util::NewUUIDv4());
    pages::Render(w, "uuid.html", d);
  });

  r.Get("/mysterious/mix-439f99.html", [a](http::Request&, http::Response& w) {
    Data d = pages::PageData(*a);
    d.set("MORE", "base64 mp4 gif b64 cover hex asc regex");
    d.set("FILE_SERVER", mixFileServer());
    pages::Render(w, "my_mix.html", d);
  });

  // Route and file names differ for some pages, so a renamed file must be changed in the table,
  // not in the route.
  for (const auto& [route, file] : kBrowserPages) r.Get(route, pages::Page(app, file));
}

}  // namespace calendar_endpoints
