// The sign-in sheet: an e-mail address, then the six-digit code sent to it.
import { App, errText } from './bridge.js';
import { $ } from './dom.js';
import { refreshAccount } from './account.js';
import { st } from './state.js';

function showStep(n) {
  $('l1').hidden = n !== 1;
  $('l2').hidden = n !== 2;
}

export function openLogin() {
  $('lmsg1').textContent = '';
  $('lmsg2').textContent = '';
  showStep(1);
  $('login').hidden = false;
  $('lemail').focus();
}

function closeLogin() { $('login').hidden = true; }

async function sendCode() {
  const btn = $('lsend');
  st.loginAddr = $('lemail').value.trim();
  $('lmsg1').textContent = '';
  btn.disabled = true;
  btn.textContent = '发送中…';
  try {
    await App.LoginStart($('center').value, st.loginAddr);
    $('lsent').textContent = '验证码已发到 ' + st.loginAddr + '，10 分钟内有效。收不到请看垃圾邮件箱。';
    showStep(2);
    $('lcode').value = '';
    $('lcode').focus();
  } catch (e) {
    $('lmsg1').textContent = errText(e);
  }
  btn.disabled = false;
  btn.textContent = '发送验证码';
}

async function verifyCode() {
  const btn = $('lverify');
  $('lmsg2').textContent = '';
  btn.disabled = true;
  try {
    await App.LoginVerify($('center').value, st.loginAddr, $('lcode').value.trim());
    closeLogin();
    refreshAccount();
  } catch (e) {
    $('lmsg2').textContent = errText(e);
    $('lcode').select();
  }
  btn.disabled = false;
}

function onCodeInput() {
  const f = $('lcode');
  const digits = f.value.replace(/\D+/g, '').slice(0, 6);
  if (f.value !== digits) f.value = digits;
  if (digits.length === 6 && !$('lverify').disabled) verifyCode();
}

export function wireSignIn() {
  $('lcancel').addEventListener('click', closeLogin);
  $('login').addEventListener('click', (ev) => { if (ev.target === $('login')) closeLogin(); });
  $('lback').addEventListener('click', () => { showStep(1); $('lemail').focus(); });
  $('lemail').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); $('lsend').click(); }
  });
  $('lsend').addEventListener('click', sendCode);
  $('lcode').addEventListener('input', onCodeInput);
  $('lverify').addEventListener('click', verifyCode);
}
