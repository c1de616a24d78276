// The page's language, set in the head before the first paint so the page never shows the other
// direction first: the choice made with the switch ("zk-lang"), else the browser's first preferred
// language, Hebrew when that is Hebrew and English otherwise.
(function () {
  'use strict';
  let chosen = null;
  try {
    chosen = window.localStorage.getItem('zk-lang');
  } catch (e) { /* storage disabled: follow the browser */ }
  let lang = chosen === 'he' || chosen === 'en' ? chosen : '';
  if (!lang) {
    const prefs = (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || '']);
    const primary = String(prefs[0] || '').toLowerCase().split('-')[0];
    lang = primary === 'he' || primary === 'iw' ? 'he' : 'en';
  }
  const root = document.documentElement;
  root.lang = lang;
  root.dir = lang === 'he' ? 'rtl' : 'ltr';
})();
