// Find in the page: installs window.__keltoFind once per page load. run(query, scope, step)
// highlights every match inside the scope, marks the current one, scrolls it into view and
// answers {count, index} (index 1-based, 0 without matches).
if (!window.__keltoFind) {
  window.__keltoFind = (function () {
    var MAX_MATCHES = 2000;
    var BLOCKS = {P: 1, DIV: 1, LI: 1, TD: 1, TH: 1, PRE: 1, H1: 1, H2: 1, H3: 1, H4: 1, H5: 1, H6: 1,
                  BLOCKQUOTE: 1, SECTION: 1, ARTICLE: 1, MAIN: 1, FORM: 1, BODY: 1};
    var SKIPPED = {SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEXTAREA: 1};
    var state = {query: '', scope: '', ranges: [], index: 0};
    // The page has not changed since the last search: a step of the same query moves on
    // without searching again.
    var unchanged = false;
    var watched = null, observer = null;

    function watch(root) {
      if (typeof MutationObserver !== 'function') return;
      if (!observer) observer = new MutationObserver(function () { unchanged = false; });
      if (watched !== root) {
        observer.disconnect();
        observer.observe(root, {subtree: true, childList: true, characterData: true, attributes: true});
        watched = root;
      }
      unchanged = true;
    }

    function highlights() {
      return typeof CSS !== 'undefined' && CSS.highlights && typeof Highlight === 'function';
    }

    function addStyle() {
      if (document.getElementById('kelto-find-style')) return;
      var style = document.createElement('style');
      style.id = 'kelto-find-style';
      style.textContent = '::highlight(kelto-find){background-color:#ffe066;color:#111}' +
                          '::highlight(kelto-find-cur){background-color:#ff8f1f;color:#111}';
      (document.head || document.documentElement).appendChild(style);
    }

    function unpaint() {
      if (highlights()) {
        CSS.highlights.delete('kelto-find');
        CSS.highlights.delete('kelto-find-cur');
      }
      var sel = window.getSelection && window.getSelection();
      if (sel) sel.removeAllRanges();
    }

    function visible(el, cache) {
      var known = cache.get(el);
      if (known !== undefined) return known;
      var ok = true;
      if (SKIPPED[el.tagName] || el.closest('[hidden]')) {
        ok = false;
      } else {
        var cs = getComputedStyle(el);
        ok = cs.display !== 'none' && cs.visibility !== 'hidden' && cs.opacity !== '0' &&
             el.getClientRects().length > 0;
      }
      cache.set(el, ok);
      return ok;
    }

    function blockOf(el) {
      for (var e = el; e; e = e.parentElement) {
        if (BLOCKS[e.tagName]) return e;
      }
      return null;
    }

    // Lower case that keeps every offset: a character whose lower case is longer stays as it is.
    function lowerKeepingOffsets(s) {
      var lower = s.toLowerCase();
      if (lower.length === s.length) return lower;
      var out = '';
      for (var i = 0; i < s.length; i++) {
        var c = s[i].toLowerCase();
        out += c.length === 1 ? c : s[i];
      }
      return out;
    }

    // The index of the last node that starts at or before pos.
    function nodeAt(starts, pos) {
      var lo = 0, hi = starts.length - 1;
      while (lo < hi) {
        var mid = (lo + hi + 1) >> 1;
        if (starts[mid] <= pos) lo = mid; else hi = mid - 1;
      }
      return lo;
    }

    function scrollerOf(node) {
      for (var e = node.nodeType === 1 ? node : node.parentElement; e; e = e.parentElement) {
        var oy = getComputedStyle(e).overflowY;
        if ((oy === 'auto' || oy === 'scroll' || oy === 'overlay') && e.scrollHeight > e.clientHeight + 4) return e;
      }
      return null;
    }

    function reveal(range) {
      var r = range.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) return;
      var middle = r.top + r.height / 2;
      var box = scrollerOf(range.startContainer);
      if (box) {
        var b = box.getBoundingClientRect();
        box.scrollTop += middle - (b.top + box.clientTop + box.clientHeight / 2);
      } else {
        window.scrollBy(0, middle - window.innerHeight / 2);
      }
    }

    function run(query, scope, step) {
      addStyle();
      if (!query) {
        state = {query: '', scope: '', ranges: [], index: 0};
        unchanged = false;
        unpaint();
        return {count: 0, index: 0};
      }
      var root = (scope ? document.querySelector(scope) : null) || document.body;
      if (step && unchanged && root === watched && query === state.query && scope === state.scope &&
          state.ranges.length) {
        var n = state.ranges.length;
        state.index = ((state.index + step) % n + n) % n;
        paint(state.ranges, state.index, false);
        reveal(state.ranges[state.index]);
        return {count: n, index: state.index + 1};
      }
      var nodes = [], starts = [], breaks = [];
      var flat = '', lastBlock;
      if (root) {
        var cache = new Map();
        var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (var n = walker.nextNode(); n; n = walker.nextNode()) {
          var text = n.nodeValue;
          var parent = n.parentElement;
          if (!text || !/\S/.test(text) || !parent || !visible(parent, cache)) continue;
          var block = blockOf(parent);
          if (nodes.length && block !== lastBlock) {
            breaks.push(flat.length);
            flat += '\n';
          }
          lastBlock = block;
          starts.push(flat.length);
          nodes.push(n);
          flat += text;
        }
      }

      var hay = lowerKeepingOffsets(flat), needle = lowerKeepingOffsets(query);
      var ranges = [], b = 0;
      for (var at = hay.indexOf(needle); at >= 0 && ranges.length < MAX_MATCHES; at = hay.indexOf(needle, at)) {
        var end = at + needle.length;
        // A query with a line feed must not join two blocks through the inserted one.
        while (b < breaks.length && breaks[b] < at) b++;
        if (b < breaks.length && breaks[b] < end) {
          at += 1;
          continue;
        }
        try {
          var si = nodeAt(starts, at), ei = nodeAt(starts, end);
          var range = document.createRange();
          range.setStart(nodes[si], Math.min(at - starts[si], nodes[si].length));
          range.setEnd(nodes[ei], Math.min(end - starts[ei], nodes[ei].length));
          ranges.push(range);
        } catch (e) {
          // A range the page will not make is skipped; the others still count.
        }
        at = end;
      }

      var index = 0;
      if (ranges.length && query === state.query && state.ranges.length) {
        index = Math.min(state.index, ranges.length - 1);
      } else {
        for (var i = 0; i < ranges.length; i++) {
          if (ranges[i].getBoundingClientRect().bottom > 0) {
            index = i;
            break;
          }
        }
      }
      if (ranges.length && step) index = ((index + step) % ranges.length + ranges.length) % ranges.length;
      state = {query: query, scope: scope, ranges: ranges, index: index};
      if (root) watch(root);
      if (!ranges.length) {
        unpaint();
        return {count: 0, index: 0};
      }
      paint(ranges, index, true);
      reveal(ranges[index]);
      return {count: ranges.length, index: index + 1};
    }

    function paint(ranges, index, all) {
      if (highlights()) {
        if (all) CSS.highlights.set('kelto-find', new Highlight(...ranges));
        CSS.highlights.set('kelto-find-cur', new Highlight(ranges[index]));
      } else {
        var sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(ranges[index]);
      }
    }

    return {run: run};
  })();
}
