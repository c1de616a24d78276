// Per-message direction override, kept outside the bubble so streamed repaints keep it.
(function () {
  'use strict';

  const PREFIX = 'zk_message_direction:';

  function storageKey(sessionKey, messageId) {
    return PREFIX + JSON.stringify([String(sessionKey || ''), messageId]);
  }

  function load(key) {
    try {
      const v = key ? localStorage.getItem(key) : null;
      return v === 'ltr' || v === 'rtl' ? v : '';
    } catch (e) {
      return '';
    }
  }

  function save(key, dir) {
    if (!key) return;
    try {
      if (dir) localStorage.setItem(key, dir);
      else localStorage.removeItem(key);
    } catch (e) { /* storage may be full or blocked; the choice stays on the page */ }
  }

  function mount(bubble, options) {
    const o = options || {};
    const parent = bubble.parentNode;
    if (parent && parent.classList && parent.classList.contains('kdir-frame')) return parent;
    const hebrew = function () { return typeof o.isHebrew === 'function' && !!o.isHebrew(); };
    const hasId = o.messageId !== undefined && o.messageId !== null && o.messageId !== '';
    const key = hasId ? storageKey(o.sessionKey, o.messageId) : '';

    const frame = document.createElement('div');
    frame.className = 'kdir-frame';
    const controls = document.createElement('div');
    controls.className = 'kdir-controls';
    const ltr = document.createElement('button');
    ltr.type = 'button';
    ltr.className = 'kdir-btn kdir-ltr';
    ltr.textContent = '← LTR';
    const rtl = document.createElement('button');
    rtl.type = 'button';
    rtl.className = 'kdir-btn kdir-rtl';
    rtl.textContent = 'RTL →';
    controls.append(ltr, rtl);

    let current = load(key);

    function apply() {
      bubble.classList.toggle('kdir-force-ltr', current === 'ltr');
      bubble.classList.toggle('kdir-force-rtl', current === 'rtl');
      ltr.setAttribute('aria-pressed', String(current === 'ltr'));
      rtl.setAttribute('aria-pressed', String(current === 'rtl'));
      ltr.classList.toggle('kdir-active', current === 'ltr');
      rtl.classList.toggle('kdir-active', current === 'rtl');
      controls.classList.toggle('kdir-set', current !== '');
      const he = hebrew();
      ltr.title = he ? 'משמאל לימין (לחיצה נוספת: אוטומטי)' : 'Left to right (press again for automatic)';
      rtl.title = he ? 'מימין לשמאל (לחיצה נוספת: אוטומטי)' : 'Right to left (press again for automatic)';
    }

    function choose(dir) {
      current = current === dir ? '' : dir;
      save(key, current);
      apply();
    }

    ltr.addEventListener('click', function () { choose('ltr'); });
    rtl.addEventListener('click', function () { choose('rtl'); });

    if (parent) parent.replaceChild(frame, bubble);
    frame.append(controls, bubble);
    apply();
    return frame;
  }

  window.KeltoMessageDirection = { mount: mount, storageKey: storageKey };
})();
