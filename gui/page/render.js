// A run's answer on the page: the rows with their sparklines, the hop and
// grid tables, and the verdict box.
import { $, SVG, el, tokenColour } from './dom.js';
import { stateWord } from './state.js';

// A row's sparkline from the levels the app gives (0..1 of the row's top
// rate); state is one of ok, warn, bad, none.
function sparkline(levels, state) {
  if (!Array.isArray(levels) || levels.length < 2) return null;
  const n = levels.length;
  const pts = levels.map((l, i) => {
    const x = 150 * i / (n - 1);
    const y = 22 - Number(l || 0) * 20;
    return x.toFixed(1) + ',' + y.toFixed(1);
  }).join(' ');
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('width', '150');
  svg.setAttribute('height', '22');
  svg.setAttribute('viewBox', '0 0 150 22');
  svg.setAttribute('class', 'spark');
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('points', pts);
  line.setAttribute('fill', 'none');
  line.setAttribute('stroke', tokenColour(state));
  line.setAttribute('stroke-width', '1.5');
  svg.append(line);
  return svg;
}

function gridTable(head, body, leftCols) {
  const wrap = el('div', 'gridwrap');
  const t = el('table', 'grid');
  const hr = el('tr');
  head.forEach((h, i) => {
    const th = el('th', i === 0 ? 'rh' : (leftCols.has(i) ? 'left' : ''), h);
    hr.append(th);
  });
  t.append(hr);
  for (const r of body) t.append(r);
  wrap.append(t);
  return wrap;
}

export function renderView(v) {
  v = v || {};
  $('empty').hidden = true;
  const vw = $('verdictWrap');
  vw.hidden = false;
  vw.replaceChildren();
  if (v.error) {
    vw.append(el('div', 'errbox', v.error));
    $('resultPanel').hidden = true;
    $('pubRow').hidden = true;
    return;
  }
  const tbody = $('rows');
  tbody.replaceChildren();
  const rows = Array.isArray(v.rows) ? v.rows : [];
  for (const r of rows) {
    const state = stateWord(r.state);
    const tr = el('tr');
    const c1 = el('td');
    const head = el('div');
    head.append(el('span', 'dot ' + state), document.createTextNode(r.label == null ? '' : String(r.label)));
    c1.append(head);
    if (r.note) c1.append(el('div', 'rnote', r.note));
    const c4 = el('td');
    const sp = sparkline(r.spark, state);
    if (sp) c4.append(sp);
    tr.append(c1, el('td', 'mono', r.where || ''), el('td', 'mono', r.dir || ''), c4,
      el('td', 'num ' + state, r.rate || ''));
    tbody.append(tr);
  }
  $('resultPanel').hidden = rows.length === 0;

  if (Array.isArray(v.hops) && v.hops.length) {
    const body = v.hops.map((h) => {
      const tr = el('tr');
      tr.append(el('th', 'rh', h.ttl), el('td', 'left', h.ip), el('td', '', h.rtt), el('td', '', h.loss),
        el('td', 'left' + (h.state === 'bad' ? ' bad' : ''), h.note));
      return tr;
    });
    vw.append(gridTable(['跳', '地址', '往返 ms', '丢包 %', '说明'], body, new Set([1, 4])));
  }

  if (v.grid && typeof v.grid === 'object') {
    const ports = Array.isArray(v.grid.ports) ? v.grid.ports : [];
    const body = (Array.isArray(v.grid.rows) ? v.grid.rows : []).map((gr) => {
      const tr = el('tr');
      tr.append(el('th', 'rh', gr.label));
      for (const c of (Array.isArray(gr.cells) ? gr.cells : [])) {
        tr.append(el('td', stateWord(c.state), c.text));
      }
      return tr;
    });
    // A run in both directions names the direction in every row label.
    const both = (Array.isArray(v.grid.rows) ? v.grid.rows : []).some((gr) => / · 下行$/.test(gr.label || ''));
    vw.append(gridTable([both ? 'Mbps' : '上行 Mbps', ...ports.map((p) => 'TCP/' + p)], body, new Set()));
  }

  const box = el('div', 'vbox k-' + stateWord(v.state));
  box.append(el('h3', '', v.title || ''));
  if (v.detail) box.append(el('p', 'detail', v.detail));
  if (Array.isArray(v.evidence) && v.evidence.length) {
    const ul = el('ul');
    for (const line of v.evidence) ul.append(el('li', '', line));
    box.append(ul);
  }
  box.append(el('div', 'conf', v.conf_line || ''));
  vw.append(box);

  $('pubRow').hidden = false;
  $('puburl').replaceChildren();
  $('saveout').replaceChildren();
  $('publish').disabled = false;
  $('save').disabled = false;
}

// Brings the run's outcome (the verdict box, or the error box) into view
// when a run ends: the form above stays where it was when there is room.
export function showOutcome() {
  const last = $('verdictWrap').lastElementChild;
  if (last) last.scrollIntoView({ block: 'nearest' });
}
