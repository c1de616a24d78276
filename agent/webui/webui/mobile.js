// Narrow screens: the sidebar becomes a modal drawer, the chat actions and composer options fold
// behind their own buttons, and the page follows the visual viewport so the on-screen keyboard
// never covers the composer.
(function () {
  'use strict';

  const QUERY = '(max-width: 900px)';
  const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
  const root = document.documentElement;
  const $ = (id) => document.getElementById(id);

  const el = {
    sidebar: $('sidebar'),
    close: $('drawer-close'),
    backdrop: $('drawer-backdrop'),
    main: [$('chat-view'), $('settings-view')].filter(Boolean),
    actions: document.querySelector('#chat-view .chat-actions'),
    actionsBtn: $('chat-actions-btn'),
    composer: $('chat-view'),
    optionsBtn: $('composer-options-btn'),
    mobileNew: $('mobile-new'),
    newSession: $('new-session'),
  };
  if (!el.sidebar) return;

  const media = window.matchMedia(QUERY);
  let mobile = false;
  let open = false;
  let opener = null;

  const visible = (node) => !!(node && node.isConnected && node.getClientRects().length && !node.closest('[inert]'));

  function setMainInert(on) {
    for (const m of el.main) m.inert = on;
  }

  function openers() {
    return [...document.querySelectorAll('button[aria-controls="sidebar"]')];
  }

  function setExpanded(on) {
    for (const b of openers()) b.setAttribute('aria-expanded', on ? 'true' : 'false');
  }

  function openDrawer(from) {
    if (!mobile || open) return;
    open = true;
    opener = from || (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    // Dropping the focus first closes the on-screen keyboard before the drawer slides in.
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    el.sidebar.inert = false;
    el.sidebar.classList.add('drawer-open');
    if (el.backdrop) el.backdrop.hidden = false;
    setMainInert(true);
    setExpanded(true);
    if (el.close) el.close.focus();
    const row = el.sidebar.querySelector('.session-item.active');
    if (row) row.scrollIntoView({ block: 'nearest' });
  }

  function closeDrawer() {
    if (!open) return;
    open = false;
    el.sidebar.classList.remove('drawer-open');
    if (mobile) el.sidebar.inert = true;
    if (el.backdrop) el.backdrop.hidden = true;
    setMainInert(false);
    setExpanded(false);
    const back = visible(opener) ? opener : openers().find(visible);
    opener = null;
    if (back) back.focus();
  }

  function setActions(on) {
    if (!el.actions || !el.actionsBtn) return;
    el.actions.classList.toggle('mobile-open', on);
    el.actionsBtn.setAttribute('aria-expanded', on ? 'true' : 'false');
  }

  function setOptions(on) {
    if (!el.composer || !el.optionsBtn) return;
    el.composer.classList.toggle('options-open', on);
    el.optionsBtn.setAttribute('aria-expanded', on ? 'true' : 'false');
  }

  function clearViewport() {
    root.style.removeProperty('--vv-height');
    root.style.removeProperty('--vv-top');
    root.style.removeProperty('--vv-bottom');
  }

  function updateViewport() {
    if (!mobile) return;
    const vv = window.visualViewport;
    // Pinch zoom moves the visual viewport inside the page; following it would jolt the layout.
    if (vv && Math.abs(vv.scale - 1) > 0.01) return;
    const height = vv ? vv.height : window.innerHeight;
    const top = vv ? vv.offsetTop : 0;
    const bottom = Math.max(0, window.innerHeight - height - top);
    root.style.setProperty('--vv-height', height + 'px');
    root.style.setProperty('--vv-top', top + 'px');
    root.style.setProperty('--vv-bottom', bottom + 'px');
  }

  function applyMode() {
    const now = media.matches;
    if (now === mobile) return;
    closeDrawer();
    mobile = now;
    root.classList.toggle('is-mobile', mobile);
    if (mobile) {
      el.sidebar.setAttribute('role', 'dialog');
      el.sidebar.setAttribute('aria-modal', 'true');
      el.sidebar.inert = true;
      updateViewport();
    } else {
      el.sidebar.removeAttribute('role');
      el.sidebar.removeAttribute('aria-modal');
      el.sidebar.inert = false;
      setMainInert(false);
      setActions(false);
      setOptions(false);
      clearViewport();
    }
  }

  for (const b of openers()) b.addEventListener('click', () => openDrawer(b));
  if (el.close) el.close.addEventListener('click', closeDrawer);
  if (el.backdrop) el.backdrop.addEventListener('click', closeDrawer);
  if (el.actionsBtn) {
    el.actionsBtn.addEventListener('click', () => setActions(!el.actions.classList.contains('mobile-open')));
    el.actions.addEventListener('click', (ev) => {
      if (ev.target.closest('button')) setActions(false);
    });
  }
  if (el.optionsBtn) el.optionsBtn.addEventListener('click', () => setOptions(!el.composer.classList.contains('options-open')));
  if (el.mobileNew && el.newSession) el.mobileNew.addEventListener('click', () => el.newSession.click());

  // Opening a conversation from the drawer shows it.
  el.sidebar.addEventListener('click', (ev) => {
    const row = ev.target.closest('.session-item');
    if (open && row && !ev.target.closest('button, input')) closeDrawer();
  });

  document.addEventListener('keydown', (ev) => {
    if (!open) return;
    if (ev.key === 'Escape') {
      // An open row menu takes the Escape itself and closes first.
      if (ev.defaultPrevented || document.querySelector('.si-menu')) return;
      ev.preventDefault();
      closeDrawer();
    } else if (ev.key === 'Tab') {
      const items = [...el.sidebar.querySelectorAll(FOCUSABLE)].filter((n) => !n.disabled && n.getClientRects().length);
      if (!items.length) return;
      const first = items[0];
      const last = items[items.length - 1];
      const at = document.activeElement;
      if (!el.sidebar.contains(at)) {
        ev.preventDefault();
        (ev.shiftKey ? last : first).focus();
      } else if (ev.shiftKey && at === first) {
        ev.preventDefault();
        last.focus();
      } else if (!ev.shiftKey && at === last) {
        ev.preventDefault();
        first.focus();
      }
    }
  });

  const onMedia = () => applyMode();
  if (media.addEventListener) media.addEventListener('change', onMedia);
  else media.addListener(onMedia);
  window.addEventListener('resize', () => {
    applyMode();
    updateViewport();
  });
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', updateViewport);
    window.visualViewport.addEventListener('scroll', updateViewport);
  }
  applyMode();

  window.KeltoMobile = {
    open: openDrawer,
    close: closeDrawer,
    isMobile: () => mobile,
    isOpen: () => open,
    updateViewport,
  };
})();
