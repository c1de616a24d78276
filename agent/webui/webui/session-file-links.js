// File references in chat messages: download links of the conversation file browser become
// "Show in files" buttons that open the file panel at the file.
(function () {
  'use strict';

  const TEXTS = {
    en: { show: 'Show in files', title: 'Show in conversation files: ' },
    he: { show: 'הצגה בקבצים', title: 'הצגה בקבצי השיחה: ' },
  };
  const ROUTE = '/ui/api/session-files';
  // Relative links resolve against a base of no meaning; only their path and query count.
  const BASE = 'http://kelto.invalid/';
  const CONTROL = /[\u0000-\u001f\u007f]/;

  function texts() {
    const host = window.KeltoFilesHost;
    return host && host.lang && host.lang() === 'he' ? TEXTS.he : TEXTS.en;
  }

  function parse(link) {
    if (typeof link !== 'string') return null;
    if (!/^https?:\/\//i.test(link) && !link.startsWith(ROUTE + '?')) return null;
    if (link.indexOf('#') >= 0) return null;
    let u;
    try {
      u = new URL(link, BASE);
    } catch (e) {
      return null;
    }
    if (u.pathname !== ROUTE || u.username || u.password) return null;
    const q = u.searchParams;
    for (const k of ['action', 'path', 'session_key', 'workspace']) if (q.getAll(k).length > 1) return null;
    if (q.get('action') !== 'download') return null;
    const session = q.get('session_key') || '';
    if (session.length > 256 || !/^(?:webui|subagent):[\w:-]+$/.test(session)) return null;
    const raw = q.get('path') || '';
    if (!raw || raw.length > 4096 || raw[0] === '/' || raw[0] === '\\' || raw.indexOf('\\') >= 0) return null;
    if (CONTROL.test(raw) || /^[A-Za-z]:/.test(raw)) return null;
    const parts = raw.split('/');
    if (parts.some((p) => p === '' || p === '..') || parts[parts.length - 1] === '.') return null;
    const workspace = q.get('workspace') || '';
    if (CONTROL.test(workspace)) return null;
    return { path: parts.filter((p) => p !== '.').join('/'), session: session, workspace: workspace };
  }

  // Markdown links and images (target optionally in angle brackets), then bare links.
  const MD = /!?\[([^\]\n]*)\]\(\s*<?([^()\s<>]+)>?\s*\)/g;
  const BARE = /(?:https?:\/\/|\/ui\/api\/session-files\?)[^\s<>"'`]+/gi;
  const TRAIL = '.,;!?)]';

  function references(text) {
    const found = [];
    const s = String(text || '');
    let m;
    MD.lastIndex = 0;
    while ((m = MD.exec(s))) {
      const ref = parse(m[2]);
      if (ref) found.push({ start: m.index, end: m.index + m[0].length, ref: ref });
    }
    BARE.lastIndex = 0;
    while ((m = BARE.exec(s))) {
      let link = m[0];
      while (link && TRAIL.indexOf(link[link.length - 1]) >= 0) link = link.slice(0, -1);
      const start = m.index;
      const end = start + link.length;
      if (found.some((f) => start < f.end && end > f.start)) continue;
      const ref = parse(link);
      if (ref) found.push({ start: start, end: end, ref: ref });
    }
    return found.sort((a, b) => a.start - b.start);
  }

  const SKIP = 'pre, code, a, button, input, textarea, select, [class*="kj-"], [contenteditable]';

  function button(ref) {
    const t = texts();
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'kfile-ref';
    b.title = t.title + ref.path;
    const name = document.createElement('span');
    name.className = 'kfile-ref-name';
    name.textContent = ref.path.split('/').pop();
    const label = document.createElement('span');
    label.className = 'kfile-ref-label';
    label.textContent = t.show;
    b.append(name, label);
    b.addEventListener('click', (e) => {
      e.preventDefault();
      if (window.KeltoFiles) window.KeltoFiles.reveal(ref);
    });
    return b;
  }

  function decorate(root) {
    if (!root) return;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode(node) {
        const parent = node.parentElement;
        if (!parent || parent.closest(SKIP)) return NodeFilter.FILTER_REJECT;
        return node.nodeValue.indexOf('session-files') >= 0 ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
      },
    });
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    for (const node of nodes) {
      const text = node.nodeValue;
      const refs = references(text);
      if (!refs.length) continue;
      const frag = document.createDocumentFragment();
      let at = 0;
      for (const r of refs) {
        if (r.start > at) frag.append(text.slice(at, r.start));
        frag.append(button(r.ref));
        at = r.end;
      }
      if (at < text.length) frag.append(text.slice(at));
      node.replaceWith(frag);
    }
  }

  window.KeltoFileLinks = { parse: parse, references: references, decorate: decorate };
})();
