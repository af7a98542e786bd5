// The page of upctl serve. Every text from the store goes in as text (textContent), never as
// markup: a value is whatever a station stored.
'use strict';

const pageSize = 50;
const state = { context: '', token: '', query: '', offset: 0, total: 0, user: null, events: null, marked: new Set(), opening: 0 };

const $ = (id) => document.getElementById(id);

// A stored text is any sequence of 16-bit units. A unit that shows as nothing, or as a stand-in
// that looks like another character, is written as the six characters \uXXXX, as upctl and the
// stores' readable view write a lone surrogate: lone surrogates and control characters.
function hex4(unit) {
  return unit.toString(16).toUpperCase().padStart(4, '0');
}

function escaped(unit) {
  return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || (unit >= 0xD800 && unit <= 0xDFFF);
}

// The unit at `at` when it is one to escape (a surrogate only when it is not half of a pair), else -1.
function escapedAt(text, at) {
  const unit = text.charCodeAt(at);
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.length) {
    const next = text.charCodeAt(at + 1);
    if (next >= 0xDC00 && next <= 0xDFFF) return -1;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF && at > 0) {
    const before = text.charCodeAt(at - 1);
    if (before >= 0xD800 && before <= 0xDBFF) return -1;
  }
  return escaped(unit) ? unit : -1;
}

// The unit that `uXXXX` at `at` names when it is one that is written escaped, else -1.
function escapeAt(text, at) {
  const found = /^u([0-9a-fA-F]{4})/.exec(text.slice(at, at + 5));
  if (!found) return -1;
  const unit = parseInt(found[1], 16);
  return escaped(unit) ? unit : -1;
}

// Runs of plain text and escaped units, in order.
function pieces(text) {
  const out = [];
  let start = 0;
  for (let at = 0; at < text.length; ++at) {
    const unit = escapedAt(text, at);
    if (unit < 0) continue;
    if (at > start) out.push({ text: text.slice(start, at), unit: false });
    out.push({ text: '\\u' + hex4(unit), unit: true });
    start = at + 1;
  }
  if (start < text.length) out.push({ text: text.slice(start), unit: false });
  return out;
}

// The text as a line of a dialog shows it.
function readable(text) {
  return pieces(text).map((piece) => piece.text).join('');
}

// Puts `text` into `node` as text, an escaped unit marked apart from the text around it.
function fill(node, text) {
  node.replaceChildren();
  for (const piece of pieces(text)) {
    if (!piece.unit) {
      node.append(document.createTextNode(piece.text));
      continue;
    }
    const unit = document.createElement('span');
    unit.className = 'unit';
    unit.textContent = piece.text;
    unit.title = 'one unit, U+' + piece.text.slice(2) + ', that has no character of its own';
    node.append(unit);
  }
  return node;
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) fill(node, text);
  if (className) node.className = className;
  return node;
}

// A text as a field holds it for editing: escaped units as \uXXXX, and a run of backslashes
// doubled where it comes before such an escape or before text that reads as one, so that
// typed(editable(text)) is text again, unit for unit.
function editable(text) {
  let out = '';
  for (let at = 0; at < text.length;) {
    if (text[at] === '\\') {
      let end = at;
      while (end < text.length && text[end] === '\\') ++end;
      const before = end < text.length && (escapedAt(text, end) >= 0 || escapeAt(text, end) >= 0);
      out += '\\'.repeat(before ? 2 * (end - at) : end - at);
      at = end;
      continue;
    }
    const unit = escapedAt(text, at);
    out += unit >= 0 ? '\\u' + hex4(unit) : text[at];
    ++at;
  }
  return out;
}

// What a typed field means: \uXXXX of a unit that is written escaped is that unit; before it,
// each two backslashes are one, and an even run leaves the six characters as they are.
function typed(text) {
  let out = '';
  for (let at = 0; at < text.length;) {
    if (text[at] !== '\\') {
      out += text[at++];
      continue;
    }
    let end = at;
    while (end < text.length && text[end] === '\\') ++end;
    const run = end - at;
    const unit = escapeAt(text, end);
    if (unit < 0) {
      out += text.slice(at, end);
    } else {
      out += '\\'.repeat(Math.floor(run / 2));
      if (run % 2 === 1) {
        out += String.fromCharCode(unit);
        end += 5;
      }
    }
    at = end;
  }
  return out;
}

function field(id) {
  return typed($(id).value);
}

function show(text, failure) {
  const message = $('message');
  fill(message, text);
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

// A parameter of an address. URLSearchParams would make a lone surrogate U+FFFD; the server
// reads its three bytes as upctl keeps such a unit (ED A0..BF 80..BF), so that a name is exact.
function encoded(text) {
  let out = '';
  let start = 0;
  const byte = (value) => '%' + value.toString(16).toUpperCase();
  for (let at = 0; at < text.length; ++at) {
    const unit = escapedAt(text, at);
    if (unit < 0xD800) continue;
    out += encodeURIComponent(text.slice(start, at)) + '%ED' + byte(0x80 | ((unit >> 6) & 0x3F)) + byte(0x80 | (unit & 0x3F));
    start = at + 1;
  }
  return out + encodeURIComponent(text.slice(start));
}

function query(parameters) {
  const all = Object.assign({ context: state.context }, parameters);
  return Object.keys(all).map((name) => name + '=' + encoded(String(all[name]))).join('&');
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
    item.userName = user.name;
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

// One value: removed, or edited in place, by its exact units.
function valueChip(user, key, value) {
  const chip = element('span', '', 'value');
  const text = element('span', value, 'text');
  const edit = element('button', '✎', 'edit');
  edit.type = 'button';
  edit.title = 'edit this value';
  const remove = element('button', '×', 'remove');
  remove.type = 'button';
  remove.title = 'remove this value';
  remove.addEventListener('click', async () => {
    if (await change('remove', user, key, [value])) await refresh();
  });
  edit.addEventListener('click', () => {
    const form = element('form', undefined, 'edit-value');
    const input = element('input');
    input.value = editable(value);
    input.setAttribute('aria-label', 'the value; \\uXXXX is a unit without a character of its own');
    const save = element('button', 'Save');
    save.type = 'submit';
    const cancel = element('button', 'Cancel');
    cancel.type = 'button';
    form.append(input, save, cancel);
    cancel.addEventListener('click', () => chip.replaceChildren(text, edit, remove));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      try {
        await post('/api/change', {}, JSON.stringify({ op: 'edit', user: user, key: key, value: value, to: typed(input.value) }));
        show('edit done: committed', false);
        await refresh();
      } catch (error) {
        show(error.message, true);
      }
    });
    chip.replaceChildren(form);
    input.focus();
  });
  chip.append(text, edit, remove);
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
  // Answers may come back out of order (a click while a live change redraws the one before):
  // only the newest opening draws, so the page never shows one user's keys under another's name.
  const opening = ++state.opening;
  try {
    const profile = await call('/api/user?' + query({ user: name }));
    if (opening !== state.opening) return;
    state.user = profile.user;
    $('profile').hidden = false;
    fill($('profile-name'), profile.user);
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
        if (confirm('Remove key ' + readable(entry.key) + ' of user ' + readable(profile.user) + '?') &&
            await change('remove-key', profile.user, entry.key, [])) await refresh();
      });
      actions.append(removeKey);
      row.append(actions);
      rows.append(row);
    }
  } catch (error) {
    if (opening !== state.opening) return;
    $('profile').hidden = true;
    state.user = null;
    show(error.message, true);
  }
  for (const item of $('users').children) item.classList.toggle('open', item.userName === state.user);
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
    fill($('commits-note'), error.message);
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
  // The options show the names; the names themselves stay here, exact.
  for (const name of contexts.contexts) select.append(element('option', name));
  select.selectedIndex = Math.max(0, contexts.contexts.indexOf(session.context));
  select.addEventListener('change', () => chooseContext(contexts.contexts[select.selectedIndex]));

  let typing = null;
  $('search').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      state.query = field('search');
      state.offset = 0;
      refresh();
    }, 150);
  });
  $('previous').addEventListener('click', () => { state.offset = Math.max(0, state.offset - pageSize); refresh(); });
  $('next').addEventListener('click', () => { state.offset += pageSize; refresh(); });
  $('remove-user').addEventListener('click', async () => {
    const user = state.user;
    if (user !== null && confirm('Remove user ' + readable(user) + ' with all keys?') && await change('remove-user', user, '', [])) {
      state.user = null;
      $('profile').hidden = true;
      await refresh();
    }
  });
  $('add-value').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (await change('add', state.user, field('add-key'), [field('add-values')])) await refresh();
  });
  $('set').addEventListener('click', async () => {
    if (await change('set', state.user, field('add-key'), [field('add-values')])) await refresh();
  });
  $('new-user').addEventListener('submit', async (event) => {
    event.preventDefault();
    const user = field('new-user-name');
    if (await change('add', user, field('new-user-key'), [field('new-user-value')])) {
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
    if (replace && !confirm('Replace: every user and key of context ' + readable(state.context) +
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
