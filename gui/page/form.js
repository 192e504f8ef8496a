// The form's limits as the user types: numbers held to their field's range
// (with a word saying so), port text read the way the run reads it (ranges
// as the ports they hold, fields that are no port marked), and the run's
// port limit shown before it starts.
import { $, el } from './dom.js';
import { portTokens } from './state.js';

export const MAX_PORTS = 8;

// The numeric fields' ranges, as the page's min and max attributes give them.
function range(id) {
  const f = $(id);
  return { min: Number(f.min), max: Number(f.max) };
}

// A number field's reading held to its range: the value to use and, when the
// typed one was outside, the word that says so. Empty and 0 give the default.
export function limited(id, dflt) {
  const m = /^[+-]?\d+/.exec($(id).value);
  let v = m ? parseInt(m[0], 10) : 0;
  if (v === 0) return { value: dflt, word: '' };
  const { min, max } = range(id);
  if (v > max) return { value: max, word: '最多 ' + max + '，按 ' + max + ' 算' };
  if (v < min) return { value: min, word: '至少 ' + min + '，按 ' + min + ' 算' };
  return { value: v, word: '' };
}

// One port field read as the run reads it: the distinct ports (a range such
// as 9000-9004 gives its five) and the pieces that are no port.
export function readPorts(text) {
  const ports = new Set();
  const bad = [];
  for (const t of portTokens(text)) {
    const m = /^(\d+)(?:-(\d+))?$/.exec(t);
    const lo = m ? Number(m[1]) : NaN;
    const hi = m ? Number(m[2] === undefined ? m[1] : m[2]) : NaN;
    if (!(lo >= 1 && hi <= 65535 && lo <= hi)) {
      bad.push(t);
      continue;
    }
    // A range wider than any run allows stops counting once past the limit.
    for (let p = lo; p <= hi && ports.size <= 65535; p++) ports.add(p);
  }
  return { ports, bad };
}

function show(id, parts) {
  const box = $(id);
  box.replaceChildren();
  for (const [cls, text] of parts) box.append(el('span', cls, text));
  box.hidden = parts.length === 0;
}

// Marks the port fields and the number fields; returns whether the form can
// run as typed (no bad port text, within the port limit).
export function checkForm() {
  const tcp = readPorts($('ptcp').value);
  const udp = readPorts($('pudp').value);
  let ok = true;
  for (const [field, r, name] of [['ptcp', tcp, 'TCP'], ['pudp', udp, 'UDP']]) {
    const parts = [];
    if (r.bad.length) {
      ok = false;
      parts.push(['bad', name + ' 里「' + r.bad.join('」「') + '」不是端口（1–65535 的数字或 9000-9004 这样的范围），不会被测']);
    }
    $(field).classList.toggle('invalid', r.bad.length > 0);
    show(field + 'msg', parts);
  }
  const count = tcp.ports.size + udp.ports.size;
  const words = [];
  if (count > MAX_PORTS) {
    ok = false;
    words.push(['bad', '共 ' + count + ' 个端口，一次最多测 ' + MAX_PORTS + ' 个，请删掉一些']);
  }
  for (const [id, dflt, name] of [['dur', 5, '时长(秒)'], ['rate', 50, '下行限速(Mbps)']]) {
    const word = limited(id, dflt).word || held[id] || '';
    if (word) words.push(['warn', name + word]);
    $(id).classList.toggle('invalid', !!word);
  }
  show('formmsg', words);
  return ok;
}

// Words of values written back by settleNumber, kept until the field's next edit.
const held = {};
export function editedNumber(id) { delete held[id]; }

// Writes a number field's held value back (when the user leaves it, and
// before a run), so the field shows what the run uses; its word stays.
export function settleNumber(id, dflt) {
  const r = limited(id, dflt);
  if (r.word) {
    $(id).value = String(r.value);
    held[id] = '已改为 ' + r.value + '（' + r.word.split('，')[0] + '）';
  }
  return r.value;
}
