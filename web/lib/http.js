// The browser side of the viewer: the static page and one Server-Sent Events
// stream per open page.
//
//   GET  /                 the page (files of public/)
//   GET  /api/stream       events: hello, status, values, alarms, events
//   POST /api/points       {"client": id, "points": [addresses]}: the page's own points
//   GET  /api/state        the gateway's state as JSON (for people and scripts)
//   GET  /api/history?points=A,B   each value's last 10 minutes: {address: [[ms, number], ...]}
//   GET  /sounds/NAME      an alarm's sound file from the --sounds directory
//
// With an access token every request needs it: as "Authorization: Bearer",
// or once as ?token= on the page, which sets a cookie for the rest. With a
// basic-auth user, browsers ask for the user and password.
//
// Changes are collected for at most FLUSH_MS and then sent to every page, so
// a change reaches the browsers well within 100 ms of its notice.
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomUUID, createHash, timingSafeEqual } from 'node:crypto';
import { Gateway } from './gateway.js';

const PUBLIC_DIR = fileURLToPath(new URL('../public/', import.meta.url));
const FLUSH_MS = 25;
const KEEPALIVE_MS = 15000;
const MAX_BODY = 256 * 1024;
const MAX_POINTS_PER_PAGE = 5000;
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
};

const SOUND_TYPES = { '.wav': 'audio/wav', '.mp3': 'audio/mpeg', '.ogg': 'audio/ogg' };

function sendJson(res, code, body) {
  const text = JSON.stringify(body);
  res.writeHead(code, { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store' });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(Object.assign(new Error('request body too large'), { code: 413 }));
        req.destroy();
      } else {
        chunks.push(c);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Equal secrets, in a time that does not tell how much of them matched.
function same(a, b) {
  const h = (x) => createHash('sha256').update(String(x)).digest();
  return timingSafeEqual(h(a), h(b));
}

function cookie(req, name) {
  for (const part of (req.headers.cookie ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return decodeURIComponent(part.slice(eq + 1).trim());
  }
  return undefined;
}

export class Viewer {
  // access: null, {token} or {user, password}; tls: null or {cert, key}.
  constructor({ redis, sentinel = null, auth = {}, app = null, clientId = null, access = null, tls = null, sounds = null, points, log = () => {} }) {
    this.access = access;
    this.sounds = sounds;
    this.tls = Boolean(tls);
    this.log = log;
    this.clients = new Map(); // id -> {res, points: Set}
    this.pending = { status: false, values: new Map(), alarms: new Map(), events: new Map() };
    this.flushTimer = null;
    this.gateway = new Gateway({
      redis,
      sentinel,
      auth,
      app,
      clientId,
      points,
      log,
      on: {
        status: () => this.queue('status'),
        values: (list) => {
          for (const v of list) this.pending.values.set(v.address, v);
          this.queue();
        },
        alarms: (diff) => this.queueDiff(this.pending.alarms, diff),
        events: (diff) => this.queueDiff(this.pending.events, diff),
      },
    });
    const handler = (req, res) => this.route(req, res);
    this.server = tls ? createTlsServer({ cert: tls.cert, key: tls.key }, handler) : createServer(handler);
  }

  // Resolves with the address the server listens on.
  async start({ host, port }) {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    await this.gateway.start();
    this.keepalive = setInterval(() => {
      for (const c of this.clients.values()) c.res.write(': keepalive\n\n');
    }, KEEPALIVE_MS);
    return this.server.address();
  }

  async close() {
    clearInterval(this.keepalive);
    clearTimeout(this.flushTimer);
    for (const c of this.clients.values()) c.res.end();
    this.clients.clear();
    this.server.closeAllConnections?.();
    await Promise.all([new Promise((r) => this.server.close(() => r())), this.gateway.close()]);
  }

  // ---- change batching ----------------------------------------------------

  queue(kind) {
    if (kind === 'status') this.pending.status = true;
    if (!this.flushTimer) this.flushTimer = setTimeout(() => this.flush(), FLUSH_MS);
  }

  // upsert and remove of one list; a later change of the same id wins.
  queueDiff(map, { upsert, remove }) {
    for (const id of remove) map.set(id, null);
    for (const item of upsert) map.set(item.id, item);
    this.queue();
  }

  flush() {
    this.flushTimer = null;
    const p = this.pending;
    this.pending = { status: false, values: new Map(), alarms: new Map(), events: new Map() };
    const diff = (map) => {
      if (!map.size) return null;
      const upsert = [];
      const remove = [];
      for (const [id, item] of map) (item ? upsert.push(item) : remove.push(id));
      return JSON.stringify({ upsert, remove });
    };
    const status = p.status ? JSON.stringify(this.gateway.status()) : null;
    const alarms = diff(p.alarms);
    const events = diff(p.events);
    for (const c of this.clients.values()) {
      if (status) this.send(c, 'status', status);
      if (p.values.size) {
        const mine = [...p.values.values()].filter((v) => this.sees(c, v.address));
        if (mine.length) this.send(c, 'values', JSON.stringify(mine));
      }
      if (alarms) this.send(c, 'alarms', alarms);
      if (events) this.send(c, 'events', events);
    }
  }

  sees(client, address) {
    return this.gateway.basePoints.has(address) || client.points.has(address);
  }

  send(client, event, data) {
    client.res.write(`event: ${event}\ndata: ${data}\n\n`);
  }

  // ---- routes -------------------------------------------------------------

  // Whether the request may pass; answers it when not.
  admit(req, res, url) {
    const a = this.access;
    if (!a) return true;
    if (a.token !== undefined) {
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
      const given = url.searchParams.get('token');
      if (given !== null && same(given, a.token)) {
        // Once in the address, then a cookie: the token leaves the address bar.
        res.writeHead(303, {
          location: url.pathname,
          'set-cookie': `qv_token=${encodeURIComponent(a.token)}; Path=/; HttpOnly; SameSite=Strict${this.tls ? '; Secure' : ''}`,
          'cache-control': 'no-store',
        });
        res.end();
        return false;
      }
      const c = cookie(req, 'qv_token');
      if ((bearer !== undefined && same(bearer, a.token)) || (c !== undefined && same(c, a.token))) return true;
      sendJson(res, 401, { error: 'access token needed: open the page as /?token=...' });
      return false;
    }
    const m = /^Basic (.+)$/.exec(req.headers.authorization ?? '');
    if (m) {
      const text = Buffer.from(m[1], 'base64').toString('utf8');
      const colon = text.indexOf(':');
      // Both compared, whatever the first gives.
      const userOk = same(text.slice(0, colon), a.user);
      const passOk = same(text.slice(colon + 1), a.password);
      if (colon >= 0 && userOk && passOk) return true;
    }
    res.writeHead(401, { 'www-authenticate': 'Basic realm="qorvane viewer", charset="UTF-8"', 'content-type': 'text/plain' });
    res.end('user and password needed\n');
    return false;
  }

  route(req, res) {
    const url = new URL(req.url, 'http://viewer');
    const handle = async () => {
      if (!this.admit(req, res, url)) return undefined;
      if (url.pathname === '/api/history' && req.method === 'GET') return this.getHistory(url, res);
      if (url.pathname.startsWith('/sounds/') && req.method === 'GET') return this.serveSound(url.pathname, res);
      if (url.pathname === '/api/stream' && req.method === 'GET') return this.stream(req, res);
      if (url.pathname === '/api/points' && req.method === 'POST') return this.postPoints(req, res);
      if (url.pathname === '/api/state' && req.method === 'GET') return sendJson(res, 200, this.state());
      if (req.method === 'GET' || req.method === 'HEAD') return this.serveFile(url.pathname, req, res);
      return sendJson(res, 405, { error: `${req.method} not allowed` });
    };
    handle().catch((err) => {
      this.log(`${String(req.method).slice(0, 10)} ${url.pathname.slice(0, 80)}: ${err.message}`);
      if (!res.headersSent) sendJson(res, err.code === 413 ? 413 : 500, { error: err.message });
      else res.end();
    });
  }

  stream(req, res) {
    const id = randomUUID();
    const client = { res, points: new Set() };
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
    });
    res.socket?.setNoDelay(true);
    this.clients.set(id, client);
    const g = this.gateway;
    this.send(client, 'hello', JSON.stringify({ client: id, base: [...g.basePoints] }));
    this.send(client, 'status', JSON.stringify(g.status()));
    this.send(client, 'values', JSON.stringify([...g.values.values()].filter((v) => this.sees(client, v.address))));
    this.send(client, 'alarms', JSON.stringify({ reset: [...g.lists.alarms.values()] }));
    this.send(client, 'events', JSON.stringify({ reset: [...g.lists.events.values()] }));
    req.on('close', () => {
      this.clients.delete(id);
      if (client.points.size) g.setPoints(id, []);
    });
  }

  async postPoints(req, res) {
    let body;
    try {
      body = JSON.parse(await readBody(req));
    } catch (err) {
      return sendJson(res, err.code === 413 ? 413 : 400, { error: err.code === 413 ? err.message : 'body is not JSON' });
    }
    const client = this.clients.get(body?.client);
    if (!client) return sendJson(res, 404, { error: 'unknown client (open /api/stream first)' });
    const points = body.points;
    if (!Array.isArray(points) || points.some((p) => typeof p !== 'string')) {
      return sendJson(res, 400, { error: '"points" must be an array of point addresses' });
    }
    if (points.length > MAX_POINTS_PER_PAGE) {
      return sendJson(res, 400, { error: `at most ${MAX_POINTS_PER_PAGE} points per page` });
    }
    const unique = [...new Set(points.map((p) => p.trim()))];
    const previous = client.points;
    client.points = new Set(unique);
    try {
      this.gateway.setPoints(body.client, unique);
    } catch (err) {
      client.points = previous;
      return sendJson(res, 400, { error: err.message });
    }
    return sendJson(res, 200, { ok: true, points: unique });
  }

  // Only plain file names of sound types, only from the --sounds directory.
  async serveSound(pathname, res) {
    let name;
    try {
      name = decodeURIComponent(pathname.slice('/sounds/'.length));
    } catch {
      name = '';
    }
    const type = SOUND_TYPES[extname(name).toLowerCase()];
    if (!this.sounds || !type || !/^[\w\-. ]{1,100}$/.test(name) || name.startsWith('.')) {
      return sendJson(res, 404, { error: 'no such sound' });
    }
    let data;
    try {
      data = await readFile(join(this.sounds, name));
    } catch {
      return sendJson(res, 404, { error: 'no such sound' });
    }
    res.writeHead(200, { 'content-type': type, 'cache-control': 'max-age=3600' });
    res.end(data);
    return undefined;
  }

  getHistory(url, res) {
    const asked = (url.searchParams.get('points') ?? '').split(',').filter(Boolean);
    const g = this.gateway;
    const wanted = g.wanted();
    return sendJson(res, 200, g.historyOf(asked.filter((a) => wanted.has(a)).slice(0, MAX_POINTS_PER_PAGE)));
  }

  state() {
    const g = this.gateway;
    return {
      status: g.status(),
      points: [...g.wanted()].sort(),
      pages: this.clients.size,
      values: [...g.values.values()],
      alarms: g.lists.alarms.size,
      events: g.lists.events.size,
      reads: g.reads,
    };
  }

  async serveFile(pathname, req, res) {
    let rel;
    try {
      rel = normalize(decodeURIComponent(pathname === '/' ? '/index.html' : pathname)).replace(/^([/\\])+/, '');
    } catch {
      return sendJson(res, 400, { error: 'bad path' });
    }
    const file = join(PUBLIC_DIR, rel);
    if (!file.startsWith(PUBLIC_DIR) || rel.split(sep).includes('..') || !TYPES[extname(file)]) {
      return sendJson(res, 404, { error: 'not found' });
    }
    let data;
    try {
      data = await readFile(file);
    } catch {
      return sendJson(res, 404, { error: 'not found' });
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)], 'cache-control': 'no-cache' });
    res.end(req.method === 'HEAD' ? undefined : data);
  }
}
