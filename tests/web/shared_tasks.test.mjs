// The shared task board's page over the real route: the panel's counts and rows, several tasks
// made at once, handing agent tasks to a paused queue, the editor's versioned save and its
// rules, protected template tasks, moving by dialog and by drag, the board's scopes and pages,
// and the Hebrew layout.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {agentSuite, chatRoute, freshKey, slowAnswer, userRows, waitFor, withChat} from './page_util.mjs';

function tasksPost(page, body) {
  return page.evaluate((b) => fetch('/ui/api/shared-tasks', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(b)}).then(async (r) => ({status: r.status, ...(await r.json())})), body);
}

function projectSave(page, name) {
  return page.evaluate((n) => fetch('/ui/api/projects', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({action: 'save', id: '', name: n})}).then((r) => r.json()), name);
}

// A conversation row, titled by its tag, in `project` when given.
async function conversation(agent, key, project = '') {
  await agent.sql(`INSERT INTO session_meta(session_key, project_id, title) VALUES('${key}', ${
    project ? `'${project}'` : 'NULL'}, '${key.split(':')[1].split('-')[0]}')
    ON CONFLICT(session_key) DO UPDATE SET project_id=excluded.project_id, title=excluded.title`);
}

async function taskRow(agent, id) {
  const [row] = await agent.sql(`SELECT session_key, title, status, assignee, result, version FROM shared_tasks WHERE id=${id}`);
  return row;
}

const shownTitles = (rows) => rows.locator('.kst-title').allTextContents();

describe('shared tasks page', () => {
  const s = agentSuite(chatRoute([slowAnswer(['On it'], 20)]));

  test('the panel counts and lists tasks, several are made at once, and agent tasks wait in a paused queue', () => {
    const key = freshKey('panel');
    return withChat(s.browser, s.agent, key, async (page) => {
      await conversation(s.agent, key);
      const panel = page.locator('.kst-panel');
      assert.equal(await panel.isHidden(), true);

      await page.locator('#sharedTasksBtn').click();
      const board = page.locator('.kst-board-dialog');
      await board.locator('.kst-add').click();
      const editor = page.locator('.kst-new');
      await editor.getByText('Creating or assigning tasks does not start the agent', {exact: false}).waitFor();
      await editor.getByLabel('One task per line').check();
      await editor.locator('textarea').first().fill('First\n\n  Second  \nThird\n');
      await editor.getByRole('button', {name: 'Create'}).click();
      await editor.waitFor({state: 'detached'});
      const made = await s.agent.sql(`SELECT title, assignee, status FROM shared_tasks WHERE session_key='${key}' ORDER BY id`);
      assert.deepEqual(made, [['First', 'agent', 'pending'], ['Second', 'agent', 'pending'], ['Third', 'agent', 'pending']]);
      await board.locator('.kst-close').click();

      await panel.locator('.kst-counts', {hasText: '3 open'}).waitFor();
      const more = await tasksPost(page, {action: 'create', session_key: key, titles: ['4', '5', '6', '7', '8', '9', 'Ask']});
      assert.equal(more.status, 201);
      const ask = more.tasks[6];
      await tasksPost(page, {action: 'update', session_key: key, id: ask.id, version: ask.version, status: 'needs_input',
        note: 'Pick a colour'});
      // Both writes are seen: "10 open" alone holds already before the update.
      await panel.locator('.kst-needs', {hasText: '1 need you'}).waitFor();
      await panel.locator('.kst-counts', {hasText: '10 open'}).waitFor();
      assert.deepEqual(await shownTitles(panel), ['Ask', '9', '8', '7', '6', '5', '4', 'Third']);
      const askRow = panel.locator('.kst-task', {hasText: 'Ask'});
      assert.equal(await askRow.locator('.kst-who').textContent(), 'You');
      assert.equal(await askRow.locator('.kst-status').textContent(), 'Needs you');
      assert.equal(await askRow.locator('.kst-detail').textContent(), 'Pick a colour');
      assert.equal(await panel.locator('.kst-needs').textContent(), '1 need you');

      await panel.getByRole('button', {name: 'Pause queue'}).click();
      await panel.getByRole('button', {name: 'Queue agent tasks'}).click();
      await page.locator('#notice', {hasText: 'Tasks added to the conversation queue. If it is paused, resume it to start.'}).waitFor();
      const [[queued]] = await s.agent.sql(`SELECT COUNT(*) FROM chat_message_queue WHERE session_key='${key}' AND id LIKE 'shared-task-%' AND state<>'delivered'`);
      assert.equal(queued, '1');
      await panel.locator('.kst-task', {hasText: 'Third'}).locator('.kst-status', {hasText: 'Queued'}).waitFor();
      assert.equal(await askRow.locator('.kst-status').textContent(), 'Needs you');

      await panel.getByRole('button', {name: 'Resume queue'}).click();
      await waitFor(async () => (await userRows(s.agent, key)).some((r) => r.startsWith('Please work through these shared tasks')),
        {what: 'the queued request delivered'});
      await panel.locator('.kst-task', {hasText: 'Third'}).locator('.kst-status', {hasText: 'Pending'}).waitFor();
    });
  });

  test('the editor saves at the version it read, reloads after a refused save, and keeps status and assignee consistent', () => {
    const key = freshKey('edit');
    return withChat(s.browser, s.agent, key, async (page) => {
      await conversation(s.agent, key);
      const [task] = (await tasksPost(page, {action: 'create', session_key: key, title: 'Draft'})).tasks;
      await page.locator('.kst-panel .kst-task', {hasText: 'Draft'}).locator('.kst-open').click();
      const editor = page.locator('.kst-editor');
      const status = editor.getByLabel('Status');
      const assignee = editor.getByLabel('Assignee');
      await status.selectOption('needs_input');
      assert.equal(await assignee.inputValue(), 'user');
      await assignee.selectOption('agent');
      assert.equal(await status.inputValue(), 'pending');

      await tasksPost(page, {action: 'update', session_key: key, id: task.id, version: 1, title: 'Changed elsewhere'});
      await editor.getByLabel('Title').fill('Mine');
      await editor.getByRole('button', {name: 'Save'}).click();
      await editor.locator('.kst-error', {hasText: 'Task changed; reload its current version before updating'}).waitFor();
      await editor.getByRole('button', {name: 'Reload latest version'}).click();
      await waitFor(async () => (await editor.getByLabel('Title').inputValue()) === 'Changed elsewhere', {what: 'the latest title'});

      let posts = 0;
      page.on('request', (r) => { if (r.url().endsWith('/ui/api/shared-tasks') && r.method() === 'POST') posts += 1; });
      await status.selectOption('completed');
      await editor.getByRole('button', {name: 'Save'}).click();
      await editor.locator('.kst-error', {hasText: 'Describe the verified result before completing the task.'}).waitFor();
      assert.equal(posts, 0);
      await editor.getByLabel('Result').fill('Shipped');
      await editor.getByLabel('Update note').fill('All checked');
      await editor.getByRole('button', {name: 'Save'}).click();
      await editor.waitFor({state: 'detached'});
      assert.deepEqual(await taskRow(s.agent, task.id), [key, 'Changed elsewhere', 'completed', 'agent', 'Shipped', '3']);

      // The closed task is in the board's closed list, its history showing the note.
      await page.locator('#sharedTasksBtn').click();
      const board = page.locator('.kst-board-dialog');
      await board.getByLabel('State').selectOption('closed');
      await board.locator('.kst-task', {hasText: 'Changed elsewhere'}).locator('.kst-open').click();
      const history = page.locator('.kst-editor .kst-history li');
      await history.first().waitFor();
      assert.match(await history.first().textContent(), /You updated · Completed\s*All checked$/);
      assert.equal(await history.count(), 3);
    });
  });

  test('a protected template task is read-only and saves only its status, assignee and note', () => {
    const key = freshKey('locked');
    return withChat(s.browser, s.agent, key, async (page) => {
      await conversation(s.agent, key);
      const [task] = (await tasksPost(page, {action: 'create', session_key: key, title: 'Secret plan', description: 'hidden'})).tasks;
      await s.agent.sql(`UPDATE shared_tasks SET restricted=1 WHERE id=${task.id}`);
      const row = page.locator('.kst-panel .kst-task', {hasText: 'Template task'});
      await row.waitFor();
      assert.equal(await row.getAttribute('draggable'), null);
      await row.locator('.kst-open').click();
      const editor = page.locator('.kst-editor');
      await editor.getByText('Template task details are protected.').waitFor();
      for (const label of ['Title', 'Instructions', 'Progress', 'Result']) {
        assert.equal(await editor.getByLabel(label, {exact: true}).getAttribute('readonly'), '', label);
      }
      assert.equal(await editor.getByLabel('Instructions').inputValue(), '');
      assert.equal(await editor.getByRole('button', {name: 'Move…'}).count(), 0);
      const sent = page.waitForRequest((r) => r.url().endsWith('/ui/api/shared-tasks') && r.method() === 'POST');
      await editor.getByLabel('Status').selectOption('in_progress');
      await editor.getByLabel('Update note').fill('started');
      await editor.getByRole('button', {name: 'Save'}).click();
      assert.deepEqual(Object.keys(JSON.parse((await sent).postData())).sort(),
        ['action', 'assignee', 'id', 'note', 'session_key', 'status', 'version']);
      await editor.waitFor({state: 'detached'});
      assert.deepEqual(await taskRow(s.agent, task.id), [key, 'Secret plan', 'in_progress', 'agent', '', '2']);
    });
  });

  test('a task moves through the dialog within a project, and by dragging it onto a sidebar conversation', () => {
    const own = freshKey('own');
    return withChat(s.browser, s.agent, own, async (page) => {
      const {project} = await projectSave(page, 'Move project');
      const {project: empty} = await projectSave(page, 'Empty project');
      const [other, third] = [freshKey('dest'), freshKey('third')];
      for (const k of [own, other, third]) await conversation(s.agent, k, project.id);
      await page.reload();
      await page.locator(`#session-list .session-item.active[data-key="${own}"]`).waitFor();
      const [task] = (await tasksPost(page, {action: 'create', session_key: own, title: 'Travel'})).tasks;
      await page.locator('.kst-panel .kst-task', {hasText: 'Travel'}).locator('.kst-open').click();
      await page.locator('.kst-editor').getByRole('button', {name: 'Move…'}).click();
      const move = page.locator('.kst-move-dialog');
      const choices = move.locator('.kst-destination');
      await choices.first().waitFor();
      assert.equal(await move.getByLabel('Project').inputValue(), project.id);
      assert.deepEqual((await choices.locator('input').evaluateAll((xs) => xs.map((x) => x.value))).sort(), [other, third].sort());
      await move.getByText('Moving changes the task assignment. It does not stop an action already running in the previous conversation.').waitFor();
      await move.getByLabel('Project').selectOption(empty.id);
      await move.getByText('No active conversations in this project').waitFor();
      await move.getByLabel('Project').selectOption(project.id);
      await choices.locator(`input[value="${other}"]`).check();
      await move.getByRole('button', {name: 'Move', exact: true}).click();
      await move.waitFor({state: 'detached'});
      await page.locator('.kst-editor').waitFor({state: 'detached'});
      assert.equal((await taskRow(s.agent, task.id))[0], other);

      // Dragged onto another conversation of the sidebar, a task moves there.
      const [t2] = (await tasksPost(page, {action: 'create', session_key: own, title: 'Hop'})).tasks;
      const source = page.locator('.kst-panel .kst-task', {hasText: 'Hop'});
      await source.waitFor();
      const target = page.locator(`#session-list .session-item[data-key="${third}"]`);
      await target.waitFor();
      await source.dragTo(target);
      await waitFor(async () => (await taskRow(s.agent, t2.id))[0] === third, {what: 'the dragged task moved'});
      await page.locator('#notice', {hasText: `Task #${t2.id} moved to`}).waitFor();
    });
  });

  test('the board pages with Load more, switches scope and state, and refreshes while open', () => {
    const key = freshKey('board');
    return withChat(s.browser, s.agent, key, async (page) => {
      await conversation(s.agent, key);
      const titles = (n, from) => Array.from({length: n}, (_, i) => 'Item ' + (from + i));
      await tasksPost(page, {action: 'create', session_key: key, titles: titles(50, 1)});
      await tasksPost(page, {action: 'create', session_key: key, titles: titles(5, 51)});
      const {project} = await projectSave(page, 'Board project');
      const inProject = freshKey('inproj');
      await conversation(s.agent, inProject, project.id);
      await tasksPost(page, {action: 'create', session_key: inProject, title: 'Project work'});
      await s.agent.sql(`INSERT INTO shared_tasks(session_key, title, assignee, status) VALUES('', 'Orphan ${key}', 'user', 'needs_input')`);

      await page.locator('#sharedTasksBtn').click();
      const board = page.locator('.kst-board-dialog');
      const rows = board.locator('.kst-task');
      await board.locator('.kst-counts', {hasText: '55 open'}).waitFor();
      assert.equal(await rows.count(), 50);
      assert.equal(await rows.first().locator('.kst-title').textContent(), 'Item 55');
      await board.getByRole('button', {name: 'Load more'}).click();
      await waitFor(async () => (await rows.count()) === 55, {what: 'the second page'});
      assert.equal(await rows.last().locator('.kst-title').textContent(), 'Item 1');
      assert.equal(await board.getByRole('button', {name: 'Load more'}).count(), 0);
      await board.getByRole('button', {name: 'Back to first page'}).click();
      await waitFor(async () => (await rows.count()) === 50, {what: 'the first page again'});

      await tasksPost(page, {action: 'create', session_key: key, title: 'Late arrival'});
      await rows.first().locator('.kst-title', {hasText: 'Late arrival'}).waitFor({timeout: 5000});

      const scope = board.getByLabel('Show');
      await scope.selectOption('project:' + project.id);
      await waitFor(async () => JSON.stringify(await shownTitles(rows)) === '["Project work"]', {what: 'the project scope'});
      assert.equal(await rows.first().locator('.kst-where').textContent().then((x) => x.startsWith('Conversation: ' + inProject)), true);
      await scope.selectOption('unassigned');
      const orphan = rows.filter({hasText: 'Orphan ' + key});
      await orphan.waitFor();
      assert.match(await orphan.locator('.kst-where').textContent(), /^Without a conversation · Updated /);
      await board.getByLabel('State').selectOption('closed');
      await board.getByText('No tasks here.').waitFor();
    });
  });

  test('in Hebrew the panel and dialogs run right to left with local dates', () => {
    const key = freshKey('hebrew');
    const setup = (context) => context.addInitScript(() => localStorage.setItem('zk-lang', 'he'));
    return withChat(s.browser, s.agent, key, async (page) => {
      await conversation(s.agent, key);
      const [task] = (await tasksPost(page, {action: 'create', session_key: key, title: 'צריך החלטה'})).tasks;
      await tasksPost(page, {action: 'update', session_key: key, id: task.id, version: 1, status: 'needs_input', note: 'איזה צבע?'});
      const panel = page.locator('.kst-panel');
      await panel.locator('.kst-needs', {hasText: '1 מחכות לך'}).waitFor();
      assert.equal(await panel.getAttribute('dir'), 'rtl');
      assert.equal(await panel.locator('.kst-heading').textContent(), 'משימות משותפות');
      assert.equal(await panel.locator('.kst-status').first().textContent(), 'מחכה לך');
      await panel.locator('.kst-open').first().click();
      const editor = page.locator('.kst-editor');
      assert.equal(await editor.getAttribute('dir'), 'rtl');
      const first = editor.locator('.kst-history time').first();
      await first.waitFor();
      const [[created]] = await s.agent.sql(`SELECT created_at FROM shared_task_events WHERE task_id=${task.id} ORDER BY id DESC LIMIT 1`);
      const expected = await page.evaluate((sec) => new Date(sec * 1000).toLocaleString('he-IL', {dateStyle: 'medium', timeStyle: 'short'}),
        Number(created));
      assert.equal(await first.textContent(), expected);
    }, {setup});
  });
});
