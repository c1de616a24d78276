// Notices files the agent saves in the conversation's working directory: a cheap snapshot every
// 1.5 seconds compared with the previous one, and a short pulse of the Files button on a write.
(function () {
  'use strict';

  const TEXTS = { en: 'File saved in conversation files', he: 'קובץ נשמר בקבצי השיחה' };
  const EVERY_MS = 1500;
  const TIMEOUT_MS = 5000;
  const PULSE_MS = 2800;

  // Reports a write when a snapshot of the same conversation and folder holds a path whose stamp
  // is new; a partial snapshot forgets everything, since the next full one would look all new.
  function tracker() {
    let prev = null;
    return {
      observe(snap, session) {
        if (!snap || snap.truncated) {
          prev = null;
          return false;
        }
        const files = snap.files || {};
        let wrote = false;
        if (prev && prev.session === session && prev.workspace === snap.workspace) {
          for (const p of Object.keys(files)) {
            if (prev.files[p] !== files[p]) {
              wrote = true;
              break;
            }
          }
        }
        prev = { session: session, workspace: snap.workspace, files: files };
        return wrote;
      },
      reset() {
        prev = null;
      },
    };
  }

  // Polls while the page is visible and the button is shown; onWrite runs after each pulse start.
  function watch(opts) {
    const t = tracker();
    let session = null;
    let timer = null;
    let pulseTimer = null;
    let stopped = false;
    const status = opts.status;

    function shown() {
      const b = opts.button;
      return document.visibilityState === 'visible' && b && !b.hidden && b.getClientRects().length > 0;
    }

    function pulse() {
      const b = opts.button;
      b.classList.remove('kfiles-pulse');
      void b.offsetWidth;  // restarts the animation on a new write
      b.classList.add('kfiles-pulse');
      if (status) {
        const host = window.KeltoFilesHost;
        status.textContent = TEXTS[host && host.lang() === 'he' ? 'he' : 'en'];
      }
      clearTimeout(pulseTimer);
      pulseTimer = setTimeout(() => {
        b.classList.remove('kfiles-pulse');
        if (status) status.textContent = '';
      }, PULSE_MS);
    }

    async function poll() {
      timer = null;
      if (stopped) return;
      const key = opts.session();
      if (key !== session) {
        t.reset();
        session = key;
      }
      if (key && key.startsWith('webui:') && shown()) {
        const ctl = new AbortController();
        const cut = setTimeout(() => ctl.abort(), TIMEOUT_MS);
        try {
          const res = await fetch('/ui/api/session-files?' + new URLSearchParams({ session_key: key, action: 'activity' }),
            { credentials: 'same-origin', signal: ctl.signal, cache: 'no-store' });
          if (res.ok) {
            const snap = await res.json();
            if (opts.session() === key && t.observe(snap, key)) {
              pulse();
              if (opts.onWrite) opts.onWrite();
            }
          }
        } catch (e) {
          // Network trouble: the next round tries again.
        } finally {
          clearTimeout(cut);
        }
      }
      schedule();
    }

    function schedule() {
      if (!stopped && !timer) timer = setTimeout(poll, EVERY_MS);
    }

    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') schedule();
    });
    schedule();
    return {
      reset() {
        t.reset();
      },
      stop() {
        stopped = true;
        clearTimeout(timer);
      },
    };
  }

  window.KeltoFileActivity = { tracker: tracker, watch: watch };
})();
