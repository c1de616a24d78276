// Two-factor authentication in the page: the card of the Security settings and the full-screen
// verification form that any refused data request brings up. Nothing of the enrolment or of the
// codes is kept in browser storage; private fields are cleared as soon as they are not needed.
//
// The page script hands the Security settings panel over with keltoTwoFactor.attach(panel) and
// may set keltoTwoFactor.restart (run after a verification; a reload otherwise) and
// keltoTwoFactor.isLocked (true while the interface is locked).
(function () {
  'use strict';

  const API = '/ui/api/2fa';
  const LABELS = {
    en: {
      title: 'Two-factor authentication',
      hint: 'Protect every conversation and the entire interface with an authenticator app. Each browser and channel user verifies separately. Existing background jobs can finish.',
      enable: 'Set up 2FA',
      password: 'Current sign-in password',
      hours: 'Ask again after (hours)',
      code: 'Authenticator or recovery code',
      scan: 'Scan with your authenticator app, or enter this setup key manually. Confirm a code to enable protection.',
      confirm: 'Confirm and enable',
      save: 'Save duration',
      recover: 'Generate new recovery codes',
      disable: 'Disable 2FA',
      lock: 'Lock all connections now',
      on: 'Enabled',
      off: 'Not enabled',
      codes: 'Save these recovery codes now. Each works once. They will not be shown again.',
      copy: 'Copy codes',
      saved: 'I saved the codes',
      required: 'Verification required',
      unlock: 'Verify',
      back: 'Sign out',
      prompt: 'Enter the current six-digit code from your authenticator app, or a saved recovery code.',
      cancel: 'Cancel setup',
      fresh: 'A fresh code is required for changes. A code already used to unlock cannot be reused.',
      confirmDisable: 'Disable two-factor protection for this agent?',
      copied: 'Copied',
      setupError: 'Could not load security settings',
    },
    he: {
      title: 'אימות דו־שלבי',
      hint: 'הגנה על כל השיחות ועל הממשק באמצעות אפליקציית אימות. כל דפדפן ומשתמש בערוץ מאמתים בנפרד. משימות רקע שכבר אושרו יכולות להסתיים.',
      enable: 'הגדרת 2FA',
      password: 'סיסמת הכניסה הנוכחית',
      hours: 'לבקש שוב לאחר (שעות)',
      code: 'קוד מאפליקציית האימות או קוד שחזור',
      scan: 'סרקו באפליקציית האימות, או הזינו בה את מפתח ההגדרה. הזינו קוד לאישור והפעלת ההגנה.',
      confirm: 'אישור והפעלה',
      save: 'שמירת משך האימות',
      recover: 'יצירת קודי שחזור חדשים',
      disable: 'כיבוי אימות דו־שלבי',
      lock: 'נעילת כל החיבורים עכשיו',
      on: 'פעיל',
      off: 'לא פעיל',
      codes: 'שמרו את קודי השחזור עכשיו. כל קוד תקף לשימוש אחד בלבד, ולא יוצג שוב.',
      copy: 'העתקת הקודים',
      saved: 'שמרתי את הקודים',
      required: 'נדרש אימות דו־שלבי',
      unlock: 'אימות',
      back: 'יציאה',
      prompt: 'הזינו את הקוד בן שש הספרות מאפליקציית האימות, או קוד שחזור ששמרתם.',
      cancel: 'ביטול ההגדרה',
      fresh: 'שינוי הגדרות דורש קוד חדש. אי אפשר להשתמש שוב בקוד ששימש לכניסה.',
      confirmDisable: 'לכבות את האימות הדו־שלבי בסוכן הזה?',
      copied: 'הועתק',
      setupError: 'לא ניתן לטעון את הגדרות האבטחה',
    },
  };

  function t(key) {
    const set = document.documentElement.lang === 'he' ? LABELS.he : LABELS.en;
    return set[key];
  }

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    Object.entries(attrs || {}).forEach(function ([k, v]) {
      if (k === 'text') node.textContent = v;
      else if (k === 'label') node.dataset.tfaLabel = v;
      else node.setAttribute(k, v);
    });
    (children || []).forEach(function (c) { node.appendChild(c); });
    return node;
  }

  // Labels follow the interface language whenever a part is shown.
  function relabel(root) {
    root.querySelectorAll('[data-tfa-label]').forEach(function (node) {
      const text = t(node.dataset.tfaLabel);
      if (node.tagName === 'INPUT') node.placeholder = text;
      else node.textContent = text;
    });
  }

  let state = { enabled: false, hours: 8, expires_at: 0, required: false };
  let expiryTimer = 0;
  const nativeFetch = window.fetch.bind(window);

  async function call(body) {
    const res = await nativeFetch(API, {
      method: body ? 'POST' : 'GET',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      credentials: 'same-origin',
      cache: 'no-store',
    });
    const data = await res.json().catch(function () { return {}; });
    if (!res.ok) throw new Error(data.error || res.statusText);
    return data;
  }

  // ---- Verification form ----

  const codeInput = el('input', { type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', label: 'code', id: 'tfa-verify-code' });
  const verifyError = el('p', { class: 'tfa-error', role: 'alert' });
  verifyError.hidden = true;
  const verifyButton = el('button', { type: 'submit', label: 'unlock' });
  const backButton = el('button', { type: 'button', class: 'tfa-link', label: 'back' });
  const overlay = el('div', { class: 'tfa-overlay', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'tfa-verify-title' }, [
    el('form', { class: 'tfa-verify-card' }, [
      el('h1', { id: 'tfa-verify-title', label: 'required' }),
      el('p', { class: 'tfa-muted', label: 'prompt' }),
      el('label', { for: 'tfa-verify-code', label: 'code' }),
      codeInput,
      verifyError,
      verifyButton,
      backButton,
    ]),
  ]);
  overlay.hidden = true;
  let madeInert = [];
  let hiddenBefore = null;

  function showForm() {
    clearPrivate();
    if (!overlay.hidden) return;
    relabel(overlay);
    if (!overlay.isConnected) document.body.appendChild(overlay);
    const appNode = document.getElementById('app');
    const loginNode = document.getElementById('login-screen');
    hiddenBefore = { app: appNode ? appNode.hidden : true, login: loginNode ? loginNode.hidden : true };
    if (appNode) appNode.hidden = true;
    if (loginNode) loginNode.hidden = true;
    madeInert = [];
    Array.from(document.body.children).forEach(function (node) {
      if (node === overlay || node.inert) return;
      node.inert = true;
      madeInert.push(node);
    });
    verifyError.hidden = true;
    overlay.hidden = false;
    codeInput.focus();
  }

  function hideForm() {
    if (overlay.hidden) return;
    overlay.hidden = true;
    codeInput.value = '';
    madeInert.forEach(function (node) { node.inert = false; });
    madeInert = [];
    const appNode = document.getElementById('app');
    const loginNode = document.getElementById('login-screen');
    if (hiddenBefore) {
      if (appNode) appNode.hidden = hiddenBefore.app;
      if (loginNode) loginNode.hidden = hiddenBefore.login;
    }
    hiddenBefore = null;
  }

  overlay.querySelector('form').addEventListener('submit', async function (ev) {
    ev.preventDefault();
    const code = codeInput.value.trim();
    codeInput.value = '';
    verifyError.hidden = true;
    try {
      await call({ action: 'verify', code: code });
      hideForm();
      if (typeof api.restart === 'function') api.restart();
      else window.location.reload();
      refresh();
    } catch (e) {
      verifyError.textContent = e.message;
      verifyError.hidden = false;
      codeInput.focus();
    }
  });

  backButton.addEventListener('click', async function () {
    await nativeFetch('/ui/api/logout', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    }).catch(function () {});
    hideForm();
    const appNode = document.getElementById('app');
    const loginNode = document.getElementById('login-screen');
    if (appNode) appNode.hidden = true;
    if (loginNode) loginNode.hidden = false;
  });

  // Any refused data request of the page, whoever made it, asks for a code.
  window.fetch = async function (input, init) {
    const res = await nativeFetch(input, init);
    if (res.status === 403 || res.status === 503) {
      try {
        const url = new URL(typeof input === 'string' ? input : input.url, window.location.href);
        if (url.origin === window.location.origin && url.pathname.startsWith('/ui/api/')) {
          const data = await res.clone().json();
          if (data && data.code === 'mfa_required') showForm();
        }
      } catch (e) {
        // Not JSON: not a two-factor refusal.
      }
    }
    return res;
  };

  // ---- Security settings card ----

  const status = el('span', { class: 'tfa-status' });
  const cardError = el('p', { class: 'tfa-error', role: 'alert' });
  const passwordInput = el('input', { type: 'password', autocomplete: 'current-password', id: 'tfa-password' });
  const setupButton = el('button', { type: 'button', label: 'enable' });
  const offPart = el('div', { class: 'tfa-part' }, [
    el('label', { for: 'tfa-password', label: 'password' }), passwordInput, setupButton,
  ]);
  const qrImage = el('img', { class: 'tfa-qr', alt: '' });
  const secretText = el('code', { class: 'tfa-secret' });
  const cardCode = el('input', { type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', id: 'tfa-code' });
  const hoursInput = el('input', { type: 'number', min: '1', max: '168', step: '1', value: '8', id: 'tfa-hours' });
  const confirmButton = el('button', { type: 'button', label: 'confirm' });
  const cancelButton = el('button', { type: 'button', class: 'tfa-link', label: 'cancel' });
  const pendingPart = el('div', { class: 'tfa-part' }, [
    el('p', { class: 'tfa-muted', label: 'scan' }), qrImage, secretText,
  ]);
  const codeRow = el('div', { class: 'tfa-fields' }, [
    el('label', { for: 'tfa-code', label: 'code' }), cardCode,
    el('label', { for: 'tfa-hours', label: 'hours' }), hoursInput,
  ]);
  const enrolButtons = el('div', { class: 'tfa-buttons' }, [confirmButton, cancelButton]);
  const manageButtons = el('div', { class: 'tfa-buttons' }, [
    el('button', { type: 'button', 'data-action': 'duration', label: 'save' }),
    el('button', { type: 'button', 'data-action': 'recovery', label: 'recover' }),
    el('button', { type: 'button', 'data-action': 'lock', label: 'lock' }),
    el('button', { type: 'button', 'data-action': 'disable', class: 'tfa-danger', label: 'disable' }),
  ]);
  const freshHint = el('p', { class: 'tfa-muted', label: 'fresh' });
  const codesList = el('pre', { class: 'tfa-codes' });
  const copyButton = el('button', { type: 'button', label: 'copy' });
  const savedButton = el('button', { type: 'button', label: 'saved' });
  const codesPart = el('div', { class: 'tfa-part tfa-codes-part' }, [
    el('p', { label: 'codes' }), codesList, el('div', { class: 'tfa-buttons' }, [copyButton, savedButton]),
  ]);
  const card = el('section', { class: 'tfa-card' }, [
    el('div', { class: 'tfa-head' }, [el('h2', { label: 'title' }), status]),
    el('p', { class: 'tfa-muted', label: 'hint' }),
    cardError, offPart, pendingPart, codeRow, enrolButtons, freshHint, manageButtons, codesPart,
  ]);
  let pending = false;

  function clearPrivate() {
    passwordInput.value = '';
    cardCode.value = '';
    codeInput.value = '';
    qrImage.removeAttribute('src');
    secretText.textContent = '';
    codesList.textContent = '';
    codesPart.hidden = true;
    pending = false;
    renderCard();
  }

  function renderCard() {
    relabel(card);
    status.textContent = t(state.enabled ? 'on' : 'off');
    status.classList.toggle('tfa-on', state.enabled);
    offPart.hidden = state.enabled || pending;
    pendingPart.hidden = !pending;
    enrolButtons.hidden = !pending;
    codeRow.hidden = !state.enabled && !pending;
    freshHint.hidden = !state.enabled;
    manageButtons.hidden = !state.enabled;
    if (document.activeElement !== hoursInput) hoursInput.value = String(state.hours || 8);
  }

  function showError(message) {
    cardError.textContent = message;
    cardError.hidden = !message;
  }

  function hours() {
    const n = parseInt(hoursInput.value, 10);
    return Number.isInteger(n) ? n : 8;
  }

  setupButton.addEventListener('click', async function () {
    const password = passwordInput.value;
    passwordInput.value = '';
    showError('');
    try {
      const data = await call({ action: 'setup', password: password });
      pending = true;
      qrImage.src = data.qr;
      secretText.textContent = data.secret;
      renderCard();
    } catch (e) {
      showError(e.message);
    }
  });

  cancelButton.addEventListener('click', function () { clearPrivate(); });

  async function manage(action) {
    const code = cardCode.value.trim();
    cardCode.value = '';
    showError('');
    try {
      const data = await call({ action: action, code: code, hours: hours() });
      const codes = data.recovery_codes || [];
      qrImage.removeAttribute('src');
      secretText.textContent = '';
      pending = false;
      await refresh();
      if (codes.length) {
        codesList.textContent = codes.join('\n');
        codesPart.hidden = false;
      }
      if (action === 'lock') showForm();
    } catch (e) {
      showError(e.message);
    }
  }

  confirmButton.addEventListener('click', function () { manage('enable'); });
  manageButtons.addEventListener('click', function (ev) {
    const action = ev.target.dataset && ev.target.dataset.action;
    if (!action) return;
    if (action === 'disable' && !window.confirm(t('confirmDisable'))) return;
    manage(action);
  });

  copyButton.addEventListener('click', async function () {
    try {
      await navigator.clipboard.writeText(codesList.textContent);
      copyButton.textContent = t('copied');
    } catch (e) {
      showError(e.message);
    }
  });
  savedButton.addEventListener('click', function () {
    codesList.textContent = '';
    codesPart.hidden = true;
  });

  // ---- State ----

  function armExpiry() {
    clearTimeout(expiryTimer);
    expiryTimer = 0;
    if (!state.enabled || !state.expires_at) return;
    const ms = state.expires_at * 1000 - Date.now();
    // Timers longer than about 24.8 days fire at once; the 15-second reads cover those.
    if (ms > 0 && ms < 0x7fffffff) expiryTimer = setTimeout(showForm, ms);
  }

  async function refresh() {
    try {
      const data = await call(null);
      state = {
        enabled: !!data.enabled,
        hours: data.hours || 8,
        expires_at: data.expires_at || 0,
        required: !!data.required,
      };
      showError('');
      renderCard();
      armExpiry();
      if (state.required) showForm();
    } catch (e) {
      showError(t('setupError'));
    }
  }

  function ready() {
    const appNode = document.getElementById('app');
    const locked = typeof api.isLocked === 'function' && api.isLocked();
    return appNode && !appNode.hidden && !locked;
  }

  const api = {
    // Puts the card at the top of the Security settings panel.
    attach: function (panel) {
      if (!panel) return;
      panel.insertBefore(card, panel.firstChild);
      renderCard();
    },
    showForm: showForm,
    refresh: refresh,
    restart: null,
    isLocked: null,
  };
  window.keltoTwoFactor = api;

  cardError.hidden = true;
  codesPart.hidden = true;
  renderCard();
  setInterval(function () { if (ready()) refresh(); }, 15000);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') refresh();
  });
  window.addEventListener('pagehide', clearPrivate);
  refresh();
})();
