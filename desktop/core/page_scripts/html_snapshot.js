// A redacted copy of the page's HTML, read in slices. The copy is taken once into an inert
// document and kept per page, so the slices of one read never mix two states of the page.
(function (options) {
  var MAX_TOTAL = 4000000;
  var MAX_AGE_MS = 300000;
  function fail(message) {
    return { ok: false, error: message };
  }
  function isInt(v) {
    return typeof v === 'number' && isFinite(v) && Math.floor(v) === v;
  }
  function isHigh(c) {
    return c >= 0xd800 && c <= 0xdbff;
  }
  function isLow(c) {
    return c >= 0xdc00 && c <= 0xdfff;
  }
  try {
    options = options && typeof options === 'object' ? options : {};
    var maxChars = options.maxChars == null ? 16000 : options.maxChars;
    var offset = options.offset == null ? 0 : options.offset;
    var hasSelector = 'selector' in options;
    var hasId = 'snapshotId' in options;
    var selector = options.selector;
    var snapshotId = options.snapshotId;
    if (!isInt(maxChars) || maxChars < 100 || maxChars > 40000) {
      return fail('maxChars must be an integer from 100 to 40000.');
    }
    if (!isInt(offset) || offset < 0 || offset > 4000000) return fail('offset must be an integer from 0 to 4000000.');
    if (hasSelector && (typeof selector !== 'string' || !selector.trim() || selector.length > 2000)) {
      return fail('selector must be a nonempty CSS selector of at most 2000 characters.');
    }
    if (hasId && (typeof snapshotId !== 'string' || snapshotId.length < 1 || snapshotId.length > 100)) {
      return fail('Invalid snapshotId.');
    }
    if (offset > 0 && !hasId) {
      return fail('Continue with the snapshotId and nextOffset returned by the first HTML read.');
    }
    var snap;
    if (hasId) {
      snap = window.__keltoHTMLSnapshot;
      if (!snap || snap.snapshotId !== snapshotId || snap.url !== location.href || Date.now() - snap.created > MAX_AGE_MS) {
        return fail('HTML snapshot expired or the page changed. Start again without snapshotId and with offset 0.');
      }
      if (hasSelector && selector !== snap.selector) return fail('selector does not match this HTML snapshot.');
    } else {
      window.__keltoHTMLSnapshot = null;
      var root = document.documentElement;
      if (hasSelector) {
        var found = document.querySelectorAll(selector);
        if (found.length !== 1) return fail('Selector matched ' + found.length + ' elements; use a unique selector.');
        root = found[0];
      }
      if (!root) return fail('The document has no HTML root.');
      var inert = document.implementation.createHTMLDocument('');
      var copy = inert.importNode(root, true);
      var redacted = 0;
      var omitted = 0;
      var clean = function (node) {
        var inputs = node.querySelectorAll ? node.querySelectorAll('input') : [];
        var list = [node].concat(Array.prototype.slice.call(inputs));
        for (var i = 0; i < list.length; i++) {
          var el = list[i];
          if (!el.tagName || el.tagName !== 'INPUT') continue;
          var t = (el.getAttribute('type') || '').toLowerCase();
          if ((t === 'password' || t === 'hidden' || t === 'file') && el.hasAttribute('value')) {
            el.removeAttribute('value');
            redacted++;
          }
        }
        var frames = node.querySelectorAll ? node.querySelectorAll('iframe[srcdoc],frame[srcdoc]') : [];
        var fl = Array.prototype.slice.call(frames);
        if (node.tagName && /^I?FRAME$/.test(node.tagName) && node.hasAttribute('srcdoc')) fl.push(node);
        for (var f = 0; f < fl.length; f++) {
          fl[f].removeAttribute('srcdoc');
          omitted++;
        }
        var templates = node.querySelectorAll ? node.querySelectorAll('template') : [];
        for (var k = 0; k < templates.length; k++) clean(templates[k].content);
        if (node.tagName === 'TEMPLATE') clean(node.content);
      };
      clean(copy);
      var html = copy.outerHTML;
      if (html.length > MAX_TOTAL) return fail('HTML exceeds 4000000 characters. Read a smaller region using selector.');
      var bytes = new Uint8Array(16);
      crypto.getRandomValues(bytes);
      var id = '';
      for (var b = 0; b < bytes.length; b++) id += (bytes[b] < 16 ? '0' : '') + bytes[b].toString(16);
      snap = {
        html: html,
        selector: hasSelector ? selector : null,
        url: location.href,
        title: document.title,
        created: Date.now(),
        snapshotId: id,
        redactedFields: redacted,
        omittedFrameDocuments: omitted
      };
      window.__keltoHTMLSnapshot = snap;
    }
    var text = snap.html;
    if (offset > text.length) return fail('offset is beyond this HTML snapshot.');
    if (offset > 0 && offset < text.length && isLow(text.charCodeAt(offset)) && isHigh(text.charCodeAt(offset - 1))) {
      return fail('offset splits a Unicode character; use the returned nextOffset.');
    }
    var end = Math.min(offset + maxChars, text.length);
    if (end < text.length && end > 0 && isHigh(text.charCodeAt(end - 1)) && isLow(text.charCodeAt(end))) end--;
    return {
      ok: true,
      url: snap.url,
      title: snap.title,
      selector: snap.selector,
      snapshotId: snap.snapshotId,
      capturedAt: new Date(snap.created).toISOString(),
      html: text.slice(offset, end),
      offset: offset,
      totalChars: text.length,
      hasMore: end < text.length,
      nextOffset: end < text.length ? end : null,
      redactedFields: snap.redactedFields,
      omittedFrameDocuments: snap.omittedFrameDocuments
    };
  } catch (e) {
    return fail(e && e.message ? String(e.message) : String(e));
  }
})
