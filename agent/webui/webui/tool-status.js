// Tool calls of one message, grouped by tool and shown as status chips.
(function () {
  'use strict';

  const STATUSES = ['succeeded', 'failed', 'blocked', 'canceled', 'unknown', 'pending'];
  const ICONS = { succeeded: '✓', failed: '✕', blocked: '⏸', canceled: '■', unknown: '?', pending: '⚙︎' };
  const LABELS = {
    en: {
      succeeded: 'succeeded', failed: 'failed', blocked: 'blocked', canceled: 'canceled', unknown: 'unknown',
      pending: 'running', now: 'Running now', last: 'Last tool', all: 'All calls',
      hint: 'Ordered by last use, newest at the end', exit: 'exit {n}', noOutput: '(no output)',
    },
    he: {
      succeeded: 'הצליח', failed: 'נכשל', blocked: 'נחסם', canceled: 'בוטל', unknown: 'לא ידוע',
      pending: 'פועל', now: 'פועל כעת', last: 'כלי אחרון', all: 'כל הקריאות',
      hint: 'לפי שימוש אחרון, החדש בסוף', exit: 'קוד יציאה {n}', noOutput: '(אין פלט)',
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

  // What a call keeps of its result, as the agent's activity record keeps it: the result less the
  // execution lines before it, a shell's closing "[exit: N]" line as the exit status, and the
  // first OUTPUT_CHARS characters.
  const OUTPUT_CHARS = 600;
  function resultParts(content) {
    let body = typeof content === 'string' ? content : '';
    for (const head of ['[tool-execution ', '[execution_id=']) {
      if (!body.startsWith(head)) continue;
      const eol = body.indexOf('\n');
      body = eol < 0 ? '' : body.slice(eol + 1);
    }
    body = body.trim();
    let exit = null;
    const m = /(?:^|\n)\[exit: (-?\d+)\]$/.exec(body);
    if (m) {
      exit = Number(m[1]);
      body = body.slice(0, m.index).trim();
    }
    const chars = Array.from(body);
    return { output: chars.length > OUTPUT_CHARS ? chars.slice(0, OUTPUT_CHARS).join('') + '…' : body, exit };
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
      add(name, status, id, detail, live, input) {
        if (this.has(id)) return false;
        const g = groupOf(name);
        const call = { id: id == null || id === '' ? null : String(id), status: status == null ? 'pending' : normalize(status), group: g,
          input: typeof input === 'string' ? input : '', output: '', exit: null, ms: null, started: live ? Date.now() : 0 };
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
        if (detail != null) Object.assign(call, resultParts(detail));
        if (call.started) call.ms = Date.now() - call.started;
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
      // The agent's own record of the calls (input, output, exit status, duration) wins over
      // what the events showed.
      adopt(activity) {
        const blocks = activity && Array.isArray(activity.blocks) ? activity.blocks : [];
        // A call without an id cannot be matched: it is added only to a tracker that shows none yet.
        const fresh = this.total() === 0;
        for (const b of blocks) {
          for (const c of Array.isArray(b.calls) ? b.calls : []) {
            if (!c || typeof c !== 'object') continue;
            const id = c.id == null ? '' : String(c.id);
            if (!id && !fresh) continue;
            let call = id ? byId.get(id) : null;
            if (!call) {
              this.add(c.tool, c.status, id, null, false, '');
              const g = groups.find(function (x) { return x.name === (c.tool || 'tool'); });
              call = id ? byId.get(id) : g && g.calls[g.calls.length - 1];
            }
            if (!call) continue;
            if (typeof c.status === 'string' && c.status !== 'pending') call.status = normalize(c.status);
            if (typeof c.input === 'string') call.input = c.input;
            if (typeof c.output === 'string') call.output = c.output;
            if (Number.isInteger(c.exit_code)) call.exit = c.exit_code;
            if (Number.isInteger(c.duration_ms)) call.ms = c.duration_ms;
          }
        }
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

  // A status icon and a tool name. No font of a plain system has the pause symbol: icons.css
  // draws it.
  function iconAndName(state, text) {
    const icon = document.createElement('span');
    icon.className = state === 'blocked' ? 'kts-icon ki ki-pause' : 'kts-icon';
    icon.setAttribute('aria-hidden', 'true');
    if (state !== 'blocked') icon.textContent = ICONS[state] || ICONS.unknown;
    const name = document.createElement('span');
    name.className = 'kts-name';
    name.textContent = text;
    return [icon, name];
  }

  function chip(group, lang) {
    const v = view(group, lang);
    const el = document.createElement('span');
    el.className = 'kts-chip kts-' + v.state + (group.pulse ? ' kts-pulse' : '');
    if (v.detail) el.title = v.detail;
    el.append(...iconAndName(v.state, v.name));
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

  function duration(ms) {
    return ms < 1000 ? ms + ' ms' : (ms / 1000).toFixed(ms < 10000 ? 1 : 0) + ' s';
  }

  // One call of "All calls": its input on the line, opening to its output, exit status and time.
  function callView(group, call, l, opened) {
    const d = document.createElement('details');
    d.className = 'kts-call kts-' + call.status;
    const key = call.id || group.name + '#' + group.calls.indexOf(call);
    d.open = opened.has(key);
    d.addEventListener('toggle', function () {
      if (d.open) opened.add(key);
      else opened.delete(key);
    });
    const sum = document.createElement('summary');
    sum.append(...iconAndName(call.status, group.name));
    if (call.input) {
      const input = document.createElement('code');
      input.className = 'kts-input';
      input.dir = 'ltr';
      input.textContent = call.input;
      sum.append(input);
    }
    d.append(sum);
    const meta = [l[call.status] || call.status];
    if (call.exit !== null && call.exit !== undefined) meta.push(l.exit.replace('{n}', String(call.exit)));
    if (call.ms !== null && call.ms !== undefined) meta.push(duration(call.ms));
    const info = document.createElement('div');
    info.className = 'kts-meta';
    info.textContent = meta.join(' · ');
    const out = document.createElement('pre');
    out.className = 'kts-output';
    out.dir = 'ltr';
    out.textContent = call.output || l.noOutput;
    d.append(info, out);
    return d;
  }

  function mount(container, isHebrew) {
    if (container.keltoToolStatus) return container.keltoToolStatus;
    const t = tracker();
    const root = document.createElement('div');
    root.className = 'kts';
    root.hidden = true;
    container.appendChild(root);
    let open = false;
    const openCalls = new Set(); // calls whose details are open, kept across redraws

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
      for (const g of groups) {
        list.append(chip(g, lang()));
        for (const c of g.calls) list.append(callView(g, c, l, openCalls));
      }
      details.append(hint, list);
      root.append(details);
      // A pulse plays once, on the paint right after the live start.
      for (const g of groups) g.pulse = false;
    }

    const api = {
      tracker: t,
      element: root,
      has(id) { return t.has(id); },
      add(name, status, id, live, detail, input) {
        const changed = t.add(name, status, id, detail, !!live, input);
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
      adopt(activity) {
        t.adopt(activity);
        refresh();
      },
      refresh: refresh,
    };
    container.keltoToolStatus = api;
    return api;
  }

  window.KeltoToolStatus = { normalize: normalize, view: view, tracker: tracker, mount: mount, icons: ICONS };
})();
