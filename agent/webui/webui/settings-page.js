// Settings view: the agent's settings in tabs, filled from the masked view and saved as a patch
// holding only what the user changed. Secrets are never filled in; they are sent only when typed.
(function () {
  'use strict';

  const TABS = ['engine', 'identity', 'channels', 'gmail', 'voice', 'memory', 'mcp', 'security', 'updates'];
  // Tabs whose content is another feature's script: entering one asks that script to load.
  const FEATURE_SCRIPTS = { gmail: 'KeltoGmail', mesh: 'KeltoMesh', database: 'KeltoDatabase', 'local-cli': 'KeltoLocalCLI', mcp: 'KeltoMCP', live: 'KeltoLive' };
  // These tabs act through their own routes; the settings patch has nothing of theirs to save.
  const NO_SAVE_TABS = ['gmail', 'database', 'local-cli', 'mesh', 'live'];
  // Tabs that feature scripts added, in the order they came: { name, labels: { en, he }, panel }.
  const extraTabs = [];
  let instance = null;
  const API_ENGINES = ['anthropic', 'openai', 'openai_compat', 'plimbo'];
  const ENGINES = ['anthropic', 'openai', 'openai_compat', 'plimbo', 'claude-cli', 'gemini-cli', 'codex-cli', 'kimi-cli'];
  const INT_MAX = 2147483647;
  const DEFAULTS = { max_iterations: 60, browser_turn_budget: 30, max_concurrent_subagents: 5 };
  const TOKEN_LIMITS = ['max_tokens', 'context_window', 'max_iterations', 'browser_turn_budget', 'compact_trigger_percent'];

  const TEXTS = {
    en: {
      'tab.engine': 'Engine', 'tab.identity': 'Identity', 'tab.channels': 'Channels', 'tab.gmail': 'Mailboxes',
      'tab.voice': 'Voice', 'tab.memory': 'Memory', 'tab.mcp': 'MCP', 'tab.security': 'Security', 'tab.updates': 'Updates',
      save: 'Save', legend: 'Secret fields stay empty: leave them empty to keep the stored value.',
      keep: 'keep', noChanges: 'No changes', saved: 'Saved ✓', appliedNow: 'Saved ✓ - applied immediately',
      afterRestart: 'Saved ✓ - {f}: after a restart',
      passwordChanged: 'Password changed ✓ - use the new one next time you sign in',
      restartBanner: 'Some changes take effect after a restart of the agent.',
      tooShort: 'Password too short (min 8 chars)', mismatch: 'The two passwords do not match',
      needCurrent: 'Enter your current password to change it',
      badNumber: 'Enter a whole number from 0 to {max}', badSubagents: 'Enter a whole number from 1 to {max}',
      cloudConfirm: 'This agent runs on the cloud engine. Leave it and unlink the cloud?',
      cloudKept: 'The cloud engine was kept; nothing was saved.',
      codexNote: 'Codex CLI uses this OS user’s login. Install codex and run codex login before use.',
      kimiMissing: 'The Kimi program is not installed.', kimiSignedOut: 'Kimi is installed but not signed in.',
      kimiReady: 'Kimi is installed and signed in.',
      plimboMemory: 'Memory runs on the Plimbo embedding model {m}; it is set with the engine.',
      defaultLevel: 'default', advanced: 'Advanced',
      mcpEmpty: 'No MCP servers configured.', hintKey: 'paste a new key',
      test: 'Test', testing: 'Testing…', testModels: '{n} models', testNotListed: 'model not in the list',
      testTook: '{ms} ms', testChat: 'chat: {e}', testReasoning: 'reasoning: {r}', testTools: 'tools: {e}',
      testToolsOK: 'tools ✓', testDims: '{n} dimensions',
      tlsOff: 'Off. This page is served over HTTP.', tlsSelf: 'self-signed certificate', tlsOwn: 'your certificate',
      tlsFingerprint: 'SHA-256 fingerprint', tlsNames: 'Names / addresses in the certificate', tlsUntil: 'valid until',
      tlsRegenerate: 'Regenerate certificate', tlsSwitch: 'Restart and switch to HTTPS',
      tlsRegenerated: 'New certificate written, served after the next restart',
      fwTitle: 'Server firewall', fwOpenAll: '⚠ Every port is open to every address.',
      fwOpenUsers: '⚠ The high ports are open to every address.', fwEnforced: 'Enforced: {a} admin and {u} user addresses.',
      fwAdmins: 'Admin addresses (every port)', fwUsers: 'User addresses (high ports)', fwYou: 'you',
      fwRemove: 'Remove', fwRemoveAsk: 'Remove {addr}?', fwAdd: 'Add', fwAddMe: 'Add my address ({ip})',
      fwAddr: 'Address or range', fwLabel: 'Label', fwKindUser: 'user', fwKindAdmin: 'admin',
      fwBadAddr: 'That is not an IP address or range.', fwOpenUsersSwitch: 'Open the high ports to everyone',
      fwOpenAllSwitch: 'Open every port to everyone', fwOpenAsk: 'Open the ports to every address?',
      fwApply: 'Apply the rules again', fwPlatform: 'Other firewall rules', fwChecked: 'applied {at}',
      naTitle: 'Allowed addresses', naUnsupported: 'Not enforced: {r}', naNone: 'No list set.',
      naEnforced: 'Enforced for {n} address(es).', naUnsaved: 'Unsaved changes.', naNot: 'Not enforced: {r}',
      naDevices: 'Remote-access devices', naDuplicate: 'Already in the list.', naApply: 'Apply list',
      tlsRestarting: 'Restarting… the page will reopen over HTTPS',
      upd_current: 'Installed', upd_latest: 'Latest', update_now: 'Update now to {v}',
      up_to_date: 'The agent is up to date', update_available: 'New version {v} available',
      updating: 'Downloading and installing… the agent restarts and this page reloads by itself',
      update_failed: 'Update failed - see the agent log', update_pill: 'update available',
      update_pinned: 'auto-update off',
      update_pinned_hint: 'Build {sha} — automatic updates are off; manual update is available',
      update_pinned_state: 'Automatic updates are off — build {sha}', update_busy_title: '{n} active jobs',
      update_busy_warning: 'Updating now will restart Kelto and may interrupt these jobs. Incomplete results may be lost. Cancel to let them finish, or choose Force update.',
      update_force: 'Force update', update_cancelled: 'Update cancelled. Active jobs will continue.',
      update_waiting_restart: 'The update was installed, but restart is not confirmed yet. Active jobs are allowed to finish. Check again shortly.',
      update_check: 'Check again', update_cancel: 'Cancel',
    },
    he: {
      'tab.engine': 'מנוע', 'tab.identity': 'זהות', 'tab.channels': 'ערוצים', 'tab.gmail': 'תיבות דואר',
      'tab.voice': 'קול', 'tab.memory': 'זיכרון', 'tab.mcp': 'MCP', 'tab.security': 'אבטחה', 'tab.updates': 'עדכונים',
      save: 'שמירה', legend: 'שדות סודיים נשארים ריקים: השאירו ריק כדי לשמור את הערך הקיים.',
      keep: 'שמור', noChanges: 'אין שינויים', saved: 'נשמר ✓', appliedNow: 'נשמר ✓ - הוחל מיד',
      afterRestart: 'נשמר ✓ - {f}: אחרי הפעלה מחדש',
      passwordChanged: 'הסיסמה הוחלפה ✓ - השתמשו בחדשה בכניסה הבאה',
      restartBanner: 'חלק מהשינויים ייכנסו לתוקף אחרי הפעלה מחדש של הסוכן.',
      tooShort: 'הסיסמה קצרה מדי (לפחות 8 תווים)', mismatch: 'שתי הסיסמאות אינן זהות',
      needCurrent: 'הזינו את הסיסמה הנוכחית כדי להחליף אותה',
      badNumber: 'הזינו מספר שלם בין 0 ל-{max}', badSubagents: 'הזינו מספר שלם בין 1 ל-{max}',
      cloudConfirm: 'הסוכן פועל על מנוע הענן. לעזוב אותו ולנתק את הענן?',
      cloudKept: 'מנוע הענן נשמר; דבר לא נשמר.',
      codexNote: 'Codex CLI משתמש בכניסה של משתמש מערכת זה. התקינו codex והריצו codex login לפני השימוש.',
      kimiMissing: 'תוכנת Kimi אינה מותקנת.', kimiSignedOut: 'Kimi מותקנת אך לא מחוברת.',
      kimiReady: 'Kimi מותקנת ומחוברת.',
      plimboMemory: 'הזיכרון פועל על מודל ההטמעה של Plimbo {m}; הוא נקבע עם המנוע.',
      defaultLevel: 'ברירת מחדל', advanced: 'מתקדם',
      mcpEmpty: 'לא הוגדרו שרתי MCP.', hintKey: 'הדביקו מפתח חדש',
      test: 'בדיקה', testing: 'בודק…', testModels: '{n} מודלים', testNotListed: 'המודל אינו ברשימה',
      testTook: '{ms} מ״ש', testChat: 'שיחה: {e}', testReasoning: 'חשיבה: {r}', testTools: 'כלים: {e}',
      testToolsOK: 'כלים ✓', testDims: '{n} ממדים',
      tlsOff: 'כבוי. הדף מוגש ב-HTTP.', tlsSelf: 'תעודה בחתימה עצמית', tlsOwn: 'התעודה שלכם',
      tlsFingerprint: 'טביעת אצבע SHA-256', tlsNames: 'שמות / כתובות בתעודה', tlsUntil: 'בתוקף עד',
      tlsRegenerate: 'יצירת תעודה חדשה', tlsSwitch: 'הפעלה מחדש ומעבר ל-HTTPS',
      tlsRegenerated: 'נכתבה תעודה חדשה, תוגש אחרי ההפעלה מחדש הבאה',
      fwTitle: 'חומת האש של השרת', fwOpenAll: '⚠ כל הפורטים פתוחים לכל כתובת.',
      fwOpenUsers: '⚠ הפורטים הגבוהים פתוחים לכל כתובת.', fwEnforced: 'נאכף: {a} כתובות מנהל ו-{u} כתובות משתמש.',
      fwAdmins: 'כתובות מנהל (כל הפורטים)', fwUsers: 'כתובות משתמש (פורטים גבוהים)', fwYou: 'אתם',
      fwRemove: 'הסרה', fwRemoveAsk: 'להסיר את {addr}?', fwAdd: 'הוספה', fwAddMe: 'הוספת הכתובת שלי ({ip})',
      fwAddr: 'כתובת או טווח', fwLabel: 'תווית', fwKindUser: 'משתמש', fwKindAdmin: 'מנהל',
      fwBadAddr: 'זו אינה כתובת IP או טווח.', fwOpenUsersSwitch: 'פתיחת הפורטים הגבוהים לכולם',
      fwOpenAllSwitch: 'פתיחת כל הפורטים לכולם', fwOpenAsk: 'לפתוח את הפורטים לכל כתובת?',
      fwApply: 'החלת הכללים מחדש', fwPlatform: 'כללי חומת אש נוספים', fwChecked: 'הוחל {at}',
      naTitle: 'כתובות מורשות', naUnsupported: 'לא נאכף: {r}', naNone: 'לא הוגדרה רשימה.',
      naEnforced: 'נאכף עבור {n} כתובות.', naUnsaved: 'יש שינויים שלא נשמרו.', naNot: 'לא נאכף: {r}',
      naDevices: 'מכשירי גישה מרחוק', naDuplicate: 'כבר ברשימה.', naApply: 'החלת הרשימה',
      tlsRestarting: 'מופעל מחדש… הדף ייפתח שוב ב-HTTPS',
      upd_current: 'גרסה מותקנת', upd_latest: 'גרסה אחרונה', update_now: 'עדכן עכשיו ל-{v}',
      up_to_date: 'הסוכן מעודכן', update_available: 'קיימת גרסה חדשה {v}',
      updating: 'מוריד ומתקין… הסוכן יופעל מחדש והדף ייטען לבד',
      update_failed: 'העדכון נכשל - ראה את לוג הסוכן', update_pill: 'עדכון זמין',
      update_pinned: 'עדכון אוטומטי כבוי',
      update_pinned_hint: 'בילד {sha} — עדכון אוטומטי כבוי; ניתן לעדכן ידנית',
      update_pinned_state: 'עדכון אוטומטי כבוי — בילד {sha}', update_busy_title: '{n} עבודות פעילות',
      update_busy_warning: 'עדכון כעת יפעיל מחדש את Kelto ועלול לקטוע את העבודות. תוצאות חלקיות עלולות ללכת לאיבוד. אפשר לבטל כדי לאפשר להן להסתיים, או לבחור בעדכון בכוח.',
      update_force: 'עדכון בכוח', update_cancelled: 'העדכון בוטל. העבודות הפעילות ימשיכו.',
      update_waiting_restart: 'העדכון הותקן, אך ההפעלה מחדש עדיין לא אושרה. עבודות פעילות יכולות להסתיים לפני ההפעלה מחדש. בדקו שוב בעוד זמן קצר.',
      update_check: 'בדיקה חוזרת', update_cancel: 'ביטול',
    },
  };

  // Written label and one-line hint of each field, by its patch name: [en label, en hint, he label, he hint].
  const FIELD_TEXTS = {
    'engine.provider': ['Engine', 'The model service or coding program that answers.', 'מנוע', 'שירות המודלים או תוכנת הקוד שעונה.'],
    'engine.model': ['Model', 'Model id as the engine names it.', 'מודל', 'מזהה המודל כפי שהמנוע קורא לו.'],
    'engine.effort': ['Thinking level', 'How much the model reasons before it answers.', 'רמת חשיבה', 'כמה המודל חושב לפני שהוא עונה.'],
    'engine.anthropic_key': ['Anthropic API key', '', 'מפתח API של Anthropic', ''],
    'engine.openai_key': ['OpenAI API key', '', 'מפתח API של OpenAI', ''],
    'engine.compat_url': ['Server address', 'Base address of the OpenAI-compatible server, e.g. http://host:port/v1.', 'כתובת השרת', 'כתובת הבסיס של השרת התואם ל-OpenAI, למשל http://host:port/v1.'],
    'engine.compat_key': ['Server API key', '', 'מפתח API של השרת', ''],
    'engine.plimbo_key': ['Plimbo key', '', 'מפתח Plimbo', ''],
    'engine.compat_insecure': ['Accept any TLS certificate', 'Only for a server you trust on your own network.', 'קבלת כל תעודת TLS', 'רק לשרת מהימן ברשת שלכם.'],
    'engine.compat_claude_cache': ['Prompt cache', 'Mark prompts for caching; for servers that pass them to Claude.', 'מטמון הנחיות', 'סימון ההנחיות לשמירה במטמון; לשרתים שמעבירים אותן ל-Claude.'],
    'engine.plimbo_suggestions': ['Follow-up suggestions', 'Suggest a next message after each answer.', 'הצעות המשך', 'הצעה להודעה הבאה אחרי כל תשובה.'],
    'engine.max_tokens': ['Answer token limit', '0 uses the model’s own limit.', 'מגבלת אסימונים לתשובה', '0 משתמש במגבלה של המודל.'],
    'engine.context_window': ['Context window', 'Tokens the model can read; 0 uses the catalogue’s value.', 'חלון הקשר', 'אסימונים שהמודל יכול לקרוא; 0 משתמש בערך מהקטלוג.'],
    'engine.max_iterations': ['Tool rounds per turn', 'Most rounds of tool calls in one answer.', 'סבבי כלים לתור', 'מספר סבבי הכלים המרבי בתשובה אחת.'],
    'engine.browser_turn_budget': ['Browser steps per turn', 'Most browser actions in one answer.', 'צעדי דפדפן לתור', 'מספר פעולות הדפדפן המרבי בתשובה אחת.'],
    'engine.max_concurrent_subagents': ['Parallel subagents', 'How many subagents may run at once.', 'תת-סוכנים במקביל', 'כמה תת-סוכנים יכולים לרוץ בו-זמנית.'],
    'engine.compat_no_tools': ['Chat only (no tools)', 'For models that cannot call tools.', 'שיחה בלבד (בלי כלים)', 'למודלים שאינם יודעים לקרוא לכלים.'],
    'engine.subagent_time_limits_enabled': ['Subagent time limits', 'Stop subagents that run past their time.', 'מגבלות זמן לתת-סוכנים', 'עצירת תת-סוכנים שחורגים מהזמן שלהם.'],
    'engine.compaction_model': ['Compaction model', 'Model that summarises long conversations; empty uses the main model.', 'מודל לדחיסה', 'המודל שמסכם שיחות ארוכות; ריק משתמש במודל הראשי.'],
    'engine.compact_trigger_percent': ['Compact at % of context', '0 decides automatically.', 'דחיסה באחוז מההקשר', '0 מחליט אוטומטית.'],
    'engine.compaction_memory_notes': ['Memory notes when compacting', 'Save what matters to memory before a summary.', 'הערות זיכרון בדחיסה', 'שמירת הדברים החשובים בזיכרון לפני הסיכום.'],
    'engine.recover_text_tool_calls': ['Recover tool calls written as text', 'For models that type a tool call instead of making it.', 'שחזור קריאות כלים שנכתבו כטקסט', 'למודלים שכותבים קריאה לכלי במקום לבצע אותה.'],
    'agent.name': ['Agent name', '', 'שם הסוכן', ''],
    'agent.system_prompt': ['Instructions', 'Standing instructions the agent follows in every conversation.', 'הנחיות', 'הנחיות קבועות שהסוכן ממלא בכל שיחה.'],
    'agent.workspace_dir': ['Working folder', 'Folder where the agent works on files; takes effect after a restart.', 'תיקיית עבודה', 'התיקייה שבה הסוכן עובד על קבצים; נכנס לתוקף אחרי הפעלה מחדש.'],
    'behaviour.permission_gate': ['Ask before risky actions', '', 'לשאול לפני פעולות מסוכנות', ''],
    'behaviour.strict_agentic': ['Insist on action', 'Nudge the model to act when it only describes what it would do.', 'התעקשות על ביצוע', 'דחיפת המודל לפעול כשהוא רק מתאר מה היה עושה.'],
    'behaviour.turn_verifier': ['Check claims in answers', 'Flag answers that claim work no tool did.', 'בדיקת טענות בתשובות', 'סימון תשובות שטוענות לעבודה שאף כלי לא ביצע.'],
    'behaviour.web_search_provider': ['Web search', '', 'חיפוש ברשת', ''],
    'behaviour.tavily_key': ['Tavily API key', '', 'מפתח API של Tavily', ''],
    'behaviour.browser_service_url': ['Browser service address', 'When set, the agent can use a browser.', 'כתובת שירות הדפדפן', 'כשהיא מוגדרת, הסוכן יכול להשתמש בדפדפן.'],
    'telegram.token': ['Telegram bot token', '', 'אסימון הבוט בטלגרם', ''],
    'telegram.allowed_users': ['Telegram allowed users', 'User ids, separated by commas.', 'משתמשים מורשים בטלגרם', 'מזהי משתמשים, מופרדים בפסיקים.'],
    'telegram.allowed_groups': ['Telegram allowed groups', 'Group ids, separated by commas.', 'קבוצות מורשות בטלגרם', 'מזהי קבוצות, מופרדים בפסיקים.'],
    'telegram.admin_users': ['Telegram admins', 'User ids allowed to run admin commands.', 'מנהלים בטלגרם', 'מזהי משתמשים שמורשים להריץ פקודות ניהול.'],
    'telegram.mention_only': ['Telegram: reply only when mentioned', 'In groups, answer only messages that mention the bot.', 'טלגרם: לענות רק כשמזכירים', 'בקבוצות, לענות רק להודעות שמזכירות את הבוט.'],
    'parlowick.url': ['Parlowick server address', '', 'כתובת שרת Parlowick', ''],
    'parlowick.token': ['Parlowick bot token', '', 'אסימון הבוט ב-Parlowick', ''],
    'parlowick.allowed_users': ['Parlowick allowed users', 'User ids, separated by commas.', 'משתמשים מורשים ב-Parlowick', 'מזהי משתמשים, מופרדים בפסיקים.'],
    'parlowick.allowed_channels': ['Parlowick allowed channels', 'Channel ids, separated by commas.', 'ערוצים מורשים ב-Parlowick', 'מזהי ערוצים, מופרדים בפסיקים.'],
    'parlowick.admin_users': ['Parlowick admins', 'User ids allowed to run admin commands.', 'מנהלים ב-Parlowick', 'מזהי משתמשים שמורשים להריץ פקודות ניהול.'],
    'parlowick.mention_only': ['Parlowick: reply only when mentioned', 'In channels, answer only messages that mention the bot.', 'Parlowick: לענות רק כשמזכירים', 'בערוצים, לענות רק להודעות שמזכירות את הבוט.'],
    'dictation.provider': ['Dictation service', '', 'שירות הכתבה', ''],
    'dictation.base_url': ['Dictation address', 'Empty uses the service’s default address.', 'כתובת ההכתבה', 'ריק משתמש בכתובת ברירת המחדל של השירות.'],
    'dictation.batch_only': ['Real-time dictation', 'Text appears while you speak; off sends the recording when you stop.', 'הכתבה בזמן אמת', 'הטקסט מופיע בזמן הדיבור; כבוי שולח את ההקלטה בסיום.'],
    'dictation.key': ['ElevenLabs API key', '', 'מפתח API של ElevenLabs', ''],
    'short_voice.voice_id': ['Voice of short voice messages and read-aloud', 'Empty uses the default voice.', 'הקול של הודעות קוליות והקראה', 'ריק משתמש בקול ברירת המחדל.'],
    'short_voice.speed': ['Speaking speed', 'From 0.7 to 1.2.', 'מהירות הדיבור', 'בין 0.7 ל-1.2.'],
    'short_voice.style': ['Delivery', '', 'סגנון', ''],
    'memory.enabled': ['Long-term memory', '', 'זיכרון לטווח ארוך', ''],
    'memory.model': ['Embedding model', '', 'מודל הטמעה', ''],
    'memory.voyage_key': ['Voyage API key', '', 'מפתח API של Voyage', ''],
    'memory.url': ['Embedding service address', 'Empty uses Voyage’s default address.', 'כתובת שירות ההטמעה', 'ריק משתמש בכתובת ברירת המחדל של Voyage.'],
    'webui.user': ['Sign-in user name', '', 'שם משתמש לכניסה', ''],
    'webui.current': ['Current password', 'Needed to set a new password.', 'סיסמה נוכחית', 'נדרשת כדי לקבוע סיסמה חדשה.'],
    'webui.password': ['New password', 'At least 8 characters.', 'סיסמה חדשה', 'לפחות 8 תווים.'],
    'webui.confirm': ['Repeat new password', '', 'חזרה על הסיסמה החדשה', ''],
    'webui.tls': ['HTTPS', 'Serve the web page over HTTPS.', 'HTTPS', 'הגשת דף האינטרנט ב-HTTPS.'],
    'webui.tls_cert': ['Certificate file', 'Path to the PEM certificate.', 'קובץ תעודה', 'נתיב לתעודת ה-PEM.'],
    'webui.tls_key': ['Certificate key file', 'Path to the PEM private key.', 'קובץ מפתח התעודה', 'נתיב למפתח הפרטי בפורמט PEM.'],
    'updates.auto_update': ['Update automatically', '', 'עדכון אוטומטי', ''],
    'updates.update_base': ['Update server address', 'Empty uses the default server.', 'כתובת שרת העדכונים', 'ריק משתמש בשרת ברירת המחדל.'],
  };
  for (const [name, [en, enHint, he, heHint]] of Object.entries(FIELD_TEXTS)) {
    Object.assign(TEXTS.en, { ['label.' + name]: en, ['hint.' + name]: enHint });
    Object.assign(TEXTS.he, { ['label.' + name]: he, ['hint.' + name]: heHint });
  }

  // [tab, section, member, kind, rows, options]. Kinds: text, trim (trimmed text), area, int,
  // float, bool, secret, select, password. Rows: which engines show the row (see showsFor).
  const FIELDS = [
    ['engine', 'engine', 'provider', 'select', '', { choices: ENGINES }],
    ['engine', 'engine', 'model', 'trim', ''],
    ['engine', 'engine', 'effort', 'select', '', { choices: [] }],
    ['engine', 'engine', 'anthropic_key', 'secret', 'anthropic'],
    ['engine', 'engine', 'openai_key', 'secret', 'openai'],
    ['engine', 'engine', 'compat_url', 'url', 'openai_compat'],
    ['engine', 'engine', 'compat_key', 'secret', 'openai_compat'],
    ['engine', 'engine', 'plimbo_key', 'secret', 'plimbo'],
    ['engine', 'engine', 'compat_insecure', 'bool', 'openai_compat'],
    ['engine', 'engine', 'compat_claude_cache', 'bool', 'openai_compat'],
    ['engine', 'engine', 'plimbo_suggestions', 'bool', 'plimbo'],
    ['engine', 'engine', 'max_tokens', 'int', 'api', { advanced: true }],
    ['engine', 'engine', 'context_window', 'int', 'api', { advanced: true }],
    ['engine', 'engine', 'max_iterations', 'int', '', { advanced: true }],
    ['engine', 'engine', 'browser_turn_budget', 'int', '', { advanced: true }],
    ['engine', 'engine', 'max_concurrent_subagents', 'int', '', { advanced: true }],
    ['engine', 'engine', 'compat_no_tools', 'bool', 'api', { advanced: true }],
    ['engine', 'engine', 'subagent_time_limits_enabled', 'bool', '', { advanced: true }],
    ['engine', 'engine', 'compaction_model', 'text', 'api', { advanced: true }],
    ['engine', 'engine', 'compact_trigger_percent', 'int', '', { advanced: true }],
    ['engine', 'engine', 'compaction_memory_notes', 'bool', '', { advanced: true }],
    ['engine', 'engine', 'recover_text_tool_calls', 'bool', 'api', { advanced: true }],
    ['identity', 'agent', 'name', 'text', ''],
    ['identity', 'agent', 'system_prompt', 'area', ''],
    ['identity', 'agent', 'workspace_dir', 'text', ''],
    ['identity', 'behaviour', 'permission_gate', 'bool', ''],
    ['identity', 'behaviour', 'strict_agentic', 'bool', ''],
    ['identity', 'behaviour', 'turn_verifier', 'bool', ''],
    ['identity', 'behaviour', 'web_search_provider', 'select', '', { choices: ['', 'duckduckgo', 'tavily', 'plimbo'] }],
    ['identity', 'behaviour', 'tavily_key', 'secret', ''],
    ['identity', 'behaviour', 'browser_service_url', 'text', ''],
    ['channels', 'telegram', 'token', 'secret', ''],
    ['channels', 'telegram', 'allowed_users', 'text', ''],
    ['channels', 'telegram', 'allowed_groups', 'text', ''],
    ['channels', 'telegram', 'admin_users', 'text', ''],
    ['channels', 'telegram', 'mention_only', 'bool', ''],
    ['channels', 'parlowick', 'url', 'trim', ''],
    ['channels', 'parlowick', 'token', 'secret', ''],
    ['channels', 'parlowick', 'allowed_users', 'text', ''],
    ['channels', 'parlowick', 'allowed_channels', 'text', ''],
    ['channels', 'parlowick', 'admin_users', 'text', ''],
    ['channels', 'parlowick', 'mention_only', 'bool', ''],
    ['voice', 'dictation', 'provider', 'select', '', { choices: ['', 'elevenlabs', 'plimbo'] }],
    ['voice', 'dictation', 'base_url', 'trim', ''],
    ['voice', 'dictation', 'batch_only', 'bool', '', { inverse: true }],
    ['voice', 'dictation', 'key', 'secret', ''],
    ['voice', 'short_voice', 'voice_id', 'trim', ''],
    ['voice', 'short_voice', 'speed', 'float', ''],
    ['voice', 'short_voice', 'style', 'select', '', { choices: ['natural', 'steady', 'expressive'] }],
    ['memory', 'memory', 'enabled', 'bool', ''],
    ['memory', 'memory', 'model', 'text', ''],
    ['memory', 'memory', 'voyage_key', 'secret', ''],
    ['memory', 'memory', 'url', 'text', ''],
    ['security', 'webui', 'user', 'trim', ''],
    ['security', 'webui', 'current', 'password', ''],
    ['security', 'webui', 'password', 'password', ''],
    ['security', 'webui', 'confirm', 'password', ''],
    ['security', 'webui', 'tls', 'bool', ''],
    ['security', 'webui', 'tls_cert', 'trim', ''],
    ['security', 'webui', 'tls_key', 'trim', ''],
    ['updates', 'updates', 'auto_update', 'bool', ''],
    ['updates', 'updates', 'update_base', 'trim', ''],
  ].map(([tab, sec, key, kind, rows, opts]) => ({ tab, sec, key, kind, rows, ...(opts || {}) }));

  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const arr = (v) => (Array.isArray(v) ? v : []);

  // The test button of each connection card: placed under the field `after`, it posts what the
  // form holds now (empty fields are filled from the stored settings by the agent).
  const CONNECTION_TESTS = [
    { after: 'engine.anthropic_key', kind: 'anthropic', body: (v) => ({ key: v('engine.anthropic_key'), model: v('engine.model') }) },
    { after: 'engine.openai_key', kind: 'openai', body: (v) => ({ key: v('engine.openai_key'), model: v('engine.model') }) },
    {
      after: 'engine.compat_key', kind: 'openai_compat',
      body: (v, c) => ({ url: v('engine.compat_url'), key: v('engine.compat_key'), model: v('engine.model'), insecure: c('engine.compat_insecure') }),
    },
    { after: 'telegram.token', kind: 'telegram', body: (v) => ({ token: v('telegram.token') }) },
    { after: 'parlowick.token', kind: 'parlowick', body: (v) => ({ url: v('parlowick.url'), token: v('parlowick.token') }) },
    { after: 'dictation.key', kind: 'dictation', body: (v) => ({ provider: v('dictation.provider'), key: v('dictation.key'), url: v('dictation.base_url') }) },
    { after: 'memory.voyage_key', kind: 'voyage', body: (v) => ({ key: v('memory.voyage_key'), model: v('memory.model'), url: v('memory.url') }) },
  ];

  function showsFor(rows, provider) {
    if (!rows) return true;
    if (rows === 'api') return API_ENGINES.includes(provider);
    return rows === provider;
  }

  function mount(root, host) {
    const lang = () => (host.lang && host.lang() === 'he' ? 'he' : 'en');
    const t = (key, vars) => {
      let s = TEXTS[lang()][key] || TEXTS.en[key] || key;
      if (vars) for (const k of Object.keys(vars)) s = s.split('{' + k + '}').join(String(vars[k]));
      return s;
    };
    const st = { snap: null, tab: 'engine', scroll: {}, levels: {}, inputs: new Map() };

    root.textContent = '';
    root.classList.add('settings-page');
    const tabList = document.createElement('div');
    tabList.className = 'settings-tabs';
    tabList.setAttribute('role', 'tablist');
    const body = document.createElement('div');
    body.className = 'settings-body';
    const banner = document.createElement('div');
    banner.className = 'settings-restart';
    banner.hidden = true;
    const foot = document.createElement('div');
    foot.className = 'settings-foot';
    const legend = document.createElement('p');
    legend.className = 'settings-legend';
    const saveBtn = document.createElement('button');
    saveBtn.type = 'button';
    saveBtn.className = 'settings-save';
    const status = document.createElement('span');
    status.className = 'settings-status';
    status.setAttribute('role', 'status');
    foot.append(legend, saveBtn, status);
    root.append(tabList, banner, body, foot);

    const tabs = new Map();
    const panels = new Map();
    const extraLabels = new Map();
    let pendingTab = null; // a chosen tab whose feature script has not added it yet
    function makeTab(name, panel) {
      const b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('role', 'tab');
      b.dataset.tab = name;
      b.id = 'settings-tab-' + name;
      b.addEventListener('click', () => select(name, true));
      b.addEventListener('keydown', onTabKey);
      tabList.appendChild(b);
      tabs.set(name, b);
      const p = panel || document.createElement('div');
      p.classList.add('settings-panel');
      p.setAttribute('role', 'tabpanel');
      p.dataset.tab = name;
      p.hidden = name !== st.tab;
      if (name === 'gmail') {
        // The mailboxes script draws the whole panel and names the tab.
        p.id = 'settings-panel-gmail';
        const inner = document.createElement('div');
        inner.id = 'gmailSettings';
        p.appendChild(inner);
        b.appendChild(document.createElement('span'));
      }
      b.setAttribute('aria-selected', name === st.tab ? 'true' : 'false');
      b.tabIndex = name === st.tab ? 0 : -1;
      body.appendChild(p);
      panels.set(name, p);
    }
    for (const name of TABS) makeTab(name, name === 'security' && host.security ? host.security : null);
    const tabNames = () => [...tabs.keys()];
    function addTab(spec) {
      if (tabs.has(spec.name)) return;
      extraLabels.set(spec.name, spec.labels || {});
      makeTab(spec.name, spec.panel);
      tabs.get(spec.name).textContent = tabLabel(spec.name);
      // A stored or routed choice of this tab could not be honoured before it existed.
      if (pendingTab === spec.name) select(spec.name);
    }
    function tabLabel(name) {
      const labels = extraLabels.get(name);
      if (!labels) return t('tab.' + name);
      return labels[lang()] || labels.en || name;
    }
    const fieldBox = (tab) => {
      let box = panels.get(tab).querySelector(':scope > .settings-fields');
      if (!box) {
        box = document.createElement('div');
        box.className = 'settings-fields';
        panels.get(tab).prepend(box);
      }
      return box;
    };
    const advanced = document.createElement('details');
    advanced.className = 'settings-advanced';
    const advSummary = document.createElement('summary');
    advanced.appendChild(advSummary);
    const engineNote = document.createElement('p');
    engineNote.className = 'settings-note engine-note';
    const memoryNote = document.createElement('p');
    memoryNote.className = 'settings-note memory-note';
    const simpleNote = new Map();
    for (const tab of ['mcp']) {
      const n = document.createElement('p');
      n.className = 'settings-note';
      fieldBox(tab).appendChild(n);
      simpleNote.set(tab, n);
    }

    for (const f of FIELDS) {
      const row = document.createElement('div');
      row.className = 'settings-row';
      if (f.rows) row.dataset.rows = f.rows;
      const cap = document.createElement('label');
      cap.className = 'settings-label';
      let input;
      if (f.kind === 'area') {
        input = document.createElement('textarea');
        input.rows = 4;
      } else if (f.kind === 'select') {
        input = document.createElement('select');
        for (const c of f.choices) input.appendChild(new Option(c || '—', c));
      } else {
        input = document.createElement('input');
        input.type = f.kind === 'bool' ? 'checkbox' : f.kind === 'password' || f.kind === 'secret' ? 'password' : 'text';
        if (f.kind === 'int') input.inputMode = 'numeric';
        if (f.kind === 'float') input.inputMode = 'decimal';
        if (f.kind === 'secret' || f.kind === 'password') input.autocomplete = 'new-password';
      }
      input.name = f.sec + '.' + f.key;
      input.id = 'settings-field-' + f.sec + '-' + f.key;
      cap.htmlFor = input.id;
      const hint = document.createElement('span');
      hint.className = 'settings-hint';
      hint.id = input.id + '-hint';
      const err = document.createElement('span');
      err.className = 'settings-error';
      err.hidden = true;
      row.append(cap, input, hint, err);
      f.input = input;
      f.row = row;
      f.cap = cap;
      f.hint = hint;
      f.err = err;
      st.inputs.set(input.name, f);
      input.addEventListener('input', () => { err.hidden = true; });
      (f.advanced ? advanced : fieldBox(f.tab)).appendChild(row);
    }
    fieldBox('engine').append(engineNote, advanced);
    fieldBox('memory').appendChild(memoryNote);
    const field = (name) => st.inputs.get(name);
    // Feature scripts add their parts to the fields (the voice picker beside the voice id).
    document.dispatchEvent(new CustomEvent('kelto:settings-fields', { detail: { root: root, field: field } }));

    const testRows = [];
    for (const probe of CONNECTION_TESTS) {
      const f = field(probe.after);
      if (!f) continue;
      const row = document.createElement('div');
      row.className = 'settings-test';
      row.dataset.kind = probe.kind;
      if (f.rows) row.dataset.rows = f.rows;
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'settings-test-btn';
      const out = document.createElement('span');
      out.className = 'settings-test-result';
      out.setAttribute('role', 'status');
      row.append(btn, out);
      f.row.after(row);
      testRows.push({ probe, row, btn, out, f });
      btn.addEventListener('click', () => runTest(probe, btn, out));
    }

    function testSummary(kind, a) {
      if (a.ok !== true) return '✗ ' + (a.error || '?');
      const parts = [];
      if (kind === 'telegram' || kind === 'parlowick') parts.push('@' + (a.username || ''));
      else if (kind === 'voyage') parts.push(t('testDims', { n: a.dims }), a.model || '', a.url || '');
      else if (kind === 'dictation') parts.push(a.base || '');
      else {
        if (Array.isArray(a.models)) parts.push(t('testModels', { n: a.models.length }));
        if (a.models_note) parts.push(a.models_note);
        if (a.model_found === false) parts.push(t('testNotListed'));
        if (typeof a.answer === 'string') parts.push('"' + a.answer + '"' + (a.took_ms !== undefined ? ' · ' + t('testTook', { ms: a.took_ms }) : ''));
        if (a.chat_error) parts.push('✗ ' + t('testChat', { e: a.chat_error }));
        if (a.tools_ok === true) parts.push(t('testToolsOK'));
        if (a.tools_error) parts.push('✗ ' + t('testTools', { e: a.tools_error }));
        if (a.reasoning) parts.push(t('testReasoning', { r: a.reasoning }));
        if (a.reasoning_error) parts.push('✗ ' + t('testReasoning', { r: a.reasoning_error }));
      }
      return '✓ ' + parts.filter(Boolean).join(' · ');
    }

    async function runTest(probe, btn, out) {
      const v = (name) => { const f = field(name); return f ? f.input.value.trim() : ''; };
      const c = (name) => { const f = field(name); return f ? f.input.checked : false; };
      btn.disabled = true;
      out.textContent = t('testing');
      out.classList.remove('error');
      try {
        const res = await fetch('/ui/api/test', {
          method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ kind: probe.kind, ...probe.body(v, c) }),
        });
        const a = obj(await res.json().catch(() => null));
        if (!res.ok) throw new Error(a.error || 'HTTP ' + res.status);
        out.textContent = testSummary(probe.kind, a);
        out.classList.toggle('error', a.ok !== true);
        // A model the server refused reasoning for shows its control as off from now on.
        if (a.reasoning && st.snap) obj(st.snap.engine).reasoning_support = a.reasoning;
      } catch (e) {
        out.textContent = '✗ ' + (e && e.message ? e.message : String(e));
        out.classList.add('error');
      } finally {
        btn.disabled = false;
      }
    }

    // The HTTPS rows under the certificate fields: what is served, and the two actions.
    const tls = { facts: document.createElement('div'), actions: document.createElement('div'), note: document.createElement('span') };
    tls.facts.className = 'settings-tls-facts';
    tls.actions.className = 'settings-tls-actions';
    tls.note.className = 'settings-tls-note';
    tls.note.setAttribute('role', 'status');
    tls.regen = document.createElement('button');
    tls.regen.type = 'button';
    tls.regen.className = 'settings-tls-regenerate';
    tls.restart = document.createElement('button');
    tls.restart.type = 'button';
    tls.restart.className = 'settings-tls-restart';
    tls.actions.append(tls.regen, tls.restart);
    field('webui.tls_key').row.after(tls.facts, tls.actions, tls.note);
    field('webui.tls').input.addEventListener('change', drawTLS);

    function drawTLS() {
      const web = obj(st.snap && st.snap.webui);
      const info = obj(web.tls_info);
      const on = field('webui.tls').input.checked;
      tls.facts.textContent = '';
      tls.actions.hidden = !on;
      tls.regen.textContent = t('tlsRegenerate');
      tls.restart.textContent = t('tlsSwitch');
      tls.regen.hidden = info.self_signed !== true;
      tls.restart.hidden = location.protocol === 'https:';
      if (web.tls !== true) {
        tls.facts.textContent = t('tlsOff');
        return;
      }
      const lines = [(info.self_signed === true ? t('tlsSelf') : t('tlsOwn')) + (info.cert_path ? ' · ' + info.cert_path : '')];
      if (info.fingerprint) lines.push(t('tlsFingerprint') + ': ' + info.fingerprint);
      if (arr(info.names).length) lines.push(t('tlsNames') + ': ' + arr(info.names).join(', '));
      if (info.not_after) lines.push(t('tlsUntil') + ' ' + String(info.not_after).slice(0, 10));
      if (info.error) lines.push('⚠ ' + info.error);
      for (const line of lines) {
        const d = document.createElement('div');
        d.dir = 'ltr';
        d.textContent = line;
        tls.facts.appendChild(d);
      }
    }

    tls.regen.addEventListener('click', async () => {
      tls.regen.disabled = true;
      try {
        const res = await fetch('/ui/api/tls', {
          method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ action: 'regenerate' }),
        });
        const data = obj(await res.json().catch(() => null));
        if (!res.ok) throw new Error(data.error || 'HTTP ' + res.status);
        if (st.snap) st.snap.webui = { ...obj(st.snap.webui), tls_info: data };
        drawTLS();
        showStatus(t('tlsRegenerated'));
      } catch (e) {
        showStatus('⚠ ' + (e && e.message ? e.message : String(e)), true);
      } finally {
        tls.regen.disabled = false;
      }
    });

    tls.restart.addEventListener('click', async () => {
      // The agent may be gone before it answers: the switch goes ahead either way.
      try {
        await fetch('/ui/api/restart', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' } });
      } catch (e) { /* ignored */ }
      tls.note.textContent = t('tlsRestarting');
      const port = location.port || String(obj(st.snap && st.snap.webui).port || '') || '18669';
      setTimeout(() => { window.location.assign('https://' + location.hostname + ':' + port + '/ui/'); }, 4500);
    });


    // The host firewall: the helper's own card when its service answers, else the allowed list.
    const net = document.createElement('section');
    net.className = 'settings-network-access';
    panels.get('security').appendChild(net);
    const netState = { list: null, saved: null };
    const looksLikeAddr = (v) => /^[0-9a-fA-F:.]+(\/\d{1,3})?$/.test(v) && /[.:]/.test(v);
    const isLoopback = (ip) => ip === '::1' || /^127\./.test(ip || '');
    function el(tag, cls, text) {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text !== undefined) e.textContent = text;
      return e;
    }
    function button(text, onClick) {
      const b = el('button', '', text);
      b.type = 'button';
      b.addEventListener('click', onClick);
      return b;
    }
    // A change is posted unconfirmed; a lock-out answer asks the user before it is sent again.
    async function postNet(url, body) {
      const send = (confirm) => fetch(url, {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ...body, confirm }),
      });
      let res = await send(false);
      let data = obj(await res.json().catch(() => null));
      if (res.status === 409 && data.error === 'lockout') {
        if (!window.confirm(data.message || data.error)) return null;
        res = await send(true);
        data = obj(await res.json().catch(() => null));
      }
      if (!res.ok) throw new Error(data.error || 'HTTP ' + res.status);
      return data;
    }
    async function netAction(run) {
      try {
        await run();
      } catch (e) {
        showStatus('⚠ ' + (e && e.message ? e.message : String(e)), true);
      }
    }
    function drawFirewall(data) {
      const s = obj(data.state);
      const you = data.your_ip || '';
      net.textContent = '';
      net.append(el('h3', '', t('fwTitle')));
      const lines = [];
      if (s.open_all) lines.push(t('fwOpenAll'));
      if (s.open_users) lines.push(t('fwOpenUsers'));
      if (s.enforced) lines.push(t('fwEnforced', { a: arr(s.admins).length, u: arr(s.users).length }));
      else if (s.error) lines.push('⚠ ' + s.error);
      if (s.checked_at) lines.push(t('fwChecked', { at: s.checked_at }));
      for (const l of lines) net.append(el('p', 'settings-fw-state', l));
      const fw = (body) => netAction(async () => {
        const d = await postNet('/ui/api/firewall', body);
        if (d) drawFirewall(d);
      });
      const listed = [];
      for (const [kind, key] of [['admin', 'admins'], ['user', 'users']]) {
        net.append(el('h4', '', t(kind === 'admin' ? 'fwAdmins' : 'fwUsers')));
        const ul = el('ul', 'settings-fw-' + key);
        for (const e of arr(s[key])) {
          listed.push(e.addr);
          const li = el('li', '', [e.addr, e.label, e.source].filter(Boolean).join(' · ') + (e.addr === you ? ' (' + t('fwYou') + ')' : ''));
          li.dir = 'ltr';
          li.append(' ', button(t('fwRemove'), () => {
            if (window.confirm(t('fwRemoveAsk', { addr: e.addr }))) fw({ op: 'remove', addr: e.addr, kind });
          }));
          ul.append(li);
        }
        net.append(ul);
      }
      const form = el('div', 'settings-fw-add');
      const addr = el('input');
      addr.placeholder = t('fwAddr');
      const kind = el('select');
      for (const k of ['user', 'admin']) {
        const o = el('option', '', t(k === 'admin' ? 'fwKindAdmin' : 'fwKindUser'));
        o.value = k;
        kind.append(o);
      }
      const label = el('input');
      label.placeholder = t('fwLabel');
      form.append(addr, kind, label, button(t('fwAdd'), () => {
        const v = addr.value.trim();
        if (!looksLikeAddr(v)) return showStatus(t('fwBadAddr'), true);
        fw({ op: 'add', addr: v, kind: kind.value, label: label.value.trim() });
      }));
      if (you && !isLoopback(you) && !listed.includes(you)) {
        form.append(button(t('fwAddMe', { ip: you }), () => fw({ op: 'add', addr: you, kind: 'user', label: '' })));
      }
      net.append(form);
      for (const [flag, text] of [['open_users', 'fwOpenUsersSwitch'], ['open_all', 'fwOpenAllSwitch']]) {
        const row = el('label', 'settings-fw-flag');
        const box = el('input');
        box.type = 'checkbox';
        box.checked = s[flag] === true;
        box.addEventListener('change', () => {
          if (box.checked && !window.confirm(t('fwOpenAsk'))) { box.checked = false; return; }
          fw({ op: 'flags', [flag]: box.checked });
        });
        row.append(box, ' ', t(text));
        net.append(row);
      }
      net.append(button(t('fwApply'), () => fw({ op: 'apply' })));
      const rules = arr(s.platform);
      if (rules.length) {
        net.append(el('h4', '', t('fwPlatform')));
        const ul = el('ul', 'settings-fw-platform');
        for (const r of rules) {
          const li = el('li', '', (r.from || '') + (r.to && !/^Anywhere/.test(r.to) ? ' → ' + r.to : ''));
          li.dir = 'ltr';
          ul.append(li);
        }
        net.append(ul);
      }
    }
    function drawAllowed(data) {
      const s = obj(data.state);
      const you = data.your_ip || '';
      if (netState.list === null) { netState.list = arr(s.allowed_ips).slice(); netState.saved = netState.list.join('\n'); }
      const list = netState.list;
      net.textContent = '';
      net.append(el('h3', '', t('naTitle')));
      let line;
      if (!s.supported) line = t('naUnsupported', { r: s.reason || '' });
      else if (list.join('\n') !== netState.saved) line = t('naUnsaved');
      else if (!s.configured) line = t('naNone');
      else if (s.enforced) line = t('naEnforced', { n: list.length });
      else line = t('naNot', { r: s.reason || '' });
      net.append(el('p', 'settings-na-state', line));
      const ul = el('ul', 'settings-na-list');
      list.forEach((a, i) => {
        const li = el('li', '', a + (a === you ? ' (' + t('fwYou') + ')' : ''));
        li.dir = 'ltr';
        li.append(' ', button(t('fwRemove'), () => { list.splice(i, 1); drawAllowed(data); }));
        ul.append(li);
      });
      net.append(ul);
      const form = el('div', 'settings-na-add');
      const addr = el('input');
      addr.placeholder = t('fwAddr');
      const add = (v) => {
        if (!looksLikeAddr(v)) return showStatus(t('fwBadAddr'), true);
        if (list.includes(v)) return showStatus(t('naDuplicate'), true);
        list.push(v);
        drawAllowed(data);
      };
      form.append(addr, button(t('fwAdd'), () => add(addr.value.trim())));
      if (you && !isLoopback(you) && !list.includes(you)) form.append(button(t('fwAddMe', { ip: you }), () => add(you)));
      form.append(button(t('naApply'), () => netAction(async () => {
        const d = await postNet('/ui/api/network-access', { allowed_ips: list });
        if (!d) return;
        netState.list = null;
        drawAllowed(d);
      })));
      net.append(form);
      const devices = arr(s.remote_ips);
      if (devices.length) {
        net.append(el('h4', '', t('naDevices')));
        const d = el('ul', 'settings-na-devices');
        for (const a of devices) d.append(el('li', '', a));
        net.append(d);
      }
      const rules = arr(obj(s.host).other);
      if (rules.length) {
        net.append(el('h4', '', t('fwPlatform')));
        const r = el('ul', 'settings-na-rules');
        for (const x of rules) r.append(el('li', '', (x.from || '') + (x.to && !/^Anywhere/.test(x.to) ? ' → ' + x.to : '')));
        net.append(r);
      }
    }
    async function loadNetwork() {
      const fwRes = await fetch('/ui/api/firewall', { credentials: 'same-origin' }).catch(() => null);
      if (fwRes && fwRes.ok) return drawFirewall(obj(await fwRes.json().catch(() => null)));
      const res = await fetch('/ui/api/network-access', { credentials: 'same-origin' }).catch(() => null);
      if (!res || !res.ok) { net.textContent = ''; return; }
      netState.list = null;
      drawAllowed(obj(await res.json().catch(() => null)));
    }

    if (window.KeltoMCP) window.KeltoMCP.attach(panels.get('mcp'), { lang });
    const kbMCP = document.createElement('section');
    kbMCP.id = 'kbMCPSettings';
    panels.get('mcp').appendChild(kbMCP);
    const provider = () => field('engine.provider').input.value;
    const cards = window.KeltoCloudMemory ? window.KeltoCloudMemory.attach({
      identity: panels.get('identity'),
      memory: panels.get('memory'),
      engine: fieldBox('engine'),
      standard: () => FIELDS.filter((f) => f.tab === 'memory').map((f) => f.row),
    }, {
      lang,
      status: (text, isError) => showStatus(text, isError),
      refresh: async () => {
        await load();
        if (host.saved) await host.saved();
      },
    }) : null;

    field('engine.provider').input.addEventListener('change', () => { applyEngine(); fillEffort(); });
    field('engine.model').input.addEventListener('change', fillEffort);
    // A new address is another server: the cache switch of the old one does not carry over.
    field('engine.compat_url').input.addEventListener('input', () => { field('engine.compat_claude_cache').input.checked = false; });

    function render() {
      for (const [name, b] of tabs) (name === 'gmail' ? b.firstChild : b).textContent = tabLabel(name);
      saveBtn.textContent = t('save');
      legend.textContent = t('legend');
      advSummary.textContent = t('advanced');
      for (const f of FIELDS) {
        f.cap.textContent = t('label.' + f.input.name);
        // An empty hint is none, in either language; English does not stand in for it.
        const hint = TEXTS[lang()]['hint.' + f.input.name] || '';
        f.hint.textContent = hint;
        f.hint.hidden = !hint;
        if (hint) f.input.setAttribute('aria-describedby', f.hint.id);
        else f.input.removeAttribute('aria-describedby');
      }
      banner.textContent = t('restartBanner');
      if (window.KeltoGmail) window.KeltoGmail.refreshLabels();
      for (const r of testRows) r.btn.textContent = t('test');
      drawTLS();
      renderMCP();
      if (st.snap) { applyEngine(); fillEffort(); fillSecrets(); }
    }

    function renderMCP() {
      const list = arr(st.snap && st.snap.mcp);
      if (window.KeltoMCP) {
        simpleNote.get('mcp').hidden = true;
        window.KeltoMCP.render();
        if (st.snap) window.KeltoMCP.draw(list);
        return;
      }
      simpleNote.get('mcp').textContent = list.length
        ? list.map((m) => obj(m).name || '').filter(Boolean).join(', ')
        : t('mcpEmpty');
    }

    function select(name, focus) {
      pendingTab = tabs.has(name) ? null : name;
      if (!tabs.has(name)) name = 'engine';
      // The page scrolls as a whole: an inner scroll box left the form a strip of the window.
      if (st.tab !== name) st.scroll[st.tab] = root.scrollTop;
      st.tab = name;
      for (const [n, b] of tabs) {
        const on = n === name;
        b.setAttribute('aria-selected', on ? 'true' : 'false');
        b.tabIndex = on ? 0 : -1;
        panels.get(n).hidden = !on;
      }
      const saves = !NO_SAVE_TABS.includes(name);
      saveBtn.hidden = !saves;
      legend.hidden = !saves;
      root.scrollTop = st.scroll[name] || 0;
      localStorage.setItem('zk_settings_tab', name);
      if (focus) tabs.get(name).focus();
      if (host.tabChanged) host.tabChanged(name);
      // The knowledge export is read anew each time: its keys may have changed elsewhere.
      if (name === 'mcp' && window.KeltoKBMCP) window.KeltoKBMCP.load(lang());
      const feature = window[FEATURE_SCRIPTS[name]];
      if (feature && typeof feature.load === 'function') feature.load();
    }

    function onTabKey(ev) {
      const names = tabNames();
      const i = names.indexOf(st.tab);
      const row = window.innerWidth <= 1100;
      const rtl = document.documentElement.dir === 'rtl';
      let next = -1;
      if (ev.key === 'Home') next = 0;
      else if (ev.key === 'End') next = names.length - 1;
      else if (!row && ev.key === 'ArrowDown') next = i + 1;
      else if (!row && ev.key === 'ArrowUp') next = i - 1;
      else if (row && (ev.key === 'ArrowRight' || ev.key === 'ArrowLeft')) {
        next = i + ((ev.key === 'ArrowRight') !== rtl ? 1 : -1);
      }
      if (next < 0 && ev.key !== 'ArrowUp' && ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
      ev.preventDefault();
      select(names[(next + names.length) % names.length], true);
    }

    // What a field shows for the snapshot.
    function snapValue(f) {
      const sec = obj(st.snap && st.snap[f.sec]);
      if (f.inverse) return sec[f.key] !== true;
      if (f.kind === 'secret' || f.kind === 'password') return '';
      const v = sec[f.key];
      if (f.kind === 'bool') return v === true;
      if (f.kind === 'int') {
        const n = Number(v);
        if (typeof v === 'number' && Number.isFinite(n)) return n;
        return DEFAULTS[f.key] || 0;
      }
      if (f.kind === 'float') return typeof v === 'number' && Number.isFinite(v) ? v : 0;
      return typeof v === 'string' ? v : '';
    }

    function fillSecrets() {
      for (const f of FIELDS) {
        if (f.kind !== 'secret') continue;
        const sec = obj(st.snap[f.sec]);
        const key = f.key === 'plimbo_key' ? 'compat_key' : f.key;
        f.input.placeholder = sec[key + '_set'] === true && typeof sec[key] === 'string'
          ? sec[key] + ' (' + t('keep') + ')'
          : t('hintKey');
      }
    }

    function fillEffort() {
      const input = field('engine.effort').input;
      const keep = input.value || (obj(st.snap && st.snap.engine).effort || '');
      const eng = obj(st.snap && st.snap.engine);
      const entry = obj(st.levels[field('engine.model').input.value.trim()]);
      let levels = arr(entry.levels);
      let def = entry.default || '';
      if (!levels.length && field('engine.model').input.value.trim() === (eng.model || '')) {
        levels = arr(eng.reasoning_levels);
        def = eng.reasoning_default || def;
      }
      input.textContent = '';
      input.appendChild(new Option(t('defaultLevel') + (def ? ' (' + def + ')' : ''), ''));
      for (const l of levels) {
        const id = obj(l).id;
        if (typeof id === 'string' && id && id !== 'default') input.appendChild(new Option(obj(l).label || id, id));
      }
      if (keep && ![...input.options].some((o) => o.value === keep)) input.appendChild(new Option(keep, keep));
      input.value = keep;
    }

    function applyEngine() {
      const p = provider();
      for (const f of FIELDS) f.row.hidden = !showsFor(f.rows, p);
      for (const r of testRows) r.row.hidden = r.f.row.hidden;
      const eng = obj(st.snap && st.snap.engine);
      engineNote.hidden = p !== 'codex-cli' && p !== 'kimi-cli';
      if (p === 'codex-cli') engineNote.textContent = t('codexNote');
      if (p === 'kimi-cli') {
        engineNote.textContent = eng.kimi_cli_installed !== true ? t('kimiMissing')
          : eng.kimi_cli_logged_in !== true ? t('kimiSignedOut') : t('kimiReady');
      }
      const locked = p === 'plimbo';
      field('memory.enabled').input.disabled = locked;
      for (const k of ['model', 'url', 'voyage_key']) field('memory.' + k).input.readOnly = locked;
      memoryNote.hidden = !locked;
      memoryNote.textContent = t('plimboMemory', { m: eng.plimbo_embed_model || 'kelto-embed' });
    }

    function fill(view) {
      st.snap = obj(view);
      const eng = obj(st.snap.engine);
      const p = field('engine.provider').input;
      const prov = typeof eng.provider === 'string' ? eng.provider : '';
      if (prov && ![...p.options].some((o) => o.value === prov)) p.appendChild(new Option(prov, prov));
      for (const f of FIELDS) {
        const v = snapValue(f);
        if (f.kind === 'bool') f.input.checked = v;
        else if (f.kind !== 'select' || f.key !== 'effort') f.input.value = String(v);
        f.err.hidden = true;
      }
      field('engine.max_concurrent_subagents').input.dataset.max = String(Number(eng.max_concurrent_subagents_max) || 16);
      field('engine.effort').input.value = '';
      render();
      field('engine.effort').input.value = typeof eng.effort === 'string' ? eng.effort : '';
      if (cards) cards.draw(st.snap);
    }

    // Compares a field with the snapshot; numbers as numbers, booleans as booleans, texts as typed.
    function changed(f) {
      if (f.kind === 'bool') return f.input.checked !== snapValue(f);
      if (f.kind === 'int' || f.kind === 'float') return Number(f.input.value.trim() || 0) !== snapValue(f);
      if (f.kind === 'trim' || f.kind === 'url') return f.input.value.trim() !== String(snapValue(f)).trim();
      return f.input.value !== snapValue(f);
    }
    function current(f) {
      if (f.kind === 'bool') return f.inverse ? !f.input.checked : f.input.checked;
      if (f.kind === 'int' || f.kind === 'float') return Number(f.input.value.trim() || 0);
      if (f.kind === 'trim') return f.input.value.trim();
      if (f.kind === 'url') return f.input.value.trim().replace(/\/+$/, '');
      if (f.kind === 'secret') return f.input.value.trim();
      return f.input.value;
    }

    function buildPatch() {
      const patch = {};
      const put = (sec, key, value) => { (patch[sec] = patch[sec] || {})[key] = value; };
      const p = provider();
      const plimbo = p === 'plimbo';
      for (const f of FIELDS) {
        if (f.kind === 'secret') {
          if (f.input.value.trim() === '') continue;
          if (f.key === 'compat_key' && plimbo) continue;
          if (f.key === 'plimbo_key') { if (plimbo) put('engine', 'compat_key', current(f)); continue; }
          if (f.sec === 'dictation' && field('dictation.provider').input.value !== 'elevenlabs') continue;
          put(f.sec, f.key, current(f));
          continue;
        }
        if (f.kind === 'password' || !changed(f)) continue;
        if (f.sec === 'memory' && plimbo) continue;
        if (plimbo && (f.key === 'compat_url' || f.key === 'compat_insecure')) continue;
        if (f.key === 'compat_claude_cache') continue;
        put(f.sec, f.key, current(f));
      }
      // The voice settings are replaced together: a patch names all three.
      if (patch.short_voice) {
        for (const key of ['voice_id', 'speed', 'style']) put('short_voice', key, current(field('short_voice.' + key)));
      }
      if (p === 'openai_compat') {
        const cache = field('engine.compat_claude_cache');
        if (changed(cache) || (patch.engine && 'compat_url' in patch.engine)) put('engine', 'compat_claude_cache', cache.input.checked);
      }
      // Levels travel with a newly chosen model, from the catalogue entry of that model.
      if (patch.engine && ('model' in patch.engine || 'provider' in patch.engine)) {
        const entry = st.levels[field('engine.model').input.value.trim()];
        if (entry) {
          put('engine', 'reasoning_levels', arr(entry.levels));
          put('engine', 'reasoning_default', entry.default || '');
        }
      }
      const pw = field('webui.password').input.value;
      if (pw || field('webui.confirm').input.value) {
        put('webui', 'password', pw);
        put('webui', 'confirm', field('webui.confirm').input.value);
        put('webui', 'current', field('webui.current').input.value);
      }
      return patch;
    }

    function refuse(f, text) {
      select(f.tab);
      if (f.advanced) advanced.open = true;
      f.err.textContent = text;
      f.err.hidden = false;
      f.input.focus();
      showStatus('⚠ ' + text, true);
    }

    // The first field that holds what cannot be sent, refused at the field; true when all is sound.
    function check() {
      for (const key of TOKEN_LIMITS) {
        const f = field('engine.' + key);
        const v = f.input.value.trim();
        if (v !== '' && (!/^\d{1,10}$/.test(v) || Number(v) > INT_MAX)) {
          refuse(f, t('badNumber', { max: INT_MAX }));
          return false;
        }
      }
      const sub = field('engine.max_concurrent_subagents');
      const max = Number(sub.input.dataset.max) || 16;
      const sv = sub.input.value.trim();
      if (changed(sub) && (!/^\d{1,3}$/.test(sv) || Number(sv) < 1 || Number(sv) > max)) {
        refuse(sub, t('badSubagents', { max }));
        return false;
      }
      const pw = field('webui.password');
      const confirm = field('webui.confirm');
      if (pw.input.value || confirm.input.value) {
        if (pw.input.value.length < 8) { refuse(pw, t('tooShort')); return false; }
        if (pw.input.value !== confirm.input.value) { refuse(confirm, t('mismatch')); return false; }
        if (!field('webui.current').input.value) { refuse(field('webui.current'), t('needCurrent')); return false; }
      }
      return true;
    }

    function showStatus(text, isError) {
      status.textContent = text;
      status.classList.toggle('error', !!isError);
    }

    async function post(patch) {
      const res = await fetch('/ui/api/settings', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(patch),
      });
      const data = await res.json().catch(() => null);
      return { ok: res.ok, status: res.status, data: obj(data) };
    }

    async function save() {
      for (const f of FIELDS) f.err.hidden = true;
      if (!check()) return;
      const patch = buildPatch();
      if (!Object.keys(patch).length) { showStatus(t('noChanges')); return; }
      saveBtn.disabled = true;
      try {
        let r = await post(patch);
        if (!r.ok && r.data.error === 'cloud_linked') {
          if (!window.confirm(r.data.message || t('cloudConfirm'))) { showStatus(t('cloudKept')); return; }
          r = await post({ ...patch, unlink_cloud: true });
        }
        if (!r.ok) {
          const text = r.data.error || 'HTTP ' + r.status;
          if (r.data.field === 'webui_current') return refuse(field('webui.current'), text);
          showStatus('⚠ ' + text, true);
          return;
        }
        showStatus(t('saved'));
        for (const f of FIELDS) if (f.kind === 'password') f.input.value = '';
        fill(r.data.settings);
        if (r.data.restart_required === true) banner.hidden = false;
        const later = arr(r.data.changed).filter((c) => typeof c === 'string' && c.endsWith('*')).map((c) => c.slice(0, -1));
        if (r.data.password_changed === true) showStatus(t('passwordChanged'));
        else if (later.length) showStatus(t('afterRestart', { f: later.join(', ') }));
        else showStatus(t('appliedNow'));
        if (host.saved) host.saved(r.data);
      } catch (e) {
        showStatus('⚠ ' + (e && e.message ? e.message : String(e)), true);
      } finally {
        saveBtn.disabled = false;
      }
    }
    saveBtn.addEventListener('click', save);

    // The fields fill as soon as the view is in; the catalogue's levels follow when it answers.
    // The update card: versions, the install button and the warning when work would be cut short.
    const upd = el('section', 'settings-update');
    panels.get('updates').prepend(upd);
    let updState = null;
    function drawUpdate(data, note, noteIsError) {
      updState = data;
      upd.textContent = '';
      const v = (x) => (x ? 'v' + x : '?');
      const rows = el('div', 'settings-update-versions');
      rows.append(el('div', '', t('upd_current') + ': ' + v(data.current)), el('div', '', t('upd_latest') + ': ' + v(data.latest)));
      upd.appendChild(rows);
      const sha = String(data.git_sha || '').slice(0, 10);
      if (data.newer) upd.appendChild(el('p', 'settings-update-state', t('update_available', { v: v(data.latest) })));
      else if (data.auto_update_disabled) upd.appendChild(el('p', 'settings-update-state', t('update_pinned_state', { sha })));
      else if (data.latest) upd.appendChild(el('p', 'settings-update-state', t('up_to_date')));
      if (data.error) upd.appendChild(el('p', 'settings-update-error', data.error));
      const actions = el('div', 'settings-update-actions');
      if (data.newer) actions.appendChild(button(t('update_now', { v: v(data.latest) }), () => installUpdate(false)));
      actions.appendChild(button(t('update_check'), () => loadUpdate()));
      upd.appendChild(actions);
      if (note) upd.appendChild(el('p', noteIsError ? 'settings-update-error' : 'settings-update-note', note));
    }
    function drawBusy(data) {
      drawUpdate(data);
      const warn = el('div', 'settings-update-busy');
      warn.setAttribute('role', 'alert');
      warn.append(el('strong', '', t('update_busy_title', { n: obj(data.activity).total || 0 })), el('p', '', t('update_busy_warning')));
      const force = button(t('update_force'), () => installUpdate(true));
      force.className = 'settings-update-force';
      warn.append(force, button(t('update_cancel'), () => drawUpdate(updState, t('update_cancelled'))));
      upd.appendChild(warn);
    }
    async function loadUpdate() {
      try {
        const res = await fetch('/ui/api/update', { credentials: 'same-origin' });
        drawUpdate(obj(await res.json().catch(() => null)));
      } catch (e) {
        drawUpdate(updState || {}, t('update_failed'), true);
      }
    }
    async function installUpdate(force) {
      const target = updState && updState.latest;
      for (const b of upd.querySelectorAll('button')) b.disabled = true;
      upd.appendChild(el('p', 'settings-update-note', t('updating')));
      let data = {};
      try {
        const res = await fetch('/ui/api/update', {
          method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ force }),
        });
        data = obj(await res.json().catch(() => null));
      } catch (e) {
        data = { error: e && e.message ? e.message : String(e) };
      }
      if (data.confirmation_required) return drawBusy(data);
      if (!data.updated) return drawUpdate({ ...updState, ...data }, data.error || t('update_failed'), true);
      // The agent restarts into the new version; reload once it answers with it.
      const started = Date.now();
      await new Promise((r) => setTimeout(r, 4000));
      for (;;) {
        try {
          const me = obj(await (await fetch('/ui/api/me', { credentials: 'same-origin' })).json());
          if (me.version && me.version === (data.latest || target)) return window.location.reload();
        } catch (e) { /* still restarting */ }
        if (Date.now() - started > 120000) return drawUpdate(data, t('update_waiting_restart'));
        await new Promise((r) => setTimeout(r, 2000));
      }
    }

    async function load() {
      const models = fetch('/ui/api/models', { credentials: 'same-origin' })
        .then((r) => (r.ok ? r.json() : null))
        .catch(() => null);
      const res = await fetch('/ui/api/settings', { credentials: 'same-origin' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      fill(await res.json());
      st.levels = obj(obj(await models).levels);
      fillEffort();
    }

    async function open(tab) {
      select(tab || localStorage.getItem('zk_settings_tab') || 'engine');
      showStatus('');
      try {
        await load();
        loadNetwork();
        loadUpdate();
      } catch (e) {
        showStatus('⚠ ' + (e && e.message ? e.message : String(e)), true);
      }
    }

    for (const spec of extraTabs) addTab(spec);
    render();
    select(localStorage.getItem('zk_settings_tab') || 'engine');
    const api = { open, select, fill, buildPatch, save, render, addTab, tab: () => st.tab };
    instance = api;
    window.KeltoSettings.instance = api;
    return api;
  }

  // A feature script adds its tab at its own load, before or after the view is first mounted:
  // spec = { name, labels: { en, he }, panel: the element it fills }.
  function addTab(spec) {
    if (!spec || typeof spec.name !== 'string' || extraTabs.some((s) => s.name === spec.name)) return;
    extraTabs.push(spec);
    if (instance) instance.addTab(spec);
  }

  window.KeltoSettings = { mount, addTab, TABS };
})();
