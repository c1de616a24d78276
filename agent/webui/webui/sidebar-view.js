// The conversation sidebar: the list grouped by project, by day or as one list, its filter, the
// archive, the row menu, renames, drag and drop between projects, and the saved view (grouping,
// sort, direction). Titles and keys are the user's or the model's text: always set as text.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      filter: 'Filter conversations',
      grouping: 'Group by',
      byProject: 'Project',
      byDay: 'Day',
      byNone: 'None',
      sort: 'Sort by',
      updated: 'Last activity',
      created: 'Created',
      name: 'Name',
      asc: 'Ascending',
      desc: 'Descending',
      noProject: 'No project',
      more: 'More ({n})',
      newIn: 'New conversation in this project',
      searchProject: 'Search messages in this project',
      editProject: 'Edit the project',
      processes: 'Processes…',
      newProject: 'New project…',
      noMatch: 'No conversation title contains “{q}”',
      searchAll: 'Search inside all messages',
      searchToo: 'Search inside messages too',
      tooShort: 'Type at least 2 characters',
      archived: 'Archived ({n})',
      today: 'Today',
      yesterday: 'Yesterday',
      noDate: 'No date',
      actions: 'Conversation actions',
      fork: 'Fork',
      rename: 'Rename',
      pin: 'Pin',
      unpin: 'Unpin',
      project: 'Project…',
      locked: 'Project locked by template',
      archive: 'Archive',
      unarchive: 'Unarchive',
      delete: 'Delete',
      renamed: 'Renamed ✓',
      pinned: 'Pinned to the top',
      unpinned: 'Unpinned',
      moved: 'Moved to "{n}"',
      removedFromProject: 'Removed from the project',
      deleteConfirm: 'Delete the conversation "{n}"? Its messages move to the deleted-messages archive and stay searchable there until the archive\'s retention removes them. Private stored values are removed; shared project values are kept.',
      deleted: 'Conversation deleted',
      retention: 'This conversation was removed by the project cleanup policy. A new conversation is ready.',
      orderSaved: 'Project order saved',
      subagents: 'Subagents ({n})',
    },
    he: {
      filter: 'סינון שיחות',
      grouping: 'קיבוץ לפי',
      byProject: 'פרויקט',
      byDay: 'יום',
      byNone: 'ללא',
      sort: 'מיון לפי',
      updated: 'פעילות אחרונה',
      created: 'יצירה',
      name: 'שם',
      asc: 'עולה',
      desc: 'יורד',
      noProject: 'ללא פרויקט',
      more: 'עוד ({n})',
      newIn: 'שיחה חדשה בפרויקט הזה',
      searchProject: 'חיפוש הודעות בפרויקט הזה',
      editProject: 'עריכת הפרויקט',
      processes: 'תהליכים…',
      newProject: 'פרויקט חדש…',
      noMatch: 'אין כותרת שיחה שמכילה “{q}”',
      searchAll: 'חיפוש בתוך כל ההודעות',
      searchToo: 'חיפוש גם בתוך ההודעות',
      tooShort: 'הקלידו לפחות 2 תווים',
      archived: 'בארכיון ({n})',
      today: 'היום',
      yesterday: 'אתמול',
      noDate: 'ללא תאריך',
      actions: 'פעולות שיחה',
      fork: 'פיצול',
      rename: 'שינוי שם',
      pin: 'הצמדה',
      unpin: 'ביטול הצמדה',
      project: 'פרויקט…',
      locked: 'הפרויקט נעול על ידי תבנית',
      archive: 'העברה לארכיון',
      unarchive: 'הוצאה מהארכיון',
      delete: 'מחיקה',
      renamed: 'השם שונה ✓',
      pinned: 'הוצמד למעלה',
      unpinned: 'ההצמדה בוטלה',
      moved: 'הועבר אל "{n}"',
      removedFromProject: 'הוצא מהפרויקט',
      deleteConfirm: 'למחוק את השיחה "{n}"? ההודעות שלה יעברו לארכיון ההודעות שנמחקו ויישארו ניתנות לחיפוש שם עד שמדיניות השמירה של הארכיון תסיר אותן. ערכים פרטיים שמורים יימחקו; ערכים משותפים של הפרויקט יישמרו.',
      deleted: 'השיחה נמחקה',
      retention: 'השיחה הוסרה על ידי מדיניות הניקוי של הפרויקט. שיחה חדשה מוכנה.',
      orderSaved: 'סדר הפרויקטים נשמר',
      subagents: 'סוכני משנה ({n})',
    },
  };

  const DRAG_TYPE = 'application/x-kelto-session';
  const GROUP_ROWS = 8;
  const VIEW_DEFAULT = { grouping: 'project', sort: 'updated', direction: 'desc' };
  const GROUPINGS = ['project', 'day', 'none'];
  const SORTS = ['updated', 'created', 'name'];
  const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

  const list = (v) => (Array.isArray(v) ? v : []);
  const str = (v) => (typeof v === 'string' ? v : '');

  function validView(v) {
    return !!(v && GROUPINGS.includes(v.grouping) && SORTS.includes(v.sort) && (v.direction === 'asc' || v.direction === 'desc'));
  }

  // host: api(path, opts), lang(), current(), open(key), create(project) -> Promise, newEmpty(),
  // notice(text, isError), busy(key), live(key), hasDraft(key), forget(key), fork(key),
  // attention(key) -> {state, title}, placeholderProject(), focusComposer(), listChanged(data),
  // openProjects(id, key) (the project dialog, for a conversation when key is given),
  // openProcesses(id) (the project's process dialog), searchProject(id) and searchMessages(words)
  // (the message search on a project, or on every conversation with the filter's words)
  function mount(els, host) {
    const st = {
      sessions: [],
      projects: [],
      view: Object.assign({}, VIEW_DEFAULT),
      showAll: new Set(),
      foldedChildren: new Set(),
      collapsed: new Set(readCollapsed()),
      dragging: null,
      savingOrder: false,
      renaming: null,
      byKey: new Map(),
      menu: null,
      shortcuts: [],
      // Titles streamed by a running turn, kept until a list read carries one: a read already
      // in flight when the title came would otherwise take the name away again.
      streamedTitles: new Map(),
    };

    const t = (k, vars) => {
      const lang = host.lang();
      let s = (TEXTS[lang] && TEXTS[lang][k]) || TEXTS.en[k] || k;
      if (vars) for (const n of Object.keys(vars)) s = s.split('{' + n + '}').join(String(vars[n]));
      return s;
    };

    function readCollapsed() {
      try {
        const v = JSON.parse(localStorage.getItem('zk_proj_collapsed') || '[]');
        return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
      } catch (e) {
        return [];
      }
    }

    function saveCollapsed() {
      localStorage.setItem('zk_proj_collapsed', JSON.stringify([...st.collapsed]));
    }

    // ---- names and order ----

    function displayName(s) {
      const title = str(s.title);
      if (title) return title;
      const key = str(s.key);
      if (key === 'webui:local') return host.lang() === 'he' ? 'שיחת סוכן' : 'Agent chat';
      if (key.startsWith('webui:fork-')) return (host.lang() === 'he' ? 'פיצול' : 'Fork') + ' ' + key.slice(11, 17);
      if (key.startsWith('webui:')) return (host.lang() === 'he' ? 'שיחה חדשה' : 'New session') + ' ' + key.slice(6, 12);
      if (key === 'agent:main:main') return 'main';
      return key;
    }

    function stamp(s, sort) {
      const v = sort === 'created' ? str(s.created_at) : str(s.last);
      if (!v) return NaN;
      // The database writes "YYYY-MM-DD HH:MM:SS" in UTC.
      const d = new Date(/^\d{4}-\d\d-\d\d \d/.test(v) ? v.replace(' ', 'T') + 'Z' : v);
      return d.getTime();
    }

    // Sort keys are worked out once per row, not once per comparison.
    function ordered(items) {
      const v = st.view;
      const byName = v.grouping !== 'project' && v.sort === 'name';
      const sort = v.grouping === 'project' ? 'updated' : v.sort;
      const down = v.grouping === 'project' || v.direction === 'desc';
      const rows = items.map((s, i) => ({
        s,
        i,
        front: (host.hasDraft(s.key) ? 0 : 2) + (s.pinned ? 0 : 1),
        at: byName ? 0 : stamp(s, sort),
        name: byName ? displayName(s) : '',
      }));
      rows.sort((a, b) => {
        if (a.front !== b.front) return a.front - b.front;
        let c = 0;
        if (byName) {
          c = collator.compare(a.name, b.name);
          if (v.direction === 'desc') c = -c;
        } else {
          const na = isNaN(a.at);
          const nb = isNaN(b.at);
          // Conversations without a stamp come last either way.
          if (na !== nb) return na ? 1 : -1;
          if (!na) c = down ? b.at - a.at : a.at - b.at;
        }
        return c || a.i - b.i;
      });
      return rows.map((x) => x.s);
    }

    function dayLabel(ms) {
      if (isNaN(ms)) return t('noDate');
      const d = new Date(ms);
      const today = new Date();
      const start = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
      const diff = Math.round((start(today) - start(d)) / 86400000);
      if (diff === 0) return t('today');
      if (diff === 1) return t('yesterday');
      return d.toLocaleDateString(host.lang() === 'he' ? 'he-IL' : 'en-GB', { year: 'numeric', month: 'short', day: 'numeric' });
    }

    // ---- loading ----

    function load(data) {
      st.sessions = list(data && data.sessions).filter((s) => s && typeof s === 'object' && typeof s.key === 'string');
      st.projects = list(data && data.projects).filter((p) => p && typeof p === 'object' && typeof p.id === 'string');
      if (data && validView(data.sidebar_view) && !st.savingView) st.view = Object.assign({}, data.sidebar_view);
      for (const s of st.sessions) {
        if (str(s.title)) st.streamedTitles.delete(s.key);
        else if (st.streamedTitles.has(s.key)) s.title = st.streamedTitles.get(s.key);
      }
      const current = host.current();
      if (data && data.retention_removed === true && !host.busy(current)) {
        host.notice(t('retention'));
        host.newEmpty();
        return;
      }
      drawViewControls();
      draw();
    }

    function entries() {
      const current = host.current();
      const items = st.sessions.slice();
      if (current && !items.some((s) => s.key === current)) {
        items.unshift({ key: current, placeholder: true, title: st.streamedTitles.get(current) || '', project: host.placeholderProject() || '', count: 0 });
      }
      return items;
    }

    // A title named by the running turn shows now; the next list read confirms it.
    function retitle(key, title) {
      const s = st.sessions.find((x) => x.key === key);
      if (s) s.title = title;
      st.streamedTitles.set(key, title);
      draw();
    }

    // ---- drawing ----

    function draw() {
      if (st.dragging || st.savingOrder || st.renaming) return;
      const focusKey = document.activeElement && els.list.contains(document.activeElement) && document.activeElement.dataset
        ? document.activeElement.dataset.sessionKey || ''
        : '';
      const focusIndex = focusKey ? [...els.list.querySelectorAll('.session-item')].indexOf(document.activeElement) : -1;
      const q = els.filter.value.trim().toLowerCase();
      const all = entries();
      const byKey = new Map(all.map((s) => [s.key, s]));
      st.byKey = byKey;
      const children = new Map();
      for (const s of all) {
        if (s.parent_session && byKey.has(s.parent_session)) {
          if (!children.has(s.parent_session)) children.set(s.parent_session, []);
          children.get(s.parent_session).push(s);
        }
      }
      const isChild = (s) => !!(s.parent_session && byKey.has(s.parent_session));
      const matches = (s) => {
        if (!q) return true;
        if (displayName(s).toLowerCase().includes(q)) return true;
        return list(children.get(s.key)).some((c) => !c.archived && displayName(c).toLowerCase().includes(q));
      };
      const current = host.current();
      const active = ordered(all.filter((s) => !isChild(s) && (!s.archived || s.key === current) && matches(s)));
      const archived = all.filter((s) => !isChild(s) && s.archived && s.key !== current && matches(s));
      st.titleHits = active.length;

      const frag = document.createDocumentFragment();
      st.shortcuts = [];
      const rowOf = (s) => {
        const r = row(s, children.get(s.key));
        if (!s.archived && st.shortcuts.length < 10) {
          st.shortcuts.push(s.key);
          r.dataset.shortcut = String(st.shortcuts.length % 10);
        }
        return r;
      };
      const projectIds = new Set(st.projects.map((p) => p.id));
      if (st.view.grouping === 'project' && st.projects.length) {
        for (const p of st.projects) {
          const inside = active.filter((s) => s.project === p.id);
          if (q && !inside.length) continue;
          frag.appendChild(projectGroup(p, inside, q, rowOf));
        }
        const loose = active.filter((s) => !s.project || !projectIds.has(s.project));
        if (loose.length) {
          const head = document.createElement('div');
          head.className = 'group-head plain';
          head.textContent = t('noProject');
          const box = groupBox('', head);
          for (const s of loose) box.list.appendChild(rowOf(s));
          frag.appendChild(box.el);
        }
      } else if (st.view.grouping === 'day') {
        const sort = st.view.sort === 'created' ? 'created' : 'updated';
        const groups = new Map();
        for (const s of active) {
          const label = dayLabel(stamp(s, sort));
          if (!groups.has(label)) groups.set(label, []);
          groups.get(label).push(s);
        }
        // Day order follows the stamps: newest day first unless a time sort runs upwards.
        const up = st.view.direction === 'asc' && st.view.sort !== 'name';
        const days = [...groups.entries()].map(([label, rows]) => {
          const times = rows.map((s) => stamp(s, sort)).filter((x) => !isNaN(x));
          return { label, rows, at: times.length ? Math.max(...times) : NaN };
        });
        days.sort((a, b) => {
          if (isNaN(a.at) !== isNaN(b.at)) return isNaN(a.at) ? 1 : -1;
          return up ? a.at - b.at : b.at - a.at;
        });
        for (const d of days) {
          const head = document.createElement('div');
          head.className = 'group-head day';
          head.textContent = d.label;
          const box = groupBox('', head);
          for (const s of d.rows) box.list.appendChild(rowOf(s));
          frag.appendChild(box.el);
        }
      } else {
        const box = groupBox('', null);
        for (const s of active) box.list.appendChild(rowOf(s));
        frag.appendChild(box.el);
      }
      if (q) frag.appendChild(searchOffer(q, active.length > 0));
      els.list.textContent = '';
      els.list.appendChild(frag);

      els.archiveRows.textContent = '';
      for (const s of archived) els.archiveRows.appendChild(row(s, null));
      els.archive.hidden = !archived.length;
      els.archiveTitle.textContent = t('archived', { n: archived.length });

      if (focusKey) {
        const again = els.list.querySelector('.session-item[data-session-key="' + CSS.escape(focusKey) + '"]') ||
          els.list.querySelectorAll('.session-item')[focusIndex];
        if (again) again.focus();
      }
    }

    function groupBox(projectId, head) {
      const el = document.createElement('section');
      el.className = 'session-group';
      if (projectId) el.dataset.project = projectId;
      if (head) el.appendChild(head);
      const rows = document.createElement('div');
      rows.className = 'group-rows';
      rows.setAttribute('role', 'list');
      el.appendChild(rows);
      return { el, list: rows };
    }

    function projectGroup(p, inside, q, rowOf) {
      const head = document.createElement('div');
      head.className = 'group-head project';
      head.draggable = true;
      head.dataset.project = p.id;
      const folded = !q && st.collapsed.has(p.id);
      const fold = smallButton('group-fold', folded ? '▸ ' : '▾ ');
      const folder = document.createElement('span');
      folder.className = 'ki ki-folder';
      folder.textContent = str(p.name) || p.id;
      fold.appendChild(folder);
      fold.setAttribute('aria-expanded', folded ? 'false' : 'true');
      fold.addEventListener('click', () => {
        if (st.collapsed.has(p.id)) st.collapsed.delete(p.id);
        else st.collapsed.add(p.id);
        // Folding forgets the full list: unfolded again it shows the first rows.
        st.showAll.delete(p.id);
        saveCollapsed();
        draw();
      });
      const count = document.createElement('span');
      count.className = 'group-count';
      count.textContent = String(inside.length);
      const search = smallButton('group-search ki ki-search', '', t('searchProject'));
      search.addEventListener('click', () => host.searchProject(p.id));
      const add = smallButton('group-add ki ki-plus', '', t('newIn'));
      add.addEventListener('click', () => host.create(p.id));
      head.append(fold, count, search, add);
      if (host.openProjects) {
        const edit = smallButton('group-edit', '⚙', t('editProject'));
        edit.addEventListener('click', () => host.openProjects(p.id, ''));
        head.appendChild(edit);
      }
      head.addEventListener('contextmenu', (ev) => {
        if (!host.openProjects && !host.openProcesses) return;
        ev.preventDefault();
        const items = [];
        if (host.openProjects) items.push({ label: t('editProject'), letter: 'E', run: () => host.openProjects(p.id, '') });
        if (host.openProcesses) items.push({ label: t('processes'), letter: 'P', run: () => host.openProcesses(p.id) });
        showMenu(items, head, head);
      });
      const box = groupBox(p.id, head);
      if (!folded) {
        const all = !!q || st.showAll.has(p.id);
        const shown = all ? inside : inside.slice(0, GROUP_ROWS);
        for (const s of shown) box.list.appendChild(rowOf(s));
        if (shown.length < inside.length) {
          const more = smallButton('group-more', t('more', { n: inside.length - shown.length }));
          more.addEventListener('click', () => {
            st.showAll.add(p.id);
            draw();
          });
          box.el.appendChild(more);
        }
      }
      wireDrop(box.el, p);
      wireProjectDrag(head, p);
      return box.el;
    }

    function searchOffer(q, some) {
      const box = document.createElement('div');
      box.className = 'filter-offer';
      if (!some) {
        const none = document.createElement('div');
        none.className = 'filter-none';
        none.textContent = t('noMatch', { q: els.filter.value.trim() });
        box.appendChild(none);
      }
      const b = smallButton(some ? 'filter-search quiet' : 'filter-search', some ? t('searchToo') : t('searchAll'));
      if (!some) b.classList.add('ki', 'ki-search');
      if (q.length < 2) {
        b.disabled = true;
        b.title = t('tooShort');
      }
      b.addEventListener('click', () => host.searchMessages(els.filter.value.trim()));
      box.appendChild(b);
      return box;
    }

    function smallButton(cls, text, title) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      if (title) {
        b.title = title;
        b.setAttribute('aria-label', title);
      }
      return b;
    }

    function row(s, kids) {
      const current = host.current();
      const el = document.createElement('div');
      el.className = 'session-item';
      el.setAttribute('role', 'listitem');
      el.tabIndex = 0;
      el.dataset.key = s.key;
      el.dataset.sessionKey = s.key;
      el.title = s.key;
      if (s.key === current) el.classList.add('active');
      if (host.busy(s.key)) el.classList.add('busy');
      if (s.pinned) el.classList.add('pinned');
      if (s.parent_session) el.dataset.subagent = '1';
      const dot = document.createElement('span');
      dot.className = 'si-dot';
      const att = host.attention(s.key);
      dot.dataset.state = att.state;
      if (att.title) dot.title = att.title;
      const name = document.createElement('span');
      name.className = 'si-name';
      name.dir = 'auto';
      name.textContent = displayName(s);
      el.append(dot, name);
      if (s.pinned) {
        const pin = document.createElement('span');
        pin.className = 'si-pin ki ki-pin';
        el.appendChild(pin);
      }
      if (s.subagent_status) {
        const sd = document.createElement('span');
        sd.className = 'si-sub';
        sd.dataset.status = str(s.subagent_status);
        el.appendChild(sd);
      }
      const count = document.createElement('span');
      count.className = 'si-count';
      count.textContent = Number.isFinite(Number(s.count)) ? String(Number(s.count) || '') : '';
      const more = smallButton('si-more', '⋯', t('actions'));
      el.append(count, more);
      el.draggable = !s.archived && !s.parent_session && !s.project_locked && !s.placeholder;
      if (!kids || !kids.length) return el;
      const wrap = document.createElement('div');
      wrap.className = 'session-with-children';
      const folded = st.foldedChildren.has(s.key);
      const toggle = smallButton('si-children-toggle', (folded ? '▸ ' : '▾ ') + t('subagents', { n: kids.length }));
      toggle.setAttribute('aria-expanded', folded ? 'false' : 'true');
      toggle.addEventListener('click', () => {
        if (st.foldedChildren.has(s.key)) st.foldedChildren.delete(s.key);
        else st.foldedChildren.add(s.key);
        draw();
      });
      wrap.append(el, toggle);
      if (!folded) {
        const box = document.createElement('div');
        box.className = 'si-children';
        for (const c of kids) if (!c.archived) box.appendChild(row(c, null));
        wrap.appendChild(box);
      }
      return wrap;
    }

    // ---- actions ----

    async function action(body) {
      const data = await host.api('sessions', { body });
      host.listChanged(data);
      return data;
    }

    function startRename(s, el) {
      const nameEl = el.querySelector('.si-name');
      if (!nameEl) return;
      st.renaming = s.key;
      const input = document.createElement('input');
      input.type = 'text';
      input.className = 'si-rename';
      input.maxLength = 80;
      input.value = str(s.title) || displayName(s);
      nameEl.replaceWith(input);
      input.focus();
      input.select();
      let done = false;
      const finish = async (save) => {
        if (done) return;
        done = true;
        st.renaming = null;
        if (!save) {
          draw();
          return;
        }
        st.streamedTitles.delete(s.key);
        try {
          await action({ action: 'rename', key: s.key, title: input.value.trim() });
          host.notice(t('renamed'));
        } catch (e) {
          host.notice(e.message, true);
          draw();
        }
      };
      input.addEventListener('click', (ev) => ev.stopPropagation());
      input.addEventListener('dblclick', (ev) => ev.stopPropagation());
      input.addEventListener('keydown', (ev) => {
        ev.stopPropagation();
        if (ev.key === 'Enter' && !ev.isComposing) {
          ev.preventDefault();
          finish(true);
        } else if (ev.key === 'Escape') {
          ev.preventDefault();
          finish(false);
        }
      });
      input.addEventListener('blur', () => finish(true));
    }

    function closeMenu() {
      if (!st.menu) return;
      st.menu.el.remove();
      const back = st.menu.back;
      st.menu = null;
      if (back && back.isConnected) back.focus();
    }

    // A menu of entries [{label, icon, letter, run, disabled, title}] at the anchor.
    function showMenu(entriesList, anchor, back) {
      closeMenu();
      const m = document.createElement('div');
      m.className = 'si-menu';
      m.setAttribute('role', 'menu');
      const buttons = [];
      for (const e of entriesList) {
        const b = document.createElement('button');
        b.type = 'button';
        b.setAttribute('role', 'menuitem');
        b.textContent = e.label;
        if (e.icon) b.classList.add('ki', 'ki-' + e.icon);
        if (e.letter) {
          b.dataset.letter = e.letter;
          b.setAttribute('aria-keyshortcuts', e.letter);
        }
        if (e.title) b.title = e.title;
        b.disabled = !!e.disabled;
        b.addEventListener('click', (ev) => {
          ev.stopPropagation();
          closeMenu();
          e.run();
        });
        buttons.push(b);
        m.appendChild(b);
      }
      m.addEventListener('keydown', (ev) => {
        const enabled = buttons.filter((b) => !b.disabled);
        const at = enabled.indexOf(document.activeElement);
        if (ev.key === 'Escape') {
          ev.preventDefault();
          closeMenu();
        } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
          ev.preventDefault();
          const n = enabled.length;
          if (n) enabled[(at + (ev.key === 'ArrowDown' ? 1 : n - 1) + n) % n].focus();
        } else if (ev.key.length === 1) {
          const hit = enabled.find((b) => b.dataset.letter === ev.key.toUpperCase());
          if (hit) {
            ev.preventDefault();
            hit.click();
          }
        }
      });
      const r = anchor.getBoundingClientRect();
      m.style.top = Math.round(r.bottom + 2) + 'px';
      m.style.left = Math.round(Math.min(r.left, window.innerWidth - 220)) + 'px';
      document.body.appendChild(m);
      // A long menu (many projects) is lifted to stay inside the window, scrolling if need be.
      m.style.maxHeight = (window.innerHeight - 8) + 'px';
      m.style.overflowY = 'auto';
      const h = m.getBoundingClientRect().height;
      if (r.bottom + 2 + h > window.innerHeight) m.style.top = Math.max(4, Math.round(window.innerHeight - h - 4)) + 'px';
      st.menu = { el: m, back };
      const firstOn = buttons.find((b) => !b.disabled);
      if (firstOn) firstOn.focus();
    }

    function openMenu(s, anchor) {
      const back = anchor.closest('.session-item') || anchor;
      const items = [
        { label: t('fork'), letter: 'F', run: () => host.fork(s.key) },
        { label: t('rename'), letter: 'R', run: () => { const el = els.list.querySelector('.session-item[data-session-key="' + CSS.escape(s.key) + '"]') || els.archiveRows.querySelector('.session-item[data-session-key="' + CSS.escape(s.key) + '"]'); if (el) startRename(s, el); } },
        {
          label: s.pinned ? t('unpin') : t('pin'),
          letter: 'P',
          run: () => runAction({ action: s.pinned ? 'unpin' : 'pin', key: s.key }, s.pinned ? t('unpinned') : t('pinned')),
        },
        {
          label: t('project'),
          icon: s.project_locked ? 'lock' : '',
          letter: 'J',
          disabled: !!s.project_locked,
          title: s.project_locked ? t('locked') : '',
          run: () => projectMenu(s, anchor, back),
        },
        {
          label: s.archived ? t('unarchive') : t('archive'),
          letter: 'A',
          run: () => runAction({ action: s.archived ? 'unarchive' : 'archive', key: s.key }, ''),
        },
        { label: t('delete'), letter: 'D', run: () => remove(s) },
      ];
      showMenu(items, anchor, back);
    }

    function projectMenu(s, anchor, back) {
      const items = st.projects.map((p) => ({
        label: (p.id === s.project ? '✓ ' : '') + (str(p.name) || p.id),
        run: () => runAction({ action: 'prefs', key: s.key, project: p.id }, t('moved', { n: str(p.name) || p.id })),
      }));
      items.push({ label: t('noProject'), run: () => runAction({ action: 'prefs', key: s.key, project: '' }, t('removedFromProject')) });
      if (host.openProjects) items.push({ label: t('newProject'), icon: 'plus', run: () => host.openProjects('new', s.key) });
      showMenu(items, anchor, back);
    }

    async function runAction(body, done) {
      try {
        await action(body);
        if (done) host.notice(done);
      } catch (e) {
        host.notice(e.message, true);
      }
    }

    async function remove(s) {
      if (!window.confirm(t('deleteConfirm', { n: displayName(s) }))) return;
      try {
        await action({ action: 'delete', key: s.key });
      } catch (e) {
        host.notice(e.message, true);
        return;
      }
      host.forget(s.key);
      host.notice(t('deleted'));
      if (s.key === host.current()) host.newEmpty();
    }

    // ---- drag and drop ----

    function startRowDrag(ev, s) {
      st.dragging = { key: s.key, project: s.project || '' };
      ev.dataTransfer.setData(DRAG_TYPE, s.key);
      ev.dataTransfer.effectAllowed = 'move';
      for (const g of els.list.querySelectorAll('.session-group[data-project]')) {
        if (g.dataset.project !== (s.project || '')) g.classList.add('drop-target');
      }
    }

    function endDrag() {
      for (const g of els.list.querySelectorAll('.drop-target, .drop-over')) g.classList.remove('drop-target', 'drop-over');
      const was = st.dragging;
      st.dragging = null;
      if (was) draw();
    }

    function wireDrop(groupEl, p) {
      groupEl.addEventListener('dragover', (ev) => {
        const d = st.dragging;
        if (!d || (d.key && d.project === p.id) || (!d.key && d.projectId === p.id)) return;
        ev.preventDefault();
        groupEl.classList.add('drop-over');
      });
      groupEl.addEventListener('dragleave', () => groupEl.classList.remove('drop-over'));
      groupEl.addEventListener('drop', async (ev) => {
        const d = st.dragging;
        ev.preventDefault();
        if (!d) return;
        if (!d.key) {
          const r = groupEl.getBoundingClientRect();
          await moveProject(d.projectId, p.id, ev.clientY < r.top + r.height / 2 ? 'before' : 'after');
          return;
        }
        if (d.project === p.id) return;
        st.dragging = null;
        endDrag();
        try {
          await action({ action: 'assign_project', key: d.key, project: p.id, expected_project: d.project });
        } catch (e) {
          host.notice(e.message, true);
          host.reload();
          return;
        }
        st.collapsed.delete(p.id);
        saveCollapsed();
        st.showAll.add(p.id);
        draw();
        host.notice(t('moved', { n: str(p.name) || p.id }));
        const moved = els.list.querySelector('.session-item[data-session-key="' + CSS.escape(d.key) + '"]');
        if (moved) moved.scrollIntoView({ block: 'nearest' });
      });
    }

    function wireProjectDrag(head, p) {
      head.addEventListener('dragstart', (ev) => {
        if (ev.target !== head) return;
        st.dragging = { projectId: p.id };
        ev.dataTransfer.setData('text/plain', p.id);
        ev.dataTransfer.effectAllowed = 'move';
      });
      head.addEventListener('dragend', endDrag);
    }

    async function moveProject(id, target, position) {
      st.dragging = null;
      endDrag();
      if (id === target) return;
      st.savingOrder = true;
      let data;
      try {
        data = await host.api('projects', { body: { action: 'move', id, target, position } });
      } catch (e) {
        st.savingOrder = false;
        host.notice(e.message, true);
        draw();
        return;
      }
      st.savingOrder = false;
      if (data && Array.isArray(data.projects)) st.projects = data.projects.filter((x) => x && typeof x.id === 'string');
      draw();
      host.notice(t('orderSaved'));
    }

    // ---- the saved view ----

    function drawViewControls() {
      const v = st.view;
      const sel = (el, values, labels, value) => {
        if (!el) return;
        if (el.options.length !== values.length || el.dataset.lang !== host.lang()) {
          el.textContent = '';
          values.forEach((x, i) => el.appendChild(new Option(labels[i], x)));
          el.dataset.lang = host.lang();
        }
        el.value = value;
      };
      sel(els.grouping, GROUPINGS, [t('byProject'), t('byDay'), t('byNone')], v.grouping);
      sel(els.sort, SORTS, [t('updated'), t('created'), t('name')], v.sort);
      if (els.direction) {
        els.direction.textContent = v.direction === 'asc' ? '↑' : '↓';
        els.direction.title = v.direction === 'asc' ? t('asc') : t('desc');
        els.direction.setAttribute('aria-label', els.direction.title);
      }
      const projectOrder = v.grouping === 'project';
      if (els.sort) els.sort.disabled = projectOrder;
      if (els.direction) els.direction.disabled = projectOrder;
      els.filter.placeholder = t('filter');
      els.filter.setAttribute('aria-label', t('filter'));
    }

    async function saveView(next) {
      const before = st.view;
      st.view = next;
      st.savingView = true;
      drawViewControls();
      draw();
      try {
        const res = await host.api('sidebar-view', { body: next });
        if (validView(res)) st.view = Object.assign({}, res);
      } catch (e) {
        st.view = before;
        host.notice(e.message, true);
      }
      st.savingView = false;
      drawViewControls();
      draw();
    }

    if (els.grouping) els.grouping.addEventListener('change', () => saveView(Object.assign({}, st.view, { grouping: els.grouping.value })));
    if (els.sort) {
      els.sort.addEventListener('change', () => {
        const sort = els.sort.value;
        saveView(Object.assign({}, st.view, { sort, direction: sort === 'name' ? 'asc' : 'desc' }));
      });
    }
    if (els.direction) {
      els.direction.addEventListener('click', () => saveView(Object.assign({}, st.view, { direction: st.view.direction === 'asc' ? 'desc' : 'asc' })));
    }
    // Row events are taken once at the list, so a draw of many rows adds no listeners.
    const rowAt = (ev) => {
      const el = ev.target.closest && ev.target.closest('.session-item');
      if (!el || ev.target.closest('input')) return null;
      const s = st.byKey.get(el.dataset.sessionKey);
      return s ? { el, s } : null;
    };
    for (const box of [els.list, els.archiveRows]) {
      box.addEventListener('click', (ev) => {
        const hit = rowAt(ev);
        if (!hit) return;
        if (ev.target.closest('.si-more')) {
          ev.stopPropagation();
          openMenu(hit.s, ev.target.closest('.si-more'));
          return;
        }
        if (hit.s.key !== host.current()) host.open(hit.s.key);
        host.focusComposer();
      });
      box.addEventListener('contextmenu', (ev) => {
        const hit = rowAt(ev);
        if (!hit) return;
        ev.preventDefault();
        openMenu(hit.s, hit.el);
      });
      box.addEventListener('keydown', (ev) => {
        const hit = rowAt(ev);
        if (!hit || ev.target !== hit.el) return;
        if (ev.key === 'Enter') host.open(hit.s.key);
        else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
          const rows = [...box.querySelectorAll('.session-item')];
          const next = rows[rows.indexOf(hit.el) + (ev.key === 'ArrowDown' ? 1 : -1)];
          if (next) {
            ev.preventDefault();
            next.focus();
          }
        } else if (ev.key === 'ContextMenu' || (ev.shiftKey && ev.key === 'F10')) {
          ev.preventDefault();
          openMenu(hit.s, hit.el);
        }
      });
      box.addEventListener('dragstart', (ev) => {
        const hit = rowAt(ev);
        if (hit && hit.el.draggable && ev.target === hit.el) startRowDrag(ev, hit.s);
      });
      box.addEventListener('dragend', (ev) => {
        if (ev.target.classList && ev.target.classList.contains('session-item')) endDrag();
      });
    }

    // The first click of a double click may have redrawn the list, so the row is looked up again.
    const renameAt = (ev) => {
      const hit = ev.target.closest && ev.target.closest('.session-item');
      if (!hit || ev.target.closest('input')) return;
      ev.preventDefault();
      const key = hit.dataset.sessionKey;
      const s = entries().find((x) => x.key === key);
      const fresh = [...els.list.querySelectorAll('.session-item'), ...els.archiveRows.querySelectorAll('.session-item')]
        .find((x) => x.dataset.sessionKey === key);
      if (s && fresh) startRename(s, fresh);
    };
    els.list.addEventListener('dblclick', renameAt);
    els.archiveRows.addEventListener('dblclick', renameAt);
    els.filter.addEventListener('input', draw);
    els.filter.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && els.filter.value) {
        els.filter.value = '';
        draw();
      }
      // With no title to show, Enter looks inside the messages instead.
      const words = els.filter.value.trim();
      if (ev.key === 'Enter' && !ev.isComposing && Array.from(words).length >= 2 && !st.titleHits) {
        ev.preventDefault();
        host.searchMessages(words);
      }
    });

    // Command (or Ctrl elsewhere) with a digit opens one of the first ten conversations.
    const mac = /Mac|iPhone|iPad/.test(navigator.platform || '');
    document.addEventListener('keydown', (ev) => {
      const cmd = mac ? ev.metaKey : ev.ctrlKey;
      if (ev.key === (mac ? 'Meta' : 'Control')) els.root.classList.add('show-shortcuts');
      if (!cmd || ev.altKey || ev.shiftKey || !/^[0-9]$/.test(ev.key)) return;
      const n = ev.key === '0' ? 9 : Number(ev.key) - 1;
      const key = st.shortcuts[n];
      if (!key) return;
      ev.preventDefault();
      host.open(key);
    });
    const hideShortcuts = () => els.root.classList.remove('show-shortcuts');
    document.addEventListener('keyup', (ev) => {
      if (ev.key === 'Meta' || ev.key === 'Control') hideShortcuts();
    });
    window.addEventListener('blur', hideShortcuts);
    document.addEventListener('click', (ev) => {
      if (st.menu && !st.menu.el.contains(ev.target)) closeMenu();
    });

    return {
      load,
      draw,
      retitle,
      displayName,
      keys: () => entries().map((s) => s.key),
      view: () => Object.assign({}, st.view),
    };
  }

  window.KeltoSidebar = { mount };
})();
