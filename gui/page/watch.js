// The long-term watch view: start and stop a watch of the custom ports at an
// interval, the rounds arriving live, the chart of each port's rate over the
// rounds (drawn here as SVG from the layout the application computes), the
// earlier watches, CSV export and publishing.
import { App, bridge, errText } from './bridge.js';
import { $, SVG, el } from './dom.js';
import { centerTrimmed, dirs, duration, rate, streams, wrapValue } from './state.js';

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

// Draws the chart as the application laid it out (chart.plot): every mark's
// place and colour come from there, the page only makes the SVG.
export function drawChart(chart) {
  const box = $('wchart');
  const legend = $('wlegend');
  box.replaceChildren();
  legend.replaceChildren();
  const plot = chart && chart.plot;
  if (!plot || !Array.isArray(plot.series) || !plot.series.length) {
    box.setAttribute('hidden', '');
    return;
  }
  box.removeAttribute('hidden');
  box.setAttribute('viewBox', '0 0 ' + plot.width + ' ' + plot.height);
  const [x0, x1, , y1] = plot.area;
  const titled = (node, text) => {
    const t = svg('title');
    t.textContent = String(text || '');
    node.append(t);
    return node;
  };

  for (const s of plot.spans || []) {
    box.append(titled(svg('rect', { class: 'span', x: s.x, y: s.y, width: s.w, height: s.h,
      fill: plot.span_colour, 'fill-opacity': 0.12 }), s.label));
  }
  for (const l of plot.lines || []) {
    box.append(svg('line', { x1: x0, x2: x1, y1: l.y, y2: l.y, stroke: plot.grid_colour, 'stroke-width': 1 }));
    const lab = svg('text', { x: x0 - 6, y: l.y + 4, 'text-anchor': 'end', class: 'axis' });
    lab.textContent = String(l.text || '');
    box.append(lab);
  }
  const unit = svg('text', { x: x0 - 6, y: 12, 'text-anchor': 'end', class: 'axis' });
  unit.textContent = 'Mbps';
  box.append(unit);
  for (const t of plot.ticks || []) {
    box.append(svg('line', { x1: t.x, x2: t.x, y1: y1, y2: y1 + 4, stroke: plot.axis_colour }));
    const lab = svg('text', { x: t.x, y: y1 + 18, 'text-anchor': t.anchor || 'middle', class: 'axis' });
    lab.textContent = String(t.text || '');
    box.append(lab);
  }
  for (const m of plot.missed || []) {
    box.append(svg('line', { class: 'missed', x1: m, x2: m, y1: y1 - 6, y2: y1, stroke: plot.axis_colour,
      'stroke-width': 2 }));
  }
  for (const s of plot.series) {
    const line = { class: 'series', points: s.points, fill: 'none', stroke: s.colour,
      'stroke-width': s.width || 2, 'stroke-linejoin': 'round' };
    if (s.dash) line['stroke-dasharray'] = s.dash;
    box.append(svg('polyline', line));
    // The round's mean: a faint mark, the line is the level the port held.
    for (const p of s.marks || []) {
      if (p.mean_y !== undefined && Math.abs(p.mean_y - p.y) > 0.5) {
        box.append(svg('circle', { class: 'mean', cx: p.x, cy: p.mean_y, r: 2.5, fill: s.colour,
          'fill-opacity': 0.35 }));
      }
    }
    for (const p of s.marks || []) {
      const c = titled(svg('circle', { class: p.singled ? 'pt singled' : 'pt', cx: p.x, cy: p.y, r: 4,
        fill: p.fill, stroke: '#fff', 'stroke-width': 1 }), p.tip);
      c.addEventListener('mouseenter', () => { $('wtip').textContent = String(p.tip || ''); });
      box.append(c);
    }
    const item = el('span', 'witem');
    const sw = svg('svg', { class: 'wsw', width: 22, height: 8, viewBox: '0 0 22 8' });
    const swl = { x1: 0, x2: 22, y1: 4, y2: 4, stroke: s.colour, 'stroke-width': s.width || 2 };
    if (s.dash) swl['stroke-dasharray'] = s.dash;
    sw.append(svg('line', swl));
    item.append(sw, document.createTextNode(String(s.label || '')));
    legend.append(item);
  }
  if (chart.drawn) legend.append(el('span', 'wdrawn', chart.drawn));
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
  // What the chart left out or thinned, said as the center's page says it.
  for (const line of (w.chart && w.chart.notes) || []) list.append(el('li', 'note', line));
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
  // While a watch runs, the list shows it (the chart below is its).
  const want = ws.runningName || keep;
  if (want && list.some((w) => w.name === want)) sel.value = want;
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
  // The running watch's round count in the list moves with it.
  if (String(ev.name) === ws.runningName) listWatches();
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
