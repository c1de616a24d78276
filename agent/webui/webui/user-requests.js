// Cards through which the agent asks without waiting: a question or action with options, free
// text or checkboxes. An answer posts once to the card's route and the card shows its outcome;
// secret requests are drawn by the secret card with its background route.
(function () {
  'use strict';

  const TEXTS = {
    en: {
      question: 'Question from the agent',
      action: 'Action requested',
      reply: 'Your reply',
      send: 'Send reply',
      submit: 'Send selection',
      skip: 'Skip',
      dismiss: 'Dismiss',
      answered: 'Answered',
      skipped: 'Skipped · The agent was told you skipped it',
      cancelled: 'Withdrawn · No reply sent',
      stopped: 'Stopped · Work has been stopped',
      interrupted: 'Interrupted',
      pick: 'Select at least one option or enter a reply.',
    },
  };
  const ID = /^[0-9a-f]{32}$/;
  const STATUSES = new Set(['pending', 'answered', 'skipped', 'cancelled', 'stopped', 'interrupted', 'saved', 'existing']);

  // Set by the page: lang(), api(path, opts) -> Promise, changed().
  let host = null;
  const cards = new Map();

  function t(key) {
    const lang = host && host.lang ? host.lang() : 'en';
    return (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key];
  }
  const isText = (v) => typeof v === 'string';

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
    if (isText(title) && title) b.title = title;
    return b;
  }

  function valid(req) {
    return !!(req && typeof req === 'object' && isText(req.id) && ID.test(req.id) && STATUSES.has(req.status));
  }

  function options(req) {
    return (Array.isArray(req.options) ? req.options : []).filter((o) => o && isText(o.id) && isText(o.label));
  }

  // A secret request is the secret card posting to this card's route.
  function secretCard(req) {
    if (!window.KeltoCards) return null;
    return window.KeltoCards.secretCard({
      id: req.id,
      session_key: req.session_key,
      title: req.question,
      description: req.description,
      name: req.name,
      status: req.status,
      exists: !!req.exists,
      project_ids: req.project_ids,
      background: true,
    });
  }

  // Returns the card's element (new or kept), or null for a request that draws no card.
  function card(req) {
    if (!valid(req)) return null;
    if (req.kind === 'secret') return secretCard(req);
    const known = cards.get(req.id);
    if (known) {
      // A replay never reopens an answered card nor clears a reply being typed.
      if (known.req.status === 'pending' && req.status !== 'pending') known.update(req);
      return known.el;
    }
    const rec = { el: node('div', 'user-request request-card'), req, sending: false };
    rec.update = (next) => {
      rec.req = Object.assign({}, rec.req, next);
      draw(rec);
    };
    cards.set(req.id, rec);
    draw(rec);
    return rec.el;
  }

  function draw(rec) {
    const req = rec.req;
    const el = rec.el;
    el.textContent = '';
    el.dataset.request = req.id;
    el.dataset.status = req.status;
    el.className = 'user-request request-card' + (req.status === 'pending' ? ' open' : ' closed');
    el.appendChild(node('div', 'ur-kicker', t(req.kind === 'action' ? 'action' : 'question')));
    el.appendChild(node('div', 'ur-question', isText(req.question) ? req.question : ''));
    if (isText(req.description) && req.description) el.appendChild(node('div', 'ur-description', req.description));
    if (req.status !== 'pending') {
      el.appendChild(node('div', 'ur-status', t(req.status) || req.status));
      if (isText(req.answer) && req.answer) el.appendChild(node('div', 'ur-answer', req.answer));
      return;
    }
    drawControls(rec);
  }

  function drawControls(rec) {
    const req = rec.req;
    const el = rec.el;
    const controls = [];
    const error = node('div', 'ur-error');
    error.hidden = true;
    const showError = (text) => {
      error.textContent = text;
      error.hidden = !text;
    };
    const all = options(req);
    const replies = all.filter((o) => o.effect !== 'stop');
    const stops = all.filter((o) => o.effect === 'stop');
    const multi = req.multi_select === true;

    async function post(body) {
      if (rec.sending) return;
      rec.sending = true;
      showError('');
      for (const c of controls) c.disabled = true;
      let res;
      try {
        res = await host.api('user-requests', { body: Object.assign({ id: req.id, session_key: req.session_key || '' }, body) });
      } catch (e) {
        rec.sending = false;
        for (const c of controls) c.disabled = false;
        showError(e.message);
        return;
      }
      rec.sending = false;
      const next = res && typeof res === 'object' && res.request && typeof res.request === 'object' ? res.request : null;
      if (next && valid(next)) rec.update(next);
      else rec.update({ status: res && STATUSES.has(res.status) ? res.status : 'answered' });
      if (host.changed) host.changed();
    }

    const boxes = [];
    const choices = node('div', 'ur-options');
    for (const o of replies) {
      if (multi) {
        const label = node('label', 'ur-check');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.value = o.id;
        boxes.push(box);
        controls.push(box);
        label.append(box, document.createTextNode(o.label));
        if (isText(o.description) && o.description) label.title = o.description;
        choices.appendChild(label);
      } else {
        const b = button('ur-option', o.label, o.description);
        b.addEventListener('click', () => post({ action: 'reply', option_id: o.id }));
        controls.push(b);
        choices.appendChild(b);
      }
    }
    if (replies.length) el.appendChild(choices);

    let text = null;
    if (req.allow_text === true) {
      text = document.createElement('textarea');
      text.className = 'ur-text';
      text.rows = 2;
      text.maxLength = 8000;
      text.placeholder = t('reply');
      text.setAttribute('aria-label', t('reply'));
      controls.push(text);
      el.appendChild(text);
    }

    const actions = node('div', 'ur-actions');
    if (multi) {
      const submit = button('ur-submit', t('submit'));
      submit.addEventListener('click', () => {
        const chosen = boxes.filter((b) => b.checked).map((b) => b.value);
        const typed = text ? text.value.trim() : '';
        if (!chosen.length && !typed) return showError(t('pick'));
        const body = { action: 'reply', option_ids: chosen };
        if (typed) body.text = typed;
        post(body);
      });
      controls.push(submit);
      actions.appendChild(submit);
    } else if (text) {
      const send = button('ur-send', t('send'));
      const sendText = () => {
        const typed = text.value.trim();
        if (typed) post({ action: 'reply', text: typed });
      };
      send.addEventListener('click', sendText);
      text.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
          ev.preventDefault();
          sendText();
        }
      });
      controls.push(send);
      actions.appendChild(send);
    }
    // Stop options stand apart: they end the conversation's work at once.
    for (const o of stops) {
      const b = button('ur-stop', o.label, o.description);
      b.addEventListener('click', () => post({ action: 'reply', option_id: o.id }));
      controls.push(b);
      actions.appendChild(b);
    }
    const skip = button('ur-skip', t('skip'));
    skip.addEventListener('click', () => post({ action: 'skip' }));
    const dismiss = button('ur-dismiss', t('dismiss'));
    dismiss.addEventListener('click', () => post({ action: 'dismiss' }));
    controls.push(skip, dismiss);
    actions.append(skip, dismiss);
    el.append(actions, error);
  }

  window.KeltoUserRequests = {
    init: (h) => { host = h; },
    card,
  };
})();
