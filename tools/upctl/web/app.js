// The page of upctl serve. Every text from the store goes in as text (textContent), never as
// markup: a value is whatever a station stored.
'use strict';

const pageSize = 50;
const state = { context: '', token: '', query: '', offset: 0, total: 0, user: null, events: null, marked: new Set() };

const $ = (id) => document.getElementById(id);

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function show(text, failure) {
  const message = $('message');
  message.textContent = text;
  message.className = failure ? 'failure' : 'done';
  message.hidden = !text;
}

async function call(path, options) {
  const response = await fetch(path, Object.assign({ credentials: 'same-origin' }, options || {}));
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok) throw new Error(body && body.error ? body.error : 'the server answered ' + response.status);
  return body;
}

function query(parameters) {
  const search = new URLSearchParams(Object.assign({ context: state.context }, parameters));
  return search.toString();
}

async function post(path, parameters, body) {
  return call(path + '?' + query(parameters), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Upctl-Token': state.token },
    body: body,
  });
}

// One change, committed at once; a failure shows the component's own line.
async function change(op, user, key, values) {
  try {
    await post('/api/change', {}, JSON.stringify({ op: op, user: user, key: key, values: values }));
    show(op + ' done: committed', false);
    return true;
  } catch (error) {
    show(error.message, true);
    return false;
  }
}

async function loadUsers() {
  const page = await call('/api/users?' + query({ q: state.query, offset: state.offset, limit: pageSize }));
  state.total = page.total;
  const list = $('users');
  list.replaceChildren();
  for (const user of page.users) {
    const item = element('li', '', state.marked.has(user.name) ? 'changed' : '');
    const link = element('button', user.name, 'user');
    link.type = 'button';
    link.addEventListener('click', () => openUser(user.name));
    item.append(link, element('span', user.keys + (user.keys === 1 ? ' key' : ' keys'), 'keycount'));
    if (state.user === user.name) item.classList.add('open');
    list.append(item);
  }
  const last = Math.min(state.offset + page.users.length, page.total);
  $('count').textContent = page.total === 0 ? 'no user matches'
    : (state.offset + 1) + '–' + last + ' of ' + page.total + (page.total === 1 ? ' user' : ' users');
  $('previous').disabled = state.offset === 0;
  $('next').disabled = last >= page.total;
}

function valueChip(user, key, value) {
  const chip = element('span', '', 'value');
  chip.append(element('span', value, 'text'));
  const remove = element('button', '×', 'remove');
  remove.type = 'button';
  remove.title = 'remove this value';
  remove.addEventListener('click', async () => {
    if (await change('remove', user, key, [value])) await refresh();
  });
  chip.append(remove);
  return chip;
}

async function openUser(name) {
  // Another user: the last message and the half-typed change were about the one before.
  if (name !== state.user) {
    show('', false);
    $('add-key').value = '';
    $('add-values').value = '';
  }
  state.user = name;
  try {
    const profile = await call('/api/user?' + query({ user: name }));
    state.user = profile.user;
    $('profile').hidden = false;
    $('profile-name').textContent = profile.user;
    $('profile').classList.toggle('changed', state.marked.has(profile.user));
    const rows = $('keys');
    rows.replaceChildren();
    for (const entry of profile.keys) {
      const row = element('tr');
      row.append(element('td', entry.key, 'key'));
      const values = element('td');
      for (const value of entry.values) values.append(valueChip(profile.user, entry.key, value));
      row.append(values);
      const actions = element('td');
      const removeKey = element('button', 'Remove key', 'danger');
      removeKey.type = 'button';
      removeKey.addEventListener('click', async () => {
        if (confirm('Remove key ' + entry.key + ' of user ' + profile.user + '?') &&
            await change('remove-key', profile.user, entry.key, [])) await refresh();
      });
      actions.append(removeKey);
      row.append(actions);
      rows.append(row);
    }
  } catch (error) {
    $('profile').hidden = true;
    state.user = null;
    show(error.message, true);
  }
  for (const item of $('users').children) item.classList.toggle('open', item.firstChild.textContent === state.user);
}

// Who committed what and when, newest first; the writer is what the station said of itself.
async function loadCommits() {
  const body = $('commits');
  try {
    const history = await call('/api/commits?' + query({ last: 20 }));
    body.replaceChildren();
    for (const commit of history.commits) {
      const row = element('tr');
      row.append(element('td', String(commit.revision)), element('td', commit.time),
                 element('td', commit.writer || '?'),
                 element('td', commit.whole ? '(too many users to list)' : commit.users.join(', ')));
      body.append(row);
    }
    $('commits-note').textContent = history.pruned ? 'Older commits are no longer kept.' :
      history.commits.length === 0 ? 'No commits yet.' : '';
  } catch (error) {
    body.replaceChildren();
    $('commits-note').textContent = error.message;
  }
}

async function refresh() {
  try {
    await loadUsers();
    await loadCommits();
    if (state.user !== null) await openUser(state.user);
  } catch (error) {
    show(error.message, true);
  }
}

// Other stations' commits, as the server's one waiter for this context tells every page.
function listen() {
  if (state.events) state.events.close();
  const events = new EventSource('/api/events?' + query({}));
  state.events = events;
  events.addEventListener('hello', (event) => {
    $('live').textContent = event.data === 'live' ? 'live' : 'not live: the data source cannot tell';
    $('live').className = event.data === 'live' ? 'live on' : 'live off';
    refresh();
  });
  events.onmessage = (event) => {
    const news = JSON.parse(event.data);
    for (const name of news.changed.concat(news.removed)) state.marked.add(name);
    refresh();
    setTimeout(() => {
      for (const name of news.changed.concat(news.removed)) state.marked.delete(name);
      for (const item of document.querySelectorAll('.changed')) item.classList.remove('changed');
    }, 4000);
  };
  events.onerror = () => {
    $('live').textContent = 'not live: reconnecting';
    $('live').className = 'live off';
  };
}

async function chooseContext(name) {
  state.context = name;
  state.offset = 0;
  state.user = null;
  $('profile').hidden = true;
  $('export').href = '/api/export?' + query({});
  listen();
  await refresh();
}

function tab(which) {
  $('browse').hidden = which !== 'browse';
  $('transfer').hidden = which !== 'transfer';
  $('tab-browse').classList.toggle('chosen', which === 'browse');
  $('tab-transfer').classList.toggle('chosen', which === 'transfer');
}

async function start() {
  const session = await call('/api/session');
  state.token = session.token;
  const contexts = await call('/api/contexts');
  const select = $('context');
  for (const name of contexts.contexts) select.append(element('option', name));
  select.value = session.context;
  select.addEventListener('change', () => chooseContext(select.value));

  let typing = null;
  $('search').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      state.query = $('search').value;
      state.offset = 0;
      refresh();
    }, 150);
  });
  $('previous').addEventListener('click', () => { state.offset = Math.max(0, state.offset - pageSize); refresh(); });
  $('next').addEventListener('click', () => { state.offset += pageSize; refresh(); });
  $('remove-user').addEventListener('click', async () => {
    const user = state.user;
    if (user !== null && confirm('Remove user ' + user + ' with all keys?') && await change('remove-user', user, '', [])) {
      state.user = null;
      $('profile').hidden = true;
      await refresh();
    }
  });
  $('add-value').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (await change('add', state.user, $('add-key').value, [$('add-values').value])) await refresh();
  });
  $('set').addEventListener('click', async () => {
    if (await change('set', state.user, $('add-key').value, [$('add-values').value])) await refresh();
  });
  $('new-user').addEventListener('submit', async (event) => {
    event.preventDefault();
    const user = $('new-user-name').value;
    if (await change('add', user, $('new-user-key').value, [$('new-user-value').value])) {
      await refresh();
      await openUser(user);
    }
  });
  $('tab-browse').addEventListener('click', () => tab('browse'));
  $('tab-transfer').addEventListener('click', () => tab('transfer'));
  $('import').addEventListener('submit', async (event) => {
    event.preventDefault();
    const file = $('import-file').files[0];
    if (!file) return;
    const replace = $('import-replace').checked;
    if (replace && !confirm('Replace: every user and key of context ' + state.context +
                            ' that the file does not hold is removed. Go on?')) return;
    try {
      await post('/api/import', { replace: replace ? '1' : '0', into: $('import-into').checked ? '1' : '0' }, await file.text());
      show('import done: committed', false);
      await refresh();
    } catch (error) {
      show(error.message, true);
    }
  });
  $('compact').addEventListener('click', async () => {
    try {
      await post('/api/compact', {}, '{}');
      show('compact done', false);
    } catch (error) {
      show(error.message, true);
    }
  });
  await chooseContext(session.context);
}

document.addEventListener('DOMContentLoaded', () => {
  start().catch((error) => show(error.message, true));
});
