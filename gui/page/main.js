// The page's start: wires the controls to the modules, fills the form from
// the saved preferences, lists the nodes and starts the periodic work.
import { App, bridge } from './bridge.js';
import { $ } from './dom.js';
import { refreshAccount } from './account.js';
import { chooseWrap, estimate, setMode } from './estimate.js';
import { editedNumber, settleNumber } from './form.js';
import { onPhase, onSample, redrawLive } from './live.js';
import { backgroundRefresh, loadNodes, renderMeta } from './nodes.js';
import { fillPrefs, scheduleSave } from './prefs.js';
import { publish, run, saveResult } from './run.js';
import { wirePrefsSheet } from './settings.js';
import { wireSignIn } from './signin.js';
import { st } from './state.js';
import { checkUpdate, installUpdate, startUpdateChecks } from './update.js';
import { startWatchView } from './watch.js';

// The center field never gets narrower than the address in it (up to its
// full 270 px): the header's other items give way first.
function fitCenter() {
  const c = $('center');
  const cs = getComputedStyle(c);
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = cs.fontSize + ' ' + cs.fontFamily;
  const need = Math.ceil(ctx.measureText(c.value).width) + parseFloat(cs.paddingLeft) +
    parseFloat(cs.paddingRight) + 4;
  c.style.minWidth = Math.min(270, Math.max(140, need)) + 'px';
}

function wire() {
  $('reload').addEventListener('click', async () => { await loadNodes(); chooseWrap(); });
  $('node').addEventListener('change', () => { renderMeta(); chooseWrap(); scheduleSave(); });
  for (const m of ['port', 'quick', 'proto']) $('tab-' + m).addEventListener('click', () => setMode(m));
  $('ptcp').addEventListener('input', () => { st.manualWrap = false; chooseWrap(); estimate(); scheduleSave(); });
  for (const id of ['pudp', 'dur', 'streams', 'rate', 'center']) {
    $(id).addEventListener('input', () => { editedNumber(id); estimate(); scheduleSave(); });
  }
  for (const [id, dflt] of [['dur', 5], ['rate', 50]]) {
    $(id).addEventListener('change', () => { settleNumber(id, dflt); estimate(); scheduleSave(); });
  }
  $('center').addEventListener('input', fitCenter);
  $('center').addEventListener('change', async () => {
    refreshAccount();
    await loadNodes();
    chooseWrap();
  });
  for (const id of ['pdown', 'pup']) $(id).addEventListener('change', () => { estimate(); scheduleSave(); });
  for (const id of ['qup', 'qdown']) $(id).addEventListener('change', estimate);
  $('qsni').addEventListener('input', estimate);
  for (const r of document.querySelectorAll('input[name="wrap"]')) {
    r.addEventListener('change', () => { st.manualWrap = true; chooseWrap(); estimate(); scheduleSave(); });
  }
  $('run').addEventListener('click', run);
  $('publish').addEventListener('click', publish);
  $('save').addEventListener('click', saveResult);
  wirePrefsSheet();
  $('ver').addEventListener('click', () => checkUpdate(true));
  $('updgo').addEventListener('click', installUpdate);
  wireSignIn();
}

async function start() {
  wire();
  // The version on one line and the build time under it, so the header
  // keeps its room for the center's address and the account.
  try { st.versionText = String(await App.Version()).replace(' · ', '\n'); } catch (e) { st.versionText = ''; }
  $('ver').textContent = st.versionText;
  startUpdateChecks();
  let prefs = {};
  try { prefs = await App.LoadPrefs(); } catch (e) { prefs = {}; }
  fillPrefs(prefs);
  fitCenter();
  refreshAccount();
  bridge.on('phase', onPhase);
  bridge.on('sample', onSample);
  setMode('port');
  await loadNodes();
  const wanted = st.wanted;
  st.wanted = '';
  if (wanted && Array.from($('node').options).some((o) => o.value === wanted)) {
    $('node').value = wanted;
    renderMeta();
  }
  estimate();
  chooseWrap();
  startWatchView();
  setInterval(backgroundRefresh, 5000);
  window.addEventListener('resize', () => { if (st.series.length) redrawLive(); });
}

start();
