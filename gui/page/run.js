// Starting a run of the chosen kind, and publishing its report.
import { App, errText } from './bridge.js';
import { $, el } from './dom.js';
import { settleNumber } from './form.js';
import { renderMeta } from './nodes.js';
import { scheduleSave } from './prefs.js';
import { renderView, showOutcome } from './render.js';
import { centerTrimmed, dirs, duration, protoDirs, rate, st, streams, wrapValue } from './state.js';

export async function run() {
  const node = $('node').value;
  if (!node || st.busy) return;
  // The run uses the held values; the fields show them.
  settleNumber('dur', 5);
  settleNumber('rate', 50);
  st.busy = true;
  st.runNode = node;
  renderMeta();
  $('run').disabled = true;
  $('publish').disabled = true;
  $('save').disabled = true;
  const ph = $('phase');
  ph.classList.remove('idle');
  ph.textContent = '…';
  const c = centerTrimmed();
  let view;
  try {
    if (st.mode === 'quick') view = await App.RunQuick(c, node, duration(), streams(), rate());
    else if (st.mode === 'proto') view = await App.RunProto(c, node, duration(), protoDirs(), $('qsni').value);
    else {
      view = await App.RunCustom(c, node, $('ptcp').value, $('pudp').value, dirs(), wrapValue(),
        duration(), streams(), rate(), false);
    }
  } catch (e) {
    view = { rows: null, error: errText(e) };
  }
  renderView(view);
  st.busy = false;
  st.runNode = '';
  renderMeta();
  $('run').disabled = false;
  ph.textContent = '完成';
  ph.classList.add('idle');
  showOutcome();
  scheduleSave();
}

export async function publish() {
  const btn = $('publish');
  const out = $('puburl');
  btn.disabled = true;
  let url;
  try {
    url = String(await App.Publish());
  } catch (e) {
    out.replaceChildren(el('span', 'bad', '发布失败：' + errText(e)));
    btn.disabled = false;
    return;
  }
  const a = el('a', '', url);
  a.id = 'publink';
  a.addEventListener('click', (ev) => { ev.preventDefault(); App.OpenURL(url).catch(() => {}); });
  out.replaceChildren(a);
  try {
    const acct = await App.Account($('center').value);
    out.append(el('span', 'note', acct && acct.logged_in ? '已归入账户 ' + acct.email : '未登录，报告不归属任何账户'));
  } catch (e) { /* the link stands on its own */ }
}

// Saves the last run as its report document (JSON) and as CSV, in the
// results folder the settings sheet names.
export async function saveResult() {
  const btn = $('save');
  const out = $('saveout');
  btn.disabled = true;
  try {
    const r = await App.SaveResult();
    out.replaceChildren(el('span', 'note', '已保存 ' + r.json + ' 和 ' + r.csv));
  } catch (e) {
    out.replaceChildren(el('span', 'bad', '保存失败：' + errText(e)));
  }
  btn.disabled = false;
}
