// The wrap chosen for the ports typed, the traffic estimate and the tabs.
import { $, el } from './dom.js';
import { checkForm, readPorts } from './form.js';
import { portTokens, rate, selectWrap, selectedNode, st, duration, wrapValue } from './state.js';

const WRAP_OF_PORT = new Map([
  [3389, 'rdp'],
  [443, 'tls'], [8443, 'tls'], [993, 'tls'], [995, 'tls'], [465, 'tls'], [5061, 'tls'],
  [80, 'http'], [8080, 'http'], [8000, 'http'], [8081, 'http'],
]);
const WRAP_NAME = { rdp: 'RDP（远程桌面）', tls: 'TLS（像 HTTPS）', http: 'HTTP（像网页）', '': '不封装' };

export function chooseWrap() {
  const wraps = [];
  for (const t of portTokens($('ptcp').value)) {
    const p = Number(t);
    if (!(p > 0)) continue;
    const w = WRAP_OF_PORT.get(p);
    if (w && !wraps.includes(w)) wraps.push(w);
  }
  const hint = $('wraphint');
  hint.replaceChildren();
  const text = (s) => hint.append(document.createTextNode(s));
  const bold = (s) => hint.append(el('b', '', s));
  if (wraps.length === 0) {
    if (!st.manualWrap) selectWrap('');
    text('这些端口没有对应的标准协议，默认不封装（3389 用 RDP、443 用 TLS、80 用 HTTP）。');
    return;
  }
  if (wraps.length > 1) {
    text('这些端口对应不同的标准协议（' + wraps.map((w) => WRAP_NAME[w]).join('、') + '），一次测试只能用一种封装。');
    bold('建议按协议分开测');
    text('，否则请手动选一种。');
    return;
  }
  const w = wraps[0];
  const node = selectedNode();
  if ((w === 'tls' || w === 'rdp') && node && !node.web_ready) {
    if (!st.manualWrap) selectWrap('');
    text('这些端口应当模拟 ' + WRAP_NAME[w] + '，但该节点没有 HTTPS 证书，用不了这种封装，暂时按不封装测。');
    return;
  }
  if (!st.manualWrap) selectWrap(w);
  const cur = wrapValue();
  text('已按端口自动选择 ');
  bold(WRAP_NAME[w]);
  text(' 封装，线上就长得像真的这种流量。');
  if (cur === w) text('想对照可手动换一种再测一次。');
  else text('（你手动选了 ' + (WRAP_NAME[cur] || cur) + '，未改动）');
}

export function estimate() {
  const dur = duration();
  let text;
  if (st.mode === 'proto') {
    // Eight cells per direction, and one per server name.
    const ways = ($('qup').checked ? 1 : 0) + ($('qdown').checked ? 1 : 0);
    const names = new Set($('qsni').value.split(/[\s,;]+/).filter((n) => n)).size;
    const n = ways * (8 + names);
    text = '共 ' + n + ' 项 · 约 ' + (n * dur + n) + ' 秒 · ' +
      ($('qdown').checked ? '下行由节点按同样方式回传，不限速' : '只测上行，不产生下行流量');
  } else {
    let n = 2;
    if (st.mode === 'port') {
      n = $('pdown').checked ? readPorts($('ptcp').value).ports.size + readPorts($('pudp').value).ports.size : 0;
    }
    const size = n * rate() * dur / 8;
    text = '预计下行流量 ≈ ' + (size < 1 ? size.toFixed(2) : size.toFixed(0)) + ' MB · 上行不限速';
  }
  $('est').textContent = text;
  checkForm();
}

export function setMode(mode) {
  st.mode = mode;
  for (const m of ['port', 'quick', 'proto']) {
    $('tab-' + m).setAttribute('aria-selected', m === mode ? 'true' : 'false');
    $('pane-' + m).hidden = (m !== mode);
  }
  estimate();
}
