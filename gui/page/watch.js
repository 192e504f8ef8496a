// The long-term watch view: start and stop a watch of the custom ports at an
// interval, the rounds arriving live, the chart of each port's rate over the
// rounds (drawn here as SVG from the chart the application computes), the
// earlier watches, CSV export and publishing.
import { App, bridge, errText } from './bridge.js';
import { $, SVG, el, tokenColour } from './dom.js';
import { centerTrimmed, dirs, duration, rate, streams, wrapValue } from './state.js';

const X0 = 48, X1 = 708, Y0 = 26, Y1 = 204;
const PALETTE = ['#0E7C6B', '#3B6FB6', '#B7791F', '#7A4FB3', '#2F8F9D', '#9C4A6B', '#5B6B2F', '#5B574F'];

const ws = { shown: '', running: false, runningName: '' };

function svg(tag, attrs) {
  const n = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, String(v));
  return n;
}

function say(text, cls) {
  const m = $('wmsg');
  m.replaceChildren();
  if (text) m.append(el('span', cls || 'note', text));
}

export function drawChart(chart) {
  const box = $('wchart');
  const legend = $('wlegend');
  box.replaceChildren();
  legend.replaceChildren();
  if (!chart || !Array.isArray(chart.series) || !chart.series.length) {
    box.setAttribute('hidden', '');
    return;
  }
  box.removeAttribute('hidden');
  const from = Number(chart.from), to = Math.max(Number(chart.to), from + 1);
  const top = Math.max(Number(chart.top) || 1, 1);
  const x = (t) => X0 + (X1 - X0) * (Number(t) - from) / (to - from);
  const y = (v) => Y1 - (Y1 - Y0) * Math.min(Number(v) || 0, top) / top;

  for (const s of chart.spans || []) {
    const x0 = x(s.from), x1 = Math.max(x(s.to), x0 + 4);
    const r = svg('rect', { class: 'span', x: x0.toFixed(1), y: Y0, width: (x1 - x0).toFixed(1), height: Y1 - Y0,
      fill: tokenColour('bad'), 'fill-opacity': 0.12 });
    const t = svg('title');
    t.textContent = String(s.label || '');
    r.append(t);
    box.append(r);
  }
  for (const f of [0, 0.5, 1]) {
    const yy = y(top * f);
    box.append(svg('line', { x1: X0, x2: X1, y1: yy, y2: yy, stroke: '#E3DFD8', 'stroke-width': 1 }));
    const lab = svg('text', { x: X0 - 6, y: yy + 4, 'text-anchor': 'end', class: 'axis' });
    lab.textContent = (top * f).toFixed(top * f >= 10 || f === 0 ? 0 : 1);
    box.append(lab);
  }
  const unit = svg('text', { x: X0 - 6, y: 12, 'text-anchor': 'end', class: 'axis' });
  unit.textContent = 'Mbps';
  box.append(unit);
  for (const t of chart.ticks || []) {
    const xx = x(t.t);
    box.append(svg('line', { x1: xx, x2: xx, y1: Y1, y2: Y1 + 4, stroke: '#A9A49A' }));
    const lab = svg('text', { x: xx, y: Y1 + 18, 'text-anchor': 'middle', class: 'axis' });
    lab.textContent = String(t.text || '');
    box.append(lab);
  }
  for (const m of chart.missed || []) {
    box.append(svg('line', { class: 'missed', x1: x(m), x2: x(m), y1: Y1 - 6, y2: Y1, stroke: '#A9A49A',
      'stroke-width': 2 }));
  }
  chart.series.forEach((s, i) => {
    const colour = PALETTE[i % PALETTE.length];
    const pts = (s.points || []).map((p) => x(p.t).toFixed(1) + ',' + y(p.mbps).toFixed(1)).join(' ');
    box.append(svg('polyline', { class: 'series', points: pts, fill: 'none', stroke: colour, 'stroke-width': 2,
      'stroke-linejoin': 'round' }));
    for (const p of s.points || []) {
      const c = svg('circle', { class: p.singled ? 'pt singled' : 'pt', cx: x(p.t).toFixed(1), cy: y(p.mbps).toFixed(1),
        r: 4, fill: p.singled ? tokenColour('bad') : colour, stroke: '#fff', 'stroke-width': 1 });
      const t = svg('title');
      t.textContent = String(p.tip || '');
      c.append(t);
      c.addEventListener('mouseenter', () => { $('wtip').textContent = String(p.tip || ''); });
      box.append(c);
    }
    const item = el('span', 'witem');
    const sw = el('span', 'wsw');
    sw.style.background = colour;
    item.append(sw, document.createTextNode(String(s.label || '')));
    legend.append(item);
  });
}

function showWatch(w) {
  ws.shown = String(w.name || '');
  $('wname').textContent = ws.shown;
  const rounds = Array.isArray(w.rounds) ? w.rounds : [];
  $('wcount').textContent = rounds.length + ' 轮';
  drawChart(w.chart);
  const list = $('wsummary');
  list.replaceChildren();
  for (const line of (w.chart && w.chart.summary) || []) list.append(el('li', '', line));
  $('wexport').disabled = !ws.shown;
  $('wpublish').disabled = !ws.shown || rounds.length === 0;
}

export async function openWatch(name) {
  if (!name) return;
  try {
    showWatch(await App.WatchOpen(name));
  } catch (e) {
    say('打不开监测记录：' + errText(e), 'bad');
  }
}

export async function listWatches() {
  let list = [];
  try { list = await App.WatchList(); } catch (e) { list = []; }
  const sel = $('wlist');
  const keep = sel.value;
  sel.replaceChildren();
  for (const w of list) {
    // A history that cannot be read is listed with why; opening it says so.
    const o = el('option', '', w.name + (w.problem ? '（无法读取）' : '（' + w.rounds + ' 轮）'));
    o.value = w.name;
    if (w.problem) o.title = w.problem;
    sel.append(o);
  }
  if (keep && list.some((w) => w.name === keep)) sel.value = keep;
  $('wopen').disabled = list.length === 0;
}

function setRunning(running, name) {
  ws.running = running;
  ws.runningName = running ? name : '';
  $('wstart').disabled = running;
  $('wstop').disabled = !running;
}

async function start() {
  const node = $('node').value;
  if (!node) { say('先选一个节点', 'bad'); return; }
  const minutes = Number($('wevery').value);
  if (!(minutes > 0)) { say('间隔要填分钟数', 'bad'); return; }
  say('');
  $('wstart').disabled = true;
  let name;
  try {
    name = String(await App.WatchStart(centerTrimmed(), node, $('ptcp').value, $('pudp').value, dirs(), wrapValue(),
      duration(), streams(), rate(), Math.round(minutes * 60)));
  } catch (e) {
    $('wstart').disabled = false;
    say('没能开始：' + errText(e), 'bad');
    return;
  }
  setRunning(true, name);
  $('wstate').textContent = '监测中：' + name;
  showWatch({ name, rounds: [], chart: null });
  listWatches();
}

async function stop() {
  $('wstop').disabled = true;
  try { await App.WatchStop(); } catch (e) { say(errText(e), 'bad'); }
}

async function exportCsv() {
  if (!ws.shown) return;
  try {
    const path = String(await App.WatchExport(ws.shown));
    say('已导出 CSV：' + path);
    $('wmsg').dataset.path = path;
  } catch (e) {
    say('导出失败：' + errText(e), 'bad');
  }
}

async function publishWatch() {
  if (!ws.shown) return;
  $('wpublish').disabled = true;
  try {
    const url = String(await App.WatchPublish(centerTrimmed(), ws.shown));
    const a = el('a', '', url);
    a.id = 'wpublink';
    a.addEventListener('click', (ev) => { ev.preventDefault(); App.OpenURL(url).catch(() => {}); });
    $('wmsg').replaceChildren(a);
  } catch (e) {
    say('发布失败：' + errText(e), 'bad');
  }
  $('wpublish').disabled = false;
}

function onRound(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (String(ev.name) === ws.shown) openWatch(ws.shown);
}

function onState(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ev.running) {
    const next = String(ev.next || '');
    $('wstate').textContent = '监测中：' + ev.name + (next ? '，下一轮 ' + next.substring(11, 19) : '');
    return;
  }
  setRunning(false, '');
  $('wstate').textContent = ev.error ? '监测停止：' + ev.error : '监测已结束：' + ev.name;
  listWatches();
}

export async function startWatchView() {
  $('wstart').addEventListener('click', start);
  $('wstop').addEventListener('click', stop);
  $('wexport').addEventListener('click', exportCsv);
  $('wpublish').addEventListener('click', publishWatch);
  $('wopen').addEventListener('click', () => openWatch($('wlist').value));
  bridge.on('watch', onRound);
  bridge.on('watchstate', onState);
  setRunning(false, '');
  try {
    const s = await App.WatchState();
    if (s && s.running) {
      setRunning(true, s.name);
      $('wstate').textContent = '监测中：' + s.name;
      openWatch(s.name);
    }
  } catch (e) { /* no watch */ }
  listWatches();
}
