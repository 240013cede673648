// The viewer page: one Server-Sent Events stream from the gateway, rendered
// into keyed rows. A change touches only its own rows, so thousands of
// alarms stay usable.
import { decodeWorth } from './quality.js';
import { isAddress } from './address.js';

const STORAGE_KEY = 'qorvane.viewer.points';
const STATES = {
  0: 'raised, not confirmed',
  1: 'returned, not confirmed',
  2: 'raised, confirmed',
  3: 'returned, confirmed',
  '-1': 'other',
};

const $ = (sel) => document.querySelector(sel);

function cell(tr, cls, text) {
  const td = document.createElement('td');
  if (cls) td.className = cls;
  td.textContent = text;
  tr.appendChild(td);
  return td;
}

function localTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '—';
  const d = new Date(ms);
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

function age(ms) {
  if (typeof ms !== 'number' || ms <= 0) return '—';
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}

// A table whose rows are kept in the order of `cmp`, each row keyed by id.
// Inserting or removing one item costs a binary search and one DOM change.
class SortedRows {
  constructor(tbody, cmp, render) {
    this.tbody = tbody;
    this.cmp = cmp;
    this.render = render;
    this.items = new Map(); // id -> {item, tr}
    this.order = []; // entries in display order
  }

  position(entry) {
    let lo = 0;
    let hi = this.order.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.cmp(this.order[mid].item, entry.item) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  insert(entry) {
    const at = this.position(entry);
    this.order.splice(at, 0, entry);
    this.tbody.insertBefore(entry.tr, this.order[at + 1]?.tr ?? null);
  }

  detach(entry) {
    const at = this.position(entry);
    if (this.order[at] === entry) this.order.splice(at, 1);
    else this.order.splice(this.order.indexOf(entry), 1);
    entry.tr.remove();
  }

  upsert(item) {
    const old = this.items.get(item.id);
    if (old) this.detach(old);
    const tr = document.createElement('tr');
    tr.dataset.key = item.id;
    this.render(item, tr);
    const entry = { item, tr };
    this.items.set(item.id, entry);
    this.insert(entry);
  }

  remove(id) {
    const entry = this.items.get(id);
    if (!entry) return;
    this.items.delete(id);
    this.detach(entry);
  }

  reset(items) {
    this.items.clear();
    this.order = items.map((item) => {
      const tr = document.createElement('tr');
      tr.dataset.key = item.id;
      this.render(item, tr);
      const entry = { item, tr };
      this.items.set(item.id, entry);
      return entry;
    });
    this.resort();
  }

  setOrder(cmp) {
    this.cmp = cmp;
    this.resort();
  }

  resort() {
    this.order.sort((a, b) => this.cmp(a.item, b.item));
    const frag = document.createDocumentFragment();
    for (const e of this.order) frag.appendChild(e.tr);
    this.tbody.replaceChildren(frag);
  }

  apply(diff) {
    if (diff.reset) this.reset(diff.reset);
    for (const id of diff.remove ?? []) this.remove(id);
    for (const item of diff.upsert ?? []) this.upsert(item);
  }

  get size() {
    return this.items.size;
  }
}

const byId = (a, b) => Number(b.id) - Number(a.id);
const ORDERS = {
  // newest first
  time: (a, b) => b.time - a.time || byId(a, b),
  // most urgent (lowest number) first, newest first within a priority
  priority: (a, b) => a.priority - b.priority || b.time - a.time || byId(a, b),
};

function prio(td, p) {
  const span = document.createElement('span');
  span.className = `prio p${p}`;
  span.textContent = p;
  td.appendChild(span);
}

const alarms = new SortedRows($('#alarms tbody'), ORDERS.time, (a, tr) => {
  tr.className = a.state === 0 || a.state === 1 ? 'unconfirmed' : '';
  cell(tr, 'time', localTime(a.time));
  prio(cell(tr, 'priority', ''), a.priority);
  const content = cell(tr, 'content', a.content);
  content.title = [a.keyIdTag && `tag: ${a.keyIdTag}`, a.graphName && `display: ${a.graphName}`].filter(Boolean).join('\n');
  cell(tr, 'state', STATES[a.state] ?? `status ${a.state}`);
  cell(tr, 'num', a.id);
});

const events = new SortedRows($('#events tbody'), byId, (e, tr) => {
  cell(tr, 'time', localTime(e.time));
  prio(cell(tr, 'priority', ''), e.priority);
  const content = cell(tr, 'content', e.content);
  if (e.keyTag) content.title = `tag: ${e.keyTag}`;
  cell(tr, 'num', e.id);
});

function updateCounts() {
  $('#alarm-count').textContent = `(${alarms.size})`;
  $('#event-count').textContent = `(${events.size})`;
  $('#value-count').textContent = `(${valueRows.size})`;
}

for (const button of document.querySelectorAll('button.sort')) {
  button.addEventListener('click', () => {
    for (const b of document.querySelectorAll('button.sort')) b.classList.toggle('active', b === button);
    alarms.setOrder(ORDERS[button.dataset.sort]);
  });
}
document.querySelector('button.sort[data-sort="time"]').classList.add('active');

// ---- values -----------------------------------------------------------------

let basePoints = [];
let ownPoints = loadOwnPoints();
const valueRows = new Map(); // address -> {tr, cells, value}

function loadOwnPoints() {
  try {
    const list = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter(isAddress) : [];
  } catch {
    return [];
  }
}

function valueRow(address) {
  let row = valueRows.get(address);
  if (row) return row;
  const tr = document.createElement('tr');
  tr.dataset.key = address;
  tr.className = 'stale';
  const cells = {
    address: cell(tr, 'address', address),
    desc: cell(tr, 'desc', ''),
    value: cell(tr, 'value num', '—'),
    quality: cell(tr, 'quality', 'no value'),
    age: cell(tr, 'age num', '—'),
  };
  const tdRemove = cell(tr, '', '');
  if (!basePoints.includes(address)) {
    const b = document.createElement('button');
    b.className = 'remove';
    b.title = 'remove this point';
    b.textContent = '✕';
    b.addEventListener('click', () => setOwnPoints(ownPoints.filter((p) => p !== address)));
    tdRemove.appendChild(b);
  }
  row = { tr, cells, value: null };
  valueRows.set(address, row);
  $('#values tbody').appendChild(tr);
  return row;
}

// Rows for exactly the base points and this page's own points.
function syncValueRows() {
  const wanted = [...new Set([...basePoints, ...ownPoints])];
  for (const [address, row] of valueRows) {
    if (!wanted.includes(address)) {
      row.tr.remove();
      valueRows.delete(address);
    }
  }
  for (const address of wanted) valueRow(address);
  updateCounts();
}

function showValue(v) {
  if (!valueRows.has(v.address) && !basePoints.includes(v.address) && !ownPoints.includes(v.address)) return;
  const row = valueRow(v.address);
  const c = row.cells;
  const changed = row.value && !v.missing && row.value.value !== v.value;
  row.value = v;
  if (v.missing) {
    c.value.textContent = '—';
    c.quality.textContent = 'no value in Redis';
    c.quality.className = 'quality bad';
    c.age.textContent = '—';
  } else {
    c.desc.textContent = v.desc ?? '';
    c.value.textContent = v.value;
    const q = decodeWorth(v.type, v.worth);
    c.quality.textContent = q.text;
    c.quality.title = `worth ${v.worth} (0x${Number(v.worth).toString(16)})`;
    c.quality.className = `quality ${q.good ? 'good' : 'bad'}`;
    c.age.textContent = age(v.timestamp);
    c.age.title = localTime(v.timestamp);
  }
  row.tr.classList.toggle('stale', Boolean(v.stale) || !linkUp);
  if (changed) {
    row.tr.classList.remove('changed');
    void row.tr.offsetWidth; // restart the highlight
    row.tr.classList.add('changed');
  }
}

setInterval(() => {
  for (const row of valueRows.values()) {
    if (row.value && !row.value.missing) row.cells.age.textContent = age(row.value.timestamp);
  }
}, 1000);

async function setOwnPoints(list) {
  const previous = ownPoints;
  ownPoints = [...new Set(list)];
  localStorage.setItem(STORAGE_KEY, JSON.stringify(ownPoints));
  syncValueRows();
  if (!clientId) return true; // sent with the next hello
  try {
    const res = await fetch('api/points', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ client: clientId, points: ownPoints }),
    });
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(body.error ?? `HTTP ${res.status}`);
    return true;
  } catch (err) {
    ownPoints = previous;
    localStorage.setItem(STORAGE_KEY, JSON.stringify(ownPoints));
    syncValueRows();
    $('#add-error').textContent = `could not add: ${err.message}`;
    return false;
  }
}

$('#add-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const input = $('#add-input');
  const list = input.value.split(/[\s,;]+/).filter(Boolean);
  const bad = list.filter((a) => !isAddress(a));
  if (!list.length) return;
  if (bad.length) {
    $('#add-error').textContent = `not a point address A.B.N.C (N = 0 accumulator, 1 analog, 2 digital, 3 mix): ${bad.join(', ')}`;
    return;
  }
  $('#add-error').textContent = '';
  if (await setOwnPoints([...ownPoints, ...list])) input.value = '';
});

// ---- status -----------------------------------------------------------------

let linkUp = false;
let clientId = null;

function chip(el, text, cls, title = '') {
  el.textContent = text;
  el.className = `chip ${cls}`;
  el.title = title;
}

function showStatus(s) {
  chip($('#redis'), s.redis ? `Redis ${s.redisAddress}: reachable` : `Redis ${s.redisAddress}: unreachable`, s.redis ? 'ok' : 'bad');
  const box = $('#nodes');
  if (!s.nodes.length) {
    box.innerHTML = '<span class="muted">no node heartbeat seen</span>';
    return;
  }
  box.replaceChildren(
    ...s.nodes.map((n) => {
      const el = document.createElement('span');
      el.dataset.node = `${n.app}/${n.node}`;
      const state = n.alive ? (n.writing ? 'writing' : 'alive') : 'lost';
      chip(
        el,
        `${n.app}/${n.node} · ${n.role} · ${state}`,
        n.alive ? (n.role === 'master' ? 'ok' : '') : 'bad',
        `started ${localTime(n.started)}, last heartbeat ${localTime(n.time)}` + (n.lostAt ? `, lost ${localTime(n.lostAt)}` : ''),
      );
      return el;
    }),
  );
}

function setLink(up, text) {
  linkUp = up;
  chip($('#link'), text, up ? 'ok' : 'bad');
  if (!up) for (const row of valueRows.values()) row.tr.classList.add('stale');
}

// ---- the stream ---------------------------------------------------------------

function connect() {
  const source = new EventSource('api/stream');
  source.addEventListener('open', () => setLink(true, 'viewer: live'));
  source.addEventListener('error', () => {
    // EventSource reconnects by itself; this page's points go with the next hello.
    clientId = null;
    setLink(false, 'viewer: reconnecting');
  });
  source.addEventListener('hello', (ev) => {
    const hello = JSON.parse(ev.data);
    clientId = hello.client;
    basePoints = hello.base;
    setLink(true, 'viewer: live');
    syncValueRows();
    if (ownPoints.length) setOwnPoints(ownPoints);
  });
  source.addEventListener('status', (ev) => showStatus(JSON.parse(ev.data)));
  source.addEventListener('values', (ev) => JSON.parse(ev.data).forEach(showValue));
  source.addEventListener('alarms', (ev) => {
    alarms.apply(JSON.parse(ev.data));
    updateCounts();
  });
  source.addEventListener('events', (ev) => {
    events.apply(JSON.parse(ev.data));
    updateCounts();
  });
}

syncValueRows();
connect();
