// Tool calls of one message, grouped by tool and shown as status chips.
(function () {
  'use strict';

  const STATUSES = ['succeeded', 'failed', 'blocked', 'canceled', 'unknown', 'pending'];
  const ICONS = { succeeded: '✓', failed: '✕', blocked: '⏸', canceled: '■', unknown: '?', pending: '⚙︎' };
  const LABELS = {
    en: {
      succeeded: 'succeeded', failed: 'failed', blocked: 'blocked', canceled: 'canceled', unknown: 'unknown',
      pending: 'running', now: 'Running now', last: 'Last tool', all: 'All calls',
      hint: 'Ordered by last use, newest at the end',
    },
    he: {
      succeeded: 'הצליח', failed: 'נכשל', blocked: 'נחסם', canceled: 'בוטל', unknown: 'לא ידוע',
      pending: 'פועל', now: 'פועל כעת', last: 'כלי אחרון', all: 'כל הקריאות',
      hint: 'לפי שימוש אחרון, החדש בסוף',
    },
  };

  // Anything unrecognised is unknown: a missing status must never read as success.
  function normalize(status) {
    const s = typeof status === 'string' ? status.trim().toLowerCase() : '';
    if (s === 'running') return 'pending';
    return STATUSES.indexOf(s) >= 0 ? s : 'unknown';
  }

  function isStart(status) {
    const s = typeof status === 'string' ? status.trim().toLowerCase() : '';
    return s === 'running' || s === 'pending';
  }

  function tracker() {
    const groups = [];
    const byId = new Map();

    function groupOf(name) {
      const key = name || 'tool';
      let g = groups.find(function (x) { return x.name === key; });
      if (!g) {
        g = { name: key, calls: [], detail: '', pulse: false };
        groups.push(g);
      }
      return g;
    }
    function toEnd(g) {
      const i = groups.indexOf(g);
      if (i >= 0 && i !== groups.length - 1) {
        groups.splice(i, 1);
        groups.push(g);
      }
    }

    return {
      groups: groups,
      has(id) {
        return id != null && id !== '' && byId.has(String(id));
      },
      add(name, status, id, detail, live) {
        if (this.has(id)) return false;
        const g = groupOf(name);
        const call = { id: id == null || id === '' ? null : String(id), status: status == null ? 'pending' : normalize(status), group: g };
        g.calls.push(call);
        if (detail != null) g.detail = String(detail);
        if (live) g.pulse = true;
        if (call.id) byId.set(call.id, call);
        toEnd(g);
        return true;
      },
      settle(name, status, id, detail) {
        let call = this.has(id) ? byId.get(String(id)) : null;
        if (!call) {
          const key = name || 'tool';
          const g = groups.find(function (x) { return x.name === key; });
          // An unknown id may only take a pending call that never had an id of its own.
          if (g) call = g.calls.find(function (c) { return c.status === 'pending' && (id == null || id === '' || c.id === null); });
        }
        if (!call) return false;
        call.status = normalize(status);
        const g = call.group;
        if (detail != null && g.calls[g.calls.length - 1] === call) g.detail = String(detail);
        return true;
      },
      observe(name, status, id, detail, live) {
        if (isStart(status)) return this.add(name, 'pending', id, detail, live);
        if (this.settle(name, status, id, detail)) return true;
        return this.add(name, status, id, detail, false);
      },
      finish() {
        for (const g of groups) for (const c of g.calls) if (c.status === 'pending') c.status = 'unknown';
      },
      total() {
        return groups.reduce(function (n, g) { return n + g.calls.length; }, 0);
      },
    };
  }

  function view(group, lang) {
    const l = lang === 'he' ? LABELS.he : LABELS.en;
    const counts = {};
    for (const s of STATUSES) counts[s] = 0;
    for (const c of group.calls) counts[c.status]++;
    const last = group.calls[group.calls.length - 1];
    const state = counts.pending > 0 ? 'pending' : last ? last.status : 'unknown';
    const parts = [];
    for (const s of STATUSES) if (counts[s]) parts.push(counts[s] + ' ' + l[s]);
    return {
      name: group.name,
      state: state,
      icon: ICONS[state],
      count: group.calls.length,
      times: group.calls.length > 1 ? '×' + group.calls.length : '',
      counts: counts,
      summary: parts.join(' · '),
      showSummary: counts.succeeded !== group.calls.length,
      detail: group.detail || '',
    };
  }

  function chip(group, lang) {
    const v = view(group, lang);
    const el = document.createElement('span');
    el.className = 'kts-chip kts-' + v.state + (group.pulse ? ' kts-pulse' : '');
    if (v.detail) el.title = v.detail;
    const icon = document.createElement('span');
    icon.className = 'kts-icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = v.icon;
    const name = document.createElement('span');
    name.className = 'kts-name';
    name.textContent = v.name;
    el.append(icon, name);
    if (v.times) {
      const times = document.createElement('span');
      times.className = 'kts-times';
      times.textContent = v.times;
      el.append(times);
    }
    if (v.showSummary) {
      const sum = document.createElement('span');
      sum.className = 'kts-summary';
      sum.textContent = v.summary;
      el.append(sum);
    }
    return el;
  }

  function mount(container, isHebrew) {
    if (container.keltoToolStatus) return container.keltoToolStatus;
    const t = tracker();
    const root = document.createElement('div');
    root.className = 'kts';
    root.hidden = true;
    container.appendChild(root);
    let open = false;

    function lang() {
      return typeof isHebrew === 'function' && isHebrew() ? 'he' : 'en';
    }

    function refresh() {
      const l = lang() === 'he' ? LABELS.he : LABELS.en;
      const groups = t.groups;
      root.hidden = groups.length === 0;
      root.textContent = '';
      if (!groups.length) return;
      const details = document.createElement('details');
      details.className = 'kts-calls';
      details.open = open;
      details.addEventListener('toggle', function () { open = details.open; });
      const summary = document.createElement('summary');
      const running = groups.filter(function (g) { return g.calls.some(function (c) { return c.status === 'pending'; }); });
      const lead = document.createElement('span');
      lead.className = 'kts-lead';
      lead.textContent = running.length ? l.now : l.last;
      summary.append(lead);
      for (const g of running.length ? running : [groups[groups.length - 1]]) summary.append(chip(g, lang()));
      const all = document.createElement('span');
      all.className = 'kts-all';
      all.textContent = l.all + ' (' + t.total() + ')';
      summary.append(all);
      details.append(summary);
      const hint = document.createElement('div');
      hint.className = 'kts-hint';
      hint.textContent = l.hint;
      const list = document.createElement('div');
      list.className = 'kts-list';
      for (const g of groups) list.append(chip(g, lang()));
      details.append(hint, list);
      root.append(details);
      // A pulse plays once, on the paint right after the live start.
      for (const g of groups) g.pulse = false;
    }

    const api = {
      tracker: t,
      element: root,
      has(id) { return t.has(id); },
      add(name, status, id, live, detail) {
        const changed = t.add(name, status, id, detail, !!live);
        if (changed) refresh();
        return changed;
      },
      settle(name, status, id, detail) {
        const changed = t.settle(name, status, id, detail);
        if (changed) refresh();
        return changed;
      },
      observe(name, status, id, detail, live) {
        const changed = t.observe(name, status, id, detail, !!live);
        refresh();
        return changed;
      },
      finish() {
        t.finish();
        refresh();
      },
      refresh: refresh,
    };
    container.keltoToolStatus = api;
    return api;
  }

  window.KeltoToolStatus = { normalize: normalize, view: view, tracker: tracker, mount: mount, icons: ICONS };
})();
