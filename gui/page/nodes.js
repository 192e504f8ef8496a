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
    setNodeState(errText(e), 'bad');
    return;
  }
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
