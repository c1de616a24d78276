// Follow-up suggestions: the helper model's proposal for the user's next message, shown as ghost
// text in the empty message box, inserted or dismissed by the user, and the per-conversation
// switch beside the box.
(function () {
  'use strict';

  const POLL_MS = 8000;
  const PENDING_POLL_MS = 1500;
  const TAP_MS = 350;
  const TAP_MOVE_PX = 12;
  const TAP_NEAR_PX = 24;

  const TEXTS = {
    en: {
      hint: 'Right arrow, double tap or double Tab to insert suggestion · Esc to dismiss',
      global: 'AI suggestions are disabled in the general Plimbo settings',
      project: 'AI suggestions are disabled in this project’s settings',
      on: 'AI follow-up suggestions are on for this conversation · Click to turn off',
      off: 'AI follow-up suggestions are off for this conversation · Click to turn on',
    },
    he: {
      hint: 'חץ ימינה, הקשה כפולה או Tab כפול להוספת ההצעה · Esc לביטול',
      global: 'הצעות AI כבויות בהגדרות Plimbo הכלליות',
      project: 'הצעות AI כבויות בהגדרות הפרויקט הזה',
      on: 'הצעות המשך של AI פעילות בשיחה זו · לחצו לכיבוי',
      off: 'הצעות המשך של AI כבויות בשיחה זו · לחצו להפעלה',
    },
  };

  let host = null;
  let input = null;
  let hint = null;
  let toggle = null;
  let data = null; // the last answer, for data.key
  let seq = 0;
  let timer = null;
  let saving = false;
  let shown = null; // the suggestion on screen: {key, id, text}
  const dismissed = new Set(); // "key#id" dismissed here, before the agent confirms it
  let tap = null;

  function text(name) {
    const lang = host && host.lang() === 'he' ? 'he' : 'en';
    return TEXTS[lang][name];
  }

  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(poll, ms);
  }

  async function poll() {
    clearTimeout(timer);
    timer = null;
    if (!host) return;
    if (document.hidden || !host.ready() || saving) {
      schedule(POLL_MS);
      return;
    }
    const key = host.session();
    const mine = ++seq;
    let got = null;
    try {
      got = await host.get('followup-suggestion?session_key=' + encodeURIComponent(key));
    } catch (e) {
      got = null;
    }
    // An answer for an older request or another conversation is of no use.
    if (mine !== seq || key !== host.session()) return;
    if (got && typeof got === 'object') {
      data = Object.assign({ key: key }, got);
      render();
    }
    schedule(data && data.status === 'pending' ? PENDING_POLL_MS : POLL_MS);
  }

  function current() {
    if (!host || !data || data.key !== host.session() || !data.enabled) return null;
    if (host.busy()) return null; // while a turn runs there is no suggestion
    if (data.status !== 'ready' || typeof data.text !== 'string' || !data.text) return null;
    if (dismissed.has(data.key + '#' + data.message_id)) return null;
    return { key: data.key, id: data.message_id, text: data.text };
  }

  function place() {
    hint.style.top = input.offsetTop + 'px';
    hint.style.left = input.offsetLeft + 'px';
    hint.style.width = input.offsetWidth + 'px';
    hint.style.height = input.offsetHeight + 'px';
  }

  function render() {
    if (!host) return;
    renderToggle();
    const s = host.hasText() ? null : current();
    const same = shown && s && shown.id === s.id && shown.text === s.text;
    shown = s;
    input.classList.toggle('zk-has-followup', !!s);
    if (!s) {
      hint.hidden = true;
      hint.classList.remove('zk-followup-visible');
      hint.textContent = '';
      input.placeholder = host.placeholder();
      input.title = host.title();
      return;
    }
    place();
    input.placeholder = '';
    input.title = s.text + ' · ' + text('hint');
    if (same && !hint.hidden) return;
    hint.textContent = s.text; // text only: nothing in a suggestion runs
    hint.dir = 'auto';
    hint.hidden = false;
    hint.classList.remove('zk-followup-visible');
    // The next frame starts the fade from transparent.
    requestAnimationFrame(() => {
      if (shown === s) hint.classList.add('zk-followup-visible');
    });
  }

  function renderToggle() {
    const visible = !!data && data.key === host.session() && !!(data.available || data.enabled);
    toggle.hidden = !visible;
    input.form && input.form.classList.toggle('zk-followup-control', visible);
    if (!visible) return;
    toggle.setAttribute('aria-pressed', data.enabled ? 'true' : 'false');
    toggle.classList.toggle('on', !!data.enabled);
    toggle.disabled = saving || data.global_enabled === false || data.project_enabled === false;
    if (data.global_enabled === false) toggle.title = text('global');
    else if (data.project_enabled === false) toggle.title = text('project');
    else toggle.title = data.enabled ? text('on') : text('off');
    toggle.setAttribute('aria-label', toggle.title);
  }

  function dismiss(s) {
    dismissed.add(s.key + '#' + s.id);
    render();
    Promise.resolve(host.post('followup-suggestion', { session_key: s.key, message_id: s.id }))
      .catch(() => {})
      .then(poll);
  }

  // Inserts the suggestion into the empty box; false when none shows.
  function accept() {
    const s = shown;
    if (!s || host.hasText()) return false;
    input.value = s.text;
    input.focus();
    input.setSelectionRange(s.text.length, s.text.length);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    dismiss(s);
    return true;
  }

  async function flipSession() {
    if (!data || saving) return;
    saving = true;
    renderToggle();
    try {
      await host.post('sessions', { action: 'prefs', key: data.key, followup_suggestions: !data.enabled });
    } catch (e) {
      if (host.toast) host.toast(e.message || String(e), true);
    }
    saving = false;
    poll();
  }

  function onKey(ev) {
    if (ev.key !== 'Escape' || ev.isComposing || ev.defaultPrevented || !shown) return;
    ev.preventDefault();
    dismiss(shown);
  }

  // Two short taps close together on the same suggestion insert it.
  function onTouchStart(ev) {
    if (!shown || ev.touches.length !== 1) return;
    const t = ev.touches[0];
    const now = Date.now();
    const near = tap && tap.id === shown.id && now - tap.end <= TAP_MS &&
      Math.hypot(t.clientX - tap.x, t.clientY - tap.y) <= TAP_NEAR_PX;
    tap = { id: shown.id, x: t.clientX, y: t.clientY, start: now, end: 0, second: !!near, moved: false };
  }

  function onTouchMove(ev) {
    if (!tap || !ev.touches.length) return;
    const t = ev.touches[0];
    if (Math.hypot(t.clientX - tap.x, t.clientY - tap.y) > TAP_MOVE_PX) tap.moved = true;
  }

  function onTouchEnd(ev) {
    if (!tap) return;
    const now = Date.now();
    if (tap.moved || now - tap.start > TAP_MS || !shown || shown.id !== tap.id) {
      tap = null;
      return;
    }
    if (tap.second) {
      tap = null;
      ev.preventDefault();
      accept();
      return;
    }
    tap.end = now;
  }

  function init(h) {
    host = h;
    input = h.input;
    hint = document.createElement('div');
    hint.id = 'followupHint';
    hint.className = 'zk-followup-hint';
    hint.hidden = true;
    hint.setAttribute('aria-hidden', 'true');
    toggle = document.createElement('button');
    toggle.id = 'followupToggle';
    toggle.type = 'button';
    toggle.className = 'zk-followup-toggle';
    toggle.textContent = '✦';
    toggle.hidden = true;
    toggle.addEventListener('click', flipSession);
    input.parentNode.insertBefore(toggle, input);
    input.parentNode.insertBefore(hint, input.nextSibling);
    input.addEventListener('keydown', onKey);
    input.addEventListener('input', render);
    input.addEventListener('touchstart', onTouchStart, { passive: true });
    input.addEventListener('touchmove', onTouchMove, { passive: true });
    input.addEventListener('touchend', onTouchEnd);
    window.addEventListener('resize', () => { if (shown) place(); });
    document.addEventListener('visibilitychange', () => { if (!document.hidden) poll(); });
    poll();
  }

  function sessionChanged() {
    seq++; // an answer still on its way is for the old conversation
    data = null;
    render();
    poll();
  }

  window.KeltoFollowup = {
    init: init,
    refresh: poll,
    render: render,
    accept: accept,
    sessionChanged: sessionChanged,
    showing: () => !!shown,
  };
})();
