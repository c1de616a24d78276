// The page's symbols draw on a system with only its default fonts: every icon of the sidebar, the
// chips and the composer is an SVG mask that leaves ink where a missing glyph would leave a box,
// and no text there holds a symbol that needs a colour-emoji font.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, freshKey, withChat} from './page_util.mjs';

// Ink of a PNG: pixels that differ from its first pixel (the background), counted in the page.
async function ink(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - d[0]) + Math.abs(d[i + 1] - d[1]) + Math.abs(d[i + 2] - d[2]) > 60) n++;
    }
    return n;
  }, png.toString('base64'));
}

// A probe of 24 px on white: the icon alone, or a glyph no font has (the empty box).
async function probe(page, {icon, glyph}) {
  await page.evaluate(({icon, glyph}) => {
    document.getElementById('icon-probe')?.remove();
    const s = document.createElement('span');
    s.id = 'icon-probe';
    s.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;display:inline-block;width:32px;height:32px;' +
      'line-height:32px;text-align:center;font-size:24px;background:#fff;color:#000';
    if (icon) s.className = 'ki ki-' + icon;
    else s.textContent = glyph;
    document.body.appendChild(s);
  }, {icon, glyph});
  return page.locator('#icon-probe').screenshot();
}

describe('icons', () => {
  const suite = agentSuite();

  test('every icon of the sidebar, chips and composer draws, and no text there needs an emoji font', () => {
    const key = freshKey('icons');
    const rows = [
      {key, title: 'Pinned one', count: 1, last: '2026-01-01 10:00:00', project: 'p1', pinned: true},
      {key: 'webui:other', title: 'Other', count: 1, last: '2026-01-01 09:00:00'},
    ];
    const setup = async (context, page) => {
      await page.route('**/ui/api/sessions*', (route) => {
        if (route.request().method() === 'POST') return route.continue();
        return route.fulfill({json: {sessions: rows, projects: [{id: 'p1', name: 'Alpha', sessions: 1}],
          sidebar_view: {grouping: 'project', sort: 'updated', direction: 'desc'}, retention_removed: false}});
      });
    };
    return withChat(suite.browser, suite.agent, key, async (page) => {
      await page.locator('.session-group[data-project="p1"] .si-pin').waitFor();
      await page.locator('.composer-chips .chip-permission').waitFor();
      const regions = '#sidebar, .composer-chips, #composer-form, .chat-head';
      const names = await page.evaluate((sel) => {
        const found = new Set();
        for (const region of document.querySelectorAll(sel)) {
          for (const el of region.querySelectorAll('.ki')) {
            for (const c of el.classList) if (c.startsWith('ki-')) found.add(c.slice(3));
          }
        }
        return [...found].sort();
      }, regions);
      for (const expected of ['fork', 'folder', 'pin', 'plus', 'search', 'clip']) {
        assert.ok(names.includes(expected), `icon ${expected} among ${names}`);
      }
      assert.ok(names.includes('shield') || names.includes('bolt'), `a permission icon among ${names}`);

      const box = await probe(page, {glyph: '\uE000'});
      for (const name of names) {
        const shot = await probe(page, {icon: name});
        assert.ok((await ink(page, shot)) > 20, `icon ${name} leaves ink`);
        assert.notDeepEqual(shot, box, `icon ${name} is not the empty box`);
      }

      // Emoji and the symbols no default font has would draw as boxes.
      const odd = await page.evaluate((sel) => {
        const bad = /[\u{1F000}-\u{1FAFF}\u2442\uFF0B\u26D4\u23F8\u29C9]/u;
        const out = [];
        for (const region of document.querySelectorAll(sel)) {
          const walk = document.createTreeWalker(region, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) if (bad.test(n.nodeValue)) out.push(n.nodeValue);
        }
        return out;
      }, regions);
      assert.deepEqual(odd, []);
    }, {setup});
  });
});
