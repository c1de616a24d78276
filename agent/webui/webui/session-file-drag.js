// Dragging a file or folder of the file panel out of the page: a native drag in the desktop app,
// download data in Chromium-based browsers, nothing elsewhere (the download buttons remain).
(function () {
  'use strict';

  function fileName(entry) {
    return entry.name + (entry.directory ? '.zip' : '');
  }

  // The absolute download link, keys in alphabetical order as the agent builds them.
  function downloadURL(entry, session, workspace) {
    const q = new URLSearchParams();
    q.set('action', entry.directory ? 'archive' : 'download');
    q.set('path', entry.path);
    q.set('session_key', session);
    q.set('workspace', workspace || '');
    return location.origin + '/ui/api/session-files?' + q.toString();
  }

  function mode() {
    const w = window.webkit;
    if (w && w.messageHandlers && w.messageHandlers.keltoFileDrag) return 'desktop';
    const ua = navigator.userAgent || '';
    if (navigator.userAgentData) return navigator.userAgentData.mobile ? 'none' : 'chromium';
    if (/Chrome|Chromium/.test(ua) && !/Mobile|Android|iPhone|iPad/.test(ua)) return 'chromium';
    return 'none';
  }

  // Makes a row draggable; links are never dragged.
  function attach(row, entry, session, workspace) {
    if (entry.link) return;
    const m = mode();
    if (m === 'desktop') {
      row.addEventListener('mousedown', (e) => {
        if (e.button !== 0) return;
        window.webkit.messageHandlers.keltoFileDrag.postMessage({
          url: downloadURL(entry, session, workspace),
          name: fileName(entry),
        });
      });
    } else if (m === 'chromium') {
      row.draggable = true;
      row.addEventListener('dragstart', (e) => {
        const type = entry.directory ? 'application/zip' : 'application/octet-stream';
        const name = fileName(entry).replace(/[:\r\n]/g, '_');
        e.dataTransfer.setData('DownloadURL', type + ':' + name + ':' + downloadURL(entry, session, workspace));
        e.dataTransfer.effectAllowed = 'copy';
      });
    }
  }

  window.KeltoFileDrag = { fileName: fileName, downloadURL: downloadURL, mode: mode, attach: attach };
})();
