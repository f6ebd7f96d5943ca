// Prints, for every day from FROM to TO (years), one line:
//   year month day lunarMonth lunarDay term
// lunarMonth is negative for a leap month; term is "-" on days without one.
const { Solar } = require('lunar-javascript');

const from = Number(process.argv[2] || 1900);
const to = Number(process.argv[3] || 2100);
const out = [];
for (let t = Date.UTC(from, 0, 1); ; t += 86400000) {
  const d = new Date(t);
  const y = d.getUTCFullYear();
  if (y > to) break;
  const m = d.getUTCMonth() + 1;
  const day = d.getUTCDate();
  const l = Solar.fromYmd(y, m, day).getLunar();
  out.push(`${y} ${m} ${day} ${l.getMonth()} ${l.getDay()} ${l.getJieQi() || '-'}`);
}
process.stdout.write(out.join('\n') + '\n');
