// The file panel: the conversation's working directory on the agent's machine, opened from the
// composer's Files button. Browse, upload, make folders, choose another folder, download files
// and folders (as ZIP), and reveal files named in messages.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      title: 'Conversation files',
      workspace: 'Working directory for this conversation',
      change: 'Change folder',
      close: 'Close files',
      back: 'Back to files',
      upload: 'Upload files',
      newFolder: 'New folder',
      folderName: 'Folder name',
      create: 'Create',
      cancel: 'Cancel',
      empty: 'This folder is empty',
      drop: 'Drop files here or choose Upload files',
      use: 'Use this folder',
      open: 'Open',
      folderPath: 'Folder path on the agent',
      refresh: 'Refresh files',
      hidden: 'Show hidden files',
      download: 'Download',
      copyPath: 'Copy path',
      copied: 'Path copied',
      loading: 'Loading files…',
      uploading: 'Uploading',
      link: 'Symbolic link',
      agentWorkspace: 'Agent workspace',
      workspaceZip: 'Workspace ZIP',
      folderZip: 'Download folder as ZIP',
      parent: 'Parent folder',
      conflict: 'A file with this name already exists. Rename it before uploading.',
      limit: 'Each file must be 32 MB or smaller.',
      truncated: 'Showing a limited number of files. Open a subfolder to narrow the list.',
      locked: 'Manual file changes are locked by this template.',
      stale: 'This file belongs to an earlier working directory. Select that folder to find it.',
      otherSession: 'This file belongs to a different conversation.',
      missing: 'This file is no longer in the folder.',
      waitUpload: 'Wait for the upload to finish.',
      selected: 'Working directory saved for this conversation',
      preparingZip: 'Preparing ZIP for download…',
      workspaceZipHint: 'Download the entire conversation workspace as ZIP, including hidden files. Symbolic links are skipped.',
      hint: 'The agent saves new deliverables here. Files refresh automatically.',
      chooseHint: 'Choose a folder on the computer or server running this agent.',
      error: 'Could not load files',
      selectedFile: 'Selected file: ',
      files: 'Files',
    },
    he: {
      title: 'קבצי השיחה',
      workspace: 'תיקיית העבודה של השיחה הזו',
      change: 'החלפת תיקייה',
      close: 'סגירת הקבצים',
      back: 'חזרה לקבצים',
      upload: 'העלאת קבצים',
      newFolder: 'תיקייה חדשה',
      folderName: 'שם התיקייה',
      create: 'יצירה',
      cancel: 'ביטול',
      empty: 'התיקייה ריקה',
      drop: 'גררו קבצים לכאן או בחרו העלאת קבצים',
      use: 'שימוש בתיקייה הזו',
      open: 'פתיחה',
      folderPath: 'נתיב התיקייה אצל הסוכן',
      refresh: 'רענון הקבצים',
      hidden: 'הצגת קבצים מוסתרים',
      download: 'הורדה',
      copyPath: 'העתקת הנתיב',
      copied: 'הנתיב הועתק',
      loading: 'טוען קבצים…',
      uploading: 'מעלה',
      link: 'קישור סמלי',
      agentWorkspace: 'סביבת העבודה של הסוכן',
      workspaceZip: 'ZIP של סביבת העבודה',
      folderZip: 'הורדת התיקייה כ-ZIP',
      parent: 'תיקיית האב',
      conflict: 'כבר קיים קובץ בשם הזה. שנו את שמו לפני ההעלאה.',
      limit: 'כל קובץ חייב להיות בגודל 32MB לכל היותר.',
      truncated: 'מוצג מספר מוגבל של קבצים. פתחו תת-תיקייה כדי לצמצם את הרשימה.',
      locked: 'שינויים ידניים בקבצים נעולים על ידי התבנית.',
      stale: 'הקובץ שייך לתיקיית עבודה קודמת. בחרו בתיקייה ההיא כדי למצוא אותו.',
      otherSession: 'הקובץ שייך לשיחה אחרת.',
      missing: 'הקובץ כבר אינו בתיקייה.',
      waitUpload: 'המתינו לסיום ההעלאה.',
      selected: 'תיקיית העבודה נשמרה לשיחה הזו',
      preparingZip: 'מכין ZIP להורדה…',
      workspaceZipHint: 'הורדת כל סביבת העבודה של השיחה כ-ZIP, כולל קבצים מוסתרים. קישורים סמליים מדולגים.',
      hint: 'הסוכן שומר כאן תוצרים חדשים. הקבצים מתרעננים אוטומטית.',
      chooseHint: 'בחרו תיקייה במחשב או בשרת שבו פועל הסוכן.',
      error: 'לא ניתן לטעון את הקבצים',
      selectedFile: 'הקובץ שנבחר: ',
      files: 'קבצים',
    },
  };
  const ROUTE = '/ui/api/session-files';
  const LIMIT = 32 * 1024 * 1024;
  const REFRESH_MS = 1500;

  const host = () => window.KeltoFilesHost || { session: () => '', lang: () => 'en', toast: () => {} };
  const tx = () => (host().lang() === 'he' ? TEXTS.he : TEXTS.en);

  const st = {
    open: false, session: '', workspace: '', path: '.', parent: '.', locked: false, revision: '', truncated: false,
    entries: [], mode: 'files', hidden: false, busy: false, gen: 0, ctl: null, loading: false, selected: null,
    error: '', footer: '',
  };

  let button = null;
  let panel = null;
  let parts = {};
  let menu = null;
  let refreshTimer = null;
  let activity = null;

  function h(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  function query(params) {
    return ROUTE + '?' + new URLSearchParams(params).toString();
  }

  async function request(url, init) {
    const res = await fetch(url, Object.assign({ credentials: 'same-origin', cache: 'no-store' }, init || {}));
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    if (!res.ok) {
      const err = new Error((body && body.error) || '');
      err.status = res.status;
      throw err;
    }
    return body;
  }

  // The panel's error line for a failed request.
  function failureText(e) {
    if (e && e.status === 409 && /file exists/.test(e.message)) return tx().conflict;
    return (e && e.message) || tx().error;
  }

  function sizeText(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1024 / 1024).toFixed(1) + ' MB';
  }

  // ---- building ----

  function build() {
    if (panel) return;
    const t = tx();
    panel = h('div', 'kfiles');
    panel.id = 'files-panel';
    panel.setAttribute('role', 'dialog');
    panel.hidden = true;
    const head = h('div', 'kfiles-head');
    parts.title = h('h3', 'kfiles-title');
    parts.close = h('button', 'kfiles-close ki ki-close');
    parts.close.type = 'button';
    parts.close.addEventListener('click', () => close(true));
    head.append(parts.title, parts.close);

    parts.where = h('div', 'kfiles-where');
    parts.whereLabel = h('div', 'kfiles-where-label');
    parts.workspace = h('div', 'kfiles-workspace');
    parts.workspace.dir = 'ltr';
    parts.crumbs = h('nav', 'kfiles-crumbs');
    parts.crumbs.dir = 'ltr';
    parts.where.append(parts.whereLabel, parts.workspace, parts.crumbs);

    // Files mode toolbar.
    parts.tools = h('div', 'kfiles-tools');
    parts.upload = tool('upload', () => parts.input.click());
    parts.input = h('input');
    parts.input.type = 'file';
    parts.input.multiple = true;
    parts.input.hidden = true;
    parts.input.addEventListener('change', () => {
      const files = Array.from(parts.input.files || []);
      parts.input.value = '';
      upload(files);
    });
    parts.mkdir = tool('newFolder', () => showFolderForm(true));
    parts.refresh = tool('refresh', () => load(false));
    parts.zip = tool('workspaceZip', () => download({ name: 'workspace', path: '.', directory: true }));
    parts.change = tool('change', () => enterChoose());
    parts.hiddenLabel = h('label', 'kfiles-hidden');
    parts.hiddenBox = h('input');
    parts.hiddenBox.type = 'checkbox';
    parts.hiddenBox.addEventListener('change', () => {
      st.hidden = parts.hiddenBox.checked;
      load(false);
    });
    parts.hiddenText = h('span');
    parts.hiddenLabel.append(parts.hiddenBox, parts.hiddenText);
    parts.tools.append(parts.upload, parts.mkdir, parts.refresh, parts.zip, parts.change, parts.hiddenLabel, parts.input);

    parts.folderForm = h('form', 'kfiles-folder-form');
    parts.folderForm.hidden = true;
    parts.folderName = h('input', 'kfiles-folder-name');
    parts.folderName.maxLength = 200;
    parts.folderCreate = h('button', 'kfiles-create');
    parts.folderCreate.type = 'submit';
    parts.folderCancel = h('button', 'kfiles-cancel');
    parts.folderCancel.type = 'button';
    parts.folderCancel.addEventListener('click', () => showFolderForm(false));
    parts.folderForm.append(parts.folderName, parts.folderCreate, parts.folderCancel);
    parts.folderForm.addEventListener('submit', (e) => {
      e.preventDefault();
      makeFolder(parts.folderName.value);
    });

    // Choose-folder mode toolbar.
    parts.choose = h('form', 'kfiles-choose');
    parts.choose.hidden = true;
    parts.pathBox = h('input', 'kfiles-path');
    parts.pathBox.dir = 'ltr';
    parts.openPath = h('button', 'kfiles-open');
    parts.openPath.type = 'submit';
    parts.choose.addEventListener('submit', (e) => {
      e.preventDefault();
      st.path = parts.pathBox.value.trim();
      load(false);
    });
    parts.backBtn = tool('back', () => enterFiles());
    parts.parentBtn = tool('parent', () => {
      st.path = st.parent;
      load(false);
    });
    parts.rootBtn = tool('agentWorkspace', () => {
      st.path = '';
      load(false);
    });
    parts.useBtn = tool('use', () => selectFolder());
    parts.choose.append(parts.pathBox, parts.openPath, parts.backBtn, parts.parentBtn, parts.rootBtn, parts.useBtn);

    parts.errorLine = h('div', 'kfiles-error');
    parts.errorLine.setAttribute('role', 'alert');
    parts.list = h('div', 'kfiles-list');
    parts.list.setAttribute('role', 'list');
    parts.footer = h('div', 'kfiles-footer');
    panel.append(head, parts.where, parts.tools, parts.folderForm, parts.choose, parts.errorLine, parts.list, parts.footer);

    panel.addEventListener('dragover', (e) => {
      if (canDrop()) e.preventDefault();
    });
    panel.addEventListener('drop', (e) => {
      if (!canDrop() || !e.dataTransfer || !e.dataTransfer.files.length) return;
      e.preventDefault();
      upload(Array.from(e.dataTransfer.files));
    });
    document.body.appendChild(panel);
    refreshLabels();
  }

  function tool(key, fn) {
    const b = h('button', 'kfiles-tool');
    b.type = 'button';
    b.dataset.k = key;
    b.addEventListener('click', fn);
    return b;
  }

  function canDrop() {
    return st.open && st.mode === 'files' && !st.locked && !st.busy;
  }

  function refreshLabels() {
    const t = tx();
    if (button) {
      button.title = t.title;
      button.setAttribute('aria-label', t.title);
      const label = button.querySelector('.kfiles-btn-label');
      if (label) label.textContent = t.files;
    }
    if (!panel) return;
    panel.dir = host().lang() === 'he' ? 'rtl' : 'ltr';
    panel.setAttribute('aria-label', t.title);
    parts.title.textContent = t.title;
    parts.close.title = t.close;
    parts.close.setAttribute('aria-label', t.close);
    for (const b of panel.querySelectorAll('.kfiles-tool')) b.textContent = t[b.dataset.k];
    parts.zip.title = t.workspaceZipHint;
    parts.hiddenText.textContent = t.hidden;
    parts.folderName.placeholder = t.folderName;
    parts.folderCreate.textContent = t.create;
    parts.folderCancel.textContent = t.cancel;
    parts.pathBox.placeholder = t.folderPath;
    parts.openPath.textContent = t.open;
    if (st.open) render();
  }

  // ---- placing ----

  function place() {
    if (!panel || !button) return;
    const vv = window.visualViewport;
    const vw = vv ? vv.width : window.innerWidth;
    const vh = vv ? vv.height : window.innerHeight;
    const top0 = vv ? vv.offsetTop : 0;
    const left0 = vv ? vv.offsetLeft : 0;
    const b = button.getBoundingClientRect();
    const width = Math.min(470, vw - 24);
    const small = window.innerWidth <= 900;
    const above = b.top - top0;
    panel.classList.toggle('kfiles-sheet', small && above < 240);
    panel.style.width = width + 'px';
    if (small && above < 240) {
      panel.style.left = left0 + 12 + 'px';
      panel.style.top = top0 + 12 + 'px';
      panel.style.bottom = '';
      panel.style.maxHeight = vh - 24 + 'px';
      return;
    }
    let left = host().lang() === 'he' ? b.right - width : b.left;
    left = Math.max(left0 + 12, Math.min(left, left0 + vw - width - 12));
    panel.style.left = left + 'px';
    panel.style.top = '';
    panel.style.bottom = window.innerHeight - b.top + 8 + 'px';
    panel.style.maxHeight = Math.max(160, above - 20) + 'px';
  }

  // ---- loading ----

  async function load(quiet, reveal) {
    if (quiet && st.loading) return;
    if (!quiet && st.ctl) st.ctl.abort();
    const gen = ++st.gen;
    const ctl = new AbortController();
    st.ctl = ctl;
    st.loading = true;
    if (!quiet) {
      st.error = '';
      if (!st.entries.length) parts.list.textContent = tx().loading;
    }
    const params = {
      session_key: st.session,
      action: st.mode === 'choose' ? 'browse' : 'list',
      path: st.path,
      hidden: st.hidden ? '1' : '0',
    };
    if (reveal && reveal.workspace) params.workspace = reveal.workspace;
    try {
      const l = await request(query(params), { signal: ctl.signal });
      if (gen !== st.gen) return;
      const changed = l.revision !== st.revision || l.workspace !== st.workspace || l.locked !== st.locked ||
        l.path !== st.path;
      st.workspace = l.workspace;
      st.path = l.path;
      st.parent = l.parent;
      st.locked = !!l.locked;
      st.revision = l.revision;
      st.truncated = !!l.truncated;
      st.entries = l.entries || [];
      if (!quiet || changed) {
        if (!quiet) st.footer = '';
        render();
      }
      if (reveal) finishReveal(reveal);
    } catch (e) {
      if (gen !== st.gen || (e && e.name === 'AbortError')) return;
      if (quiet) return;
      if (reveal && e.status === 409) {
        st.error = tx().stale;
      } else {
        st.error = failureText(e);
      }
      render();
    } finally {
      if (gen === st.gen) {
        st.loading = false;
        st.ctl = null;
      }
    }
  }

  function tick() {
    refreshTimer = null;
    if (!st.open) return;
    if (host().session() !== st.session) return close(true);
    if (st.mode === 'files' && !st.busy && document.visibilityState === 'visible') load(true);
    refreshTimer = setTimeout(tick, REFRESH_MS);
  }

  // ---- rendering ----

  function render() {
    if (!panel) return;
    const t = tx();
    const files = st.mode === 'files';
    parts.whereLabel.textContent = files ? t.workspace : t.chooseHint;
    parts.workspace.textContent = files ? st.workspace : st.path;
    parts.tools.hidden = !files;
    parts.choose.hidden = files;
    if (files) parts.folderForm.hidden = parts.folderForm.hidden || st.locked;
    else parts.folderForm.hidden = true;
    for (const b of [parts.upload, parts.mkdir, parts.change]) b.disabled = st.locked || st.busy;
    parts.useBtn.disabled = st.locked || st.busy;
    parts.parentBtn.disabled = st.path === st.parent;
    if (!files && document.activeElement !== parts.pathBox) parts.pathBox.value = st.path;
    parts.hiddenBox.checked = st.hidden;
    renderCrumbs();
    parts.errorLine.textContent = st.error;
    parts.errorLine.hidden = !st.error;
    parts.list.textContent = '';
    if (!st.entries.length) {
      parts.list.append(h('div', 'kfiles-empty', files ? t.empty + ' · ' + t.drop : t.empty));
    }
    for (const e of st.entries) parts.list.append(row(e));
    renderFooter();
  }

  function renderFooter() {
    const t = tx();
    let text = st.truncated ? t.truncated : st.locked ? t.locked : st.mode === 'files' ? t.hint : t.chooseHint;
    if (st.footer) text = st.footer;
    parts.footer.textContent = text;
  }

  function renderCrumbs() {
    parts.crumbs.textContent = '';
    if (st.mode !== 'files') return;
    const steps = st.path === '.' ? [] : st.path.split('/');
    const add = (label, target) => {
      const b = h('button', 'kfiles-crumb', label);
      b.type = 'button';
      b.addEventListener('click', () => openFolder(target));
      parts.crumbs.append(b);
    };
    add('.', '.');
    steps.forEach((s, i) => {
      parts.crumbs.append(h('span', 'kfiles-crumb-sep', '/'));
      add(s, steps.slice(0, i + 1).join('/'));
    });
  }

  function row(e) {
    const t = tx();
    const r = h('div', 'kfiles-row' + (e.directory ? ' kfiles-dir' : '') + (e.link ? ' kfiles-link' : ''));
    r.setAttribute('role', 'listitem');
    r.tabIndex = -1;
    r.dataset.path = e.path;
    const icon = h('span', 'kfiles-icon ki ' + (e.directory ? 'ki-folder' : e.link ? 'ki-link' : 'ki-file'));
    const name = h('span', 'kfiles-name', e.name);
    name.dir = 'auto';
    const size = h('span', 'kfiles-size', e.link ? t.link : e.directory ? '' : sizeText(e.size));
    r.append(icon, name, size);
    if (!e.link) {
      const dl = h('button', 'kfiles-dl ki ki-download');
      dl.type = 'button';
      dl.title = e.directory ? t.folderZip : t.download;
      dl.setAttribute('aria-label', dl.title);
      dl.addEventListener('click', (ev) => {
        ev.stopPropagation();
        download(e);
      });
      if (st.mode === 'files' || !e.directory) r.append(dl);
      r.addEventListener('click', () => {
        if (e.directory) openFolder(e.path);
        else if (st.mode === 'files') download(e);
      });
      if (st.mode === 'files' && window.KeltoFileDrag) window.KeltoFileDrag.attach(r, e, st.session, st.workspace);
    }
    if (st.mode === 'files') {
      r.addEventListener('contextmenu', (ev) => {
        ev.preventDefault();
        showMenu(ev.clientX, ev.clientY, e);
      });
    }
    if (st.selected && st.selected.path === e.path) r.classList.add('kfiles-selected');
    return r;
  }

  function openFolder(path) {
    st.path = path;
    st.footer = '';
    load(false);
  }

  function showMenu(x, y, e) {
    hideMenu();
    const t = tx();
    menu = h('div', 'kfiles-menu');
    menu.setAttribute('role', 'menu');
    const item = (label, fn) => {
      const b = h('button', 'kfiles-menu-item', label);
      b.type = 'button';
      b.addEventListener('click', () => {
        hideMenu();
        fn();
      });
      menu.append(b);
    };
    item(t.copyPath, () => {
      const full = st.workspace.replace(/\/$/, '') + '/' + e.path.replace(/^\.\//, '');
      if (navigator.clipboard) navigator.clipboard.writeText(full).catch(() => {});
      host().toast(t.copied, false);
    });
    if (!e.link) item(e.directory ? t.folderZip : t.download, () => download(e));
    menu.style.left = x + 'px';
    menu.style.top = y + 'px';
    document.body.append(menu);
  }

  function hideMenu() {
    if (menu) menu.remove();
    menu = null;
  }

  // ---- actions ----

  function download(e) {
    const t = tx();
    if (e.directory) host().toast(t.preparingZip, false);
    const url = window.KeltoFileDrag
      ? window.KeltoFileDrag.downloadURL(e, st.session, st.workspace)
      : query({ action: e.directory ? 'archive' : 'download', path: e.path, session_key: st.session, workspace: st.workspace });
    const name = 'kelto-file-' + Date.now() + '-' + Math.random().toString(16).slice(2, 10);
    const frame = h('iframe');
    frame.name = name;
    frame.hidden = true;
    frame.className = 'kfiles-frame';
    document.body.append(frame);
    const a = h('a');
    a.href = url;
    a.target = name;
    a.download = e.name + (e.directory ? '.zip' : '');
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => frame.remove(), 5 * 60 * 1000);
  }

  function post(params, init) {
    return request(query(Object.assign({ session_key: st.session, workspace: st.workspace }, params)),
      Object.assign({ method: 'POST' }, init));
  }

  function setBusy(on) {
    st.busy = on;
    render();
  }

  async function upload(files) {
    if (!files.length || st.busy || st.locked) return;
    const t = tx();
    const failures = [];
    setBusy(true);
    try {
      for (const f of files) {
        if (f.size > LIMIT) {
          failures.push(f.name + ': ' + t.limit);
          continue;
        }
        st.footer = t.uploading + ' ' + f.name + '…';
        renderFooter();
        const form = new FormData();
        form.append('file', f, f.name);
        try {
          await post({ path: st.path }, { body: form });
        } catch (e) {
          failures.push(f.name + ': ' + failureText(e));
        }
      }
    } finally {
      st.footer = '';
      setBusy(false);
    }
    await load(false);
    st.error = failures.join('\n');
    render();
  }

  function showFolderForm(on) {
    parts.folderForm.hidden = !on;
    if (on) {
      parts.folderName.value = '';
      parts.folderName.focus();
    }
  }

  async function makeFolder(raw) {
    const name = String(raw || '').trim().slice(0, 200);
    if (!name || name === '.' || name === '..' || /[/\\]/.test(name) || st.busy || st.locked) return;
    const target = st.path === '.' ? name : st.path + '/' + name;
    setBusy(true);
    try {
      await post({ path: target }, { headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ action: 'mkdir', path: target }) });
      showFolderForm(false);
      st.busy = false;
      await load(false);
    } catch (e) {
      st.error = failureText(e);
    } finally {
      setBusy(false);
    }
  }

  function enterChoose() {
    if (st.locked) return;
    st.mode = 'choose';
    st.path = st.workspace;
    st.entries = [];
    st.footer = '';
    load(false);
  }

  function enterFiles() {
    st.mode = 'files';
    st.path = '.';
    st.entries = [];
    st.footer = '';
    st.revision = '';
    load(false);
  }

  async function selectFolder() {
    if (st.locked || st.busy) return;
    const chosen = st.path;
    setBusy(true);
    try {
      await post({ path: chosen }, { headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ action: 'select', path: chosen }) });
      if (activity) activity.reset();
      host().toast(tx().selected, false);
      st.busy = false;
      enterFiles();
    } catch (e) {
      st.error = failureText(e);
    } finally {
      st.busy = false;
      render();
    }
  }

  // ---- opening, closing, revealing ----

  function openPanel() {
    build();
    st.session = host().session();
    st.open = true;
    st.mode = 'files';
    st.path = '.';
    st.entries = [];
    st.revision = '';
    st.error = '';
    st.footer = '';
    st.selected = null;
    panel.hidden = false;
    if (button) button.setAttribute('aria-expanded', 'true');
    place();
    render();
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(tick, REFRESH_MS);
  }

  function close(force) {
    if (!st.open || (st.busy && !force)) return;
    st.open = false;
    if (st.ctl) st.ctl.abort();
    clearTimeout(refreshTimer);
    hideMenu();
    if (panel) panel.hidden = true;
    if (button) button.setAttribute('aria-expanded', 'false');
  }

  function toggle() {
    if (st.open) close(false);
    else {
      openPanel();
      load(false);
    }
  }

  function reveal(ref) {
    const t = tx();
    if (st.busy) return host().toast(t.waitUpload, true);
    openPanel();
    const slash = ref.path.lastIndexOf('/');
    st.path = slash < 0 ? '.' : ref.path.slice(0, slash);
    if (ref.path.split('/').some((p) => p.startsWith('.'))) st.hidden = true;
    st.selected = { path: ref.path, workspace: ref.workspace, pulse: true };
    load(false, ref);
  }

  function finishReveal(ref) {
    const t = tx();
    if (ref.workspace && ref.workspace !== st.workspace) {
      st.selected = null;
      st.error = t.stale;
      return render();
    }
    if (ref.session !== st.session && ref.workspace !== st.workspace) {
      st.selected = null;
      st.error = t.otherSession;
      return render();
    }
    const found = st.entries.find((e) => e.path === ref.path);
    if (!found) {
      st.selected = null;
      st.footer = t.missing;
      return render();
    }
    st.footer = t.selectedFile + found.name;
    render();
    const r = parts.list.querySelector('.kfiles-row.kfiles-selected');
    if (r) {
      r.scrollIntoView({ block: 'nearest' });
      r.focus({ preventScroll: true });
      r.classList.add('kfiles-flash');
      setTimeout(() => r.classList.remove('kfiles-flash'), 1200);
    }
  }

  function sessionChanged() {
    if (activity) activity.reset();
    if (st.open && host().session() !== st.session) close(true);
  }

  function outside(e) {
    if (!st.open) return;
    const target = e.target;
    if (menu && menu.contains(target)) return;
    if (menu) hideMenu();
    if (panel.contains(target) || (button && button.contains(target))) return;
    close(false);
  }

  function init() {
    button = document.getElementById('files-btn');
    if (!button) return;
    button.addEventListener('click', toggle);
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      if (menu) return hideMenu();
      close(false);
    });
    window.addEventListener('hashchange', () => close(false));
    window.addEventListener('resize', place);
    if (window.visualViewport) window.visualViewport.addEventListener('resize', place);
    if (window.KeltoFileActivity) {
      activity = window.KeltoFileActivity.watch({
        session: () => host().session(),
        button: button,
        status: document.getElementById('files-status'),
        onWrite: () => {
          if (st.open && st.mode === 'files') load(true);
        },
      });
    }
    refreshLabels();
  }

  window.KeltoFiles = { refreshLabels: refreshLabels, reveal: reveal, sessionChanged: sessionChanged };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
