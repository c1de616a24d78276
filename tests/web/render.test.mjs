// Transcript renderers in a real browser: sanitising, cards, markers, direction and tool chips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, webuiAsset } from './lib/harness.mjs';

// A fake origin, so that /ui/api/... addresses resolve and every request the page makes is seen.
const ORIGIN = 'http://kelto.test';
const SCRIPTS = ['tool-status.js', 'json-viewer.js', 'message-direction.js', 'vendor/marked.js',
  'vendor/purify.min.js', 'chat-markdown.js'];
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

let browser;
let page;
const requests = [];
const pageErrors = [];

before(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.route('**/*', (route) => {
    const url = route.request().url();
    requests.push(url);
    if (url === ORIGIN + '/') {
      return route.fulfill({ contentType: 'text/html', body: '<!doctype html><html><body><div id="out"></div></body></html>' });
    }
    if (url.startsWith(ORIGIN + '/ui/api/')) {
      return route.fulfill({ contentType: 'image/png', body: Buffer.from(PNG, 'base64') });
    }
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(ORIGIN + '/');
  for (const f of SCRIPTS) await page.addScriptTag({ path: webuiAsset(f) });
  await page.addStyleTag({ path: webuiAsset('chat-markdown.css') });
});

after(async () => {
  await browser?.close();
});

// Renders into #out and reports what a reader sees.
function show(text, opts = {}) {
  return page.evaluate(([text, opts]) => {
    const out = document.getElementById('out');
    out.innerHTML = KeltoMarkdown.render(text, opts);
    const q = (s) => Array.from(out.querySelectorAll(s));
    return {
      html: out.innerHTML,
      text: out.textContent,
      tags: q('*').map((e) => e.tagName.toLowerCase()),
      links: q('a').map((a) => ({ href: a.getAttribute('href'), target: a.target, rel: a.rel, title: a.title })),
      images: q('img').map((i) => i.getAttribute('src')),
      dir: out.firstElementChild ? out.firstElementChild.getAttribute('dir') : null,
      autoLeft: q('[dir="auto"]').length,
      handlers: q('*').flatMap((e) => Array.from(e.attributes).map((a) => a.name)).filter((n) => n.startsWith('on')),
    };
  }, [text, opts]);
}

test('markup in message text is shown as text, never run', async () => {
  await page.evaluate(() => { window.__pwned = 0; });
  const cases = [
    ['<b>x</b>', '<b>x</b>'],
    ['<img src=x onerror="window.__pwned=1">', '<img src=x onerror="window.__pwned=1">'],
    ['<svg onload="window.__pwned=2"></svg>', '<svg onload="window.__pwned=2"></svg>'],
    ['hello <span onclick="window.__pwned=3" onmouseover="window.__pwned=3">there</span>', 'onclick'],
    ['<script>window.__pwned=4</script>', '<script>'],
    ['[x](https://e.test/" onmouseover="window.__pwned=5)', 'x'],
    ['a\uD800b\u0000c\uDFFF', 'a'],
  ];
  for (const [src, visible] of cases) {
    const r = await show(src);
    assert.ok(r.text.includes(visible), `${src}: text ${r.text}`);
    assert.deepEqual(r.tags.filter((t) => ['script', 'svg', 'img', 'span', 'a'].includes(t)), [], src);
    assert.deepEqual(r.handlers, [], src);
    await page.hover('#out').catch(() => {});
  }
  await page.waitForTimeout(150);
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  const lone = await show('a\uD800b\u0000c');
  assert.equal(lone.images.length + lone.links.length, 0);
  assert.ok(/a.?b.?c/u.test(lone.text), lone.text);
  assert.deepEqual(pageErrors, []);
});

test('bold, code blocks, tables and direction', async () => {
  const r = await show('**bold** and *em*\n\n```js\nlet x = 1;\n\n```\n\n| a | b | c |\n|:-|:-:|-:|\n| שלום עולם | 2 | 3 |');
  assert.ok(r.tags.includes('b') && !r.tags.includes('strong'));
  assert.match(r.html, /<button type="button" class="kmd-copy ki ki-copy" title="Copy"><\/button>/);
  assert.match(r.html, /<code>let x = 1;\n<\/code>/, 'only the final line feed goes');
  assert.match(r.html, /<div class="kmd-table"><table>/);
  assert.match(r.html, /<th class="kmd-align-left"[^>]*>a<\/th><th class="kmd-align-center"[^>]*>b<\/th><th class="kmd-align-right"/);
  assert.match(r.html, /<td class="kmd-align-left" dir="rtl">שלום עולם<\/td>/);
  assert.equal(r.autoLeft, 0, 'every auto element gets a fixed direction');
  assert.equal(r.dir, 'ltr');
  const he = await show('שלום **עולם**\n\n```\ncode\n```', { lang: 'he' });
  assert.equal(he.dir, 'rtl');
  assert.match(he.html, /title="העתקה"/);
  assert.equal((await show('   \n ')).html, '');
});

test('links and images follow the safe-address rule', async () => {
  const before = requests.length;
  const source = [
    '[a](javascript:alert(1))',
    '[b](vbscript:msgbox(1))',
    '[c](data:text/html,<script>alert(1)</script>)',
    '[d](file:///etc/passwd)',
    '[e](/ui/api/session-files?action=download&path=x)',
    '![f](data:image/svg+xml;base64,PHN2Zz4=)',
    '![g](/ui/api/logout)',
    '![h](/ui/api/image/../logout)',
    '![i](/ui/api/imagex?path=x)',
    '![j](/ui/api/image%2F..%2Flogout)',
    '![k](/ui/api/%2e%2e/logout)',
    '![l](/ui/api/image\\..\\logout)',
    '![m](/ui/api/session-files?path=x)',
    '![n](/ui/api/session-files?action=delete&path=x)',
    '![o](/ui/api/session-files?action=download&action=delete)',
    '![p](//evil.test/ui/api/image)',
  ];
  for (const src of source) {
    const r = await show(src);
    assert.equal(r.links.length + r.images.length, 0, src);
    assert.ok(r.text.includes(src.replace(/\\\\/g, '\\').slice(0, 6)), `${src}: ${r.text}`);
  }
  const allowed = await show([
    '![a](/ui/api/image?path=x)',
    '![b](/ui/api/session-files?action=download&path=x)',
    '![c](/ui/api/wsfile?path=y)',
    `![d](data:image/png;base64,${PNG})`,
    '![e](https://img.test/e.png)',
  ].join(' '));
  assert.deepEqual(allowed.images, ['/ui/api/image?path=x', '/ui/api/session-files?action=download&path=x',
    '/ui/api/wsfile?path=y', `data:image/png;base64,${PNG}`, 'https://img.test/e.png']);
  await page.waitForFunction(() => Array.from(document.images).every((i) => i.complete));
  const seen = requests.slice(before).map((u) => new URL(u).pathname);
  assert.ok(seen.includes('/ui/api/image') && seen.includes('/ui/api/session-files'), seen.join(' '));
  assert.ok(!seen.some((p) => /logout|imagex|delete|\.\./.test(p)), seen.join(' '));
  assert.ok(!requests.some((u) => u.includes('action=delete') || u.includes('evil.test')));

  const link = await show('[site](https://example.test/a?b=1)');
  assert.deepEqual(link.links, [{ href: 'https://example.test/a?b=1', target: '_blank', rel: 'noopener noreferrer',
    title: 'https://example.test/a?b=1' }]);
  const bare = await show('see https://example.test/x and www.example.test');
  assert.equal(bare.links.length, 0, 'bare addresses stay text');
  const noImages = await show('![a](https://img.test/a.png)', { images: false });
  assert.equal(noImages.images.length, 0);
  assert.match(noImages.text, /!\[a\]\(https:\/\/img\.test\/a\.png\)/);
});

test('JSON answers become cards only when small and shallow enough', async () => {
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const big = JSON.stringify({ data: 'x'.repeat(300000) });
  const cases = [
    { src: '{"a":1.0000000000000001,"b":[true,null,"s"]}', card: true, has: '1.0000000000000001' },
    { src: '  [1, 2e+10, -0.5]\n', card: true, has: '2e+10' },
    { src: deep(32), card: true },
    { src: deep(33), card: false },
    { src: big, card: false },
    { src: '{"a":1,}', card: false },
    { src: "{'a':1}", card: false },
    { src: '{"a":01}', card: false },
    { src: '{"a":"\u0001"}', card: false },
    { src: 'Here:\n\n```json\n{"k":[1,2,3]}\n```\n\nand ```` ```\nnot json\n```', card: true, has: '3 items' },
    { src: '```python\n{"k":1}\n```', card: false },
  ];
  for (const c of cases) {
    const r = await show(c.src, { assistant: true });
    assert.equal(r.html.includes('JSON response'), c.card, `${c.src.slice(0, 40)}`);
    if (c.has) assert.ok(r.text.includes(c.has), `${c.src.slice(0, 40)}: ${r.text.slice(0, 200)}`);
  }
  const he = await show('{"a":[1]}', { assistant: true, lang: 'he' });
  assert.ok(he.text.includes('תשובת JSON') && he.text.includes('1 פריטים') && he.text.includes('העתקת JSON'), he.text);
  const values = '[' + Array.from({ length: 3000 }, (_, i) => i).join(',') + ']';
  assert.ok(await page.evaluate((s) => KeltoJSON.parse(s) === null, values), '3001 values is too many');
  const copy = await page.evaluate(() => {
    const out = document.getElementById('out');
    const src = '{ "a" : 1.10 }';
    out.innerHTML = KeltoMarkdown.render(src, { assistant: true });
    let copied = null;
    KeltoJSON.wire(out, (text) => { copied = text; }, null);
    out.querySelector('.kj-copy').click();
    return { copied, label: out.querySelector('.kj-copy').textContent, open: out.querySelector('.kj-card').open };
  });
  assert.deepEqual(copy, { copied: '{ "a" : 1.10 }', label: 'Copy JSON', open: true });
});

test('long strings fold behind a preview', async () => {
  const r = await page.evaluate(() => {
    const html = KeltoJSON.render(JSON.stringify({ s: 'y'.repeat(300), t: 'a\nb', u: 'short' }), (s) => s, 'en');
    const div = document.createElement('div');
    div.innerHTML = html;
    return Array.from(div.querySelectorAll('.kj-long summary')).map((s) => s.textContent);
  });
  assert.deepEqual(r, ['"' + 'y'.repeat(90) + '…"', '"a b"']);
});

test('model-error envelope', async () => {
  const cases = [
    { src: 'API error — HTTP 529 {"error":{"message":"Overloaded"}}', msg: 'Overloaded', badges: ['HTTP 529'] },
    { src: '⚠ API error - upstream said {"error":{"message":"bad key","code":"invalid_api_key","status":401}}\n\nTry **again**',
      msg: 'bad key', badges: ['HTTP 401', 'invalid_api_key'], after: 'again' },
    { src: 'API error – {"message":"' + 'm'.repeat(600) + '"}', msg: 'm'.repeat(480) + '…', badges: [] },
    { src: 'API error — HTTP 500 {"error": oops}', msg: null },
    { src: 'API error — HTTP 500 ["not","object"]', msg: null },
  ];
  for (const c of cases) {
    const r = await page.evaluate((src) => {
      const out = document.getElementById('out');
      out.innerHTML = KeltoMarkdown.render(src, { assistant: true });
      const card = out.querySelector('.kj-error');
      if (!card) return null;
      return {
        head: card.querySelector('.kj-error-head').textContent,
        msg: card.querySelector('.kj-error-message')?.textContent,
        badges: Array.from(card.querySelectorAll('.kj-badge')).map((b) => b.textContent),
        detailsOpen: card.querySelector('.kj-card').open,
        title: card.querySelector('.kj-title').textContent,
        errorOpen: card.querySelector('[data-kj-path="$/error"]')?.open ?? null,
        after: out.querySelector('.kj-error + *')?.textContent ?? null,
      };
    }, c.src);
    if (c.msg === null) {
      assert.equal(r, null, c.src);
      continue;
    }
    assert.equal(r.head, 'Model request failed');
    assert.equal(r.msg, c.msg);
    assert.deepEqual(r.badges, c.badges);
    assert.equal(r.title, 'Technical details');
    assert.equal(r.detailsOpen, false);
    if (c.src.includes('"error":{')) assert.equal(r.errorOpen, true);
    if (c.after) assert.match(r.after, new RegExp(c.after));
  }
});

test('search markers, stop notes and cycle receipts', async () => {
  const sources = Array.from({ length: 12 }, (_, i) => ({ url: `https://s${i}.test/`, title: `T${i}`, content: 'w  '.repeat(100) }));
  const cases = [
    { src: 'Looking.\nplimbo_aux_web_search: live\n{"query":"cats", "sources": [', has: ['web search · searching…', 'Looking.'] },
    { src: 'plimbo_aux_web_search: note\n{"note":"a } in \\" a string"', has: ['searching…'] },
    { src: `plimbo_aux_web_search: done\n${JSON.stringify({ sources })}\nAfter it.`,
      has: ['web search · 12 sources · plimbo search helper', 'After it.'], items: 10 },
    { src: 'plimbo_aux_deep_fetch_tool: x {"status":"ok","n":[1]}', has: ['deep fetch tool · plimbo search helper', '"status": "ok"'] },
    { src: 'Partial.\n⛔ Stopped before completion.', has: ['Partial.', 'Stopped before completion'], not: ['completion.'] },
    { src: '⛔️ Stopped while waiting for a tool-round decision.', has: ['Stopped while waiting for approval'] },
    { src: '⛔ נעצר', lang: 'he', has: ['נעצר לפני הסיום'] },
    { src: 'Done for now.\n⟲ cycle 3 · next 5m\nhidden tail', has: ['Done for now.'], not: ['cycle', 'hidden'] },
    { src: '⟲ cycle 1 · next 1h', empty: true },
  ];
  for (const c of cases) {
    const r = await page.evaluate(([src, lang]) => {
      const out = document.getElementById('out');
      out.innerHTML = KeltoMarkdown.render(src, { assistant: true, lang });
      const first = out.querySelector('.kmd-search-sources li');
      return {
        html: out.innerHTML,
        text: out.textContent,
        items: out.querySelectorAll('.kmd-search-sources li').length,
        excerpt: first ? first.querySelector('.kmd-search-excerpt').textContent : null,
      };
    }, [c.src, c.lang || 'en']);
    if (c.empty) {
      assert.equal(r.html, '', c.src);
      continue;
    }
    for (const h of c.has) assert.ok(r.text.includes(h), `${c.src}: ${r.text}`);
    for (const n of c.not || []) assert.ok(!r.text.includes(n), `${c.src}: ${r.text}`);
    if (c.items) {
      assert.equal(r.items, c.items);
      assert.equal(r.excerpt, 'w '.repeat(80).slice(0, 160) + '…');
    }
  }
  const user = await show('⛔ stopped', { assistant: false });
  assert.match(user.text, /⛔ stopped/, 'only assistant text gets stop notes');
});

test('question blocks', async () => {
  const block = '<<<ASK_USER\n{"questions":[{"header":"Pick","question":"Which <one>?","options":[{"label":"A & B"},{"label":"C"}]}]}\nASK_USER>>>';
  const cases = [
    { src: `Choose:\n${block}`, has: ['Choose:', 'Which <one>?', 'A & B', 'C'], ask: true },
    { src: `Choose:\n${block}`, dismissed: true, has: ['Choose:', 'Question dismissed · No reply sent'], not: ['Which'] },
    { src: 'Before\n<<<ASK_USER\n{"questions":[{"ques', has: ['Before'], not: ['ques', 'ASK_USER'], dots: true },
    { src: 'X\n<<<ASK_USER\n{not json}\nASK_USER>>>', has: ['<<<ASK_USER', '{not json}'] },
    { src: 'Y\n<<<ASK_USER\n{"questions":[]}\nASK_USER>>>', has: ['"questions":[]'] },
    { src: 'The ASK_USER word in prose ASK_USER>>> stays.', has: ['The ASK_USER word in prose ASK_USER>>> stays.'] },
  ];
  for (const c of cases) {
    const r = await page.evaluate(([src, dismissed]) => {
      const out = document.getElementById('out');
      out.innerHTML = KeltoMarkdown.render(src, { assistant: true, dismissed });
      return { text: out.textContent, ask: !!out.querySelector('.kmd-ask'), dots: !!out.querySelector('.kmd-typing'),
        tags: Array.from(out.querySelectorAll('.kmd-ask *')).map((e) => e.tagName) };
    }, [c.src, !!c.dismissed]);
    for (const h of c.has) assert.ok(r.text.includes(h), `${c.src}: ${r.text}`);
    for (const n of c.not || []) assert.ok(!r.text.includes(n), `${c.src}: ${r.text}`);
    assert.equal(r.ask, !!c.ask, c.src);
    assert.equal(r.dots, !!c.dots, c.src);
    assert.ok(!r.tags.includes('BUTTON'), 'read-only');
  }
  const parsed = await page.evaluate((b) => [
    KeltoMarkdown.askUser('no block'),
    KeltoMarkdown.askUser('a <<<ASK_USER {"q'),
    KeltoMarkdown.askUser(`a ${b} z`),
  ], block);
  assert.equal(parsed[0], null);
  assert.deepEqual(parsed[1], { incomplete: true, before: 'a ' });
  assert.equal(parsed[2].before, 'a ');
  assert.equal(parsed[2].after, ' z');
  assert.equal(parsed[2].data.questions[0].header, 'Pick');
});

test('fold states survive a repaint', async () => {
  const r = await page.evaluate(() => {
    const out = document.getElementById('out');
    const text = 'One:\n\n```json\n{"a":{"b":[1]}}\n```\n\nTwo:\n\n```json\n{"a":{"b":[2]},"c":{"d":1}}\n```';
    const paint = (states) => {
      out.innerHTML = KeltoMarkdown.render(text, { assistant: true });
      KeltoJSON.wire(out, () => {}, states);
    };
    paint(null);
    const cards = out.querySelectorAll('.kj-card');
    cards[0].querySelector('[data-kj-path="$/a"]').open = false;
    cards[1].querySelector('[data-kj-path="$/a/b"]').open = true;
    cards[1].open = false;
    const states = KeltoJSON.snapshot(out);
    paint(states);
    const again = out.querySelectorAll('.kj-card');
    return [
      again[0].querySelector('[data-kj-path="$/a"]').open,
      again[0].open,
      again[1].querySelector('[data-kj-path="$/a"]').open,
      again[1].querySelector('[data-kj-path="$/a/b"]').open,
      again[1].open,
    ];
  });
  assert.deepEqual(r, [false, true, true, true, false]);
});

test('direction control is stored per message', async () => {
  const r = await page.evaluate(() => {
    localStorage.clear();
    const make = (id) => {
      const holder = document.createElement('div');
      const bubble = document.createElement('div');
      bubble.innerHTML = KeltoMarkdown.render('hello');
      holder.appendChild(bubble);
      document.body.appendChild(holder);
      const frame = KeltoMessageDirection.mount(bubble, { sessionKey: 'webui:a', messageId: id, isHebrew: () => false });
      return { frame, bubble, buttons: frame.querySelectorAll('.kdir-btn') };
    };
    const key = 'zk_message_direction:' + JSON.stringify(['webui:a', 7]);
    const steps = [];
    const m = make(7);
    steps.push(m.frame.contains(m.bubble) && !m.bubble.contains(m.buttons[0]), [...m.buttons].map((b) => b.textContent).join('|'));
    m.buttons[1].click();
    steps.push(localStorage.getItem(key), getComputedStyle(m.bubble.querySelector('p')).direction);
    m.bubble.innerHTML = KeltoMarkdown.render('repainted');
    steps.push(m.frame.querySelectorAll('.kdir-btn').length, getComputedStyle(m.bubble.querySelector('p')).direction);
    const later = make(7);
    steps.push(later.bubble.classList.contains('kdir-force-rtl'));
    later.buttons[1].click();
    steps.push(localStorage.getItem(key));
    const noId = make(undefined);
    noId.buttons[0].click();
    steps.push(noId.bubble.classList.contains('kdir-force-ltr'), localStorage.length);
    return steps;
  });
  assert.deepEqual(r, [true, '← LTR|RTL →', 'rtl', 'rtl', 2, 'rtl', true, null, true, 0]);
});

test('tool chips', async () => {
  const cases = [
    {
      name: 'failed then succeeded shows one succeeded chip',
      steps: [['observe', 'shell', 'running', 'c1'], ['observe', 'shell', 'failed', 'c1'],
        ['observe', 'shell', 'running', 'c2'], ['observe', 'shell', 'succeeded', 'c2']],
      chips: [{ state: 'succeeded', icon: '✓', times: '×2', summary: '1 succeeded · 1 failed' }],
    },
    {
      name: 'a result without its start is one finished call',
      steps: [['observe', 'grep', 'succeeded', 'x9']],
      chips: [{ state: 'succeeded', icon: '✓', times: '', summary: null }],
    },
    {
      name: 'finish turns pending into unknown',
      steps: [['add', 'web', 'pending', 'w1'], ['finish']],
      chips: [{ state: 'unknown', icon: '?', times: '', summary: '1 unknown' }],
    },
    {
      name: 'replayed start is ignored; settle without id takes the first pending call',
      steps: [['add', 'read', 'pending', 'r1'], ['add', 'read', 'pending', 'r1'], ['add', 'read', 'pending', null],
        ['settle', 'read', 'blocked', null], ['settle', 'read', 'weird', 'r1']],
      chips: [{ state: 'pending', icon: '⚙︎', times: '×2', summary: '1 unknown · 1 running' }],
    },
    {
      name: 'groups ordered by last use; unknown statuses never count as success',
      steps: [['observe', 'a', 'running', '1'], ['observe', 'b', 'running', '2'], ['observe', 'a', 'ok', '1'],
        ['observe', 'b', 'succeeded', '2'], ['observe', 'a', 'running', '3'], ['observe', 'a', 'canceled', '3']],
      chips: [{ state: 'succeeded', icon: '✓', times: '', summary: null },
        { state: 'canceled', icon: '■', times: '×2', summary: '1 canceled · 1 unknown' }],
    },
  ];
  for (const c of cases) {
    const r = await page.evaluate((steps) => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      const chips = KeltoToolStatus.mount(box, () => false);
      for (const [op, ...args] of steps) chips[op](...args);
      return Array.from(box.querySelectorAll('.kts-list .kts-chip')).map((el) => ({
        state: ['succeeded', 'failed', 'blocked', 'canceled', 'unknown', 'pending'].find((s) => el.classList.contains('kts-' + s)),
        icon: el.querySelector('.kts-icon').textContent,
        times: el.querySelector('.kts-times')?.textContent ?? '',
        summary: el.querySelector('.kts-summary')?.textContent ?? null,
      }));
    }, c.steps);
    assert.deepEqual(r, c.chips, c.name);
  }
  const summary = await page.evaluate(() => {
    const box = document.createElement('div');
    document.body.appendChild(box);
    const chips = KeltoToolStatus.mount(box, () => false);
    const read = () => box.querySelector('.kts-calls > summary').textContent;
    chips.add('shell', 'pending', 's1', true, 'ls -la');
    const live = [read(), !!box.querySelector('.kts-pulse'), box.querySelector('.kts-chip').title];
    chips.settle('shell', 'succeeded', 's1', 'ls -la done');
    chips.add('grep', 'pending', 'g1');
    chips.settle('grep', 'failed', 'g1');
    const hebrew = KeltoToolStatus.mount(document.createElement('div'), () => true);
    hebrew.observe('x', 'running', 'h1');
    return [...live, read(), !!box.querySelector('.kts-pulse'), box.querySelector('.kts-hint').textContent,
      hebrew.tracker.groups.length, KeltoToolStatus.view(hebrew.tracker.groups[0], 'he').summary,
      ['', null, 'done', 'SUCCEEDED', 'running'].map(KeltoToolStatus.normalize).join(',')];
  });
  assert.deepEqual(summary, ['Running now⚙︎shell1 runningAll calls (1)', true, 'ls -la', 'Last tool✕grep1 failedAll calls (2)', false,
    'Ordered by last use, newest at the end', 1, '1 פועל', 'unknown,unknown,unknown,succeeded,pending']);
});

test('without the libraries the text is only escaped', async () => {
  const other = await browser.newPage();
  try {
    await other.setContent('<!doctype html><body></body>');
    await other.addScriptTag({ path: webuiAsset('json-viewer.js') });
    await other.addScriptTag({ path: webuiAsset('chat-markdown.js') });
    const html = await other.evaluate(() => KeltoMarkdown.render('**a** <i>b</i>\nc', { assistant: true }));
    assert.equal(html, '<div class="kmd" dir="auto"><p dir="auto">**a** &lt;i&gt;b&lt;/i&gt;<br>c</p></div>');
  } finally {
    await other.close();
  }
});
