// JSON answers and model-error envelopes as foldable cards, built from the source tokens.
(function () {
  'use strict';

  const MAX_CHARS = 262144;
  const MAX_DEPTH = 32;
  const MAX_VALUES = 3000;
  const LONG_STRING = 240;
  const PREVIEW = 90;
  const MESSAGE_CUT = 480;

  const TEXT = {
    en: {
      response: 'JSON response',
      copy: 'Copy JSON',
      copied: 'Copied',
      fields: 'fields',
      items: 'items',
      failed: 'Model request failed',
      details: 'Technical details',
    },
    he: {
      response: 'תשובת JSON',
      copy: 'העתקת JSON',
      copied: 'הועתק',
      fields: 'שדות',
      items: 'פריטים',
      failed: 'בקשת המודל נכשלה',
      details: 'פרטים טכניים',
    },
  };

  function tr(lang) {
    return lang === 'he' ? TEXT.he : TEXT.en;
  }

  function esc(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  // --- strict parser keeping the source text of every number ---

  const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
  const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;

  function parse(text) {
    if (typeof text !== 'string' || text.length > MAX_CHARS) return null;
    let pos = 0;
    let values = 0;

    function ws() {
      while (pos < text.length) {
        const c = text.charCodeAt(pos);
        if (c === 32 || c === 9 || c === 10 || c === 13) pos++;
        else break;
      }
    }
    function fail() {
      throw new SyntaxError('bad json');
    }
    function str() {
      STRING.lastIndex = pos;
      const m = STRING.exec(text);
      if (!m) fail();
      pos += m[0].length;
      return JSON.parse(m[0]);
    }
    function value(depth) {
      if (++values > MAX_VALUES) fail();
      ws();
      const c = text[pos];
      if (c === '{' || c === '[') {
        if (depth >= MAX_DEPTH) fail();
        pos++;
        const node = c === '{' ? { t: 'obj', entries: [] } : { t: 'arr', items: [] };
        const close = c === '{' ? '}' : ']';
        ws();
        if (text[pos] === close) {
          pos++;
          return node;
        }
        for (;;) {
          if (node.t === 'obj') {
            ws();
            if (text[pos] !== '"') fail();
            const key = str();
            ws();
            if (text[pos] !== ':') fail();
            pos++;
            node.entries.push([key, value(depth + 1)]);
          } else {
            node.items.push(value(depth + 1));
          }
          ws();
          if (text[pos] === ',') {
            pos++;
            continue;
          }
          if (text[pos] === close) {
            pos++;
            return node;
          }
          fail();
        }
      }
      if (c === '"') return { t: 'str', v: str() };
      for (const lit of ['true', 'false', 'null']) {
        if (text.startsWith(lit, pos)) {
          pos += lit.length;
          return { t: 'lit', raw: lit };
        }
      }
      NUMBER.lastIndex = pos;
      const m = NUMBER.exec(text);
      if (!m) fail();
      pos += m[0].length;
      return { t: 'num', raw: m[0] };
    }

    try {
      const root = value(0);
      ws();
      return pos === text.length ? root : null;
    } catch (e) {
      return null;
    }
  }

  // --- tree markup ---

  function pathKey(parent, key) {
    return parent + '/' + encodeURIComponent(String(key));
  }

  function leafHTML(node, path) {
    if (node.t === 'num') return '<span class="kj-num">' + esc(node.raw) + '</span>';
    if (node.t === 'lit') return '<span class="kj-lit">' + esc(node.raw) + '</span>';
    const v = node.v;
    if (v.length > LONG_STRING || v.indexOf('\n') >= 0) {
      const cut = v.length > PREVIEW;
      const preview = v.slice(0, PREVIEW).replace(/\n/g, ' ') + (cut ? '…' : '');
      return '<details class="kj-long" data-kj-path="' + esc(path) + '"><summary><span class="kj-str">"' + esc(preview) +
        '"</span></summary><pre class="kj-str-full" dir="auto">' + esc(v) + '</pre></details>';
    }
    return '<span class="kj-str">"' + esc(v) + '"</span>';
  }

  function keyHTML(key) {
    return key === null ? '' : '<span class="kj-key">' + esc(typeof key === 'number' ? key : JSON.stringify(key)) + '</span>: ';
  }

  function nodeHTML(node, key, path, depth, t, opened) {
    if (node.t !== 'obj' && node.t !== 'arr') return '<div class="kj-row">' + keyHTML(key) + leafHTML(node, path) + '</div>';
    const children = node.t === 'obj' ? node.entries : node.items.map(function (v, i) { return [i, v]; });
    const count = children.length + ' ' + (node.t === 'obj' ? t.fields : t.items);
    const brackets = node.t === 'obj' ? ['{', '}'] : ['[', ']'];
    const open = opened ? opened(path, depth) : depth < 2;
    let inner = '';
    for (const [k, v] of children) inner += nodeHTML(v, k, pathKey(path, k), depth + 1, t, opened);
    return '<details class="kj-node" data-kj-path="' + esc(path) + '"' + (open ? ' open' : '') + '><summary>' + keyHTML(key) +
      '<span class="kj-brace">' + brackets[0] + '</span> <span class="kj-count">' + esc(count) + '</span> <span class="kj-brace">' +
      brackets[1] + '</span></summary><div class="kj-children">' + inner + '</div></details>';
  }

  function cardHTML(tree, source, title, t, extra) {
    const x = extra || {};
    const body = (x.origin ? '<div class="kj-origin" dir="auto">' + esc(x.origin) + '</div>' : '') +
      '<div class="kj-tree" dir="ltr">' + nodeHTML(tree, null, '$', 0, t, x.opened) + '</div>' +
      '<pre class="kj-src" hidden>' + esc(source) + '</pre>';
    const copy = '<button type="button" class="kj-copy">' + esc(t.copy) + '</button>';
    return '<details class="kj-card' + (x.cls ? ' ' + x.cls : '') + '" data-kj-path=""' + (x.collapsed ? '' : ' open') +
      '><summary class="kj-head"><span class="kj-title">' + esc(title) + '</span>' + copy + '</summary>' + body + '</details>';
  }

  // --- model-error envelope ---

  const ENVELOPE = /^\s*(?:⚠\ufe0f?\s*)?API error\s*[-\u2010-\u2015\u2212\ufe58\ufe63\uff0d]/;

  // End (exclusive) of the JSON object opening at text[start], or -1 while it is still open;
  // braces inside strings do not count.
  function objectEnd(text, start, limit) {
    let depth = 0;
    let inString = false;
    const stop = Math.min(text.length, start + limit);
    for (let i = start; i < stop; i++) {
      const c = text.charCodeAt(i);
      if (inString) {
        if (c === 92) i++;
        else if (c === 34) inString = false;
        continue;
      }
      if (c === 34) inString = true;
      else if (c === 123) depth++;
      else if (c === 125 && --depth === 0) return i + 1;
    }
    return -1;
  }

  function httpStatus(v) {
    const n = typeof v === 'number' ? v : typeof v === 'string' && /^\d{3}$/.test(v) ? Number(v) : NaN;
    return n >= 400 && n <= 599 ? n : null;
  }

  function envelopeHTML(text, md, t) {
    const head = ENVELOPE.exec(text);
    if (!head) return null;
    const brace = text.indexOf('{', head[0].length);
    if (brace < 0) return null;
    const end = objectEnd(text, brace, MAX_CHARS);
    if (end < 0) return null;
    const source = text.slice(brace, end);
    const tree = parse(source);
    if (!tree || tree.t !== 'obj') return null;
    const obj = JSON.parse(source);
    const err = obj.error;
    let message = '';
    if (err && typeof err === 'object' && typeof err.message === 'string') message = err.message;
    else if (typeof err === 'string') message = err;
    else if (typeof obj.message === 'string') message = obj.message;
    if (message.length > MESSAGE_CUT) message = message.slice(0, MESSAGE_CUT) + '…';
    const prose = text.slice(0, brace).trim();
    let status = httpStatus(err && typeof err === 'object' ? err.status : undefined) || httpStatus(obj.status);
    if (!status) {
      const m = /(?:HTTP|API error)\s*(\d{3})(?!\d)/.exec(prose);
      if (m) status = httpStatus(m[1]);
    }
    const code = err && typeof err === 'object' && (typeof err.code === 'string' || typeof err.code === 'number') ? err.code
      : typeof obj.code === 'string' || typeof obj.code === 'number' ? obj.code : null;
    let badges = '';
    if (status) badges += '<span class="kj-badge">HTTP ' + status + '</span>';
    if (code !== null && code !== '') badges += '<span class="kj-badge">' + esc(code) + '</span>';
    const opened = function (path, depth) { return depth === 0 || path === '$/error'; };
    const after = text.slice(end);
    return '<div class="kj-error"><div class="kj-error-head">' + esc(t.failed) + '</div>' +
      (message ? '<div class="kj-error-message" dir="auto">' + esc(message) + '</div>' : '') +
      (badges ? '<div class="kj-badges">' + badges + '</div>' : '') +
      cardHTML(tree, source, t.details, t, { origin: prose, collapsed: true, opened: opened, cls: 'kj-details' }) +
      '</div>' + (after.trim() ? md(after) : '');
  }

  // --- fenced blocks ---

  const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})([^\n]*)$/;

  function fencedHTML(text, md, t) {
    const lines = text.split('\n');
    let out = '';
    let pending = [];
    let cards = 0;
    const flush = function () {
      const s = pending.join('\n');
      if (s.trim()) out += md(s);
      pending = [];
    };
    for (let i = 0; i < lines.length; i++) {
      const open = FENCE_OPEN.exec(lines[i]);
      if (!open || (open[1][0] === '`' && open[2].indexOf('`') >= 0)) {
        pending.push(lines[i]);
        continue;
      }
      const mark = open[1];
      let close = -1;
      for (let j = i + 1; j < lines.length; j++) {
        const m = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(lines[j]);
        if (m && m[1][0] === mark[0] && m[1].length >= mark.length) {
          close = j;
          break;
        }
      }
      if (close < 0) {
        pending.push.apply(pending, lines.slice(i));
        break;
      }
      const info = open[2].trim();
      const content = lines.slice(i + 1, close).join('\n');
      const tree = (info === '' || info.toLowerCase() === 'json') && content.trim() ? parse(content.trim()) : null;
      if (tree) {
        flush();
        out += cardHTML(tree, content, t.response, t);
        cards++;
      } else {
        pending.push.apply(pending, lines.slice(i, close + 1));
      }
      i = close;
    }
    if (!cards) return null;
    flush();
    return out;
  }

  function render(text, markdownFn, lang) {
    const t = tr(lang);
    const md = typeof markdownFn === 'function' ? markdownFn : function (s) { return '<pre>' + esc(s) + '</pre>'; };
    if (typeof text !== 'string' || !text.trim()) return '';
    const envelope = envelopeHTML(text, md, t);
    if (envelope !== null) return envelope;
    if (ENVELOPE.test(text)) return md(text);
    const trimmed = text.trim();
    if (text.length <= MAX_CHARS && (trimmed[0] === '{' || trimmed[0] === '[')) {
      const tree = parse(trimmed);
      if (tree) return cardHTML(tree, text, t.response, t);
    }
    if (text.indexOf('```') >= 0 || text.indexOf('~~~') >= 0) {
      const fenced = fencedHTML(text, md, t);
      if (fenced !== null) return fenced;
    }
    return md(text);
  }

  // --- fold states and buttons ---

  function cardsOf(container) {
    return container ? Array.prototype.slice.call(container.querySelectorAll('.kj-card')) : [];
  }

  function snapshot(container) {
    const states = {};
    cardsOf(container).forEach(function (card, i) {
      const folds = [card].concat(Array.prototype.slice.call(card.querySelectorAll('details[data-kj-path]')));
      for (const d of folds) states[i + '|' + d.getAttribute('data-kj-path')] = d.open;
    });
    return states;
  }

  function defaultCopy(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
    return Promise.reject(new Error('clipboard unavailable'));
  }

  function wire(container, copyFn, states) {
    const copy = typeof copyFn === 'function' ? copyFn : defaultCopy;
    cardsOf(container).forEach(function (card, i) {
      if (states) {
        const folds = [card].concat(Array.prototype.slice.call(card.querySelectorAll('details[data-kj-path]')));
        for (const d of folds) {
          const k = i + '|' + d.getAttribute('data-kj-path');
          if (Object.prototype.hasOwnProperty.call(states, k)) d.open = !!states[k];
        }
      }
      const button = card.querySelector('.kj-copy');
      const src = card.querySelector('.kj-src');
      if (button && src && !button.kjWired) {
        button.kjWired = true;
        button.addEventListener('click', function (ev) {
          // The button sits in the summary; copying must not fold the card.
          ev.preventDefault();
          ev.stopPropagation();
          copy(src.textContent, button);
        });
      }
    });
    if (!container) return;
    for (const button of container.querySelectorAll('.kmd-copy')) {
      if (button.kjWired) continue;
      button.kjWired = true;
      button.addEventListener('click', function () {
        const code = button.closest('.kmd-code');
        const el = code && code.querySelector('code');
        if (el) copy(el.textContent, button);
      });
    }
  }

  window.KeltoJSON = { parse: parse, render: render, snapshot: snapshot, wire: wire, objectEnd: objectEnd };
})();
