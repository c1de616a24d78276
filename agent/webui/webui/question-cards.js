// Question, approval and secret cards in the transcript. Everything the model or a stored row
// wrote is set as text, never as markup; a secret's value lives only in its field (or in the
// closure holding a multi-line paste) until it is posted.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      dismiss: 'Dismiss question without sending a reply',
      dismissed: 'Question dismissed · No reply sent',
      notSaved: 'The question is still being saved. Try again when the response finishes.',
      approvalHeader: 'Awaiting your approval',
      approvalText: 'This action has not run. Allow it and continue the task?',
      details: 'Action details: ',
      approve: 'Approve and continue',
      cancel: 'Cancel action',
      approvalNote: 'Approval applies to continuing this task for the next response only.',
      busy: 'Wait for the response to finish before choosing.',
      other: 'Other…',
      sendChoice: 'Send choice',
      sent: 'Sent',
      kicker: 'Secret request',
      vaultName: 'Vault name: ',
      field: 'Your secret',
      multiline: 'Multiline secret ready to save ••••••••',
      replace: 'Replace the existing secret with this name',
      save: 'Save securely and continue',
      useExisting: 'Use existing secret',
      skip: 'Skip',
      dismissRequest: 'Dismiss',
      scope: 'Projects that may use it',
      allProjects: 'All projects',
      empty: 'Enter a secret before saving.',
      exists: 'Use the existing secret or allow replacement.',
      savedText: 'Saved encrypted in Vault. The value is not shown in chat.',
      existingText: 'Using the secret already stored in Vault.',
      savedBadge: '✓ Saved',
      existingBadge: '✓ Available',
      skipped: 'Request skipped. The agent will be notified without a secret.',
      cancelled: 'Request cancelled. No secret was saved from this card.',
      interrupted: 'Request interrupted by an agent restart. Ask for a new card.',
      note: 'Saved encrypted in Vault, without adding the value to chat. The agent can retrieve it for the task.',
    },
    he: {
      dismiss: 'סגירת השאלה בלי לשלוח תשובה',
      dismissed: 'השאלה נסגרה · לא נשלחה תשובה',
      notSaved: 'השאלה עדיין נשמרת. נסו שוב כשהתשובה תסתיים.',
      approvalHeader: 'ממתין לאישורך',
      approvalText: 'הפעולה הזו עדיין לא רצה. לאשר אותה ולהמשיך במשימה?',
      details: 'פרטי הפעולה: ',
      approve: 'אישור והמשך',
      cancel: 'ביטול הפעולה',
      approvalNote: 'האישור חל על המשך המשימה בתשובה הבאה בלבד.',
      busy: 'המתינו לסיום התשובה לפני הבחירה.',
      other: 'אחר…',
      sendChoice: 'שליחת הבחירה',
      sent: 'נשלח',
      kicker: 'בקשת סוד',
      vaultName: 'שם בכספת: ',
      field: 'הסוד שלך',
      multiline: 'סוד רב־שורתי מוכן לשמירה ••••••••',
      replace: 'להחליף את הסוד הקיים בשם הזה',
      save: 'שמירה מאובטחת והמשך',
      useExisting: 'שימוש בסוד הקיים',
      skip: 'דילוג',
      dismissRequest: 'סגירה',
      scope: 'פרויקטים שרשאים להשתמש בו',
      allProjects: 'כל הפרויקטים',
      empty: 'הזינו סוד לפני השמירה.',
      exists: 'השתמשו בסוד הקיים או אשרו החלפה.',
      savedText: 'נשמר מוצפן בכספת. הערך אינו מוצג בשיחה.',
      existingText: 'נעשה שימוש בסוד שכבר שמור בכספת.',
      savedBadge: '✓ נשמר',
      existingBadge: '✓ זמין',
      skipped: 'הבקשה דולגה. הסוכן יקבל הודעה בלי סוד.',
      cancelled: 'הבקשה בוטלה. לא נשמר סוד מהכרטיס הזה.',
      interrupted: 'הבקשה נקטעה בהפעלה מחדש של הסוכן. בקשו כרטיס חדש.',
      note: 'נשמר מוצפן בכספת, בלי להוסיף את הערך לשיחה. הסוכן יכול לשלוף אותו למשימה.',
    },
  };

  const SECRET_ID = /^[0-9a-f]{32}$/;
  const STATUSES = new Set(['pending', 'saved', 'existing', 'skipped', 'cancelled', 'interrupted']);
  const SECRET_MAX = 65000;

  // Set by the page: lang(), busy(key), send(key, text) -> Promise, api(path, opts) -> Promise,
  // notice(text, isError), projects() -> [{id, name}], changed().
  let host = null;

  function t(key) {
    const lang = host && host.lang ? host.lang() : 'en';
    return (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key];
  }

  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    n.dir = 'auto';
    return n;
  }

  function button(cls, text, title) {
    const b = node('button', cls, text);
    b.type = 'button';
    if (title) b.title = title;
    return b;
  }

  // ---- question cards ----

  const isText = (v) => typeof v === 'string';

  function questionsOf(data) {
    const out = [];
    for (const q of Array.isArray(data.questions) ? data.questions : []) {
      if (!q || typeof q !== 'object') continue;
      const options = [];
      for (const o of Array.isArray(q.options) ? q.options : []) {
        if (o && typeof o === 'object' && isText(o.label) && o.label !== '') {
          options.push({ label: o.label, description: isText(o.description) ? o.description : '' });
        }
      }
      out.push({
        header: isText(q.header) ? q.header : '',
        question: isText(q.question) ? q.question : '',
        multi: q.multiSelect === true,
        options,
      });
    }
    return out;
  }

  // One answer: the chosen labels and the free text, joined by ", ".
  function answerOf(block) {
    const parts = block.chosen.slice();
    const other = block.other ? block.other.value.trim() : '';
    if (other) parts.push(other);
    return parts.join(', ');
  }

  function choiceText(blocks) {
    if (blocks.length === 1) return answerOf(blocks[0]);
    const answers = blocks.map(answerOf);
    if (answers.every((a) => !a)) return '';
    return blocks.map((b, i) => (b.q.header || b.q.question) + ': ' + (answers[i] || '-')).join('\n');
  }

  // Cards already answered, by conversation and message id, so a redrawn transcript cannot send
  // one twice. A card answered before its message had an id is known by its block text until its
  // stored message is drawn, which then takes the mark by id: a later turn asking the same again
  // gets a card of its own.
  const answered = new Set();
  const answerMarks = (ctx, sig) => [ctx.sessionKey + '#' + (ctx.messageId() || 0), ctx.sessionKey + '#' + sig];

  // data: the parsed block; ctx: {sessionKey, messageId() -> id or 0, onDismissed(makeNote)}.
  function buildQuestion(data, ctx, sig) {
    const approval = data.kind === 'permission_approval';
    const questions = questionsOf(data);
    const single = questions.length === 1 && !questions[0].multi;
    const card = node('div', 'q-card' + (approval ? ' q-approval' : ''));
    const record = { card, sent: false, followed: false, controls: [], approval, sending: false };
    const status = node('div', 'q-status');
    status.setAttribute('role', 'status');

    const dismiss = button('q-dismiss', '×', t('dismiss'));
    dismiss.setAttribute('aria-label', t('dismiss'));
    record.controls.push(dismiss);
    dismiss.addEventListener('click', async () => {
      const id = Number(ctx.messageId() || 0);
      if (!id) {
        status.textContent = t('notSaved');
        return;
      }
      dismiss.disabled = true;
      try {
        await host.api('question-dismiss', { body: { session_key: ctx.sessionKey, message_id: id } });
      } catch (e) {
        dismiss.disabled = false;
        status.textContent = e.message;
        return;
      }
      const note = () => node('div', 'kmd-ask-dismissed', t('dismissed'));
      card.replaceWith(note());
      if (ctx.onDismissed) ctx.onDismissed(note);
    });
    card.appendChild(dismiss);

    const blocks = [];
    for (const q of questions) {
      const block = { q, chosen: [], buttons: [], other: null };
      const box = node('div', 'q-block');
      box.appendChild(node('div', 'q-header', approval ? t('approvalHeader') : q.header));
      box.appendChild(node('div', 'q-text', approval ? t('approvalText') : q.question));
      if (approval) {
        const action = data.action && typeof data.action === 'object' ? data.action : {};
        const details = node('details', 'q-details');
        details.open = true;
        details.appendChild(node('summary', '', t('details') + (isText(action.tool) ? action.tool : '')));
        details.appendChild(node('pre', 'q-target', isText(action.target) ? action.target : ''));
        box.appendChild(details);
      }
      const opts = node('div', 'q-options');
      for (const o of q.options) {
        let shown = o.label;
        if (approval && o.label === 'Approve') shown = t('approve');
        if (approval && o.label === 'Cancel') shown = t('cancel');
        const b = button('q-option', shown, o.description);
        b.setAttribute('aria-pressed', 'false');
        b.addEventListener('click', () => choose(block, o.label));
        block.buttons.push(b);
        record.controls.push(b);
        opts.appendChild(b);
      }
      box.appendChild(opts);
      if (!single) {
        const other = node('input', 'q-other');
        other.type = 'text';
        other.placeholder = t('other');
        other.setAttribute('aria-label', t('other'));
        block.other = other;
        record.controls.push(other);
        box.appendChild(other);
      }
      blocks.push(block);
      card.appendChild(box);
    }
    if (approval) card.appendChild(node('div', 'q-note', t('approvalNote')));
    if (!single) {
      const sendBtn = button('q-send', t('sendChoice'));
      record.controls.push(sendBtn);
      sendBtn.addEventListener('click', () => {
        const text = choiceText(blocks);
        if (text) submit(text);
      });
      card.appendChild(sendBtn);
    }
    card.appendChild(status);

    function refused() {
      if (record.sent || record.sending || record.followed) return true;
      if (record.approval && host.busy(ctx.sessionKey)) {
        status.textContent = t('busy');
        return true;
      }
      return false;
    }

    function choose(block, label) {
      if (single) {
        if (!refused()) submit(label);
        return;
      }
      if (record.sent) return;
      const at = block.chosen.indexOf(label);
      if (at >= 0) {
        block.chosen.splice(at, 1);
      } else if (block.q.multi) {
        block.chosen.push(label);
      } else {
        block.chosen = [label];
      }
      block.buttons.forEach((other, i) => {
        other.setAttribute('aria-pressed', block.chosen.includes(block.q.options[i].label) ? 'true' : 'false');
      });
    }

    async function submit(text) {
      if (refused()) return;
      record.sending = true;
      setDisabled(record, true);
      try {
        await host.send(ctx.sessionKey, text);
      } catch (e) {
        record.sending = false;
        setDisabled(record, false);
        status.textContent = e.message;
        return;
      }
      record.sending = false;
      markSent();
      const [byId, bySig] = answerMarks(ctx, sig);
      answered.add(ctx.messageId() ? byId : bySig);
    }

    function markSent() {
      record.sent = true;
      setDisabled(record, true);
      card.classList.add('q-sent');
      status.textContent = t('sent');
    }

    const [byId, bySig] = answerMarks(ctx, sig);
    if (ctx.messageId() && answered.has(byId)) {
      markSent();
    } else if (answered.has(bySig)) {
      markSent();
      if (ctx.messageId()) {
        answered.delete(bySig);
        answered.add(byId);
      }
    }
    card._question = record;
    return card;
  }

  function setDisabled(record, on) {
    for (const c of record.controls) c.disabled = on;
  }

  // Replaces the read-only view of a block inside a rendered answer by its card. A repaint of
  // the same block keeps the card it had, with its choices and its sent state.
  function wireQuestion(textEl, text, ctx) {
    const view = textEl.querySelector('.kmd-ask');
    if (!view || !window.KeltoMarkdown) {
      textEl._qcard = null;
      return null;
    }
    const ask = window.KeltoMarkdown.askUser(text);
    if (!ask || !ask.data) return null;
    const sig = JSON.stringify(ask.data);
    let card = textEl._qcard && textEl._qcard.sig === sig ? textEl._qcard.card : null;
    if (!card) {
      card = buildQuestion(ask.data, ctx, sig);
      textEl._qcard = { sig, card };
    }
    view.replaceWith(card);
    return card;
  }

  // An approval card followed by a user message can no longer be answered.
  function markFollowed(container) {
    let userAfter = false;
    const msgs = container.querySelectorAll('.msg');
    for (let i = msgs.length - 1; i >= 0; i--) {
      const m = msgs[i];
      if (m.classList.contains('msg-user')) {
        userAfter = true;
        continue;
      }
      if (!userAfter) continue;
      for (const card of m.querySelectorAll('.q-card.q-approval')) {
        const rec = card._question;
        if (rec && !rec.followed) {
          rec.followed = true;
          setDisabled(rec, true);
          card.classList.add('q-followed');
        }
      }
    }
  }

  // ---- secret cards ----

  const secretCards = new Map(); // request id -> {el, req, submitted, redraw}

  function validSecret(req) {
    return !!(req && typeof req === 'object' && typeof req.id === 'string' && SECRET_ID.test(req.id) &&
      STATUSES.has(req.status));
  }

  // Returns the card's element (new or kept), or null for a request that draws no card.
  function secretCard(req) {
    if (!validSecret(req)) return null;
    const known = secretCards.get(req.id);
    if (known) {
      // A replay never revives a submitted card nor clears what is being typed.
      if (known.req.status === 'pending' && req.status !== 'pending') known.update(req);
      return known.el;
    }
    const rec = { el: node('div', 'secret-card request-card'), req, update: null };
    rec.update = (next) => {
      rec.req = Object.assign({}, rec.req, next);
      drawSecret(rec);
    };
    secretCards.set(req.id, rec);
    drawSecret(rec);
    return rec.el;
  }

  function drawSecret(rec) {
    const req = rec.req;
    const card = rec.el;
    card.textContent = '';
    card.dataset.status = req.status;
    const title = isText(req.title) ? req.title : '';
    if (req.status === 'saved' || req.status === 'existing') {
      card.className = 'secret-card secret-receipt request-card';
      card.appendChild(node('div', 'secret-title', title));
      card.appendChild(node('div', 'secret-text', t(req.status === 'saved' ? 'savedText' : 'existingText')));
      card.appendChild(node('span', 'secret-badge', t(req.status === 'saved' ? 'savedBadge' : 'existingBadge')));
      card.appendChild(node('div', 'secret-note', t('note')));
      return;
    }
    if (req.status !== 'pending') {
      card.className = 'secret-card secret-closed request-card';
      card.appendChild(node('div', 'secret-title', title));
      card.appendChild(node('div', 'secret-text', t(req.status)));
      if (req.status === 'skipped') card.appendChild(node('div', 'secret-note', t('note')));
      return;
    }
    card.className = 'secret-card secret-pending request-card open';
    card.appendChild(node('div', 'secret-kicker', t('kicker')));
    card.appendChild(node('div', 'secret-title', title));
    if (isText(req.description) && req.description) card.appendChild(node('div', 'secret-purpose', req.description));
    card.appendChild(node('div', 'secret-name', t('vaultName') + (isText(req.name) ? req.name : '')));

    const label = node('label', 'secret-label', t('field'));
    const field = document.createElement('input');
    field.type = 'password';
    field.className = 'secret-field';
    field.maxLength = SECRET_MAX;
    field.autocomplete = 'off';
    field.setAttribute('autocomplete', 'off');
    field.setAttribute('autocorrect', 'off');
    field.setAttribute('autocapitalize', 'off');
    field.setAttribute('data-lpignore', 'true');
    field.setAttribute('data-1p-ignore', 'true');
    field.spellcheck = false;
    field.setAttribute('aria-label', t('field'));
    label.appendChild(field);
    card.appendChild(label);
    const held = node('div', 'secret-multiline');
    held.hidden = true;
    card.appendChild(held);
    // A multi-line paste would lose its line breaks in a one-line field, so it waits here.
    let multiline = null;
    field.addEventListener('paste', (ev) => {
      const text = ev.clipboardData ? ev.clipboardData.getData('text') : '';
      if (!/[\r\n]/.test(text)) return;
      ev.preventDefault();
      multiline = text.slice(0, SECRET_MAX);
      field.value = '';
      held.textContent = t('multiline');
      held.hidden = false;
    });
    field.addEventListener('input', () => {
      if (field.value && multiline !== null) {
        multiline = null;
        held.hidden = true;
      }
    });

    const scope = node('fieldset', 'secret-scope');
    scope.appendChild(node('legend', '', t('scope')));
    const chosen = new Set(Array.isArray(req.project_ids) ? req.project_ids.filter(isText) : []);
    const projects = host && host.projects ? host.projects() : [];
    if (!projects.length) scope.appendChild(node('div', 'secret-scope-all', t('allProjects')));
    const boxes = [];
    for (const p of projects) {
      const l = node('label', 'secret-scope-item');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = p.id;
      box.checked = chosen.has(p.id);
      boxes.push(box);
      l.append(box, document.createTextNode(' ' + (p.name || p.id)));
      scope.appendChild(l);
    }
    card.appendChild(scope);

    let replace = null;
    if (req.exists) {
      const l = node('label', 'secret-replace');
      replace = document.createElement('input');
      replace.type = 'checkbox';
      l.append(replace, document.createTextNode(' ' + t('replace')));
      card.appendChild(l);
    }
    const error = node('div', 'secret-error');
    error.setAttribute('role', 'alert');
    error.hidden = true;
    const actions = node('div', 'secret-actions');
    const save = button('secret-save', t('save'));
    const controls = [field, save, ...boxes];
    if (replace) controls.push(replace);
    actions.appendChild(save);
    let useExisting = null;
    if (req.exists) {
      useExisting = button('secret-use', t('useExisting'));
      actions.appendChild(useExisting);
      controls.push(useExisting);
    }
    const skip = button('secret-skip', t('skip'));
    actions.appendChild(skip);
    controls.push(skip);
    let dismiss = null;
    if (req.background) {
      dismiss = button('secret-dismiss', t('dismissRequest'));
      actions.appendChild(dismiss);
      controls.push(dismiss);
    }
    card.append(actions, error);
    card.appendChild(node('div', 'secret-note', t('note')));

    const showError = (text) => {
      error.textContent = text;
      error.hidden = !text;
    };

    async function answer(action) {
      showError('');
      let value;
      if (action === 'save') {
        value = multiline !== null ? multiline : field.value;
        if (!value) return showError(t('empty'));
        if (req.exists && !(replace && replace.checked)) return showError(t('exists'));
      }
      // The value leaves the page only in the request body.
      field.value = '';
      multiline = null;
      held.hidden = true;
      for (const c of controls) c.disabled = true;
      const body = {
        id: req.id,
        session_key: req.session_key || '',
        action,
        project_ids: boxes.filter((b) => b.checked).map((b) => b.value),
        replace: !!(replace && replace.checked),
      };
      if (action === 'save') body.value = value;
      value = '';
      const route = req.background ? 'user-requests' : 'secret-requests';
      let res;
      try {
        res = await host.api(route, { body });
      } catch (e) {
        body.value = '';
        for (const c of controls) c.disabled = false;
        showError(e.message);
        reread(rec);
        return;
      }
      body.value = '';
      const next = res && typeof res === 'object' && res.request && typeof res.request === 'object'
        ? res.request
        : { status: res && STATUSES.has(res.status) ? res.status : action === 'skip' || action === 'dismiss' ? 'skipped' : 'saved' };
      if (next.status && STATUSES.has(next.status)) rec.update(next);
      if (host.changed) host.changed();
    }
    save.addEventListener('click', () => answer('save'));
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        answer('save');
      }
    });
    if (useExisting) useExisting.addEventListener('click', () => answer('use_existing'));
    skip.addEventListener('click', () => answer('skip'));
    if (dismiss) dismiss.addEventListener('click', () => answer('dismiss'));
  }

  // After a failed answer another tab may have settled the card.
  async function reread(rec) {
    const key = rec.req.session_key || '';
    const route = rec.req.background ? 'user-requests' : 'secret-requests';
    let data;
    try {
      data = await host.api(route + '?session_key=' + encodeURIComponent(key));
    } catch (e) {
      return;
    }
    const listed = data && typeof data === 'object' ? data.requests || data.secret_requests || data.items : null;
    for (const r of Array.isArray(listed) ? listed : []) {
      if (r && r.id === rec.req.id && validSecret(r) && r.status !== 'pending') rec.update(r);
    }
  }

  window.KeltoCards = {
    init: (h) => { host = h; },
    wireQuestion,
    markFollowed,
    secretCard,
    choiceText,
  };
})();
