// The page's state and the readings of its form.
import { $ } from './dom.js';

export const st = {
  nodes: [],
  busy: false,
  mode: 'port',
  series: [],
  peak: 1,
  manualWrap: false,
  saveTimer: 0,
  prefs: {},  // the settings as LoadPrefs answered them
  loginAddr: '',
  wanted: '',
  versionText: '',
  lastCheck: Date.now(),
  updListening: false,
};

const STATES = new Set(['ok', 'warn', 'bad', 'none']);
export function stateWord(s) { return STATES.has(s) ? s : 'none'; }

function readInt(id, dflt) {
  const m = /^[+-]?\d+/.exec($(id).value);
  if (!m) return dflt;
  const v = parseInt(m[0], 10);
  return v === 0 ? dflt : v;
}
// A number field's reading held to the field's min and max.
function held(id, v) {
  const f = $(id);
  return Math.min(Math.max(v, Number(f.min) || v), Number(f.max) || v);
}
export const duration = () => held('dur', readInt('dur', 5));
// 0: picked by the round trip to the node.
export const streams = () => readInt('streams', 0);
export const rate = () => held('rate', readInt('rate', 50));

export function dirs() {
  const d = [];
  if ($('pdown').checked) d.push('down');
  if ($('pup').checked) d.push('up');
  return d.join(',');
}
// The protocol run's directions, uploads first.
export function protoDirs() {
  const d = [];
  if ($('qup').checked) d.push('up');
  if ($('qdown').checked) d.push('down');
  return d.join(',');
}
export function wrapValue() {
  const r = document.querySelector('input[name="wrap"]:checked');
  return r ? r.value : '';
}
export function selectWrap(w) {
  for (const r of document.querySelectorAll('input[name="wrap"]')) r.checked = (r.value === w);
}
export function portTokens(text) { return String(text).split(/[;,\s；，、]+/).filter((t) => t !== ''); }
export const centerTrimmed = () => $('center').value.trim();
export const selectedNode = () => st.nodes.find((n) => n.id === $('node').value);
