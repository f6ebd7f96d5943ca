/*
 * Answers requests under /debug with figures about the running process. Mux turns away clients
 * that are not on this machine, then compares the path and calls the function for it. Those
 * functions read fresh figures through procinfo.h, the budget or the counters and send one
 * finished body through Text; ChartStream instead keeps its reply open and writes an event about
 * once a second. Profile and Trace sleep on the calling thread while they measure, so their reply
 * comes after the whole interval.
 */
#include "web/diagnostics/routes.h"

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "web/middleware/local_access.h"
#include "web/middleware/middleware.h"
#include "web/middleware/vars.h"
#include "media/budget/limits.h"
#include "media/budget/shared.h"
#include "web/diagnostics/procinfo.h"

namespace diagnostics {
namespace {

using responses::Json;


void Text(http::Response& w, const std::string& body, const char* type = "text/plain; charset=utf-8") {
  w.SetHeader("Content-Type", type);
  // Keeps a browser from guessing another type, so thread names or arguments that look like markup
  // stay plain text.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write(body);
}

// Reads ?seconds= and forces it into 1..max. With def 30 and max 300, "500" gives 300, "0" gives
// 1, and a missing value or "abc" gives 30.
int Seconds(http::Request& r, int def, int max) {
  std::string s = r.Query("seconds");
  int n = def;
  if (!s.empty()) {
    try {
      // stoi throws on text without a leading number and on values too large for int; both fall
      // back to def.
      n = std::stoi(s);
    } catch (...) {
      n = def;
    }
  }
  return std::clamp(n, 1, max);
}

// The work limits and how much of the pixel budget is in use.
Json Budgets() {
  const budget::Limits& l = budget::Current();
  budget::PixelStats px = budget::SharedPixels().Stats();
  return Json{{"pixels", l.pixels},          {"pdf_pages", l.pdf_pages},     {"input_bytes", l.input_bytes},
              {"pixels_in_use", px.in_use},  {"pixels_peak", px.peak},       {"pixel_waiters", px.waiting},
              {"pixel_grants", px.granted},  {"pixel_refusals", px.refused}};
}

void Vars(http::Request&, http::Response& w) {
  Json all = Json::object();
  std::map<std::string, Json> sorted;  // published variables, sorted by name
  for (auto& [k, v] : middleware::Counters()) sorted[k] = v;
  // These three are assigned after the counters, so a counter with the same name would be
  // replaced.
  sorted["cmdline"] = Cmdline();
  sorted["memstats"] = MemStats();
  sorted["budgets"] = Budgets();
  for (auto& [k, v] : sorted) all[k] = v;
  Text(w, all.dump(1, ' ') + "\n", "application/json; charset=utf-8");
}

void Index(http::Request&, http::Response& w) {
  Text(w,
       "<html><head><title>/debug/pprof/</title></head><body>\n"
       "<p>Diagnostics of this process</p>\n<ul>\n"
       "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
       "<li><a href=\"heap\">heap</a>: memory figures of the process and the allocator</li>\n"
       "<li><a href=\"threads\">threads</a>: every thread with its state and CPU time</li>\n"
       "<li><a href=\"profile?seconds=5\">profile</a>: CPU time per thread over ?seconds=N (default 30)</li>\n"
       "<li><a href=\"symbol\">symbol</a>: address to symbol lookup (0x... addresses joined by +)</li>\n"
       "<li><a href=\"trace?seconds=1\">trace</a>: thread states sampled every 10 ms over ?seconds=N</li>\n"
       "<li><a href=\"/debug/vars/\">/debug/vars/</a>: published variables</li>\n"
       "<li><a href=\"/debug/charts/\">/debug/charts/</a>: live charts</li>\n"
       "</ul></body></html>\n",
       "text/html; charset=utf-8");
}

// Prints one "name: value" line for each entry of MemStats, so a figure added there shows up here
// without a change.
void Heap(http::Request&, http::Response& w) {
  std::ostringstream out;
  Json m = MemStats();
  for (auto& [k, v] : m.items()) out << k << ": " << v.dump() << "\n";
  Text(w, out.str());
}

void ThreadList(http::Request&, http::Response& w) {
  auto ts = Threads();
  std::ostringstream out;
  out << "threads: " << ts.size() << "\n\n";
  // CPU times arrive in clock ticks; dividing by the ticks per second gives seconds, so 250 ticks
  // at 100 per second print as 2.5s.
  long hz = TicksPerSecond();
  for (auto& t : ts)
    out << t.tid << " " << t.state << " " << t.name << " cpu=" << double(t.cpu_ticks) / double(hz) << "s\n";
  Text(w, out.str());
}

// Takes two readings of the tick counts with a sleep between them and prints the differences.
// Threads that end during the sleep are missing from the second list and get no line.
void Profile(http::Request& r, http::Response& w) {
  int secs = Seconds(r, 30, 300);
  std::map<int, ThreadInfo> before;
  for (auto& t : Threads()) before[t.tid] = t;
  int64_t p0 = ProcessCpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  int64_t p1 = ProcessCpuTicks();
  long hz = TicksPerSecond();
  std::ostringstream out;
  out << "CPU time over " << secs << " s: " << double(p1 - p0) / double(hz) << " s\n\n";
  for (auto& t : Threads()) {
    // A thread that started during the sleep has no earlier reading and counts from 0. For one
    // seen before, 250 ticks then 400 make 150, or 1.5 s at 100 ticks per second.
    int64_t d = t.cpu_ticks - (before.count(t.tid) ? before[t.tid].cpu_ticks : 0);
    out << t.tid << " " << t.name << " " << double(d) / double(hz) << " s\n";
  }
  Text(w, out.str());
}

// Looks up addresses joined by '+', taken from the raw query or, for POST, from a body of up to 1
// MiB. Names are printed as dladdr reports them, without demangling.
void Symbol(http::Request& r, http::Response& w) {
  std::string list = r.RawQuery();
  if (r.Method() == "POST") r.ReadBody(&list, 1 << 20);
  // A symbol client first asks without addresses; a count above zero tells it that lookups are
  // available.
  if (list.empty()) return Text(w, "num_symbols: 1\n");
  std::ostringstream out;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find('+', i);
    if (j == std::string::npos) j = list.size();
    std::string a = list.substr(i, j - i);
    // Step past the '+' before parsing, so that the continue below moves on to the next piece. In
    // "0x10+zz+0x20" the middle piece throws and is skipped, and the third is still looked up.
    i = j + 1;
    uintptr_t addr = 0;
    try {
      addr = std::stoull(a, nullptr, 16);
    } catch (...) {
      continue;
    }
    // dladdr can find the containing library yet no symbol, which leaves dli_sname null; such
    // addresses get no line.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) out << a << " " << info.dli_sname << "\n";
  }
  Text(w, out.str());
}

// Collects samples of the form {"t_ms": 20, "threads": {"tid": "S"}} in memory and sends them as
// one array at the end. The limit of 60 seconds also bounds the size of that array.
void Trace(http::Request& r, http::Response& w) {
  int secs = Seconds(r, 1, 60);
  Json samples = Json::array();
  // The steady clock keeps the length right when the system time is changed during the run.
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::seconds(secs);
  while (std::chrono::steady_clock::now() < until) {
    Json s = Json::object();
    s["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Json th = Json::object();
    for (auto& t : Threads()) th[std::to_string(t.tid)] = std::string(1, t.state);
    s["threads"] = th;
    samples.push_back(s);
    // The pause comes on top of the time spent reading the threads, so one second yields fewer
    // than 100 samples; t_ms holds the real offset.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Text(w, samples.dump() + "\n", "application/json");
}

// The keys of series must match the fields that ChartStream sends, since each event is read by
// those names. N keeps 120 points, about two minutes at one event a second, and each chart scales
// to its largest value, with 1 as the least.
const char kChartsPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>live metrics</title>
<style>body{font:14px sans-serif;margin:16px}canvas{border:1px solid #ccc;margin:4px 0;display:block}</style></head>
<body><h3>Live metrics</h3><div id="charts"></div><script>
const series={rss_mb:[],heap_mb:[],threads:[],cpu_pct:[]},N=120,box=document.getElementById('charts'),cv={};
for(const k in series){const h=document.createElement('div');h.textContent=k;box.appendChild(h);const c=document.createElement('canvas');c.width=600;c.height=100;box.appendChild(c);cv[k]=c;}
function draw(k){const c=cv[k],g=c.getContext('2d'),s=series[k];g.clearRect(0,0,c.width,c.height);const m=Math.max(1,...s);
g.beginPath();s.forEach((v,i)=>{const x=i*c.width/N,y=c.height-v/m*(c.height-10);i?g.lineTo(x,y):g.moveTo(x,y)});g.stroke();g.fillText(s.length?s[s.length-1].toFixed(1):'',4,12);}
const es=new EventSource('stream');es.onmessage=e=>{const d=JSON.parse(e.data);for(const k in series){series[k].push(d[k]);if(series[k].length>N)series[k].shift();draw(k);}};
</script></body></html>
)";

void ChartStream(http::Request&, http::Response& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.Stream([&w] {
    long hz = TicksPerSecond();
    // Starting values for the first difference; without them the first event would report the CPU
    // time since the process began.
    int64_t last = ProcessCpuTicks();
    auto t_last = std::chrono::steady_clock::now();
    for (;;) {
      Json m = MemStats();
      int64_t now_ticks = ProcessCpuTicks();
      auto now = std::chrono::steady_clock::now();
      // Uses the measured time rather than the nominal second, because the sleep and the write
      // take longer. 50 ticks in 1 s at 100 per second give 50; several busy threads can exceed
      // 100.
      double dt = std::chrono::duration<double>(now - t_last).count();
      Json d = {{"rss_mb", m.value("rss_bytes", 0) / 1048576.0},
                {"heap_mb", m.value("heap_in_use_bytes", 0) / 1048576.0},
                {"threads", m.value("threads", 0)},
                {"cpu_pct", dt > 0 ? 100.0 * double(now_ticks - last) / double(hz) / dt : 0.0}};
      last = now_ticks;
      t_last = now;
      // The blank line ends a server-sent event. A failed write means the client is gone, and
      // returning here is how the loop ends.
      if (!w.Write("data: " + d.dump() + "\n\n")) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

}  // namespace

http::Handler Mux() {
  // Static, so the counting wrapper is built once even if Mux is called again.
  static const http::Handler vars = middleware::Calls("0x439f99", Vars);
  budget::SharedPixels();  // the limits follow the free memory at start, not at the first picture
  return [](http::Request& r, http::Response& w) {
    // Must stay ahead of the path checks, as the functions below do not check the client
    // themselves.
    if (!middleware::FromThisMachine(r)) {
      w.SetStatus(403);
      return Text(w, "403 Forbidden: diagnostics answer loopback clients only\n");
    }
    const std::string& p = r.Path();
    // rfind with position 0 is a prefix test: "/debug/vars/x" matches, "/debug/varsity" does not.
    if (p == "/debug/vars" || p.rfind("/debug/vars/", 0) == 0) return vars(r, w);
    if (p == "/debug" || p == "/debug/" || p == "/debug/pprof" || p == "/debug/pprof/") return Index(r, w);
    if (p == "/debug/pprof/cmdline") {
      std::string s;
      // Separates arguments with a NUL byte, as /proc does, so arguments containing spaces stay
      // distinct.
      for (auto& a : Cmdline()) s += (s.empty() ? "" : std::string(1, '\0')) + a;
      return Text(w, s);
    }
    if (p == "/debug/pprof/heap" || p == "/debug/pprof/allocs") return Heap(r, w);
    if (p == "/debug/pprof/threads" || p == "/debug/pprof/goroutine" || p == "/debug/pprof/threadcreate")
      return ThreadList(r, w);
    if (p == "/debug/pprof/profile") return Profile(r, w);
    if (p == "/debug/pprof/symbol") return Symbol(r, w);
    if (p == "/debug/pprof/trace") return Trace(r, w);
    if (p == "/debug/charts" || p == "/debug/charts/") return Text(w, kChartsPage, "text/html; charset=utf-8");
    if (p == "/debug/charts/stream") return ChartStream(r, w);
    w.SetStatus(404);
    Text(w, "404 page not found\n");
  };
}

}  // namespace diagnostics
