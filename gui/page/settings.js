// The settings sheet: where this computer keeps the program's files, the
// build's default center and the CA file the program was started with.
import { App, errText } from './bridge.js';
import { $ } from './dom.js';

async function openSheet() {
  $('prefsheet').hidden = false;
  $('pclose').focus();
  for (const id of ['pfolder', 'pcenter', 'pca', 'presults']) $(id).textContent = '…';
  let s;
  try {
    s = await App.Settings();
  } catch (e) {
    $('pfolder').textContent = '读取失败：' + errText(e);
    return;
  }
  $('pfolder').textContent = s.config_folder || '（这台电脑没有配置文件夹）';
  $('pcenter').textContent = s.default_center || '（未内置）';
  $('pca').textContent = s.ca_file || '（未指定，只用系统根证书）';
  $('presults').textContent = s.results_folder || '—';
}

function closeSheet() { $('prefsheet').hidden = true; }

export function wirePrefsSheet() {
  $('prefs-open').addEventListener('click', openSheet);
  $('pclose').addEventListener('click', closeSheet);
  $('prefsheet').addEventListener('click', (ev) => { if (ev.target === $('prefsheet')) closeSheet(); });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !$('prefsheet').hidden) closeSheet();
  });
}
