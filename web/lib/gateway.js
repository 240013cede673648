// The Redis side of the viewer: a client of the layout that qorvane writes
// (docs/web-hmi.md) and of nothing else.
//
// - It publishes the union of the points that open pages need on
//   notice:collection:topic as a request that names this gateway and a
//   lease ({"client","points","lease_s"}), renewed well within the lease,
//   again after each of its own reconnects and when the writing owner's run
//   is new; it reads the service's reply (qorvane:reply:<app>:<client>) and
//   logs the points refused.
// - It GETs a value when notice:web:topic names its address, and keeps a
//   short history of each value for the pages' trends.
// - It mirrors the live alarm list (alm:in:*) and the newest events
//   (evt:in:*) with consistent reads: list version and rewrite marker read
//   before and after, a read that saw them move is thrown away.
// - It follows the state channel qorvane:state:<application>, the owner key
//   and the heartbeats, and decides live/stale by the documented rule.
//
// Changes go out through the `on` callbacks given to the constructor.
import { hostname } from 'node:os';

import { isAddress } from '../public/address.js';
import { RedisLink } from './redis-link.js';

const REQUEST_CHANNEL = 'notice:collection:topic';
const VALUE_CHANNEL = 'notice:web:topic';
const CHANGE_CHANNEL = 'changeNotice';
const STATE_PATTERN = 'qorvane:state:*';
const ALIVE_PATTERN = 'qorvane:alive:*';
const OWNER_PATTERN = 'qorvane:owner:*';
const LISTS = {
  alarms: { prefix: 'alm:in:', index: 'alm:in:priority', version: 'qorvane:version:alarms', marker: 'qorvane:rewriting:alarms' },
  events: { prefix: 'evt:in:', index: 'evt:in:priority', version: 'qorvane:version:events', marker: null },
};

// The liveness rule of docs/web-hmi.md section 7.
export const LIVENESS = {
  pollMs: 1000, // owner key and heartbeats are polled this often
  maxBeatAgeMs: 5000, // the owner's heartbeat must be younger than this
  graceMs: 3000, // not live this long in a row: stale
};
// A list read that found the version or the rewrite marker moving is tried
// again on the next notice, or after this long when none comes.
const RETRY_MS = 200;
// Without any heartbeat key the gateway cannot see a service restart, and a
// request published while no service listened is lost (pub/sub). It then
// re-publishes its request this often.
const FALLBACK_REPUBLISH_MS = 10000;
// The lease of this gateway's request, and how often it is renewed.
export const LEASE_S = 60;
const RENEW_MS = 20000;
// When the service's reply is read after a request.
const REPLY_READ_MS = 500;

// A client name as the service takes it: 1..64 of A-Z a-z 0-9 . _ -
export function defaultClientId() {
  const host = hostname().replace(/[^A-Za-z0-9._-]/g, '-').slice(0, 40);
  return `viewer-${host}-${process.pid}`.slice(0, 64);
}
export const HISTORY_MS = 10 * 60 * 1000;
const HISTORY_MAX = 1200;
const CLIENT_TEXT_MAX = 80;

// Client strings in the log are cut short.
export function short(text) {
  const s = String(text);
  return s.length > CLIENT_TEXT_MAX ? `${s.slice(0, CLIENT_TEXT_MAX)}…` : s;
}

function parseJson(text) {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// alm:in:<id> record -> the alarm as pages get it; undefined when malformed.
export function alarmFromRecord(id, text) {
  const r = parseJson(text);
  if (!r || typeof r !== 'object' || !Array.isArray(r.other) || r.other.length < 15) return undefined;
  const o = r.other;
  return {
    id,
    content: String(r.content ?? ''),
    soundFile: Array.isArray(r.soundFile) ? r.soundFile.map(String) : [],
    keyIdTag: String(r.keyIdTag ?? ''),
    graphName: String(r.graphName ?? ''),
    type: o[1],
    alarmStatus: o[2],
    state: o[3],
    time: o[4],
    domain: o[5],
    location: o[6],
    app: o[7],
    priority: o[8],
    confirmOnReturn: o[9],
    deleteOnConfirm: o[10],
    neverOnReturn: o[11],
    sequence: o[12],
    devType: o[13],
    region: o[14],
  };
}

// evt:in:<id> record -> the event as pages get it; undefined when malformed.
export function eventFromRecord(id, text) {
  const r = parseJson(text);
  if (!r || !Array.isArray(r.event) || r.event.length < 13) return undefined;
  const e = r.event;
  return {
    id,
    type: e[1],
    alarmStatus: e[2],
    time: e[3],
    domain: e[4],
    location: e[5],
    app: e[6],
    content: String(e[7] ?? ''),
    priority: e[8],
    devType: e[9],
    region: e[10],
    keyTag: String(e[11] ?? ''),
  };
}

// value record -> the value as pages get it; undefined when malformed.
export function valueFromRecord(address, text) {
  const r = parseJson(text);
  if (!r || typeof r !== 'object' || r.value === undefined) return undefined;
  return {
    address,
    type: r.type,
    precision: Number.isInteger(r.precision) ? r.precision : null,
    value: String(r.value),
    timestamp: r.timestamp,
    worth: r.worth,
    desc: r.desc === 'null' ? null : r.desc ?? null,
  };
}

// Decides live/stale from what one poll saw. `seen` keeps what earlier polls
// saw: the owner's last known heartbeat time and since when the data has not
// been live. Returns {live, stale, reason}.
export function judgeLiveness({ redisUp, owner, beat, now }, seen) {
  if (!redisUp) {
    seen.notLiveSince ??= now;
    return { live: false, stale: true, reason: 'the viewer cannot reach Redis' };
  }
  let live = false;
  let reason;
  if (!owner || typeof owner.node !== 'string' || typeof owner.run !== 'string') {
    reason = 'no owner key: no node holds the writes';
  } else if (!beat) {
    reason = `no heartbeat of the owner ${short(owner.node)}`;
  } else if (beat.run !== owner.run) {
    reason = `the owner ${short(owner.node)} runs no more as run ${short(owner.run)}`;
  } else if (beat.role !== 'master') {
    reason = `the owner ${short(owner.node)} is ${short(beat.role)}, not master`;
  } else if (beat.writing !== true) {
    reason = `the owner ${short(owner.node)} is not writing`;
  } else if (!(now - beat.time < LIVENESS.maxBeatAgeMs)) {
    reason = `the owner's heartbeat is ${((now - beat.time) / 1000).toFixed(1)} s old`;
  } else {
    live = true;
  }
  // The owner's heartbeat time, also after its key is gone.
  const ownerId = owner ? `${owner.node}\u0000${owner.run}` : null;
  if (ownerId !== seen.ownerId) {
    seen.ownerId = ownerId;
    seen.ownerBeatTime = null;
  }
  if (beat && owner && beat.run === owner.run && Number.isFinite(beat.time)) seen.ownerBeatTime = beat.time;
  if (live) {
    seen.notLiveSince = null;
    return { live: true, stale: false, reason: 'live' };
  }
  seen.notLiveSince ??= now;
  if (seen.ownerBeatTime !== null && now - seen.ownerBeatTime >= LIVENESS.maxBeatAgeMs) {
    const age = ((now - seen.ownerBeatTime) / 1000).toFixed(1);
    return { live: false, stale: true, reason: `the owner's last heartbeat is ${age} s old` };
  }
  // Once stale, data stays stale until it is live again (a Redis connection
  // that comes back within the grace does not clear the mark by itself).
  return { live: false, stale: Boolean(seen.stale) || now - seen.notLiveSince >= LIVENESS.graceMs, reason };
}

// One read of a list at a time; notices that arrive meanwhile make one more
// read after it. A read that was not consistent is retried after RETRY_MS
// unless a notice asks first.
class ListReader {
  constructor(name, run, log) {
    this.name = name;
    this.run = run;
    this.log = log;
    this.full = false;
    this.running = false;
    this.again = false;
    this.retryTimer = null;
    this.stopped = false;
  }

  ask({ full = false } = {}) {
    if (this.stopped) return;
    this.full ||= full;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    queueMicrotask(() => this.fire());
  }

  async fire() {
    const full = this.full;
    this.full = false;
    let retry = false;
    try {
      retry = (await this.run(full)) === 'retry';
      if (retry) this.full ||= full;
    } catch (err) {
      // The connection broke mid-read: the reconnect re-reads everything.
      this.full ||= full;
      this.log(`reading ${this.name} failed: ${err.message}`);
    } finally {
      this.running = false;
      if (this.again) {
        this.again = false;
        this.ask();
      } else if (retry && !this.stopped) {
        this.retryTimer = setTimeout(() => this.ask(), RETRY_MS);
      }
    }
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
  }
}

export class Gateway {
  // redis: {host, port} or null with sentinel: {sentinels: [{host, port}],
  // masterName, replica}; auth: {username, password}; app: the service's
  // application (-a), or null to find the one application in Redis;
  // points: addresses always requested;
  // on: {status(), values([...]), alarms(diff), events(diff)}; log(text).
  constructor({ redis, sentinel = null, auth = {}, app = null, points = [], clientId = null, on, log = () => {} }) {
    this.clientId = clientId ?? defaultClientId();
    this.lastReply = null;
    this.basePoints = new Set(points);
    this.extra = new Map(); // owner -> Set of addresses
    this.union = null;
    this.on = on;
    this.log = log;
    this.app = app;
    this.fixedApp = Boolean(app);
    this.values = new Map(); // address -> value (or {address, missing: true})
    this.history = new Map(); // address -> [[timestamp, number], ...]
    this.lists = { alarms: new Map(), events: new Map() };
    this.drawn = { alarms: false, events: false }; // a list was shown since the start
    this.versionSeen = { alarms: false, events: false };
    this.reads = { alarms: { consistent: 0, retried: 0, held: 0 }, events: { consistent: 0, retried: 0, held: 0 } };
    this.nodes = new Map(); // heartbeat key -> node
    this.heartbeatSeen = false;
    this.seen = { notLiveSince: null, ownerId: null, ownerBeatTime: null, stale: true };
    this.liveness = { live: false, stale: true, reason: 'starting', since: Date.now() };
    this.owner = null;
    this.ownerRun = null; // run of the owner the request was last published for
    this.lastPublished = null;
    this.lastPublishAt = 0;
    this.pendingGets = new Set();
    this.getTimer = null;
    this.publishTimer = null;
    this.closed = false;
    this.redisUp = false;
    this.polling = false;
    this.pollAgain = false;
    this.readers = {
      alarms: new ListReader('alarms', (full) => this.readList('alarms', full), log),
      events: new ListReader('events', (full) => this.readList('events', full), log),
    };
    this.link = new RedisLink({
      redis,
      sentinel,
      auth,
      log,
      subscribe: async (sub) => {
        await sub.subscribe([VALUE_CHANNEL, CHANGE_CHANNEL], (message, channel) => this.notice(channel, message));
        await sub.pSubscribe(STATE_PATTERN, (message, channel) => this.stateNotice(channel, message));
      },
      changed: () => this.connectionChanged(),
    });
  }

  get cmd() {
    return this.link.cmd;
  }

  async start() {
    this.link.start();
    this.pollTimer = setInterval(() => this.pollState(), LIVENESS.pollMs);
    this.fallbackTimer = setInterval(() => this.fallbackRepublish(), 1000);
    // The lease runs out unless renewed: well before that, every RENEW_MS.
    this.renewTimer = setInterval(() => {
      if (this.lastPublished !== null) this.publishRequest({ force: true, quiet: true });
    }, RENEW_MS);
  }

  async close() {
    this.closed = true;
    clearInterval(this.pollTimer);
    clearInterval(this.fallbackTimer);
    clearInterval(this.renewTimer);
    clearTimeout(this.replyTimer);
    clearTimeout(this.getTimer);
    clearTimeout(this.publishTimer);
    clearTimeout(this.resyncTimer);
    clearTimeout(this.deadlineTimer);
    this.readers.alarms.stop();
    this.readers.events.stop();
    await this.link.close();
  }

  connectionChanged() {
    if (this.closed) return;
    const up = this.link.up;
    if (up === this.redisUp) {
      this.on.status();
      return;
    }
    this.redisUp = up;
    if (up) {
      this.log('redis: reachable, re-reading everything and re-publishing the request');
      clearTimeout(this.resyncTimer);
      this.resyncTimer = setTimeout(() => this.resync(), 20);
    } else {
      this.log('redis: unreachable, retrying');
    }
    this.judge();
    this.on.status();
  }

  resync() {
    if (!this.redisUp || this.closed) return;
    this.publishRequest({ force: true });
    this.readValues([...this.wanted()]);
    this.readers.alarms.ask({ full: true });
    this.readers.events.ask({ full: true });
    this.pollState();
  }

  // ---- points and requests ------------------------------------------------

  wanted() {
    if (!this.union) {
      this.union = new Set(this.basePoints);
      for (const set of this.extra.values()) for (const p of set) this.union.add(p);
    }
    return this.union;
  }

  // Sets the points one page (owner) needs besides the base points.
  setPoints(owner, addresses) {
    const bad = addresses.filter((a) => !isAddress(a));
    if (bad.length) throw new Error(`not a point address A.B.N.C with N in 0..3: ${bad.slice(0, 3).map(short).join(', ')}`);
    const before = this.wanted();
    if (addresses.length) this.extra.set(owner, new Set(addresses));
    else this.extra.delete(owner);
    this.union = null;
    const after = this.wanted();
    const added = [...after].filter((p) => !before.has(p));
    for (const p of before) {
      if (!after.has(p)) {
        this.values.delete(p);
        this.history.delete(p);
      }
    }
    if (added.length || after.size !== before.size) this.schedulePublish();
    if (added.length) this.readValues(added);
  }

  schedulePublish() {
    if (this.publishTimer) return;
    this.publishTimer = setTimeout(() => {
      this.publishTimer = null;
      this.publishRequest();
    }, 20);
  }

  // This gateway's request: its points under its own name and a lease, so
  // that it neither replaces nor is replaced by another client's set.
  publishRequest({ force = false, quiet = false } = {}) {
    const points = [...this.wanted()].sort();
    const text = JSON.stringify(points);
    const request = JSON.stringify({ client: this.clientId, points, lease_s: LEASE_S });
    if (points.length === 0 && (this.lastPublished === null || this.lastPublished === '[]')) return;
    if (!force && text === this.lastPublished) return;
    const pub = this.link.publisher;
    if (!pub?.isReady) {
      this.lastPublished = null; // published after the reconnect
      return;
    }
    this.lastPublished = text;
    this.lastPublishAt = Date.now();
    pub.publish(REQUEST_CHANNEL, request).then(
      (listeners) => {
        if (!quiet) this.log(`request published: ${points.length} points, ${listeners} listener(s)`);
        clearTimeout(this.replyTimer);
        this.replyTimer = setTimeout(() => this.readReply(), REPLY_READ_MS);
      },
      (err) => {
        this.lastPublished = null;
        this.log(`publishing the request failed: ${err.message}`);
      },
    );
  }

  // The service's answer to the last request: the points it refused are
  // logged once per answer that differs from the one before.
  async readReply() {
    const cmd = this.link.publisher; // the reply is on the master
    if (!this.app || !cmd?.isReady) return;
    let reply;
    try {
      reply = parseJson(await cmd.get(`qorvane:reply:${this.app}:${this.clientId}`));
    } catch {
      return; // the next request reads it again
    }
    if (!reply || typeof reply !== 'object') return;
    const refused = Array.isArray(reply.refused) ? reply.refused : [];
    const summary = `${reply.booked} booked, ${refused.length} refused` +
      (reply.error ? `, error: ${short(reply.error)}` : '') +
      (refused.length ? ` (first: ${short(refused[0].point)}: ${short(refused[0].reason)})` : '');
    if (summary !== this.lastReply) {
      this.lastReply = summary;
      if (refused.length || reply.error) this.log(`request answered: ${summary}`);
    }
  }

  fallbackRepublish() {
    if (this.heartbeatSeen || !this.redisUp || this.lastPublished === null) return;
    if (Date.now() - this.lastPublishAt < FALLBACK_REPUBLISH_MS) return;
    if (!this.fallbackLogged) {
      this.fallbackLogged = true;
      this.log(`no node heartbeat in Redis: re-publishing the request every ${FALLBACK_REPUBLISH_MS / 1000} s`);
    }
    this.publishRequest({ force: true, quiet: true });
  }

  // ---- notices ------------------------------------------------------------

  notice(channel, message) {
    if (channel === VALUE_CHANNEL) {
      if (!this.wanted().has(message)) return; // another client's point
      this.pendingGets.add(message);
      if (!this.getTimer) this.getTimer = setTimeout(() => this.flushGets(), 0);
      return;
    }
    if (channel !== CHANGE_CHANNEL) return;
    if (message === 'yes' || message === 'alarm') this.readers.alarms.ask();
    else if (message === 'evt' || message === 'event') this.readers.events.ask();
    else if (!this.unknownLogged) {
      this.unknownLogged = true;
      this.log(`changeNotice: unknown message "${short(message)}" ignored (logged once)`);
    }
  }

  // qorvane:state:<application>: every notice makes the gateway look at the
  // owner and heartbeats at once; the end of a rewrite re-reads that list.
  stateNotice(channel, message) {
    const app = channel.slice('qorvane:state:'.length);
    if (this.app && app !== this.app) return;
    const n = parseJson(message);
    if (!n || typeof n !== 'object') return;
    if (n.event === 'rewrite' && n.phase === 'end' && (n.list === 'alarms' || n.list === 'events')) {
      this.readers[n.list].ask();
    }
    this.pollState();
  }

  flushGets() {
    this.getTimer = null;
    const addresses = [...this.pendingGets];
    this.pendingGets.clear();
    if (addresses.length) this.readValues(addresses);
  }

  readValues(addresses) {
    if (!addresses.length || !this.cmd?.isReady) return;
    this.cmd.mGet(addresses).then(
      (texts) => {
        const wanted = this.wanted();
        const changed = [];
        addresses.forEach((address, i) => {
          if (!wanted.has(address)) return;
          let v;
          const old = this.values.get(address);
          // A key gone while no writer is live (a Redis restart): the value
          // drawn before stays, marked stale, until a writer is back.
          if (texts[i] === null && !this.liveness.live && old && !old.missing) return;
          if (texts[i] === null) {
            v = { address, missing: true };
          } else {
            v = valueFromRecord(address, texts[i]);
            if (!v) {
              this.log(`value record ${short(address)} is not valid JSON, ignored`);
              return;
            }
            this.remember(v);
          }
          this.values.set(address, v);
          changed.push(v);
        });
        if (changed.length) this.on.values(changed);
      },
      (err) => this.log(`reading values failed: ${err.message}`),
    );
  }

  // Keeps a value's last HISTORY_MS for the trend (numbers only).
  remember(v) {
    const x = Number(v.value);
    const t = Number(v.timestamp);
    if (!Number.isFinite(x) || !Number.isFinite(t)) return;
    let h = this.history.get(v.address);
    if (!h) this.history.set(v.address, (h = []));
    const last = h[h.length - 1];
    if (last && last[0] >= t) return; // read again, not changed
    h.push([t, x]);
    const cut = Date.now() - HISTORY_MS;
    let drop = 0;
    while (drop < h.length - 1 && h[drop][0] < cut) drop++;
    if (h.length - drop > HISTORY_MAX) drop = h.length - HISTORY_MAX;
    if (drop) h.splice(0, drop);
  }

  historyOf(addresses) {
    const cut = Date.now() - HISTORY_MS;
    const out = {};
    for (const a of addresses) {
      const h = this.history.get(a);
      if (h) out[a] = h.filter(([t]) => t >= cut);
    }
    return out;
  }

  // ---- alarms and events --------------------------------------------------

  // One consistent read of a list (docs/web-hmi.md section 7): version and
  // rewrite marker before, the index and the records, version and marker
  // after. Returns 'retry' when the read is not consistent; the list drawn
  // before stays.
  async readList(name, full) {
    const cmd = this.cmd;
    if (!cmd?.isReady) throw new Error('not connected');
    const def = LISTS[name];
    const guard = def.marker ? [def.version, def.marker] : [def.version];
    const reads = this.reads[name];
    const [v1, r1 = null] = await cmd.mGet(guard);
    if (r1 !== null) {
      reads.retried++;
      return 'retry'; // a rewrite is under way; its end is announced
    }
    const map = this.lists[name];
    const ids = await cmd.zRange(def.index, 0, -1);
    const toRead = full ? ids : ids.filter((id) => !map.has(id));
    const texts = [];
    for (let i = 0; i < toRead.length; i += 1000) {
      texts.push(...(await cmd.mGet(toRead.slice(i, i + 1000).map((id) => def.prefix + id))));
    }
    const [v2, r2 = null] = await cmd.mGet(guard);
    if (v1 !== v2 || r2 !== null) {
      reads.retried++;
      return 'retry';
    }
    if (v1 !== null) this.versionSeen[name] = true;
    // A list without version after versions were seen: Redis lost it (a
    // restart, a flush) and no writer has written it again yet. And while no
    // writer is live, the list drawn before is kept (it is marked stale).
    if ((v1 === null && this.versionSeen[name]) || (this.drawn[name] && !this.liveness.live)) {
      reads.held++;
      return null;
    }
    reads.consistent++;
    const parse = name === 'alarms' ? alarmFromRecord : eventFromRecord;
    const now = new Set(ids);
    const remove = [];
    for (const id of map.keys()) if (!now.has(id)) remove.push(id);
    const upsert = [];
    toRead.forEach((id, k) => {
      const text = texts[k];
      if (text === null) return; // cannot be in a consistent read; skipped
      const item = parse(id, text);
      if (!item) {
        this.log(`${def.prefix}${short(id)} is not a valid record, ignored`);
        return;
      }
      const old = map.get(id);
      if (!old || JSON.stringify(old) !== JSON.stringify(item)) upsert.push(item);
    });
    for (const id of remove) map.delete(id);
    for (const item of upsert) map.set(item.id, item);
    const first = !this.drawn[name];
    this.drawn[name] = true;
    if (remove.length || upsert.length || first) this.on[name]({ upsert, remove });
    return null;
  }

  // ---- owner, heartbeats, liveness ----------------------------------------

  // Reads the heartbeats and the owner key, then judges. Runs once a second
  // and on every state notice; one run at a time.
  async pollState() {
    if (this.closed) return;
    if (this.polling) {
      this.pollAgain = true;
      return;
    }
    this.polling = true;
    try {
      do {
        this.pollAgain = false;
        await this.pollOnce();
      } while (this.pollAgain && !this.closed);
    } catch (err) {
      // A broken connection is judged by its own rule; a failed read alone
      // changes nothing (the next poll reads again).
      if (this.redisUp) this.log(`reading the owner and heartbeats failed: ${err.message}`);
      else if (this.judge()) this.on.status();
    } finally {
      this.polling = false;
    }
  }

  async scan(pattern) {
    const keys = [];
    let cursor = 0;
    do {
      const r = await this.cmd.scan(cursor, { MATCH: pattern, COUNT: 500 });
      cursor = Number(r.cursor);
      keys.push(...r.keys);
    } while (cursor !== 0);
    return keys;
  }

  async pollOnce() {
    const cmd = this.cmd;
    if (!cmd?.isReady) {
      this.connectionChanged();
      if (this.judge()) this.on.status();
      return;
    }
    const keys = await this.scan(ALIVE_PATTERN);
    const texts = keys.length ? await cmd.mGet(keys) : [];
    if (!this.fixedApp) await this.findApp(keys);
    const ownerText = this.app ? await cmd.get(`qorvane:owner:${this.app}`) : null;
    const now = Date.now();
    const seenKeys = new Set();
    let changed = false;
    keys.forEach((key, i) => {
      const beat = parseJson(texts[i]);
      if (!beat || typeof beat !== 'object') return;
      seenKeys.add(key);
      const old = this.nodes.get(key);
      const parts = key.split(':');
      const node = {
        key,
        app: String(beat.app ?? parts[2] ?? ''),
        node: String(beat.node ?? parts.slice(3).join(':')),
        role: String(beat.role ?? 'none'),
        run: String(beat.run ?? ''),
        started: beat.started,
        time: beat.time,
        writing: beat.writing === true,
        alive: true,
      };
      if (!old || !old.alive || old.run !== node.run) {
        this.log(old && old.alive && old.run !== node.run
          ? `node ${short(node.app)}/${short(node.node)}: restarted`
          : `node ${short(node.app)}/${short(node.node)}: heartbeat seen (${short(node.role)})`);
      }
      if (!old || old.alive !== node.alive || old.role !== node.role || old.writing !== node.writing || old.run !== node.run) {
        changed = true;
      }
      this.nodes.set(key, node);
    });
    for (const [key, node] of this.nodes) {
      if (!seenKeys.has(key) && node.alive) {
        this.nodes.set(key, { ...node, alive: false, writing: false, lostAt: now });
        this.log(`node ${short(node.app)}/${short(node.node)}: heartbeat gone`);
        changed = true;
      }
    }
    this.heartbeatSeen = seenKeys.size > 0;
    if (this.heartbeatSeen) this.fallbackLogged = false;
    const owner = parseJson(ownerText) ?? null;
    const ownerKey = owner && this.app ? `qorvane:alive:${this.app}:${owner.node}` : null;
    const ownerBeat = ownerKey && seenKeys.has(ownerKey) ? parseJson(texts[keys.indexOf(ownerKey)]) : null;
    const ownerText2 = owner ? `${owner.node}/${owner.run}` : null;
    if (ownerText2 !== (this.owner ? `${this.owner.node}/${this.owner.run}` : null)) changed = true;
    this.owner = owner && typeof owner === 'object' ? { node: String(owner.node), run: String(owner.run) } : null;
    if (this.judge({ owner, beat: ownerBeat, now }) || changed) this.on.status();
  }

  // Without --app: the one application that has an owner key (or, before
  // any, heartbeats). Several: the gateway cannot tell which one it shows.
  async findApp(aliveKeys) {
    const owners = (await this.scan(OWNER_PATTERN)).map((k) => k.slice('qorvane:owner:'.length));
    let apps = [...new Set(owners)];
    if (apps.length === 0) apps = [...new Set(aliveKeys.map((k) => k.split(':')[2]))];
    const app = apps.length === 1 ? apps[0] : null;
    if (app && app !== this.app) {
      this.log(`application ${short(app)} found in Redis`);
      this.app = app;
    } else if (apps.length > 1 && !this.severalLogged) {
      this.severalLogged = true;
      this.log(`${apps.length} applications in Redis: give --app to choose one`);
    }
  }

  // Applies the liveness rule; returns whether the judgement changed.
  judge({ owner = null, beat = null, now = Date.now() } = {}) {
    this.lastSeen = { owner, beat };
    const before = this.liveness;
    const j = judgeLiveness({ redisUp: this.redisUp, owner, beat, now }, this.seen);
    // The rule's bounds fall between polls: judge again right at the next one
    // with what was last read (a heartbeat's age only grows).
    clearTimeout(this.deadlineTimer);
    const deadlines = [];
    if (this.seen.ownerBeatTime !== null) deadlines.push(this.seen.ownerBeatTime + LIVENESS.maxBeatAgeMs);
    if (this.seen.notLiveSince !== null) deadlines.push(this.seen.notLiveSince + LIVENESS.graceMs);
    const next = Math.min(...deadlines.filter((d) => d > now));
    if (Number.isFinite(next) && !this.closed) {
      this.deadlineTimer = setTimeout(() => {
        if (this.judge({ ...this.lastSeen })) this.on.status();
      }, next - now + 5);
    }
    this.seen.stale = j.stale;
    if (!this.app && this.redisUp) j.reason = 'no application found in Redis (no owner key, no heartbeat)';
    // A live owner of another run than the one asked for (also a restart
    // quicker than a poll): ask again and re-read everything.
    const run = j.live && owner ? `${owner.node}/${owner.run}` : null;
    if (run && before.live && run !== this.ownerRun) this.becameLive(owner);
    if (j.live === before.live && j.stale === before.stale && j.reason === before.reason) return false;
    this.liveness = { ...j, since: j.stale === before.stale ? before.since : now };
    if (j.stale !== before.stale) this.log(j.stale ? `data stale: ${j.reason}` : 'data live again');
    if (j.live && !before.live) this.becameLive(owner);
    return true;
  }

  // Live again: re-read everything; ask again when the writer is a new run.
  becameLive(owner) {
    const run = owner ? `${owner.node}/${owner.run}` : null;
    if (run !== this.ownerRun) {
      this.ownerRun = run;
      this.publishRequest({ force: true });
    }
    this.readValues([...this.wanted()]);
    this.readers.alarms.ask({ full: true });
    this.readers.events.ask({ full: true });
  }

  status() {
    const writingNode = this.liveness.live && this.owner ? `${this.app}/${this.owner.node}` : null;
    return {
      redis: this.redisUp,
      redisAddress: this.link.describe(),
      app: this.app,
      heartbeat: this.heartbeatSeen,
      live: this.liveness.live,
      stale: this.liveness.stale,
      reason: this.liveness.reason,
      since: this.liveness.since,
      owner: this.owner,
      nodes: [...this.nodes.values()]
        .map(({ key, ...n }) => ({
          ...n,
          // Without Redis nothing is known about the nodes.
          alive: this.redisUp ? n.alive : null,
          writing: this.redisUp && writingNode === `${n.app}/${n.node}`,
        }))
        .sort((a, b) => (a.app + a.node).localeCompare(b.app + b.node)),
    };
  }
}
