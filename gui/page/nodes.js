// The node list: loading it from the center, the chosen node's details, and
// a quiet refresh while no run is going.
import { App, errText } from './bridge.js';
import { $, el } from './dom.js';
import { centerTrimmed, selectedNode, st } from './state.js';

export function renderMeta() {
  const box = $('nodemeta');
  box.replaceChildren();
  const n = selectedNode();
  if (!n) return;
  const add = (k, v) => {
    const item = el('span');
    item.append(el('b', '', k), document.createTextNode(String(v)));
    box.append(item);
  };
  let state = '空闲';
  if (n.busy) state = '测试中' + (n.waiting ? '，另有 ' + n.waiting + ' 组在等' : '');
  // The list is not refreshed while a run goes: the node this page measures
  // on is busy with it, whatever the last list said.
  if (st.busy && st.runNode === n.id) state = '测试中（本机正在测）';
  add('状态', state);
  add('地址', n.host);
  add('模式', n.mode);
  add('端口', n.ports);
  if (n.reserved) add('保留', n.reserved);
  if (n.control) add('对照', n.control);
}

function setNodeState(text, cls) {
  const s = $('nodestate');
  s.textContent = text;
  s.className = cls || '';
}

// Why a node list could not be read, in words a user acts on; the
// transfer's own text follows in brackets (and stays in the tooltip).
const WHY = [
  [/couldn.t connect|connection refused|failed to connect/i, '连不上这个中心：该地址上没有中心在运行，或被防火墙挡住'],
  [/could not resolve|resolve host|name or service/i, '找不到这个中心：域名解析不了，请检查中心地址'],
  [/timed? ?out|timeout/i, '中心没有在时限内回答：网络不通或中心太忙'],
  [/ssl|certificate|tls/i, '中心的证书校验没有通过：地址不对，或需要用 --ca 指定私有 CA'],
  [/url|malformed|unsupported protocol|scheme/i, '中心地址写得不对：应当像 https://center.example 这样'],
  [/\b(4\d\d|5\d\d)\b/, '中心回答了错误'],
];
export function whyNodesFailed(text) {
  for (const [re, why] of WHY) if (re.test(text)) return why + '（' + text + '）';
  return '取不到节点列表（' + text + '）';
}

function clearNodes() {
  st.nodes = [];
  st.nodesCenter = '';
  $('node').replaceChildren();
  renderMeta();
}

export async function loadNodes() {
  setNodeState('加载中…');
  const center = centerTrimmed();
  let list;
  try {
    list = await App.ListNodes(center);
  } catch (e) {
    // Nodes of another center are no choice for this one.
    if (st.nodesCenter !== center) clearNodes();
    const text = errText(e);
    setNodeState(whyNodesFailed(text), 'bad');
    $('nodestate').title = text;
    return;
  }
  $('nodestate').title = '';
  st.nodesCenter = center;
  st.nodes = Array.isArray(list) ? list : [];
  const sel = $('node');
  sel.replaceChildren();
  let online = 0;
  for (const n of st.nodes) {
    if (!n.online) continue;
    const o = el('option', '', n.id + (n.name ? '  ' + n.name : ''));
    o.value = n.id;
    sel.append(o);
    online++;
  }
  if (sel.options.length) sel.selectedIndex = 0;
  if (online) setNodeState(online + ' 个节点在线', 'ok');
  else setNodeState('没有在线节点', 'bad');
  renderMeta();
}

export async function backgroundRefresh() {
  if (st.busy || document.hidden) return;
  const center = centerTrimmed();
  // A list from another center than the one shown is the user's next reload's.
  if (center !== st.nodesCenter) return;
  try {
    const list = await App.ListNodes(center);
    if (Array.isArray(list) && list.length && center === st.nodesCenter) {
      st.nodes = list;
      renderMeta();
    }
  } catch (e) { /* a failed background refresh shows nothing */ }
}
