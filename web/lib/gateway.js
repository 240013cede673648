// The Redis side of the viewer: a client of the layout that qorvane writes
// (docs/web-hmi.md) and of nothing else.
//
// - It publishes the union of the points that open pages need on
//   notice:collection:topic, again after each of its own reconnects, when a
//   service restart shows, and (without heartbeat keys) periodically.
// - It GETs a value when notice:web:topic names its address.
// - It mirrors the live alarm list (alm:in:*) and the newest events (evt:in:*),
//   re-reading the indexes and then the records on each changeNotice message.
// - It follows the nodes' heartbeat keys (qorvane:alive:<app>:<node>).
//
// Changes go out through the `change` callbacks given to the constructor.
import { createClient } from 'redis';
import { isAddress } from '../public/address.js';

const REQUEST_CHANNEL = 'notice:collection:topic';
const VALUE_CHANNEL = 'notice:web:topic';
const CHANGE_CHANNEL = 'changeNotice';
const ALIVE_PATTERN = 'qorvane:alive:*';

// How long the gateway collects notices before it re-reads. A full rewrite is
// several transactions, each announced with "alarm"/"event": waiting a little
// longer for those spares the pages the partial lists in between. The cap
// keeps a steady stream of notices from holding a re-read back for long.
const INCREMENTAL_DELAY_MS = 10;
const REWRITE_DELAY_MS = 40;
const MAX_DELAY_MS = 80;
const HEARTBEAT_POLL_MS = 2000;
// Without heartbeat keys the gateway cannot see a service restart, and a
// request published while no service listened is lost (pub/sub). It then
// re-publishes its request this often, so values come back by themselves
// within this time after a restart.
const FALLBACK_REPUBLISH_MS = 10000;
// A full rewrite notice means the service has just (re)connected, failed over
// or restarted; the request is re-published this long after it.
const REWRITE_REPUBLISH_AFTER_MS = [300, 2500];

// One re-read at a time per list; notices that arrive meanwhile schedule one
// more run after it. `full` accumulates until the run that handles it.
class Reloader {
  constructor(name, run, log) {
    this.name = name;
    this.run = run;
    this.log = log;
    this.timer = null;
    this.firstAsk = 0;
    this.full = false;
    this.running = false;
    this.again = false;
  }

  ask({ full = false, delay = INCREMENTAL_DELAY_MS } = {}) {
    this.full ||= full;
    if (this.running) {
      this.again = true;
      return;
    }
    const now = Date.now();
    if (!this.timer) this.firstAsk = now;
    else clearTimeout(this.timer);
    const wait = Math.max(0, Math.min(delay, this.firstAsk + MAX_DELAY_MS - now));
    this.timer = setTimeout(() => this.fire(), wait);
  }

  async fire() {
    this.timer = null;
    this.running = true;
    const full = this.full;
    this.full = false;
    try {
      await this.run(full);
    } catch (err) {
      // The connection broke mid-read: the reconnect re-reads everything.
      this.full ||= full;
      this.log(`re-reading ${this.name} failed: ${err.message}`);
    } finally {
      this.running = false;
      if (this.again) {
        this.again = false;
        this.ask({ delay: 0 });
      }
    }
  }

  cancel() {
    clearTimeout(this.timer);
    this.timer = null;
  }
}

function parseJson(text) {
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
    soundFile: Array.isArray(r.soundFile) ? r.soundFile : [],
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
    value: String(r.value),
    timestamp: r.timestamp,
    worth: r.worth,
    desc: r.desc === 'null' ? null : r.desc ?? null,
  };
}

export class Gateway {
  // redis: {host, port}; points: addresses always requested;
  // on: {status(), values([...]), alarms(diff), events(diff)}; log(text).
  constructor({ redis, points = [], on, log = () => {} }) {
    this.redisAddress = redis;
    this.basePoints = new Set(points);
    this.extra = new Map(); // owner -> Set of addresses
    this.union = null;
    this.on = on;
    this.log = log;
    this.values = new Map(); // address -> value (or {address, missing: true})
    this.alarms = new Map(); // id -> alarm
    this.events = new Map(); // id -> event
    this.nodes = new Map(); // key -> node
    this.heartbeatSeen = false;
    this.lastPublished = null;
    this.lastPublishAt = 0;
    this.rewriteTimers = [];
    this.pendingGets = new Set();
    this.getTimer = null;
    this.publishTimer = null;
    this.closed = false;
    this.redisUp = false;
    this.alarmReloader = new Reloader('alarms', (full) => this.reloadAlarms(full), log);
    this.eventReloader = new Reloader('events', (full) => this.reloadEvents(full), log);
  }

  async start() {
    const reconnectStrategy = (retries) => (this.closed ? false : Math.min(100 * 2 ** retries, 2000));
    this.cmd = createClient({
      socket: { host: this.redisAddress.host, port: this.redisAddress.port, connectTimeout: 2000, reconnectStrategy },
      disableOfflineQueue: true,
    });
    this.sub = this.cmd.duplicate();
    let lastError = '';
    for (const [name, client] of [['commands', this.cmd], ['notices', this.sub]]) {
      client.on('error', (err) => {
        // node-redis reports every failed reconnect; log each new reason once.
        if (err.message !== lastError) {
          lastError = err.message;
          this.log(`redis (${name}): ${err.message}`);
        }
      });
      client.on('ready', () => {
        lastError = '';
        this.log(`redis (${name}): connected to ${this.redisAddress.host}:${this.redisAddress.port}`);
        this.connectionChanged();
      });
      client.on('end', () => this.connectionChanged());
      client.on('reconnecting', () => this.connectionChanged());
    }
    // Subscriptions are renewed by node-redis after every reconnect.
    const subscribed = this.sub
      .connect()
      .then(() =>
        this.sub.subscribe([VALUE_CHANNEL, CHANGE_CHANNEL], (message, channel) => this.notice(channel, message)),
      )
      .then(() => this.connectionChanged());
    this.cmd.connect().catch((err) => this.log(`redis (commands): ${err.message}`));
    subscribed.catch((err) => this.log(`redis (notices): ${err.message}`));
    this.heartbeatTimer = setInterval(() => this.pollHeartbeat().catch(() => {}), HEARTBEAT_POLL_MS);
    this.fallbackTimer = setInterval(() => this.fallbackRepublish(), 1000);
  }

  async close() {
    this.closed = true;
    clearInterval(this.heartbeatTimer);
    clearInterval(this.fallbackTimer);
    clearTimeout(this.getTimer);
    clearTimeout(this.publishTimer);
    clearTimeout(this.resyncTimer);
    this.rewriteTimers.forEach(clearTimeout);
    this.alarmReloader.cancel();
    this.eventReloader.cancel();
    await Promise.all(
      [this.cmd, this.sub].map(async (c) => {
        if (!c) return;
        try {
          // QUIT needs a live connection; one that is reconnecting is dropped.
          if (c.isReady) await c.quit();
          else if (c.isOpen) await c.disconnect();
        } catch {
          await c.disconnect().catch(() => {});
        }
      }),
    );
  }

  // Both connections usable: the gateway reads and hears notices.
  connectionChanged() {
    if (this.closed) return;
    const up = Boolean(this.cmd?.isReady && this.sub?.isReady && this.sub.isPubSubActive);
    if (up === this.redisUp) return;
    this.redisUp = up;
    if (up) {
      this.log('redis: reachable, re-reading everything and re-publishing the request');
      // Both connections may come back one after the other: one resync.
      clearTimeout(this.resyncTimer);
      this.resyncTimer = setTimeout(() => this.resync(), 20);
    } else {
      this.log('redis: unreachable, retrying');
      this.markAllStale();
    }
    this.on.status();
  }

  async resync() {
    if (!this.redisUp || this.closed) return;
    this.publishRequest({ force: true });
    this.readValues([...this.wanted()]);
    this.alarmReloader.ask({ full: true, delay: 0 });
    this.eventReloader.ask({ full: true, delay: 0 });
    await this.pollHeartbeat({ afterResync: true }).catch(() => {});
  }

  // ---- points and requests ------------------------------------------------

  // The union of the base points and every page's points (kept up to date
  // by setPoints: value notices are checked against it one by one).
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
    if (bad.length) throw new Error(`not a point address A.B.N.C with N in 0..3: ${bad.join(', ')}`);
    const before = this.wanted();
    if (addresses.length) this.extra.set(owner, new Set(addresses));
    else this.extra.delete(owner);
    this.union = null;
    const after = this.wanted();
    const added = [...after].filter((p) => !before.has(p));
    for (const p of before) if (!after.has(p)) this.values.delete(p);
    if (added.length || after.size !== before.size) this.schedulePublish();
    // Whatever is in Redis already is shown at once; the service's answer to
    // the new request follows.
    if (added.length) this.readValues(added);
  }

  schedulePublish() {
    if (this.publishTimer) return;
    this.publishTimer = setTimeout(() => {
      this.publishTimer = null;
      this.publishRequest();
    }, 20);
  }

  publishRequest({ force = false, quiet = false } = {}) {
    const points = [...this.wanted()].sort();
    const text = JSON.stringify(points);
    // Every request replaces the service's whole set: an empty union is
    // published only to withdraw an earlier request.
    if (points.length === 0 && (this.lastPublished === null || this.lastPublished === '[]')) return;
    if (!force && text === this.lastPublished) return;
    if (!this.cmd?.isReady) {
      this.lastPublished = null; // published after the reconnect
      return;
    }
    this.lastPublished = text;
    this.lastPublishAt = Date.now();
    this.cmd.publish(REQUEST_CHANNEL, text).then(
      (listeners) => {
        if (!quiet) this.log(`request published: ${points.length} points, ${listeners} listener(s)`);
      },
      (err) => {
        this.lastPublished = null;
        this.log(`publishing the request failed: ${err.message}`);
      },
    );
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
    switch (message) {
      case 'yes':
        this.alarmReloader.ask();
        break;
      case 'alarm':
        this.alarmReloader.ask({ full: true, delay: REWRITE_DELAY_MS });
        this.rewriteSeen();
        break;
      case 'evt':
        this.eventReloader.ask();
        break;
      case 'event':
        this.eventReloader.ask({ full: true, delay: REWRITE_DELAY_MS });
        this.rewriteSeen();
        break;
      default:
        this.log(`changeNotice: unknown message "${message}" ignored`);
    }
  }

  // A full rewrite follows a service start, a failover or a Redis restart:
  // moments at which a request published earlier may have reached no service.
  // A starting service rewrites the lists while its request listener may
  // still be subscribing, so the request goes out twice: shortly after the
  // first rewrite notice and once more a little later.
  rewriteSeen() {
    if (this.rewriteTimers.length) return;
    this.rewriteTimers = REWRITE_REPUBLISH_AFTER_MS.map((ms, i, all) =>
      setTimeout(() => {
        if (i === all.length - 1) this.rewriteTimers = [];
        this.publishRequest({ force: true });
      }, ms),
    );
  }

  flushGets() {
    this.getTimer = null;
    const addresses = [...this.pendingGets];
    this.pendingGets.clear();
    if (addresses.length) this.readValues(addresses, { fresh: true });
  }

  // GETs values. fresh: the read follows a notice, i.e. the service has just
  // written the value; that clears the stale mark.
  readValues(addresses, { fresh = false } = {}) {
    if (!addresses.length || !this.cmd?.isReady) return;
    this.cmd.mGet(addresses).then(
      (texts) => {
        const wanted = this.wanted();
        const changed = [];
        addresses.forEach((address, i) => {
          if (!wanted.has(address)) return;
          const old = this.values.get(address);
          let v;
          if (texts[i] === null) {
            v = { address, missing: true, stale: true };
          } else {
            v = valueFromRecord(address, texts[i]);
            if (!v) {
              this.log(`value record ${address} is not valid JSON, ignored`);
              return;
            }
            // A plain read (start, reconnect, new point) shows what Redis
            // holds; it stays marked stale until the service writes it again,
            // unless it is the very record the gateway already had confirmed.
            v.stale = fresh ? false : old && !old.missing && old.timestamp === v.timestamp ? old.stale : true;
          }
          this.values.set(address, v);
          changed.push(v);
        });
        if (changed.length) this.on.values(changed);
      },
      (err) => this.log(`reading values failed: ${err.message}`),
    );
  }

  // Values are stale while the gateway cannot see Redis, or after a service
  // restart until the service writes them again.
  markAllStale() {
    const changed = [];
    for (const v of this.values.values()) {
      if (!v.stale) {
        v.stale = true;
        changed.push(v);
      }
    }
    if (changed.length) this.on.values(changed);
  }

  // ---- alarms and events --------------------------------------------------

  async reloadAlarms(full) {
    if (!this.cmd?.isReady) throw new Error('not connected');
    // alm:in:priority holds exactly the ids of all live alarms.
    const ids = await this.cmd.zRange('alm:in:priority', 0, -1);
    const diff = await this.reloadList(this.alarms, 'alm:in:', ids, full, alarmFromRecord);
    if (diff) this.on.alarms(diff);
  }

  async reloadEvents(full) {
    if (!this.cmd?.isReady) throw new Error('not connected');
    const ids = await this.cmd.zRange('evt:in:priority', 0, -1);
    const diff = await this.reloadList(this.events, 'evt:in:', ids, full, eventFromRecord);
    if (diff) this.on.events(diff);
  }

  // Reconciles `map` with the ids now in the index. An id names one version
  // of a record, so only new ids are read, except on a full rewrite (ids start
  // again at 1 when the service restarts).
  async reloadList(map, prefix, ids, full, parse) {
    const now = new Set(ids);
    const remove = [];
    for (const id of map.keys()) if (!now.has(id)) remove.push(id);
    const toRead = full ? ids : ids.filter((id) => !map.has(id));
    const upsert = [];
    for (let i = 0; i < toRead.length; i += 1000) {
      const batch = toRead.slice(i, i + 1000);
      const texts = await this.cmd.mGet(batch.map((id) => prefix + id));
      batch.forEach((id, k) => {
        const text = texts[k];
        if (text === null) {
          // Removed between the index and the record: the next notice says so.
          if (map.has(id)) remove.push(id);
          return;
        }
        const item = parse(id, text);
        if (!item) {
          this.log(`${prefix}${id} is not a valid record, ignored`);
          return;
        }
        const old = map.get(id);
        if (!old || JSON.stringify(old) !== JSON.stringify(item)) upsert.push(item);
      });
    }
    for (const id of remove) map.delete(id);
    for (const item of upsert) map.set(item.id, item);
    if (!remove.length && !upsert.length) return null;
    return { upsert, remove };
  }

  // ---- heartbeat ----------------------------------------------------------

  async pollHeartbeat({ afterResync = false } = {}) {
    if (!this.cmd?.isReady || this.closed) return;
    const keys = [];
    let cursor = 0;
    do {
      const r = await this.cmd.scan(cursor, { MATCH: ALIVE_PATTERN, COUNT: 200 });
      cursor = Number(r.cursor);
      keys.push(...r.keys);
    } while (cursor !== 0);
    const texts = keys.length ? await this.cmd.mGet(keys) : [];
    const seen = new Set();
    let restarted = false;
    let changed = false;
    const now = Date.now();
    keys.forEach((key, i) => {
      const beat = parseJson(texts[i]);
      if (!beat || typeof beat !== 'object') return;
      seen.add(key);
      const old = this.nodes.get(key);
      const node = {
        key,
        app: String(beat.app ?? key.split(':')[2] ?? ''),
        node: String(beat.node ?? key.split(':').slice(3).join(':')),
        role: String(beat.role ?? 'none'),
        run: String(beat.run ?? ''),
        started: beat.started,
        time: beat.time,
        writing: Boolean(beat.writing),
        alive: true,
        seenAt: now,
      };
      if (!old || !old.alive || old.run !== node.run) {
        restarted = true;
        this.log(
          old && old.run !== node.run
            ? `node ${node.app}/${node.node}: restarted (run ${node.run})`
            : `node ${node.app}/${node.node}: alive (${node.role})`,
        );
      }
      if (!old || old.alive !== node.alive || old.role !== node.role || old.writing !== node.writing || old.run !== node.run) {
        changed = true;
      }
      this.nodes.set(key, { ...node, seenAt: old && old.run === node.run ? old.seenAt : now });
    });
    for (const [key, node] of this.nodes) {
      if (!seen.has(key) && node.alive) {
        this.nodes.set(key, { ...node, alive: false, lostAt: now });
        this.log(`node ${node.app}/${node.node}: heartbeat gone`);
        changed = true;
        // No writer may be left: the values are not confirmed any more.
        if (node.writing) this.markAllStale();
      }
    }
    this.heartbeatSeen = seen.size > 0;
    if (this.heartbeatSeen) this.fallbackLogged = false;
    if (restarted && !afterResync) {
      // A request published while the service was down is lost: ask again.
      this.markAllStale();
      this.publishRequest({ force: true });
    }
    if (changed) this.on.status();
  }

  status() {
    return {
      redis: this.redisUp,
      redisAddress: `${this.redisAddress.host}:${this.redisAddress.port}`,
      heartbeat: this.heartbeatSeen,
      nodes: [...this.nodes.values()]
        .map(({ key, seenAt, lostAt, ...n }) => ({ ...n, lostAt }))
        .sort((a, b) => (a.app + a.node).localeCompare(b.app + b.node)),
    };
  }
}
