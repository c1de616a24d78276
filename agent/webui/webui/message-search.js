// Message search: a modal panel over the open conversation, its project or every conversation,
// live and archived, with an optional model-assisted mode and the archive's totals and purge.
// Hit texts are written by people and models: they reach the page only through the sanitising
// Markdown renderer, and highlighting only splits text nodes, never rebuilds markup.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      title: 'Search messages',
      close: 'Close',
      session: 'This conversation',
      project: 'This project',
      all: 'All conversations',
      onlyProject: 'Searching only in project: {n}',
      regular: '🔍 Regular search',
      ai: '✦ AI search',
      placeholder: 'Search messages…',
      aiPlaceholder: 'Find the conversation where I worked on my smart home…',
      find: 'Find conversations',
      cancel: 'Cancel',
      checking: 'Checking AI search availability…',
      aiOn: 'Uses Plimbo’s helper model with your query and short matching excerpts. Runs only when you submit.',
      aiOff: 'AI search needs a Plimbo key in Settings. Regular search is available.',
      tooShort: 'Type at least 2 characters',
      aiHint: 'Describe what you remember, then press Enter or Find conversations.',
      tooLong: 'Use up to 600 characters.',
      aiRunning: 'Finding and comparing relevant conversations…',
      aiFailed: 'AI search could not finish.',
      useRegular: 'Use regular search',
      none: 'No results',
      aiNone: 'No matching conversations found. Try another description or a wider scope.',
      count: 'Showing {n} results',
      aiCount: '{n} matching conversations · ranked by AI',
      terms: 'Searched for: ',
      limited: 'Some matches were omitted to keep the search bounded. Narrow the scope or describe the topic more precisely.',
      you: 'you',
      agent: 'agent',
      deleted: 'deleted',
      'reason.clear': 'cleared',
      'reason.session': 'session deleted',
      'reason.compact': 'compacted',
      'reason.restore': 'restored',
      read: 'Read message',
      collapse: 'Collapse message',
      open: 'Open in conversation',
      tooOld: 'Too old to be loaded in the view - the full text is shown here',
      archive: 'Archive: {n} deleted messages · kept {d} days',
      archiveForever: 'Archive: {n} deleted messages · kept forever',
      purge: 'Empty archive',
      purgeAsk: 'Permanently delete all {n} archived messages? This cannot be undone.',
      purged: 'Archive emptied ({n} messages)',
    },
    he: {
      title: 'חיפוש הודעות',
      close: 'סגירה',
      session: 'השיחה הזו',
      project: 'הפרויקט הזה',
      all: 'כל השיחות',
      onlyProject: 'חיפוש רק בפרויקט: {n}',
      regular: '🔍 חיפוש רגיל',
      ai: '✦ חיפוש AI',
      placeholder: 'חיפוש הודעות…',
      aiPlaceholder: 'למצוא את השיחה שבה עבדתי על הבית החכם…',
      find: 'מציאת שיחות',
      cancel: 'ביטול',
      checking: 'בודק אם חיפוש AI זמין…',
      aiOn: 'משתמש במודל העזר של Plimbo עם השאילתה וקטעים קצרים תואמים. פועל רק כששולחים.',
      aiOff: 'חיפוש AI דורש מפתח Plimbo בהגדרות. החיפוש הרגיל זמין.',
      tooShort: 'הקלידו לפחות 2 תווים',
      aiHint: 'תארו מה שאתם זוכרים, ואז הקישו Enter או מציאת שיחות.',
      tooLong: 'עד 600 תווים.',
      aiRunning: 'מחפש ומשווה שיחות רלוונטיות…',
      aiFailed: 'חיפוש ה-AI לא הסתיים.',
      useRegular: 'חיפוש רגיל',
      none: 'אין תוצאות',
      aiNone: 'לא נמצאו שיחות מתאימות. נסו תיאור אחר או היקף רחב יותר.',
      count: 'מוצגות {n} תוצאות',
      aiCount: '{n} שיחות מתאימות · מדורגות על ידי AI',
      terms: 'חיפשתי: ',
      limited: 'חלק מההתאמות הושמטו כדי לתחום את החיפוש. צמצמו את ההיקף או תארו את הנושא בדיוק רב יותר.',
      you: 'אתם',
      agent: 'הסוכן',
      deleted: 'נמחקה',
      'reason.clear': 'נוקתה',
      'reason.session': 'השיחה נמחקה',
      'reason.compact': 'נדחסה',
      'reason.restore': 'שוחזרה',
      read: 'קריאת ההודעה',
      collapse: 'כיווץ ההודעה',
      open: 'פתיחה בשיחה',
      tooOld: 'ישנה מכדי להיטען בתצוגה - הטקסט המלא מוצג כאן',
      archive: 'ארכיון: {n} הודעות שנמחקו · נשמרות {d} ימים',
      archiveForever: 'ארכיון: {n} הודעות שנמחקו · נשמרות לתמיד',
      purge: 'ריקון הארכיון',
      purgeAsk: 'למחוק לצמיתות את כל {n} ההודעות שבארכיון? אי אפשר לבטל זאת.',
      purged: 'הארכיון רוקן ({n} הודעות)',
    },
  };

  const TYPING_MS = 250;
  const FOCUS_MS = 40;
  const FLASH_MS = 2200;
  const AI_MAX = 600;
  const SCOPES = ['session', 'project', 'all'];

  const str = (v) => (typeof v === 'string' ? v : '');
  const list = (v) => (Array.isArray(v) ? v : []);
  const runes = (s) => Array.from(s).length;

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  function button(cls, text) {
    const b = node('button', cls, text);
    b.type = 'button';
    return b;
  }

  // A stored time without "T" uses its first blank as the separator and means UTC.
  function readTime(text) {
    let s = str(text).trim();
    if (!s) return null;
    if (!s.includes('T')) {
      s = s.replace(' ', 'T');
      if (!/(Z|[+-]\d\d:?\d\d)$/.test(s)) s += 'Z';
    }
    const d = new Date(s);
    return isNaN(d.getTime()) ? null : d;
  }

  function locale(lang) {
    return lang === 'he' ? 'he-IL' : 'en-GB';
  }

  function dayAndTime(text, lang) {
    const d = readTime(text);
    if (!d) return str(text).slice(0, 16);
    return new Intl.DateTimeFormat(locale(lang), { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(d);
  }

  function hoursMinutes(text, lang) {
    const d = readTime(text);
    if (!d) return str(text).slice(0, 10);
    return new Intl.DateTimeFormat(locale(lang), { hour: '2-digit', minute: '2-digit' }).format(d);
  }

  function escapeRe(s) {
    return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // Wraps each literal, case-blind occurrence of a term in a mark. Only text nodes are split, so
  // markup, attributes and link addresses are never touched, and buttons and marks are skipped.
  function highlight(root, terms) {
    const words = [...new Set(list(terms).map((w) => str(w).trim()).filter(Boolean))].sort((a, b) => b.length - a.length);
    if (!words.length) return;
    const re = new RegExp(words.map(escapeRe).join('|'), 'giu');
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => (n.parentElement && n.parentElement.closest('button, mark, script, style') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    const texts = [];
    while (walker.nextNode()) texts.push(walker.currentNode);
    for (const t of texts) {
      const value = t.nodeValue;
      re.lastIndex = 0;
      let m;
      let last = 0;
      const frag = document.createDocumentFragment();
      while ((m = re.exec(value)) !== null) {
        if (!m[0]) {
          re.lastIndex++;
          continue;
        }
        if (m.index > last) frag.appendChild(document.createTextNode(value.slice(last, m.index)));
        frag.appendChild(node('mark', 'search-hit', m[0]));
        last = m.index + m[0].length;
      }
      if (!last) continue;
      if (last < value.length) frag.appendChild(document.createTextNode(value.slice(last)));
      t.parentNode.replaceChild(frag, t);
    }
  }

  // The renderer's output without anything to press or follow: a folded hit is only to read.
  function renderSnippet(text, lang) {
    const box = node('div', 'search-snippet');
    box.innerHTML = renderMarkdown(text, lang, false);
    for (const b of box.querySelectorAll('button, input, select, textarea')) b.remove();
    for (const img of box.querySelectorAll('img')) img.replaceWith(document.createTextNode(img.getAttribute('alt') || ''));
    for (const a of box.querySelectorAll('a')) a.replaceWith(document.createTextNode(a.textContent));
    return box;
  }

  function renderMarkdown(text, lang, images) {
    const M = window.KeltoMarkdown;
    if (M) return M.render(text, { lang: lang, images: images });
    const d = document.createElement('div');
    d.textContent = text;
    return d.innerHTML;
  }

  // host: api(path, opts) -> Promise, lang(), session(), projectOf(key), projectName(id),
  // sessionName(key), open(key) -> Promise (selects and loads the conversation), messages(),
  // stopFollowing(), notice(text, isError), focusComposer(), copy(text)
  function mount(host) {
    const st = {
      open: false,
      scope: 'session',
      projectId: '',
      timer: 0,
      seq: 0,
      mode: 'regular',
      aiAvailable: null,
      ctl: null,
      aiRunning: false,
      deletedCount: 0,
      terms: [],
    };
    const t = (key, vars) => {
      const set = TEXTS[host.lang() === 'he' ? 'he' : 'en'];
      let s = set[key] !== undefined ? set[key] : TEXTS.en[key] !== undefined ? TEXTS.en[key] : key;
      for (const [k, v] of Object.entries(vars || {})) s = s.split('{' + k + '}').join(String(v));
      return s;
    };

    const el = {};
    el.root = node('div', 'search-panel');
    el.root.id = 'message-search';
    el.root.hidden = true;
    const box = node('div', 'search-box');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const head = node('header', 'search-head');
    el.title = node('h2', 'search-title');
    el.close = button('search-close', '✕');
    head.append(el.title, el.close);
    el.scopes = node('div', 'search-scopes');
    el.scopes.setAttribute('role', 'radiogroup');
    el.projectNote = node('div', 'search-project-note');
    el.modes = node('div', 'search-modes');
    el.modes.setAttribute('role', 'radiogroup');
    const row = node('div', 'search-query-row');
    el.query = node('input', 'search-query');
    el.query.type = 'search';
    el.query.autocomplete = 'off';
    el.query.spellcheck = false;
    el.find = button('search-find');
    el.cancel = button('search-cancel');
    row.append(el.query, el.find, el.cancel);
    el.aiNote = node('div', 'search-ai-note');
    el.results = node('div', 'search-results');
    el.results.setAttribute('aria-live', 'polite');
    el.foot = node('footer', 'search-foot');
    el.stats = node('span', 'search-stats');
    el.purge = button('search-purge');
    el.foot.append(el.stats, el.purge);
    box.append(head, el.scopes, el.projectNote, el.modes, row, el.aiNote, el.results, el.foot);
    el.root.appendChild(box);
    document.body.appendChild(el.root);

    el.close.addEventListener('click', close);
    el.root.addEventListener('click', (ev) => {
      if (ev.target === el.root) close();
    });
    // On the document: a button disabled under the focus leaves it on the body.
    document.addEventListener('keydown', (ev) => {
      if (st.open && ev.key === 'Escape') {
        ev.preventDefault();
        close();
      }
    });
    el.query.addEventListener('input', () => {
      cancel();
      clearTimeout(st.timer);
      if (st.mode === 'regular') st.timer = setTimeout(() => run(false), TYPING_MS);
      else run(false);
    });
    el.query.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' || ev.isComposing || st.aiRunning) return;
      ev.preventDefault();
      clearTimeout(st.timer);
      run(true);
    });
    el.find.addEventListener('click', () => run(true));
    el.cancel.addEventListener('click', () => {
      cancel();
      st.aiRunning = false;
      drawMode();
      run(false);
    });
    el.purge.addEventListener('click', purge);

    function cancel() {
      st.seq++;
      if (st.ctl) st.ctl.abort();
      st.ctl = null;
    }

    function drawScopes() {
      el.title.textContent = t('title');
      el.close.title = t('close');
      el.close.setAttribute('aria-label', t('close'));
      el.scopes.textContent = '';
      for (const s of SCOPES) {
        if (s === 'project' && !st.projectId) continue;
        const b = button('search-scope', t(s));
        b.dataset.scope = s;
        b.setAttribute('role', 'radio');
        b.setAttribute('aria-checked', s === st.scope ? 'true' : 'false');
        b.classList.toggle('on', s === st.scope);
        b.addEventListener('click', () => chooseScope(s));
        el.scopes.appendChild(b);
      }
      el.projectNote.hidden = st.scope !== 'project' || !st.projectId;
      el.projectNote.textContent = st.projectId ? t('onlyProject', { n: host.projectName(st.projectId) || st.projectId }) : '';
      el.foot.hidden = st.scope === 'project';
    }

    function drawMode() {
      el.modes.textContent = '';
      for (const m of ['regular', 'ai']) {
        const b = button('search-mode', t(m));
        b.dataset.mode = m;
        b.setAttribute('role', 'radio');
        b.setAttribute('aria-checked', m === st.mode ? 'true' : 'false');
        b.classList.toggle('on', m === st.mode);
        b.addEventListener('click', () => chooseMode(m));
        el.modes.appendChild(b);
      }
      const ai = st.mode === 'ai';
      el.query.placeholder = ai ? t('aiPlaceholder') : t('placeholder');
      el.find.textContent = t('find');
      el.find.hidden = !ai;
      el.find.disabled = st.aiRunning || st.aiAvailable !== true;
      el.cancel.textContent = t('cancel');
      el.cancel.hidden = !ai || !st.aiRunning;
      el.aiNote.hidden = !ai;
      el.aiNote.textContent = st.aiAvailable === null ? t('checking') : st.aiAvailable ? t('aiOn') : t('aiOff');
    }

    function chooseScope(s) {
      if (s === 'project' && !st.projectId) return;
      clearTimeout(st.timer);
      st.scope = s;
      drawScopes();
      if (s !== 'project') readStats();
      run(false);
    }

    function chooseMode(m) {
      cancel();
      st.aiRunning = false;
      st.mode = m;
      drawMode();
      run(false);
      el.query.focus();
    }

    async function readAvailability() {
      let ok = false;
      try {
        const data = await host.api('search/smart');
        ok = !!(data && data.available === true);
      } catch (e) {
        ok = false;
      }
      st.aiAvailable = ok;
      if (st.open) drawMode();
    }

    async function readStats() {
      try {
        const data = await host.api('search?stats=1');
        const n = Number(data && data.deleted_count) || 0;
        const d = Number(data && data.retention_days) || 0;
        st.deletedCount = n;
        el.stats.textContent = d === 0 ? t('archiveForever', { n }) : t('archive', { n, d });
      } catch (e) {
        el.stats.textContent = '';
      }
      el.purge.textContent = t('purge');
      el.purge.disabled = st.deletedCount === 0;
    }

    async function purge() {
      const n = st.deletedCount;
      if (!n || !window.confirm(t('purgeAsk', { n }))) return;
      try {
        const data = await host.api('search', { body: { action: 'purge' } });
        host.notice(t('purged', { n: Number(data && data.purged) || 0 }), false);
      } catch (e) {
        host.notice('⚠ ' + e.message, true);
        return;
      }
      await readStats();
      run(false);
    }

    function show(...parts) {
      el.results.textContent = '';
      el.results.append(...parts);
    }

    async function run(submitted) {
      cancel();
      const my = st.seq;
      const q = el.query.value.trim();
      const ai = st.mode === 'ai';
      if (runes(q) < 2) return show(node('div', 'search-hint', t('tooShort')));
      if (ai && !submitted) return show(node('div', 'search-hint', t('aiHint')));
      if (ai && runes(q) > AI_MAX) return show(node('div', 'search-hint', t('tooLong')));
      if (ai && st.aiAvailable !== true) return show(node('div', 'search-hint', t('aiOff')));
      const params = { q: q, scope: st.scope };
      if (st.scope === 'project') params.project_id = st.projectId;
      else if (st.scope === 'session') params.session = host.session();
      const ctl = new AbortController();
      st.ctl = ctl;
      let data;
      try {
        if (ai) {
          st.aiRunning = true;
          drawMode();
          show(node('span', 'search-ai-mark', '✦ '), node('span', 'search-hint', t('aiRunning')));
          data = await host.api('search/smart', { body: params, signal: ctl.signal });
        } else {
          data = await host.api('search?' + new URLSearchParams(params).toString(), { signal: ctl.signal });
        }
      } catch (e) {
        if (my !== st.seq) return;
        st.ctl = null;
        if (ai) {
          st.aiRunning = false;
          drawMode();
          const back = button('search-use-regular', t('useRegular'));
          back.addEventListener('click', () => chooseMode('regular'));
          show(node('div', 'search-error', t('aiFailed')), back);
        } else {
          show(node('div', 'search-error', e.message));
        }
        return;
      }
      if (my !== st.seq) return;
      st.ctl = null;
      if (ai) {
        st.aiRunning = false;
        drawMode();
      }
      draw(data, ai, q);
    }

    function aiInfo(data) {
      const info = node('div', 'search-ai-info');
      const terms = list(data && data.terms).map(str).filter(Boolean);
      if (terms.length) {
        const line = node('div', 'search-terms', t('terms'));
        for (const w of terms) line.appendChild(node('span', 'search-term', w));
        info.appendChild(line);
      }
      if (data && data.limited) info.appendChild(node('div', 'search-limited', t('limited')));
      return info;
    }

    function draw(data, ai, q) {
      const hits = list(data && data.results).filter((h) => h && typeof h === 'object');
      st.terms = ai ? list(data && data.terms).map(str).filter(Boolean) : [q];
      const parts = [];
      if (!hits.length) {
        parts.push(node('div', 'search-none', ai ? t('aiNone') : t('none')));
        if (ai) parts.push(aiInfo(data));
        return show(...parts);
      }
      parts.push(node('div', 'search-count', ai ? t('aiCount', { n: hits.length }) : t('count', { n: hits.length })));
      if (ai) parts.push(aiInfo(data));
      for (const h of hits) parts.push(entry(h));
      show(...parts);
    }

    function reasonText(r) {
      const key = 'reason.' + r;
      return TEXTS.en[key] ? t(key) : r;
    }

    function entry(h) {
      const lang = host.lang();
      const item = node('article', 'search-item');
      item.dataset.id = String(h.id);
      item.dataset.session = str(h.session);
      const meta = node('div', 'search-meta');
      meta.appendChild(node('span', 'search-role', h.role === 'user' ? t('you') : t('agent')));
      meta.appendChild(node('span', 'search-where', str(h.title) || host.sessionName(str(h.session))));
      const when = node('time', 'search-when', dayAndTime(h.created_at, lang));
      when.title = str(h.created_at);
      meta.appendChild(when);
      const archived = !!h.deleted_at;
      if (archived) {
        item.classList.add('archived');
        meta.appendChild(node('span', 'search-deleted',
          '🗑 ' + t('deleted') + ' · ' + reasonText(str(h.reason)) + ' · ' + hoursMinutes(h.deleted_at, lang)));
      }
      item.appendChild(meta);
      if (str(h.match_reason)) item.appendChild(node('div', 'search-why', '✦ ' + h.match_reason));
      const snippet = renderSnippet(str(h.snippet), lang);
      highlight(snippet, st.terms);
      item.appendChild(snippet);
      const full = node('div', 'search-full');
      full.hidden = true;
      const actions = node('div', 'search-actions');
      const fold = button('search-fold', t('read'));
      fold.setAttribute('aria-expanded', 'false');
      let rendered = false;
      fold.addEventListener('click', () => {
        if (!rendered) {
          rendered = true;
          full.innerHTML = renderMarkdown(str(h.text), lang, true);
          highlight(full, st.terms);
        }
        full.hidden = !full.hidden;
        snippet.hidden = !full.hidden;
        fold.textContent = full.hidden ? t('read') : t('collapse');
        fold.setAttribute('aria-expanded', full.hidden ? 'false' : 'true');
      });
      full.addEventListener('click', (ev) => {
        const b = ev.target.closest && ev.target.closest('.kmd-copy');
        const code = b && b.closest('.kmd-code') && b.closest('.kmd-code').querySelector('code');
        if (code && host.copy) host.copy(code.textContent);
      });
      actions.appendChild(fold);
      if (!archived) {
        const go = button('search-open', t('open'));
        go.addEventListener('click', () => openHit(h, item, full, fold));
        actions.appendChild(go);
      }
      item.append(full, actions);
      return item;
    }

    async function openHit(h, item, full, fold) {
      const key = str(h.session);
      close(true);
      if (key && key !== host.session()) await host.open(key);
      const msg = host.messages().querySelector('.msg[data-id="' + CSS.escape(String(h.id)) + '"]');
      if (!msg) {
        host.notice(t('tooOld'), false);
        return;
      }
      host.stopFollowing();
      msg.scrollIntoView({ block: 'center' });
      msg.classList.add('search-flash');
      setTimeout(() => msg.classList.remove('search-flash'), FLASH_MS);
    }

    function open(projectId) {
      cancel();
      clearTimeout(st.timer);
      const given = str(projectId);
      st.projectId = given || str(host.projectOf(host.session()));
      if (given) {
        st.scope = 'project';
        el.query.value = '';
      } else if (st.scope === 'project' && !st.projectId) {
        st.scope = 'session';
      }
      st.open = true;
      el.root.hidden = false;
      st.aiAvailable = null;
      drawScopes();
      drawMode();
      readAvailability();
      if (st.scope !== 'project') readStats();
      setTimeout(() => {
        if (!st.open) return;
        el.query.focus();
        el.query.select();
        run(false);
      }, FOCUS_MS);
    }

    // The sidebar filter hands its words over: a regular search over everything.
    function openWith(query) {
      st.mode = 'regular';
      st.scope = 'all';
      el.query.value = str(query);
      open('');
    }

    function close(keepFocus) {
      if (!st.open) return;
      st.open = false;
      clearTimeout(st.timer);
      cancel();
      st.aiRunning = false;
      el.root.hidden = true;
      if (keepFocus !== true) host.focusComposer();
    }

    function toggle() {
      if (st.open) close();
      else open('');
    }

    return { open, openWith, close, toggle, isOpen: () => st.open };
  }

  window.KeltoMessageSearch = { mount: mount, highlight: highlight };
})();
