// Message text to sanitised HTML. Only this script may turn message text into markup.
// Needs json-viewer.js loaded first.
(function () {
  'use strict';

  const TEXT = {
    en: {
      copy: 'Copy',
      stopped: 'Stopped before completion',
      stoppedApproval: 'Stopped while waiting for approval',
      searching: 'searching…',
      sources: '{n} sources',
      helper: 'plimbo search helper',
      dismissed: 'Question dismissed · No reply sent',
    },
    he: {
      copy: 'העתקה',
      stopped: 'נעצר לפני הסיום',
      stoppedApproval: 'נעצר בזמן המתנה לאישור',
      searching: 'מחפש…',
      sources: '{n} מקורות',
      helper: 'עוזר החיפוש של plimbo',
      dismissed: 'השאלה נדחתה · לא נשלחה תשובה',
    },
  };

  const ALLOWED_TAGS = ['p', 'br', 'b', 'strong', 'em', 'del', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol',
    'li', 'blockquote', 'hr', 'pre', 'code', 'div', 'span', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a',
    'img', 'button', 'input'];
  const ALLOWED_ATTR = ['class', 'dir', 'href', 'title', 'target', 'rel', 'src', 'alt', 'loading', 'type',
    'disabled', 'checked', 'start', 'aria-hidden'];

  // Image routes of the agent that serve only image or file bytes; every other /ui/api/ path
  // (logout, settings writes...) must never be requested by an <img>.
  const IMAGE_ROUTES = ['/ui/api/image', '/ui/api/wsfile', '/ui/api/session-files'];

  function tr(lang) {
    return lang === 'he' ? TEXT.he : TEXT.en;
  }

  function esc(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  function hasBadChar(addr) {
    return /[\u0000-\u0020\u007f]/.test(addr);
  }

  function safeLink(addr) {
    if (typeof addr !== 'string' || !addr || hasBadChar(addr)) return false;
    if (!/^https?:\/\//i.test(addr)) return false;
    try {
      const u = new URL(addr);
      return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '';
    } catch (e) {
      return false;
    }
  }

  function safeLocalImage(addr) {
    const m = /^(\/ui\/api\/[a-z-]+)(\?[^#]*)?$/.exec(addr);
    if (!m || IMAGE_ROUTES.indexOf(m[1]) < 0) return false;
    let u;
    try {
      u = new URL(addr, location.origin);
    } catch (e) {
      return false;
    }
    if (u.origin !== location.origin || u.pathname !== m[1]) return false;
    if (m[1] === '/ui/api/session-files') {
      const actions = u.searchParams.getAll('action');
      return actions.length === 1 && actions[0] === 'download';
    }
    return true;
  }

  function safeImage(addr) {
    if (typeof addr !== 'string' || !addr || hasBadChar(addr)) return false;
    if (safeLink(addr)) return true;
    if (/^data:image\/(png|jpeg|gif|webp|avif|bmp);base64,[A-Za-z0-9+/]+={0,2}$/i.test(addr)) return true;
    return safeLocalImage(addr);
  }

  function alignClass(align) {
    return align === 'left' || align === 'center' || align === 'right' ? ' class="kmd-align-' + align + '"' : '';
  }

  function makeParser(assistant, lang, images) {
    const t = tr(lang);
    const renderer = {
      html(token) {
        if (token.block) return '<pre class="kmd-raw" dir="auto">' + esc(token.text.replace(/\n+$/, '')) + '</pre>';
        return esc(token.text);
      },
      strong(token) {
        return '<b>' + this.parser.parseInline(token.tokens) + '</b>';
      },
      heading(token) {
        return '<h' + token.depth + ' dir="auto">' + this.parser.parseInline(token.tokens) + '</h' + token.depth + '>';
      },
      paragraph(token) {
        return '<p dir="auto">' + this.parser.parseInline(token.tokens) + '</p>';
      },
      list(token) {
        const tag = token.ordered ? 'ol' : 'ul';
        const start = token.ordered && token.start !== 1 && token.start !== '' ? ' start="' + Number(token.start) + '"' : '';
        let body = '';
        for (const item of token.items) body += this.listitem(item);
        return '<' + tag + start + ' dir="auto">' + body + '</' + tag + '>';
      },
      listitem(item) {
        return '<li dir="auto">' + this.parser.parse(item.tokens) + '</li>';
      },
      blockquote(token) {
        return '<blockquote dir="auto">' + this.parser.parse(token.tokens) + '</blockquote>';
      },
      code(token) {
        const code = String(token.text).replace(/\n$/, '');
        const lang = (token.lang || '').trim().split(/\s+/)[0];
        return '<div class="kmd-code"><div class="kmd-code-bar"><span class="kmd-code-lang">' + esc(lang) +
          '</span><button type="button" class="kmd-copy ki ki-copy" title="' + esc(t.copy) + '"></button></div>' +
          '<pre dir="ltr"><code>' + esc(code) + '</code></pre></div>';
      },
      table(token) {
        const cell = (c, tag) => '<' + tag + alignClass(c.align) + ' dir="auto">' + this.parser.parseInline(c.tokens) + '</' + tag + '>';
        let head = '<tr>';
        for (const c of token.header) head += cell(c, 'th');
        head += '</tr>';
        let body = '';
        for (const row of token.rows) {
          body += '<tr>';
          for (const c of row) body += cell(c, 'td');
          body += '</tr>';
        }
        return '<div class="kmd-table"><table><thead>' + head + '</thead>' + (body ? '<tbody>' + body + '</tbody>' : '') +
          '</table></div>';
      },
      link(token) {
        // File links stay text for the file-link decorator, unsafe ones are shown as written.
        if (/^\/ui\/api\/session-files/.test(token.href) || !safeLink(token.href)) return esc(token.raw);
        return '<a href="' + esc(token.href) + '" title="' + esc(token.href) + '" target="_blank" rel="noopener noreferrer">' +
          this.parser.parseInline(token.tokens) + '</a>';
      },
      image(token) {
        if (!images || !safeImage(token.href)) return esc(token.raw);
        return '<img src="' + esc(token.href) + '" alt="' + esc(token.text) + '" loading="lazy">';
      },
    };
    // Bare URLs stay text, so half-streamed addresses never become links.
    const tokenizer = { url() { return undefined; } };
    return new marked.Marked({ gfm: true, breaks: true, renderer: renderer, tokenizer: tokenizer });
  }

  const parsers = new Map();
  function parserFor(assistant, lang, images) {
    const key = (assistant ? 'a' : 'u') + '|' + lang + '|' + (images ? 'i' : 'n');
    let p = parsers.get(key);
    if (!p) {
      p = makeParser(assistant, lang, images);
      parsers.set(key, p);
    }
    return p;
  }

  function haveLibraries() {
    return typeof marked !== 'undefined' && marked && typeof marked.Marked === 'function' &&
      typeof DOMPurify !== 'undefined' && DOMPurify && typeof DOMPurify.sanitize === 'function';
  }

  function escapedBlock(text) {
    return '<p dir="auto">' + esc(text).replace(/\n/g, '<br>') + '</p>';
  }

  // Markdown of one text part, sanitised; no wrapper.
  function markdownPart(text, opts) {
    if (!haveLibraries()) return escapedBlock(text);
    const html = parserFor(opts.assistant, opts.lang, opts.images).parse(text);
    return DOMPurify.sanitize(html, {
      ALLOWED_TAGS: ALLOWED_TAGS,
      ALLOWED_ATTR: ALLOWED_ATTR,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
    });
  }

  const RTL_CHAR = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
  const LTR_CHAR = /[A-Za-z\u00c0-\u024f\u0370-\u03ff\u0400-\u04ff]/;

  function firstStrong(text) {
    for (const ch of text) {
      if (RTL_CHAR.test(ch)) return 'rtl';
      if (LTR_CHAR.test(ch)) return 'ltr';
    }
    return 'ltr';
  }

  // Auto-direction elements get a fixed direction from the browser's detection on a text-only
  // probe (nested elements would otherwise hide their text from the outer one). The markup stays
  // in an inert template meanwhile, so nothing loads or runs.
  function directionOf(text) {
    const probe = document.createElement('div');
    probe.setAttribute('dir', 'auto');
    probe.textContent = text;
    try {
      return probe.matches(':dir(rtl)') ? 'rtl' : 'ltr';
    } catch (e) {
      return firstStrong(text);
    }
  }

  function wrap(inner, cls) {
    const tpl = document.createElement('template');
    tpl.innerHTML = '<div class="' + cls + '">' + inner + '</div>';
    const wrapper = tpl.content.firstElementChild;
    const targets = [wrapper];
    for (const el of wrapper.querySelectorAll('[dir="auto"]')) if (el.tagName !== 'A') targets.push(el);
    const dirs = targets.map(function (el) { return directionOf(el.textContent); });
    targets.forEach(function (el, i) { el.setAttribute('dir', dirs[i]); });
    return wrapper.outerHTML;
  }

  // --- assistant text ---

  const CYCLE_RECEIPT = /^⟲ cycle \d+ · next [^\n]*$/m;
  const STOP_LINE = /^⛔\ufe0f?[ \t]*(Stopped before completion\.|Stopped while waiting for a tool-round decision\.|stopped|נעצר)[^\n]*$/gm;
  const AUX_START = /^plimbo_aux_([A-Za-z0-9_]+):([^{\n]*)(\s*)/gm;

  function searchLabel(name) {
    return name.replace(/_/g, ' ').trim();
  }

  function clip(s, n) {
    return s.length > n ? s.slice(0, n) + '…' : s;
  }

  // The icons of icons.css: an emoji needs a font that the system may lack.
  const ICON_SEARCH = '<span class="ki ki-search"></span> ';

  function searchMarkerHTML(name, source, t, opts) {
    const label = searchLabel(name);
    let data = null;
    try {
      data = JSON.parse(source);
    } catch (e) { /* shown as text below */ }
    const sources = data && Array.isArray(data.sources) ? data.sources : data && Array.isArray(data.results) ? data.results : null;
    let summary = label;
    if (sources && sources.length) summary += ' · ' + t.sources.replace('{n}', String(sources.length));
    summary += ' · ' + t.helper;
    let body;
    if (sources && sources.length) {
      body = '<ol class="kmd-search-sources">';
      for (const s of sources.slice(0, 10)) {
        const item = s && typeof s === 'object' ? s : { title: String(s) };
        const url = typeof item.url === 'string' ? item.url : typeof item.link === 'string' ? item.link : '';
        const title = String(item.title || url || '');
        const raw = typeof item.content === 'string' ? item.content : typeof item.snippet === 'string' ? item.snippet : '';
        const excerpt = clip(raw.replace(/\s+/g, ' ').trim(), 160);
        body += '<li dir="auto">' + (safeLink(url)
          ? '<a href="' + esc(url) + '" title="' + esc(url) + '" target="_blank" rel="noopener noreferrer">' + esc(title) + '</a>'
          : esc(title)) + (excerpt ? '<div class="kmd-search-excerpt">' + esc(excerpt) + '</div>' : '') + '</li>';
      }
      body += '</ol>';
    } else {
      const text = data !== null ? JSON.stringify(data, null, 2) : source;
      body = '<pre class="kmd-search-raw" dir="ltr">' + esc(clip(text, 4000)) + '</pre>';
    }
    return '<details class="kmd-search"><summary>' + ICON_SEARCH + esc(summary) + '</summary>' + body + '</details>';
  }

  function liveMarkerHTML(name, t) {
    return '<div class="kmd-search kmd-search-live">' + ICON_SEARCH + esc(searchLabel(name) + ' · ' + t.searching) + '</div>';
  }

  // Splits at search markers: [{text}] and [{html}] parts in order.
  function splitSearch(text, t, opts) {
    const parts = [];
    let pos = 0;
    AUX_START.lastIndex = 0;
    let m;
    while ((m = AUX_START.exec(text))) {
      const brace = m.index + m[0].length;
      if (brace < text.length && text[brace] !== '{') continue;
      if (m.index > pos) parts.push({ text: text.slice(pos, m.index) });
      if (brace >= text.length) {
        parts.push({ html: liveMarkerHTML(m[1], t) });
        return parts;
      }
      const end = KeltoJSON.objectEnd(text, brace, Infinity);
      if (end < 0) {
        parts.push({ html: liveMarkerHTML(m[1], t) });
        return parts;
      }
      parts.push({ html: searchMarkerHTML(m[1], text.slice(brace, end), t, opts) });
      pos = end;
      AUX_START.lastIndex = end;
    }
    if (pos < text.length) parts.push({ text: text.slice(pos) });
    return parts;
  }

  // Stop notes split the text, so they never go through Markdown.
  function splitStops(text, t) {
    const parts = [];
    let pos = 0;
    STOP_LINE.lastIndex = 0;
    let m;
    while ((m = STOP_LINE.exec(text))) {
      if (m.index > pos) parts.push({ text: text.slice(pos, m.index) });
      const note = m[1] === 'Stopped while waiting for a tool-round decision.' ? t.stoppedApproval : t.stopped;
      parts.push({ html: '<div class="kmd-stop" dir="auto"><span class="ki ki-stop"></span> ' + esc(note) + '</div>' });
      pos = m.index + m[0].length;
    }
    if (pos < text.length) parts.push({ text: text.slice(pos) });
    return parts;
  }

  function askUser(text) {
    if (typeof text !== 'string') return null;
    const open = text.indexOf('<<<ASK_USER');
    if (open < 0) return null;
    const close = text.indexOf('ASK_USER>>>', open + '<<<ASK_USER'.length);
    if (close < 0) return { incomplete: true, before: text.slice(0, open) };
    let data;
    try {
      data = JSON.parse(text.slice(open + '<<<ASK_USER'.length, close).trim());
    } catch (e) {
      return null;
    }
    if (!data || typeof data !== 'object' || !Array.isArray(data.questions) || data.questions.length === 0) return null;
    return { before: text.slice(0, open), after: text.slice(close + 'ASK_USER>>>'.length), data: data };
  }

  // Read-only view of a question block; the interactive card belongs to the page.
  function questionHTML(data) {
    let html = '<div class="kmd-ask">';
    for (const q of data.questions) {
      if (!q || typeof q !== 'object') continue;
      if (q.header) html += '<div class="kmd-ask-header" dir="auto">' + esc(q.header) + '</div>';
      if (q.question) html += '<div class="kmd-ask-question" dir="auto">' + esc(q.question) + '</div>';
      if (Array.isArray(q.options) && q.options.length) {
        html += '<ul class="kmd-ask-options">';
        for (const o of q.options) {
          const label = o && typeof o === 'object' ? o.label : o;
          if (label != null) html += '<li dir="auto">' + esc(label) + '</li>';
        }
        html += '</ul>';
      }
    }
    return html + '</div>';
  }

  function typingDots() {
    return '<span class="kmd-typing" aria-hidden="true"><span></span><span></span><span></span></span>';
  }

  function assistantBody(text, opts) {
    const t = tr(opts.lang);
    const receipt = CYCLE_RECEIPT.exec(text);
    if (receipt) text = text.slice(0, receipt.index);
    if (!text.trim()) return '';

    const ask = askUser(text);
    let tail = '';
    if (ask && ask.incomplete) {
      text = ask.before;
      tail = typingDots();
    } else if (ask) {
      return assistantText(ask.before, opts, t) +
        (opts.dismissed ? '<div class="kmd-ask-dismissed">' + esc(t.dismissed) + '</div>' : questionHTML(ask.data)) +
        assistantText(ask.after, opts, t);
    }
    return assistantText(text, opts, t) + tail;
  }

  function assistantText(text, opts, t) {
    let html = '';
    const md = function (s) { return markdownPart(s, opts); };
    for (const part of splitSearch(text, t, opts)) {
      if (part.html) {
        html += part.html;
        continue;
      }
      for (const piece of splitStops(part.text, t)) {
        if (piece.html) html += piece.html;
        else if (piece.text.trim()) html += KeltoJSON.render(piece.text, md, opts.lang);
      }
    }
    return html;
  }

  function render(text, options) {
    const o = options || {};
    const opts = {
      assistant: !!o.assistant,
      lang: o.lang === 'he' ? 'he' : 'en',
      images: o.images !== false,
      dismissed: !!o.dismissed,
    };
    if (typeof text !== 'string') text = text == null ? '' : String(text);
    if (!text.trim()) return '';
    if (!haveLibraries()) return '<div class="kmd" dir="auto">' + escapedBlock(text) + '</div>';
    const inner = opts.assistant ? assistantBody(text, opts) : markdownPart(text, opts);
    if (!inner) return '';
    return wrap(inner, opts.assistant ? 'kmd kmd-assistant' : 'kmd');
  }

  window.KeltoMarkdown = {
    render: render,
    askUser: askUser,
    escape: esc,
    safeLink: safeLink,
    safeImage: safeImage,
  };
})();
