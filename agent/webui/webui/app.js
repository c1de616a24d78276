// Main page script: for now it only decides between the sign-in screen and the application.
(function () {
  'use strict';

  const login = document.getElementById('login-screen');
  const app = document.getElementById('app');
  const form = document.getElementById('login-form');
  const error = document.getElementById('login-error');
  const langButton = document.getElementById('login-lang');

  function showLogin() {
    app.hidden = true;
    login.hidden = false;
  }

  function showApp() {
    login.hidden = true;
    app.hidden = false;
  }

  langButton.addEventListener('click', function () {
    const hebrew = document.documentElement.lang === 'he';
    document.documentElement.lang = hebrew ? 'en' : 'he';
    document.documentElement.dir = hebrew ? 'ltr' : 'rtl';
  });

  form.addEventListener('submit', async function (ev) {
    ev.preventDefault();
    error.hidden = true;
    const body = JSON.stringify({
      username: document.getElementById('login-user').value,
      password: document.getElementById('login-password').value,
    });
    try {
      const res = await fetch('api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: body,
      });
      if (res.ok) {
        showApp();
        return;
      }
      const data = await res.json().catch(function () { return {}; });
      error.textContent = data.error || res.statusText;
    } catch (e) {
      error.textContent = String(e);
    }
    error.hidden = false;
  });

  fetch('api/me').then(function (res) {
    if (res.ok) showApp();
    else showLogin();
  }, showLogin);
})();
