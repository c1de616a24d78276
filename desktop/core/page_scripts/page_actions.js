// The page side of the browser actions. Evaluated inside a function that returns
// JSON.stringify(__keltoPage.<name>(...)), so nothing here leaks into the page's globals.
var __keltoPage = (function () {
  var TEXT_FIELD = 'input:not([type=hidden]),textarea,[contenteditable=true]';
  var INTERACTIVE =
    'a[href],button,input,select,textarea,[role=button],[role=link],[role=tab],[role=menuitem],' +
    '[role=checkbox],[onclick],[contenteditable=true],summary';
  var KEY_CODES = {
    Enter: 13, Escape: 27, Tab: 9, Backspace: 8, ArrowDown: 40, ArrowUp: 38, ArrowLeft: 37,
    ArrowRight: 39, ' ': 32
  };

  function isSecret(el) {
    if (!el || el.tagName !== 'INPUT') return false;
    var t = (el.getAttribute('type') || '').toLowerCase();
    return t === 'password' || t === 'hidden' || t === 'file';
  }
  function valueOf(el) {
    if (isSecret(el)) return '';
    return typeof el.value === 'string' ? el.value : '';
  }
  function byRef(ref) {
    return document.querySelector('[data-klt-ref="' + ref + '"]');
  }
  function focusFallback() {
    var el = document.activeElement;
    if (!el || el === document.body) el = document.querySelector(TEXT_FIELD);
    return el;
  }
  function find(target, typing) {
    target = target || {};
    if (typeof target.ref === 'string') return byRef(target.ref);
    if (typeof target.selector === 'string') return document.querySelector(target.selector);
    if (typing) return focusFallback();
    if (typeof target.x === 'number' && typeof target.y === 'number') {
      return document.elementFromPoint(target.x, target.y);
    }
    return null;
  }
  function named(target) {
    return target && (typeof target.ref === 'string' || typeof target.selector === 'string');
  }
  function centre(el) {
    var r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }
  function centreInView(el) {
    el.scrollIntoView({ block: 'center', inline: 'center' });
  }
  function submitForm(form) {
    if (typeof form.requestSubmit === 'function') form.requestSubmit();
    else form.submit();
  }
  function pressEnter(el) {
    var opts = { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true };
    var down = new KeyboardEvent('keydown', opts);
    var proceed = el.dispatchEvent(down);
    el.dispatchEvent(new KeyboardEvent('keyup', opts));
    if (proceed && !down.defaultPrevented && el.form) submitForm(el.form);
  }
  function clip(s, n) {
    s = (s == null ? '' : String(s)).trim();
    return s.length > n ? s.slice(0, n) : s;
  }

  return {
    locate: function (target, typing) {
      var el = find(target, typing);
      if (!el) return { ok: false };
      if (named(target) || typing) centreInView(el);
      var c = centre(el);
      return { ok: true, x: c.x, y: c.y };
    },

    click: function (target) {
      var el = find(target, false);
      if (!el) return { ok: false, error: 'element not found' };
      // A point is clicked where the agent saw it; a named element is brought into view first.
      if (named(target)) centreInView(el);
      var c = centre(el);
      var opts = { bubbles: true, cancelable: true, clientX: c.x, clientY: c.y, view: window };
      el.dispatchEvent(new MouseEvent('mousedown', opts));
      el.dispatchEvent(new MouseEvent('mouseup', opts));
      el.click();
      return { ok: true, tag: el.tagName.toLowerCase(), text: clip(el.innerText || valueOf(el) || '', 80) };
    },

    key: function (name) {
      var el = document.activeElement || document.body;
      var code = Object.prototype.hasOwnProperty.call(KEY_CODES, name) ? KEY_CODES[name] : 0;
      var opts = { key: name, code: name, keyCode: code, which: code, bubbles: true, cancelable: true };
      var down = new KeyboardEvent('keydown', opts);
      var proceed = el.dispatchEvent(down);
      el.dispatchEvent(new KeyboardEvent('keyup', opts));
      if (name === 'Enter' && proceed && !down.defaultPrevented && el.form) submitForm(el.form);
      return { ok: true };
    },

    scroll: function (dx, dy) {
      window.scrollBy(dx, dy);
      return {
        ok: true,
        scrollY: Math.round(window.scrollY),
        height: Math.round(document.documentElement.scrollHeight),
        viewport: window.innerHeight
      };
    },

    type: function (target, text, submit, clear) {
      target = target || {};
      var el;
      if (typeof target.ref === 'string') el = byRef(target.ref);
      else if (typeof target.selector === 'string') el = document.querySelector(target.selector);
      else el = focusFallback();
      if (!el) return { ok: false, error: 'no input element' };
      el.focus();
      var field = el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';
      if (!field && el.isContentEditable) {
        if (clear) el.textContent = '';
        document.execCommand('insertText', false, text);
      } else {
        var next = clear ? text : valueOf(el) + text;
        var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        var desc = Object.getOwnPropertyDescriptor(proto, 'value');
        if (desc && desc.set) desc.set.call(el, next);
        else el.value = next;
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }
      if (submit) pressEnter(el);
      var shown = field ? valueOf(el) : el.textContent || '';
      return { ok: true, tag: el.tagName.toLowerCase(), value: shown.slice(0, 80) };
    },

    read: function () {
      var marked = document.querySelectorAll('[data-klt-ref]');
      for (var i = 0; i < marked.length; i++) marked[i].removeAttribute('data-klt-ref');
      var vh = window.innerHeight;
      var all = document.querySelectorAll(INTERACTIVE);
      var out = [];
      for (var j = 0; j < all.length && out.length < 400; j++) {
        var el = all[j];
        var r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        var style = getComputedStyle(el);
        if (style.visibility === 'hidden' || style.display === 'none') continue;
        if (r.bottom < 0 || r.top > 3 * vh) continue;
        var ref = 'ref_' + (out.length + 1);
        el.setAttribute('data-klt-ref', ref);
        var name = '';
        var candidates = [
          el.getAttribute('aria-label'), el.getAttribute('placeholder'), el.getAttribute('title'),
          el.tagName === 'INPUT' ? valueOf(el) : null, el.innerText, el.textContent
        ];
        for (var k = 0; k < candidates.length; k++) {
          if (candidates[k] && String(candidates[k]).trim()) {
            name = String(candidates[k]);
            break;
          }
        }
        name = name.trim().replace(/\s+/g, ' ').slice(0, 90);
        out.push({
          ref: ref,
          tag: el.tagName.toLowerCase(),
          type: el.getAttribute('type') || '',
          role: el.getAttribute('role') || '',
          name: name,
          href: el.tagName === 'A' && el.href ? el.href : '',
          x: Math.round(r.left + r.width / 2),
          y: Math.round(r.top + r.height / 2)
        });
      }
      return {
        url: location.href,
        title: document.title,
        scrollY: Math.round(window.scrollY),
        height: Math.round(document.documentElement.scrollHeight),
        elements: out
      };
    },

    text: function (max) {
      var t = document.body ? document.body.innerText : '';
      return { url: location.href, title: document.title, length: t.length, text: t.slice(0, max) };
    }
  };
})();
