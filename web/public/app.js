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

// The zone every time on the page is shown in, e.g. "Europe/Berlin, UTC+01:00".
function zoneText(ms = Date.now()) {
  const off = -new Date(ms).getTimezoneOffset();
  const sign = off < 0 ? '-' : '+';
  const pad = (n) => String(Math.floor(Math.abs(n))).padStart(2, '0');
  const utc = `UTC${sign}${pad(off / 60)}:${pad(off % 60)}`;
  const name = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return name ? `${name}, ${utc}` : utc;
}

// Absolute local time; withZone adds the zone (titles, banners).
function localTime(ms, { withZone = false } = {}) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '—';
  const d = new Date(ms);
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const text = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  return withZone ? `${text} (${zoneText(ms)})` : text;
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

// ---- filter ----------------------------------------------------------------

let filterWords = [];
// The text a row is found by: content, tags, display, "p<priority>", state.
function searchText(item) {
  return [item.content, item.keyIdTag, item.keyTag, item.graphName, `p${item.priority}`, STATES[item.state] ?? '', item.id]
    .filter((x) => x !== undefined && x !== '')
    .join(' ')
    .toLowerCase();
}
function matches(item) {
  if (!filterWords.length) return true;
  const text = searchText(item);
  return filterWords.every((w) => text.includes(w));
}
function applyFilter(list) {
  for (const { item, tr } of list.items.values()) tr.classList.toggle('filtered', !matches(item));
}

const alarms = new SortedRows($('#alarms tbody'), ORDERS.time, (a, tr) => {
  tr.className = a.state === 0 || a.state === 1 ? 'unconfirmed' : '';
  if (!matches(a)) tr.classList.add('filtered');
  cell(tr, 'time', localTime(a.time));
  prio(cell(tr, 'priority', ''), a.priority);
  const content = cell(tr, 'content', a.content);
  content.title = [a.keyIdTag && `tag: ${a.keyIdTag}`, a.graphName && `display: ${a.graphName}`].filter(Boolean).join('\n');
  cell(tr, 'state', STATES[a.state] ?? `status ${a.state}`);
  cell(tr, 'num', a.id);
});

const events = new SortedRows($('#events tbody'), byId, (e, tr) => {
  if (!matches(e)) tr.className = 'filtered';
  cell(tr, 'time', localTime(e.time));
  prio(cell(tr, 'priority', ''), e.priority);
  const content = cell(tr, 'content', e.content);
  if (e.keyTag) content.title = `tag: ${e.keyTag}`;
  cell(tr, 'num', e.id);
});

function updateCounts() {
  const shown = (list) => {
    if (!filterWords.length) return `(${list.size})`;
    let n = 0;
    for (const { item } of list.items.values()) if (matches(item)) n++;
    return `(${n} of ${list.size})`;
  };
  $('#alarm-count').textContent = shown(alarms);
  $('#event-count').textContent = shown(events);
  $('#value-count').textContent = `(${valueRows.size})`;
  // Per priority, and how many are not confirmed (state 0 or 1).
  const perPriority = new Map();
  let unconfirmed = 0;
  for (const { item } of alarms.items.values()) {
    perPriority.set(item.priority, (perPriority.get(item.priority) ?? 0) + 1);
    if (item.state === 0 || item.state === 1) unconfirmed++;
  }
  const box = $('#alarm-summary');
  const parts = [...perPriority.keys()].sort((a, b) => a - b).map((p) => {
    const el = document.createElement('span');
    el.className = `prio p${p}`;
    el.dataset.priority = p;
    el.textContent = `P${p}: ${perPriority.get(p)}`;
    return el;
  });
  const u = document.createElement('span');
  u.className = 'unconf';
  u.id = 'unconfirmed-count';
  u.textContent = `unconfirmed: ${unconfirmed}`;
  box.replaceChildren(...parts, u);
}

$('#filter').addEventListener('input', () => {
  filterWords = $('#filter').value.toLowerCase().split(/\s+/).filter(Boolean);
  applyFilter(alarms);
  applyFilter(events);
  updateCounts();
});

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
    trend: cell(tr, 'trend', ''),
    quality: cell(tr, 'quality', 'no value'),
    age: cell(tr, 'age num', '—'),
  };
  const canvas = document.createElement('canvas');
  canvas.className = 'trend';
  canvas.width = 120;
  canvas.height = 22;
  cells.trend.appendChild(canvas);
  const tdRemove = cell(tr, '', '');
  if (!basePoints.includes(address)) {
    const b = document.createElement('button');
    b.className = 'remove';
    b.title = 'remove this point';
    b.textContent = '✕';
    b.addEventListener('click', () => setOwnPoints(ownPoints.filter((p) => p !== address)));
    tdRemove.appendChild(b);
  }
  row = { tr, cells, canvas, value: null, history: trendOf(address) };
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
    c.value.textContent = formatValue(v);
    c.value.title = `as written: ${v.value}`;
    addToTrend(v);
    drawTrend(row);
    const q = decodeWorth(v.type, v.worth);
    c.quality.textContent = q.text;
    c.quality.title = `worth ${v.worth} (0x${Number(v.worth).toString(16)})`;
    c.quality.className = `quality ${q.good ? 'good' : 'bad'}`;
    c.age.textContent = age(v.timestamp);
    c.age.title = localTime(v.timestamp, { withZone: true });
  }
  row.tr.classList.toggle('stale', rowStale(v));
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
// The trends move left as time passes.
setInterval(() => valueRows.forEach(drawTrend), 10000);

// Analog and accumulator values at their record's precision; digital and
// mix values are integers as written.
function formatValue(v) {
  const x = Number(v.value);
  if ((v.type === 0 || v.type === 1) && Number.isInteger(v.precision) && v.precision >= 0 && v.precision <= 12 && Number.isFinite(x)) {
    return x.toFixed(v.precision);
  }
  return v.value;
}

// ---- trends -------------------------------------------------------------------

const TREND_MS = 10 * 60 * 1000;
const trends = new Map(); // address -> [[ms, number], ...]

function trendOf(address) {
  if (!trends.has(address)) trends.set(address, []);
  return trends.get(address);
}

function addToTrend(v) {
  const x = Number(v.value);
  if (!Number.isFinite(x) || !Number.isFinite(v.timestamp)) return;
  const h = trendOf(v.address);
  const last = h[h.length - 1];
  if (last && last[0] >= v.timestamp) return;
  h.push([v.timestamp, x]);
  const cut = Date.now() - TREND_MS;
  while (h.length > 1 && h[0][0] < cut) h.shift();
}

// A sparkline of the last 10 minutes: steps from value to value, up to now.
function drawTrend(row) {
  const cv = row.canvas;
  const ctx = cv.getContext('2d');
  const h = trendOf(row.tr.dataset.key);
  ctx.clearRect(0, 0, cv.width, cv.height);
  row.tr.dataset.trendPoints = String(h.length);
  if (!h.length) return;
  const now = Date.now();
  // The span the history covers (at least a minute, at most 10 minutes).
  const t0 = Math.max(now - TREND_MS, Math.min(h[0][0], now - 60000));
  row.canvas.title = `since ${localTime(t0)}: ${Math.min(...h.map(([, x]) => x))} … ${Math.max(...h.map(([, x]) => x))}`;
  let lo = Infinity;
  let hi = -Infinity;
  for (const [, x] of h) {
    lo = Math.min(lo, x);
    hi = Math.max(hi, x);
  }
  if (hi === lo) {
    hi += 1;
    lo -= 1;
  }
  const X = (t) => ((Math.max(t, t0) - t0) / Math.max(1, now - t0)) * (cv.width - 2) + 1;
  const Y = (x) => cv.height - 2 - ((x - lo) / (hi - lo)) * (cv.height - 4);
  ctx.strokeStyle = row.tr.classList.contains('stale') ? '#9aa5b1' : '#1f6feb';
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(X(h[0][0]), Y(h[0][1]));
  for (let i = 1; i < h.length; i++) {
    ctx.lineTo(X(h[i][0]), Y(h[i - 1][1]));
    ctx.lineTo(X(h[i][0]), Y(h[i][1]));
  }
  ctx.lineTo(X(now), Y(h[h.length - 1][1]));
  ctx.stroke();
}

// The gateway's history of the shown points (after each hello).
async function loadHistory() {
  const points = [...valueRows.keys()];
  if (!points.length) return;
  try {
    const res = await fetch(`api/history?points=${encodeURIComponent(points.join(','))}`);
    if (!res.ok) return;
    const all = await res.json();
    for (const [address, list] of Object.entries(all)) {
      const h = trendOf(address);
      const merged = new Map([...list, ...h].map(([t, x]) => [t, x]));
      h.splice(0, h.length, ...[...merged].sort((a, b) => a[0] - b[0]));
      const row = valueRows.get(address);
      if (row) drawTrend(row);
    }
  } catch {
    // The trend fills from the live values.
  }
}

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

let status = { stale: true, reason: 'no status yet' };

// A value is shown stale when the data is stale (the liveness rule, judged
// by the gateway), when this page lost the gateway, or when Redis has no value.
function rowStale(v) {
  return status.stale || !linkUp || Boolean(v?.missing);
}

function showStale() {
  const stale = status.stale || !linkUp;
  const reason = !linkUp ? 'this page lost the viewer' : status.reason;
  document.body.classList.toggle('data-stale', stale);
  const banner = $('#stale-banner');
  banner.hidden = !stale;
  banner.textContent = stale ? `STALE since ${localTime(status.since, { withZone: true })}: ${reason}` : '';
  chip($('#data'), stale ? 'data: STALE' : 'data: live', stale ? 'bad' : 'ok', reason);
  for (const id of ['#alarms-section', '#events-section']) $(id).classList.toggle('stale', stale);
  for (const row of valueRows.values()) {
    row.tr.classList.toggle('stale', rowStale(row.value));
    drawTrend(row);
  }
}

function showStatus(s) {
  status = s;
  showStale();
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
      // Without Redis nothing is known of the nodes (alive: null).
      const state = n.alive === null ? 'unknown' : n.alive ? (n.writing ? 'writing' : 'alive') : 'lost';
      chip(
        el,
        `${n.app}/${n.node} · ${n.role} · ${state}`,
        n.alive === null ? 'unknown' : n.alive ? (n.writing ? 'ok' : '') : 'bad',
        `started ${localTime(n.started, { withZone: true })}, last heartbeat ${localTime(n.time)}` + (n.lostAt ? `, lost ${localTime(n.lostAt)}` : ''),
      );
      return el;
    }),
  );
}

function setLink(up, text) {
  linkUp = up;
  chip($('#link'), text, up ? 'ok' : 'bad');
  showStale();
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
    if (ownPoints.length) setOwnPoints(ownPoints).then(loadHistory);
    else loadHistory();
  });
  source.addEventListener('status', (ev) => showStatus(JSON.parse(ev.data)));
  source.addEventListener('values', (ev) => JSON.parse(ev.data).forEach(showValue));
  source.addEventListener('alarms', (ev) => {
    const diff = JSON.parse(ev.data);
    // A new unconfirmed alarm sounds; the list a page gets at its start does not.
    const fresh = (diff.upsert ?? []).filter((a) => !alarms.items.has(a.id) && (a.state === 0 || a.state === 1) && !knownAlarm.has(alarmKey(a)));
    alarms.apply(diff);
    for (const a of diff.reset ?? []) knownAlarm.add(alarmKey(a));
    for (const a of diff.upsert ?? []) knownAlarm.add(alarmKey(a));
    if (fresh.length) sound(fresh[0]);
    updateCounts();
  });
  source.addEventListener('events', (ev) => {
    events.apply(JSON.parse(ev.data));
    updateCounts();
  });
}

// ---- sound ---------------------------------------------------------------------

// An alarm is new when its content and time were not seen before (a confirmed
// alarm gets a new id, a rewrite new ids: neither sounds again).
const knownAlarm = new Set();
const alarmKey = (a) => `${a.content}\u0000${a.time}\u0000${a.keyIdTag}`;
const MUTE_KEY = 'qorvane.viewer.muted';
let muted = localStorage.getItem(MUTE_KEY) === 'true';
let audio = null;

function showMute() {
  const b = $('#mute');
  b.textContent = muted ? 'sound off' : 'sound on';
  b.setAttribute('aria-pressed', String(muted));
}
$('#mute').addEventListener('click', () => {
  muted = !muted;
  localStorage.setItem(MUTE_KEY, String(muted));
  showMute();
  if (!muted) audio ??= new AudioContext(); // a click lets the page play sound
});
showMute();

// The record names its sound files (soundFile): the first is played when the
// gateway serves it (--sounds); otherwise a short beep, higher for more
// urgent priorities.
function sound(alarm) {
  document.body.dataset.alarmSounds = String(Number(document.body.dataset.alarmSounds ?? 0) + (muted ? 0 : 1));
  if (muted) return;
  const file = alarm.soundFile?.[0];
  if (file) {
    new Audio(`sounds/${encodeURIComponent(file)}`).play().catch(() => beep(alarm));
    return;
  }
  beep(alarm);
}

function beep(alarm) {
  try {
    audio ??= new AudioContext();
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.frequency.value = alarm.priority <= 1 ? 1320 : alarm.priority <= 2 ? 990 : 660;
    gain.gain.setValueAtTime(0.15, audio.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.35);
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + 0.35);
  } catch {
    // No audio device: the count above still shows the alarm sounded.
  }
}

const zone = zoneText();
$('#zone').textContent = `times: ${zone}`;
for (const th of document.querySelectorAll('#alarms th:first-child button, #events th:first-child')) th.title = `local time, ${zone}`;

syncValueRows();
connect();
