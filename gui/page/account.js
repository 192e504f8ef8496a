// The account area in the header: the signed-in address with "my reports"
// and sign-out, or the sign-in button.
import { App, errText } from './bridge.js';
import { $, el } from './dom.js';
import { openLogin } from './signin.js';

export async function refreshAccount() {
  let a = null;
  try { a = await App.Account($('center').value); } catch (e) { a = null; }
  const box = $('acct');
  box.replaceChildren();
  if (a && a.logged_in) {
    const email = el('span', 'email', a.email);
    email.title = a.email || '';
    const mine = el('button', 'sbtn', '我的报告');
    mine.id = 'myreports';
    mine.addEventListener('click', async () => {
      try {
        await App.OpenMyReports($('center').value);
      } catch (e) {
        const ph = $('phase');
        ph.textContent = '打开「我的报告」失败：' + errText(e);
        ph.classList.remove('idle');
        refreshAccount();
      }
    });
    const out = el('button', 'sbtn', '退出');
    out.id = 'logout';
    out.addEventListener('click', async () => {
      try { await App.Logout($('center').value); } catch (e) { /* signing out again is harmless */ }
      refreshAccount();
    });
    box.append(email, mine, out);
  } else {
    const b = el('button', 'sbtn primary', '登录');
    b.id = 'login-open';
    b.addEventListener('click', openLogin);
    box.append(b);
  }
}
