// Saving the form a moment after it changes, and filling it from the saved one.
// The settings object is the application's (LoadPrefs answers it with every
// key, older forms already folded in); saving writes the form's fields into
// a copy of it, so a key the form does not show goes back as it came.
import { App } from './bridge.js';
import { $ } from './dom.js';
import { centerTrimmed, dirs, duration, rate, selectWrap, st, streams, wrapValue } from './state.js';

export function scheduleSave() {
  clearTimeout(st.saveTimer);
  st.saveTimer = setTimeout(() => {
    App.SavePrefs({
      ...st.prefs,
      center: centerTrimmed(),
      node: $('node').value || '',
      tcp_ports: $('ptcp').value,
      udp_ports: $('pudp').value,
      dur_sec: duration(),
      streams: streams(),
      streams_mode: streams() > 0 ? 'fixed' : 'auto',
      rate_mbps: rate(),
      dirs: dirs(),
      wrap: wrapValue(),
    }).catch(() => {});
  }, 400);
}

// A saved count the list does not offer (an older build took any number)
// gets an entry of its own, so it stays what the user chose.
function selectStreams(v) {
  const sel = $('streams');
  if (!Array.from(sel.options).some((o) => o.value === v)) {
    const o = document.createElement('option');
    o.textContent = v;
    o.value = v;
    sel.appendChild(o);
  }
  sel.value = v;
}

export function fillPrefs(p) {
  p = p || {};
  st.prefs = p;
  $('center').value = p.center || '';
  $('ptcp').value = p.tcp_ports || '';
  $('pudp').value = p.udp_ports || '';
  const d = (p.dirs || 'down,up').split(',');
  $('pdown').checked = d.includes('down');
  $('pup').checked = d.includes('up');
  selectWrap(p.wrap || '');
  if (!document.querySelector('input[name="wrap"]:checked')) selectWrap('');
  if (p.dur_sec) $('dur').value = p.dur_sec;
  selectStreams(p.streams > 0 ? String(p.streams) : '0');
  if (p.rate_mbps) $('rate').value = p.rate_mbps;
  st.wanted = p.node || '';
}
