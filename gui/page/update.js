// The update banner: quiet checks now and then, a check on request from the
// version chip, and the download with its progress.
import { App, bridge, errText } from './bridge.js';
import { $ } from './dom.js';
import { centerTrimmed, st } from './state.js';

export async function checkUpdate(asked) {
  let v;
  try {
    v = await App.CheckUpdate(centerTrimmed());
  } catch (e) {
    v = { error: errText(e) };
  }
  v = v || {};
  if (v.available) {
    $('updtext').textContent = '发现新版本 ' + v.version + '（发布于 ' + v.published + '）' +
      (v.notes ? ' · ' + v.notes : '');
    $('updgo').hidden = false;
    $('upd').hidden = false;
    return;
  }
  if (!asked) return;
  $('ver').textContent = v.error ? '检查更新失败：' + v.error : '已是最新版本';
  setTimeout(() => { $('ver').textContent = st.versionText; }, 3000);
}

function quietCheckNow() {
  st.lastCheck = Date.now();
  checkUpdate(false);
}

export function startUpdateChecks() {
  setTimeout(() => checkUpdate(false), 2500);
  setInterval(quietCheckNow, 4 * 60 * 60 * 1000);
  window.addEventListener('focus', () => {
    if (!st.busy && Date.now() - st.lastCheck > 30 * 60 * 1000) quietCheckNow();
  });
}

export async function installUpdate() {
  if (st.busy) {
    $('updtext').textContent = '检测进行中，结束后再更新';
    return;
  }
  if (!st.updListening) {
    st.updListening = true;
    bridge.on('update', (done, total) => {
      const pct = Math.floor(Number(done) * 100 / Math.max(Number(total), 1));
      $('updtext').textContent = '正在下载新版本… ' + pct + '%';
    });
  }
  $('updgo').disabled = true;
  $('updtext').textContent = '正在下载新版本…';
  let r;
  try { r = await App.ApplyUpdate(); } catch (e) { r = errText(e); }
  if (r) {
    $('updtext').textContent = String(r);
    $('updgo').disabled = false;
  }
}
