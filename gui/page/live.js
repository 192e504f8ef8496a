// The live readout of a run: the phase line, the rate of the last two
// seconds and the chart of the current test's samples.
import { $, SVG, tokenColour } from './dom.js';
import { st } from './state.js';

export function redrawLive() {
  const chart = $('live');
  const s = st.series;
  if (!s.length) {
    chart.setAttribute('hidden', '');
    $('livebar').hidden = true;
    chart.replaceChildren();
    return;
  }
  chart.removeAttribute('hidden');
  $('livebar').hidden = false;
  const last = s[s.length - 1];
  const recent = s.filter((p) => p.t_ms >= last.t_ms - 2000);
  const mean = recent.reduce((a, p) => a + Number(p.mbps || 0), 0) / recent.length;
  $('livenum').textContent = mean.toFixed(1);
  $('livetot').textContent = '累计 ' + Number(last.total_mb || 0).toFixed(1) + ' MB\u3000已测 ' +
    (Number(last.t_ms || 0) / 1000).toFixed(1) + ' s';
  const n = Math.max(s.length, 2);
  const pts = s.map((p, i) => {
    const x = 6 + 588 * i / (n - 1);
    // The top 24 units are the label's: the curve stays below it.
    const y = 114 - 99 * Number(p.mbps || 0) / (st.peak * 1.1);
    return x.toFixed(1) + ',' + y.toFixed(1);
  }).join(' ');
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('points', pts);
  line.setAttribute('fill', 'none');
  line.setAttribute('stroke', tokenColour('ok'));
  line.setAttribute('stroke-width', '2');
  line.setAttribute('vector-effect', 'non-scaling-stroke');
  const label = document.createElementNS(SVG, 'text');
  // The drawing stretches to the chart's width; undo that for the label so
  // its glyphs keep their shape, and keep a halo so the curve passes behind it.
  const sx = chart.getBoundingClientRect().width / 600;
  label.setAttribute('transform', 'translate(10 16)' + (sx > 0 ? ' scale(' + (1 / sx).toFixed(4) + ' 1)' : ''));
  label.setAttribute('stroke', '#FDFCFB');
  label.setAttribute('stroke-width', '3');
  label.setAttribute('paint-order', 'stroke');
  label.setAttribute('fill', tokenColour('ink3'));
  label.setAttribute('font-family', 'monospace');
  label.setAttribute('font-size', '11');
  label.textContent = '峰值 ' + st.peak.toFixed(1) + ' Mbps';
  chart.replaceChildren(line, label);
}

export function onPhase(text) {
  text = text == null ? '' : String(text);
  const ph = $('phase');
  if (text) {
    ph.textContent = text;
    ph.classList.remove('idle');
    st.series = [];
    st.peak = 1;
    redrawLive();
  } else {
    ph.textContent = st.busy ? '…' : '就绪';
    ph.classList.add('idle');
  }
}

export function onSample(p) {
  if (!p || typeof p !== 'object') return;
  st.series.push(p);
  if (Number(p.mbps) > st.peak) st.peak = Number(p.mbps);
  redrawLive();
}
