// The composer's page commands, attachments and bar chips: the "/" menu, commands the page runs
// itself, pasted long text and images as attachments, the model, thinking and context chips and
// the model picker with favorites.
(function () {
  'use strict';

  const COMMANDS = [
    ['/clear', 'UI', 'Clear the messages of this session'],
    ['/compact', 'UI', 'Summarise the conversation, keep recent'],
    ['/fork', 'UI', 'Fork this conversation into a new session'],
    ['/new', 'UI', 'New session'],
    ['/model', 'UI', 'Switch model: /model <id> (no arg = list)'],
    ['/think', 'UI', 'Thinking level: /think low|high|max|default'],
    ['/prompt', 'UI', 'System prompt for this conversation'],
    ['/status', 'agent', 'Agent status (uptime, version, engine, model)'],
    ['/usage', 'agent', 'Token & cost usage for this session'],
    ['/verbose', 'agent', 'Toggle the full reasoning trail'],
    ['/lock', 'agent', 'Lock the agent (password to unlock)'],
    ['/unlock', 'agent', 'Unlock: /unlock <password>'],
    ['/restart', 'UI', 'Restart the agent'],
    ['/update', 'UI', 'Check for and install an update'],
    ['/help', 'UI', 'List the commands'],
  ].map(([name, tag, desc]) => ({ name, tag, desc }));
  const ALIASES = { '/compress': '/compact' };

  const MAX_IMAGES = 10;
  const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
  const MAX_EDGE = 1568;
  const PASTE_CHARS = 700;
  const PASTE_LINES = 12;
  const MENU_CLOSE_MS = 150;
  const RESTART_RELOAD_MS = 4000;

  const TEXTS = {
    en: {
      commands: 'Commands', tooMany: 'Attach up to 10 images per message.',
      tooBig: 'Images must total no more than 20 MB.', unreadable: 'Could not read this image.',
      waitImages: 'Wait for the images to finish loading.', restarting: 'Restart requested - the page will reload',
      noPrompts: 'Saved prompts are not available in this build yet.', locked: 'The template of this conversation locks it.',
      live: 'A live voice session owns this conversation.', noLevels: 'This model has no thinking levels.',
      allowed: 'Allowed: {v}', favorites: 'Favorites', all: 'All models', search: 'Search models',
      useDefault: 'use default', settings: 'Settings', retry: 'Retry', pin: 'Pin as favorite', unpin: 'Unpin',
      full: 'All nine favorite slots are taken.', attach: 'Attach images', remove: 'Remove',
      pasted: 'Pasted text · {n} chars', quote: 'Quote · {n} chars', measuring: 'not measured yet',
      policy: 'Recommended at {r}%. Automatic at {a}%, after the answer of the turn that crosses it. Older messages and tool results are archived under your retention settings.',
      ask: 'Ask before acting', free: 'Run without approval', verifyOn: 'Verify answers', verifyOff: 'No verification',
      inherit: 'inherit', defaultLevel: 'default',
    },
    he: {
      commands: 'פקודות', tooMany: 'אפשר לצרף עד 10 תמונות להודעה.',
      tooBig: 'סך התמונות לא יעלה על 20MB.', unreadable: 'לא ניתן לקרוא את התמונה.',
      waitImages: 'המתינו לסיום טעינת התמונות.', restarting: 'התבקשה הפעלה מחדש - הדף ייטען מחדש',
      noPrompts: 'הנחיות שמורות עדיין אינן זמינות בגרסה זו.', locked: 'התבנית של שיחה זו נועלת זאת.',
      live: 'שיחה קולית חיה מחזיקה בשיחה זו.', noLevels: 'למודל זה אין רמות חשיבה.',
      allowed: 'מותר: {v}', favorites: 'מועדפים', all: 'כל המודלים', search: 'חיפוש מודלים',
      useDefault: 'ברירת מחדל', settings: 'הגדרות', retry: 'נסו שוב', pin: 'הצמדה למועדפים', unpin: 'ביטול הצמדה',
      full: 'כל תשעת המקומות תפוסים.', attach: 'צירוף תמונות', remove: 'הסרה',
      pasted: 'טקסט מודבק · {n} תווים', quote: 'ציטוט · {n} תווים', measuring: 'טרם נמדד',
      policy: 'מומלץ ב-{r}%. אוטומטי ב-{a}%, אחרי התשובה של הסבב שחוצה אותו. הודעות ותוצאות כלים ישנות נשמרות בארכיון לפי הגדרות השמירה.',
      ask: 'לשאול לפני פעולה', free: 'לפעול ללא אישור', verifyOn: 'אימות תשובות', verifyOff: 'ללא אימות',
      inherit: 'בירושה', defaultLevel: 'ברירת מחדל',
    },
  };

  // ---- pure helpers ----

  const codePoints = (s) => Array.from(String(s)).length;
  const withCommas = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

  // One text attachment as it travels in the message; its count is the text's code points.
  function attachmentBlock(kind, text) {
    const label = kind === 'quote' ? 'Quoted message' : 'Attached text';
    return '[' + label + ' · ' + withCommas(codePoints(text)) + ' chars]\n"""\n' + text + '\n"""';
  }

  function composeText(attachments, typed) {
    const blocks = attachments.map((a) => attachmentBlock(a.kind, a.text));
    if (typed.trim()) blocks.push(typed);
    return blocks.join('\n\n');
  }

  const HEAD = /^\[(Attached text|Quoted message) · ([\d,]+) chars\]\n"""\n/;

  // The leading attachment blocks and the rest. A block takes exactly its counted code points and
  // must then close; a block that does not makes the whole text plain, so text inside an
  // attachment can never pose as a block of its own.
  function parseAttachments(text) {
    const whole = String(text || '');
    const quotes = [];
    let rest = whole;
    for (let m = HEAD.exec(rest); m; m = HEAD.exec(rest)) {
      const count = Number(m[2].replace(/,/g, ''));
      if (!/^\d{1,3}(,\d{3})*$/.test(m[2]) || !Number.isSafeInteger(count)) return { quotes: [], rest: whole };
      const after = rest.slice(m[0].length);
      let end = 0;
      let taken = 0;
      while (taken < count && end < after.length) {
        end += after.codePointAt(end) > 0xffff ? 2 : 1;
        taken++;
      }
      if (taken < count) return { quotes: [], rest: whole };
      const tail = after.slice(end);
      if (!tail.startsWith('\n"""')) return { quotes: [], rest: whole };
      const close = tail.slice(4);
      if (close !== '' && !close.startsWith('\n\n')) return { quotes: [], rest: whole };
      quotes.push({ kind: m[1], count: m[2], body: after.slice(0, end) });
      rest = close.slice(2);
    }
    return { quotes, rest };
  }

  function formatTokens(n) {
    n = Math.max(0, Math.round(Number(n) || 0));
    const one = (v) => (Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, '');
    if (n >= 1e6) return one(n / 1e6) + 'M';
    if (n >= 1e4) return Math.round(n / 1e3) + 'k';
    if (n >= 1e3) return one(n / 1e3) + 'k';
    return String(n);
  }

  function meterText(used, windowSize) {
    if (!(windowSize > 0)) return '▤ ' + formatTokens(used);
    const pct = Math.min(100, Math.round((used / windowSize) * 100));
    return '▤ ' + formatTokens(used) + ' / ' + formatTokens(windowSize) + ' · ' + pct + '%';
  }

  function matchCommands(text) {
    if (!text.startsWith('/') || /\s/.test(text)) return [];
    const typed = text.toLowerCase();
    return COMMANDS.filter((c) => c.name.startsWith(typed));
  }

  const fitSize = (w, h) => {
    const s = Math.min(1, MAX_EDGE / Math.max(w, h));
    return [Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h * s))];
  };

  // Width and height from the header of a PNG, GIF, JPEG or WebP file; null for other forms.
  async function headerSize(file) {
    const b = new Uint8Array(await file.slice(0, 512 * 1024).arrayBuffer());
    const v = new DataView(b.buffer);
    if (b.length >= 24 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return [v.getUint32(16), v.getUint32(20)];
    if (b.length >= 10 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return [v.getUint16(6, true), v.getUint16(8, true)];
    if (b.length >= 30 && v.getUint32(0) === 0x52494646 && v.getUint32(8) === 0x57454250) {
      const kind = String.fromCharCode(b[12], b[13], b[14], b[15]);
      if (kind === 'VP8X') return [1 + (b[24] | (b[25] << 8) | (b[26] << 16)), 1 + (b[27] | (b[28] << 8) | (b[29] << 16))];
      if (kind === 'VP8 ') return [v.getUint16(26, true) & 0x3fff, v.getUint16(28, true) & 0x3fff];
      if (kind === 'VP8L') { const x = v.getUint32(21, true); return [1 + (x & 0x3fff), 1 + ((x >> 14) & 0x3fff)]; }
      return null;
    }
    if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
      // Walk the segments to the first start-of-frame marker.
      for (let i = 2; i + 9 < b.length;) {
        if (b[i] !== 0xff) return null;
        const m = b[i + 1];
        if (m === 0xff) { i++; continue; }
        if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return [v.getUint16(i + 7), v.getUint16(i + 5)];
        i += 2 + v.getUint16(i + 2);
      }
    }
    return null;
  }

  // The size by loading the picture when its header is of no form read above.
  async function loadedSize(file) {
    const url = URL.createObjectURL(file);
    try {
      const img = new Image();
      await new Promise((resolve, reject) => {
        img.onload = resolve;
        img.onerror = reject;
        img.src = url;
      });
      return [img.naturalWidth, img.naturalHeight];
    } finally {
      URL.revokeObjectURL(url);
    }
  }

  // A file as a JPEG of at most 1568 px on its longer edge, on white; rejects what cannot be read.
  async function prepareImage(file) {
    if (!file || !String(file.type || '').startsWith('image/')) throw new Error('not an image');
    const [w, h] = (await headerSize(file).catch(() => null)) || (await loadedSize(file));
    if (!(w > 0 && h > 0)) throw new Error('no size');
    const [tw, th] = fitSize(w, h);
    // Decoded at the target size, so a huge picture never lives whole in memory.
    const bitmap = await createImageBitmap(file, { resizeWidth: tw, resizeHeight: th, resizeQuality: 'high' });
    const canvas = new OffscreenCanvas(tw, th);
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, tw, th);
    g.drawImage(bitmap, 0, 0, tw, th);
    bitmap.close();
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.85 });
    const data = await new Promise((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result).split(',')[1] || '');
      r.onerror = () => reject(r.error);
      r.readAsDataURL(blob);
    });
    return { data, media_type: 'image/jpeg', width: tw, height: th, size: Math.ceil((data.length * 3) / 4),
      preview: 'data:image/jpeg;base64,' + data };
  }

  // ---- the composer's UI ----

  function mount(host) {
    const lang = () => (host.lang() === 'he' ? 'he' : 'en');
    const t = (key, vars) => {
      let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
      if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
      return s;
    };
    const input = host.composer;
    const drafts = new Map(); // conversation key -> {texts, images}
    const draft = () => {
      const key = host.session();
      if (!drafts.has(key)) drafts.set(key, { texts: [], images: [] });
      return drafts.get(key);
    };
    let context = null;

    // Attachment strip and attach button before the composer; menu and chips around it.
    const strip = document.createElement('div');
    strip.className = 'composer-attachments';
    const menu = document.createElement('div');
    menu.className = 'command-menu';
    menu.setAttribute('role', 'listbox');
    menu.hidden = true;
    const bar = document.createElement('div');
    bar.className = 'composer-chips';
    const fileInput = document.createElement('input');
    fileInput.type = 'file';
    fileInput.accept = 'image/*';
    fileInput.multiple = true;
    fileInput.hidden = true;
    const attachBtn = document.createElement('button');
    attachBtn.type = 'button';
    attachBtn.className = 'attach-btn ki ki-clip';
    attachBtn.title = t('attach');
    attachBtn.setAttribute('aria-label', t('attach'));
    const form = host.form;
    form.parentNode.insertBefore(bar, form);
    form.parentNode.insertBefore(strip, form);
    form.parentNode.insertBefore(menu, form);
    form.prepend(attachBtn, fileInput);
    attachBtn.addEventListener('click', () => fileInput.click());
    fileInput.addEventListener('change', () => {
      addImages([...fileInput.files]);
      fileInput.value = '';
    });

    const chip = (cls, onClick) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'chip ' + cls;
      b.addEventListener('click', onClick);
      bar.appendChild(b);
      return b;
    };
    const permChip = chip('chip-permission', togglePermission);
    const verifyChip = chip('chip-verify', toggleVerification);
    const modelChip = chip('chip-model', () => openPicker());
    const thinkChip = chip('chip-think', () => openThinking());
    const meter = document.createElement('span');
    meter.className = 'chip chip-meter';
    bar.appendChild(meter);
    const hint = document.createElement('span');
    hint.className = 'chip chip-compact-hint';
    hint.hidden = true;
    bar.appendChild(hint);

    // -- command menu --
    let menuItems = [];
    let highlight = 0;
    let closeTimer = 0;
    function renderMenu() {
      menuItems = matchCommands(input.value);
      menu.hidden = !menuItems.length;
      if (!menuItems.length) return;
      highlight = Math.min(highlight, menuItems.length - 1);
      menu.textContent = '';
      const title = document.createElement('div');
      title.className = 'command-menu-title';
      title.textContent = t('commands');
      menu.appendChild(title);
      menuItems.forEach((c, i) => {
        const row = document.createElement('div');
        row.className = 'command-item' + (i === highlight ? ' active' : '');
        row.setAttribute('role', 'option');
        const name = document.createElement('span');
        name.className = 'command-name';
        name.textContent = c.name;
        const desc = document.createElement('span');
        desc.className = 'command-desc';
        desc.textContent = c.desc;
        const tag = document.createElement('span');
        tag.className = 'command-tag';
        tag.textContent = c.tag;
        row.append(name, desc, tag);
        row.addEventListener('mousedown', (ev) => { ev.preventDefault(); choose(i); });
        menu.appendChild(row);
      });
    }
    function choose(i) {
      const c = menuItems[i];
      if (!c) return;
      input.value = c.name + ' ';
      menu.hidden = true;
      input.focus();
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    input.addEventListener('input', () => { highlight = 0; renderMenu(); });
    input.addEventListener('focus', () => { clearTimeout(closeTimer); renderMenu(); });
    input.addEventListener('blur', () => { closeTimer = setTimeout(() => { menu.hidden = true; }, MENU_CLOSE_MS); });
    // Runs before the page's own Enter handler, so a highlighted command is chosen, not sent.
    input.addEventListener('keydown', (ev) => {
      if (menu.hidden || !menuItems.length) return;
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        highlight = (highlight + (ev.key === 'ArrowDown' ? 1 : menuItems.length - 1)) % menuItems.length;
        renderMenu();
      } else if ((ev.key === 'Enter' || ev.key === 'Tab') && !ev.shiftKey && input.value !== menuItems[highlight].name) {
        ev.preventDefault();
        ev.stopImmediatePropagation();
        choose(highlight);
      } else if (ev.key === 'Escape') {
        menu.hidden = true;
      }
    });

    // -- attachments --
    function renderStrip() {
      const d = draft();
      strip.textContent = '';
      strip.hidden = !d.texts.length && !d.images.length;
      const remove = (list, item) => () => { const i = list.indexOf(item); if (i >= 0) list.splice(i, 1); item.removed = true; renderStrip(); };
      for (const a of d.texts) {
        const el = document.createElement('span');
        el.className = 'attachment attachment-text';
        el.textContent = t(a.kind === 'quote' ? 'quote' : 'pasted', { n: withCommas(codePoints(a.text)) });
        const x = document.createElement('button');
        x.type = 'button';
        x.textContent = '×';
        x.title = t('remove');
        x.addEventListener('click', remove(d.texts, a));
        el.appendChild(x);
        strip.appendChild(el);
      }
      for (const img of d.images) {
        const el = document.createElement('span');
        el.className = 'attachment attachment-image' + (img.pending ? ' pending' : '');
        if (img.preview) {
          const pic = document.createElement('img');
          pic.src = img.preview;
          pic.alt = '';
          el.appendChild(pic);
        }
        const x = document.createElement('button');
        x.type = 'button';
        x.textContent = '×';
        x.title = t('remove');
        x.addEventListener('click', remove(d.images, img));
        el.appendChild(x);
        strip.appendChild(el);
      }
    }

    function addText(text, kind) {
      const clean = String(text).replace(/\r\n?/g, '\n').trim();
      if (!clean) return;
      draft().texts.push({ kind: kind || 'pasted', text: clean });
      renderStrip();
    }

    function addImages(files) {
      const d = draft();
      if (!files.length) return;
      if (files.some((f) => !String(f.type || '').startsWith('image/'))) {
        host.notice(t('unreadable'), true);
        files = files.filter((f) => String(f.type || '').startsWith('image/'));
        if (!files.length) return;
      }
      if (d.images.length + files.length > MAX_IMAGES) {
        host.notice(t('tooMany'), true);
        return;
      }
      // Places are held in the order given; each is filled when its picture is ready.
      const slots = files.map(() => ({ pending: true }));
      d.images.push(...slots);
      renderStrip();
      files.forEach((file, i) => {
        const slot = slots[i];
        slot.ready = prepareImage(file).then((img) => {
          if (slot.removed) return;
          const total = d.images.reduce((sum, x) => sum + (x.size || 0), 0);
          if (total + img.size > MAX_IMAGE_BYTES) {
            host.notice(t('tooBig'), true);
            d.images.splice(d.images.indexOf(slot), 1);
          } else {
            Object.assign(slot, img, { pending: false });
          }
        }, () => {
          host.notice(t('unreadable'), true);
          const at = d.images.indexOf(slot);
          if (at >= 0) d.images.splice(at, 1);
        }).finally(renderStrip);
      });
    }

    input.addEventListener('paste', (ev) => {
      const data = ev.clipboardData;
      if (!data) return;
      const files = [...data.items].filter((i) => i.kind === 'file').map((i) => i.getAsFile()).filter(Boolean);
      if (files.length) {
        ev.preventDefault();
        addImages(files);
        return;
      }
      const text = data.getData('text/plain');
      if (codePoints(text) > PASTE_CHARS || text.split(/\r\n?|\n/).length > PASTE_LINES) {
        ev.preventDefault();
        addText(text, 'pasted');
      }
    });
    for (const target of [host.messages, input]) {
      target.addEventListener('dragover', (ev) => { if (ev.dataTransfer && [...ev.dataTransfer.types].includes('Files')) ev.preventDefault(); });
      target.addEventListener('drop', (ev) => {
        if (!ev.dataTransfer || !ev.dataTransfer.files.length) return;
        ev.preventDefault();
        addImages([...ev.dataTransfer.files]);
      });
    }

    // What a send carries; null while an image is still being prepared.
    function outgoing(typed) {
      const d = draft();
      if (d.images.some((i) => i.pending)) return null;
      return {
        text: composeText(d.texts, typed),
        images: d.images.map((i) => ({ data: i.data, media_type: i.media_type })),
      };
    }
    function sent() {
      drafts.delete(host.session());
      renderStrip();
    }

    // -- chips --
    const prefs = () => (context && context.prefs) || {};
    const locked = (what) => {
      const locks = prefs().locks;
      return !!(locks && typeof locks === 'object' && locks[what]);
    };
    function renderBar() {
      const c = context || {};
      const eff = c.effective || {};
      const p = prefs();
      const gate = eff.permission_gate !== false;
      permChip.textContent = (gate ? t('ask') : t('free')) + (p.permission ? ' ·' : '');
      permChip.classList.add('ki');
      permChip.classList.toggle('ki-shield', gate);
      permChip.classList.toggle('ki-bolt', !gate);
      const verify = p.verification && p.verification !== 'off';
      verifyChip.textContent = verify ? '✓ ' + t('verifyOn') : '○ ' + t('verifyOff');
      const model = eff.model || c.model || '';
      modelChip.textContent = '◈ ' + model + (p.model ? ' ·' : '');
      if (locked('model')) {
        const lock = document.createElement('span');
        lock.className = 'chip-lock ki ki-lock';
        modelChip.append(' ', lock);
      }
      modelChip.disabled = locked('model');
      thinkChip.textContent = '✦ ' + (eff.effort || t('defaultLevel'));
      const used = Number(c.used_estimate) || 0;
      const win = Number(c.window) || 0;
      meter.textContent = c.usage_source === 'unmeasured' ? '▤ —' : meterText(used, win);
      const ratio = win > 0 ? used / win : 0;
      meter.classList.toggle('warn', ratio >= 0.85 && ratio < 0.95);
      meter.classList.toggle('alarm', ratio >= 0.95);
      const comp = c.compaction || {};
      const r = Math.round((Number(comp.recommend_at) || 0.45) * 100);
      const a = Math.round((Number(comp.automatic_at) || 0.55) * 100);
      hint.hidden = !(comp.busy || (comp.automatic_enabled && comp.recommended));
      hint.textContent = '⇊';
      hint.title = t('policy', { r, a });
    }
    async function refreshBar() {
      const key = host.session();
      try {
        const c = await host.api('context?session=' + encodeURIComponent(key));
        if (key === host.session()) context = c;
      } catch (e) { /* the chips keep what they showed */ }
      renderBar();
    }
    async function savePrefs(change) {
      await host.api('sessions', { body: Object.assign({ action: 'prefs', key: host.session() }, change) });
      await refreshBar();
    }
    function togglePermission() {
      const gate = ((context || {}).effective || {}).permission_gate !== false;
      savePrefs({ permission: gate ? 'bypass' : 'ask' }).catch((e) => host.notice(e.message, true));
    }
    function toggleVerification() {
      const on = prefs().verification && prefs().verification !== 'off';
      // Empty means the agent's default; "off" is the conversation's own choice.
      savePrefs({ verification: on ? 'off' : '' }).catch((e) => host.notice(e.message, true));
    }
    function refused(what) {
      if (host.liveVoice && host.liveVoice()) { host.notice(t('live'), true); return true; }
      if (locked(what)) { host.notice(t('locked'), true); return true; }
      return false;
    }

    // -- pickers --
    const popup = document.createElement('div');
    popup.className = 'picker';
    popup.hidden = true;
    popup.tabIndex = -1;
    document.body.appendChild(popup);
    function closePopup() {
      popup.hidden = true;
      popup.textContent = '';
      popup.onkeydown = null;
    }
    document.addEventListener('mousedown', (ev) => { if (!popup.hidden && !popup.contains(ev.target) && ev.target !== modelChip && ev.target !== thinkChip) closePopup(); });

    const button = (text, cls, onClick) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      b.addEventListener('click', onClick);
      return b;
    };

    async function openPicker() {
      if (refused('model')) return;
      popup.hidden = false;
      popup.className = 'picker model-picker';
      popup.textContent = '…';
      let models, favs;
      try {
        const [catalogue, , favorites] = await Promise.all([
          host.api('models'),
          host.api('new-session-model').catch(() => null),
          host.api('model-favorites').catch(() => null),
        ]);
        if (catalogue && catalogue.ok === false) throw new Error(catalogue.error || 'models unavailable');
        models = (Array.isArray(catalogue && catalogue.models) ? catalogue.models : []).filter((m) => typeof m === 'string');
        favs = favorites && Array.isArray(favorites.favorites) ? favorites : { scope: '', favorites: [] };
      } catch (e) {
        popup.textContent = '';
        const err = document.createElement('p');
        err.className = 'picker-error';
        err.textContent = '⚠ ' + e.message;
        popup.append(err, button(t('retry'), 'picker-retry', openPicker));
        return;
      }
      let tab = favs.favorites.length ? 'favorites' : 'all';
      const search = document.createElement('input');
      search.type = 'search';
      search.placeholder = t('search');
      const listEl = document.createElement('div');
      listEl.className = 'picker-list';
      const tabsEl = document.createElement('div');
      tabsEl.className = 'picker-tabs';
      const slotOf = (m) => (favs.favorites.find((f) => f.model === m) || {}).slot;
      const current = ((context || {}).effective || {}).model || (context || {}).model || '';
      const pick = (m) => { closePopup(); savePrefs({ model: m }).catch((e) => host.notice(e.message, true)); };
      async function pin(m) {
        let next = favs.favorites.filter((f) => f.model !== m);
        if (next.length === favs.favorites.length) {
          const used = new Set(favs.favorites.map((f) => f.slot));
          const free = [1, 2, 3, 4, 5, 6, 7, 8, 9].find((s) => !used.has(s));
          if (!free) { host.notice(t('full'), true); return; }
          next = favs.favorites.concat([{ slot: free, model: m }]);
        }
        try {
          favs = await host.api('model-favorites', { body: { scope: favs.scope, favorites: next } });
          paint();
        } catch (e) {
          host.notice(e.message, true);
          if (e.status === 409) openPicker();
        }
      }
      function paint() {
        tabsEl.textContent = '';
        for (const [name, label] of [['favorites', t('favorites')], ['all', t('all')]]) {
          const b = button(label, 'picker-tab' + (tab === name ? ' active' : ''), () => { tab = name; paint(); });
          tabsEl.appendChild(b);
        }
        listEl.textContent = '';
        const q = search.value.trim().toLowerCase();
        const shown = tab === 'favorites'
          ? favs.favorites.slice().sort((a, b) => a.slot - b.slot).map((f) => f.model)
          : models;
        for (const m of shown.filter((x) => !q || x.toLowerCase().includes(q))) {
          const row = document.createElement('div');
          row.className = 'picker-row';
          const slot = slotOf(m);
          const name = button((slot ? slot + ' ' : '') + m, 'picker-model' + (m === current ? ' current' : ''), () => pick(m));
          name.dataset.model = m;
          if (m === current) name.setAttribute('aria-current', 'true');
          const star = button(slot ? '★' : '☆', 'picker-pin', () => pin(m));
          star.title = slot ? t('unpin') : t('pin');
          row.append(name, star);
          listEl.appendChild(row);
        }
      }
      search.addEventListener('input', paint);
      popup.textContent = '';
      popup.append(tabsEl, search, listEl,
        button(t('useDefault'), 'picker-default', () => pick('')),
        button(t('settings'), 'picker-settings', () => { closePopup(); host.openSettings('engine'); }));
      popup.onkeydown = (ev) => {
        if (ev.key === 'Escape') { ev.preventDefault(); closePopup(); input.focus(); return; }
        if (/^[1-9]$/.test(ev.key) && ev.target !== search) {
          const f = favs.favorites.find((x) => x.slot === Number(ev.key));
          if (f && models.includes(f.model)) { ev.preventDefault(); pick(f.model); }
        }
      };
      paint();
      popup.focus();
    }

    async function levelsNow() {
      if (!context) await refreshBar();
      const c = context || {};
      return (Array.isArray(c.levels) ? c.levels : []).map((l) => (l && typeof l === 'object' ? l.id : l)).filter((id) => typeof id === 'string' && id && id !== 'default');
    }

    async function openThinking() {
      if (refused('effort')) return;
      const levels = await levelsNow();
      popup.hidden = false;
      popup.className = 'picker think-picker';
      popup.textContent = '';
      const choices = ['default', ...levels, ...(levels.length ? ['inherit'] : [])];
      for (const c of choices) {
        popup.appendChild(button(c === 'default' ? t('defaultLevel') : c === 'inherit' ? t('inherit') : c, 'picker-level', () => {
          closePopup();
          savePrefs({ effort: c === 'default' ? 'default' : c }).catch((e) => host.notice(e.message, true));
        }));
      }
      popup.onkeydown = (ev) => { if (ev.key === 'Escape') closePopup(); };
      popup.focus();
    }

    // -- commands --
    function helpText() {
      return '**Commands**\n' + COMMANDS.map((c) => c.name + ' - ' + c.desc + ' (' + c.tag + ')').join('\n');
    }

    async function restart() {
      try {
        const res = await fetch('/ui/api/restart', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        if (!res.ok) {
          const data = await res.json().catch(() => null);
          throw new Error((data && data.error) || 'HTTP ' + res.status);
        }
        host.notice(t('restarting'), false);
        setTimeout(() => location.reload(), RESTART_RELOAD_MS);
      } catch (e) {
        host.notice('⚠ ' + e.message, true);
      }
    }

    // Runs a typed UI command; false when the text goes to the agent as a message.
    async function runCommand(typed, idle) {
      const text = typed.trim();
      if (!idle || !text.startsWith('/')) return false;
      const cut = text.search(/\s/);
      let name = (cut < 0 ? text : text.slice(0, cut)).toLowerCase();
      const arg = cut < 0 ? '' : text.slice(cut).trim();
      name = ALIASES[name] || name;
      const cmd = COMMANDS.find((c) => c.name === name);
      if (!cmd || cmd.tag !== 'UI') return false;
      switch (name) {
        case '/clear': host.clear(); break;
        case '/compact': host.compact(); break;
        case '/fork': host.fork(); break;
        case '/new': host.newSession(); break;
        case '/model':
          if (refused('model')) break;
          if (!arg) openPicker();
          else await savePrefs({ model: arg }).catch((e) => host.notice(e.message, true));
          break;
        case '/think': {
          if (refused('effort')) break;
          if (!arg) { openThinking(); break; }
          const levels = await levelsNow();
          if (arg !== 'default' && !levels.includes(arg)) {
            host.notice(levels.length ? t('allowed', { v: ['default', ...levels].join(', ') }) : t('noLevels'), true);
            break;
          }
          await savePrefs({ effort: arg }).catch((e) => host.notice(e.message, true));
          break;
        }
        case '/prompt': host.notice(t('noPrompts'), false); break;
        case '/restart': await restart(); break;
        case '/update': host.openSettings('updates'); break;
        case '/help': host.systemLine(helpText()); break;
      }
      return true;
    }

    function sessionChanged() {
      context = null;
      closePopup();
      renderStrip();
      refreshBar();
    }

    renderStrip();
    return { runCommand, outgoing, sent, refreshBar, sessionChanged, addText, addImages, render: renderBar };
  }

  window.KeltoComposer = { mount, parseAttachments, attachmentBlock, composeText, formatTokens, meterText, matchCommands, fitSize, prepareImage, COMMANDS };
})();
