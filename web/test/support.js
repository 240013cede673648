// Real parts for the viewer's tests: a redis-server on a free loopback port,
// the qorvane binary of the build directory in a private configuration
// directory, the gateway as a child process, and a stream client that keeps
// the same state a page keeps.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB_DIR = fileURLToPath(new URL('..', import.meta.url));
export const BINARY_DIR = resolve(process.env.QORVANE_BINARY_DIR ?? join(WEB_DIR, '..', 'build'));
export const QORVANE = join(BINARY_DIR, 'app', 'qorvane');
export const QORVANE_CTL = join(BINARY_DIR, 'tools', 'qorvane-ctl');
export const POINTS_DB = join(BINARY_DIR, 'config', 'points.db');

export function requireBuild() {
  for (const f of [QORVANE, QORVANE_CTL, POINTS_DB]) {
    if (!existsSync(f)) {
      throw new Error(`${f} is missing: build first (bash scripts/build.sh) or set QORVANE_BINARY_DIR`);
    }
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value; throws after `timeout` ms
// with `what` and the last probe error in the message.
export async function eventually(probe, { timeout = 10000, every = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(every);
  }
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

// Spawns a child that exited() can wait for.
function start(cmd, args, options) {
  const child = spawn(cmd, args, options);
  child.once('close', () => (child.closed = true));
  return child;
}

// Resolves when the child has exited and its output has been read ('close').
function exited(child) {
  if (child.closed) return Promise.resolve();
  return new Promise((r) => child.once('close', r));
}

// One RESP command over a fresh socket: enough for PING and SHUTDOWN probes.
function rawCommand(port, ...args) {
  return new Promise((res, rej) => {
    const s = connect(port, '127.0.0.1');
    let data = '';
    s.setTimeout(1000, () => s.destroy(new Error('timeout')));
    s.on('connect', () => s.write(`*${args.length}\r\n${args.map((a) => `$${Buffer.byteLength(a)}\r\n${a}\r\n`).join('')}`));
    s.on('data', (d) => {
      data += d;
      if (data.includes('\r\n')) {
        s.end();
        res(data.trim());
      }
    });
    s.on('error', rej);
  });
}

export class RedisServer {
  // args: more redis-server arguments (e.g. --replicaof, --aclfile).
  constructor({ args = [] } = {}) {
    this.args = args;
  }

  async start(port) {
    this.port = port ?? this.port ?? (await freePort());
    this.dir ??= mkdtempSync(join(tmpdir(), 'qv-web-redis-'));
    this.proc = start(
      'redis-server',
      ['--port', String(this.port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', this.dir, ...this.args],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let output = '';
    this.proc.stdout.on('data', (d) => (output += d));
    this.proc.stderr.on('data', (d) => (output += d));
    await eventually(async () => {
      if (this.proc.exitCode !== null) throw new Error(`redis-server exited: ${output}`);
      // An ACL-protected server answers -NOAUTH: it is up.
      return /^(\+PONG|-NOAUTH)/.test(await rawCommand(this.port, 'PING'));
    }, { what: `redis-server on ${this.port}` });
    return this;
  }

  async stop() {
    if (!this.proc) return;
    this.proc.kill('SIGKILL');
    await exited(this.proc);
    this.proc = null;
  }

  async restart() {
    await this.stop();
    await this.start(this.port);
  }

  async cleanup() {
    await this.stop();
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

export class QorvaneProcess {
  // node, role: a node of a pair (same app, different node names).
  constructor({ redisPort, app, node = 'web-test', role = 'master' }) {
    this.app = app;
    this.node = node;
    this.dir = mkdtempSync(join(tmpdir(), 'qv-web-svc-'));
    this.socket = join(this.dir, 'ctl.sock');
    writeFileSync(
      join(this.dir, 'qorvane.xml'),
      `<config><redis_config><ip>127.0.0.1</ip><port>${redisPort}</port><con_timeout>500</con_timeout>` +
        '<need_passwd>false</need_passwd><passwd></passwd></redis_config></config>',
    );
    writeFileSync(
      join(this.dir, 'platform.xml'),
      `<config><node><role>${role}</role><name>${node}</name></node><database><path>${POINTS_DB}</path></database>` +
        `<control><socket>${this.socket}</socket></control></config>`,
    );
  }

  async start() {
    this.proc = start(QORVANE, ['-a', this.app], {
      env: { ...process.env, QORVANE_CONFIG_DIR: this.dir, QORVANE_LOG_DIR: this.dir, QORVANE_RUN_DIR: this.dir },
      stdio: 'ignore',
    });
    await eventually(async () => {
      if (this.proc.exitCode !== null) throw new Error(`qorvane exited with ${this.proc.exitCode}: ${this.log().slice(-2000)}`);
      return (await this.ctl({ cmd: 'status' })).running === true;
    }, { timeout: 30000, what: 'qorvane to run' }); // sanitizer builds start slowly
    return this;
  }

  ctl(request) {
    return new Promise((res, rej) => {
      execFile(QORVANE_CTL, ['--socket', this.socket, JSON.stringify(request)], (err, stdout) => {
        const line = String(stdout).trim();
        if (!line) return rej(err ?? new Error('no reply'));
        const reply = JSON.parse(line);
        if (reply.ok === false && request.cmd !== 'status') return rej(new Error(`${request.cmd}: ${reply.error}`));
        res(reply);
      });
    });
  }

  log() {
    try {
      return readFileSync(join(this.dir, `qorvane-${this.app}.log`), 'utf8');
    } catch {
      return '';
    }
  }

  async stop() {
    if (!this.proc) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc?.kill('SIGKILL'), 10000);
    await exited(this.proc);
    clearTimeout(t);
    this.proc = null;
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  // kill -9: no clean stop, the heartbeat key stays until it expires.
  async kill() {
    if (!this.proc) return;
    this.proc.kill('SIGKILL');
    await exited(this.proc);
    this.proc = null;
  }

  // Switches the node's role as the platform's redundancy does.
  role(master, slave = !master) {
    return this.ctl({ cmd: 'role', master, slave });
  }

  async cleanup() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The gateway as users start it: node server.js ... --listen 127.0.0.1:0.
export class GatewayProcess {
  // args: instead of --redis 127.0.0.1:<redisPort>; env: added to the environment.
  constructor({ redisPort, points = [], args = null, env = {} }) {
    this.redisPort = redisPort;
    this.args = args;
    this.env = env;
    this.dir = mkdtempSync(join(tmpdir(), 'qv-web-gw-'));
    this.pointsFile = join(this.dir, 'points.txt');
    writeFileSync(this.pointsFile, `# test points\n${points.join('\n')}\n`);
    this.output = '';
  }

  async start() {
    this.proc = start(
      process.execPath,
      [
        join(WEB_DIR, 'server.js'),
        ...(this.args ?? ['--redis', `127.0.0.1:${this.redisPort}`]),
        '--listen', '127.0.0.1:0', '--points', this.pointsFile,
      ],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...this.env } },
    );
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    const m = await eventually(() => {
      if (this.proc.exitCode !== null) throw new Error(`gateway exited: ${this.output}`);
      return /listening on (https?:\/\/\S+)/.exec(this.output);
    }, { what: 'the gateway to listen' });
    this.url = m[1];
    return this;
  }

  async stop(signal = 'SIGTERM') {
    if (!this.proc) return null;
    this.proc.kill(signal);
    const t = setTimeout(() => this.proc?.kill('SIGKILL'), 8000);
    await exited(this.proc);
    clearTimeout(t);
    const code = this.proc.exitCode;
    this.proc = null;
    return code;
  }

  async cleanup() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Reads /api/stream like the page does and keeps the same state.
export class StreamClient {
  constructor(url) {
    this.url = url;
    this.values = new Map();
    this.alarms = new Map();
    this.events = new Map();
    this.status = null;
    this.hello = null;
    this.log = []; // [{event, at}]
    this.alarmLists = []; // the ids of the alarm list after each change, sorted and joined
  }

  async open() {
    this.abort = new AbortController();
    const res = await fetch(new URL('api/stream', this.url), { signal: this.abort.signal });
    if (!res.ok) throw new Error(`stream: HTTP ${res.status}`);
    this.done = (async () => {
      const decoder = new TextDecoder();
      let buf = '';
      try {
        for await (const chunk of res.body) {
          buf += decoder.decode(chunk, { stream: true });
          let end;
          while ((end = buf.indexOf('\n\n')) >= 0) {
            this.dispatch(buf.slice(0, end));
            buf = buf.slice(end + 2);
          }
        }
      } catch (err) {
        if (err.name !== 'AbortError') this.error = err;
      }
      this.closed = true;
    })();
    await eventually(() => this.hello, { what: 'hello' });
    return this;
  }

  dispatch(block) {
    let event = 'message';
    let data = '';
    for (const line of block.split('\n')) {
      if (line.startsWith('event: ')) event = line.slice(7);
      else if (line.startsWith('data: ')) data += line.slice(6);
    }
    if (!data) return;
    const body = JSON.parse(data);
    this.log.push({ event, at: Date.now(), body });
    const apply = (map, diff) => {
      if (diff.reset) {
        map.clear();
        for (const x of diff.reset) map.set(x.id, x);
      }
      for (const id of diff.remove ?? []) map.delete(id);
      for (const x of diff.upsert ?? []) map.set(x.id, x);
    };
    if (event === 'hello') this.hello = body;
    else if (event === 'status') this.status = body;
    else if (event === 'values') for (const v of body) this.values.set(v.address, v);
    else if (event === 'alarms') {
      apply(this.alarms, body);
      this.alarmLists.push([...this.alarms.keys()].sort((a, b) => a - b).join(','));
    }
    else if (event === 'events') apply(this.events, body);
  }

  async setPoints(points) {
    const res = await fetch(new URL('api/points', this.url), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ client: this.hello.client, points }),
    });
    return { status: res.status, body: await res.json() };
  }

  close() {
    this.abort?.abort();
    return this.done;
  }
}

// A redis client for a test's own reads, publishes and subscriptions.
export async function redisClient(port) {
  const { createClient } = await import('redis');
  const c = createClient({ socket: { host: '127.0.0.1', port, reconnectStrategy: () => 100 } });
  c.on('error', () => {});
  await c.connect();
  return c;
}

// A value record as the service writes it.
export function valueRecord(address, value, { worth = 0, desc = 'test point', timestamp = Date.now() } = {}) {
  const type = Number(address.split('.')[2]);
  return JSON.stringify({ tagName: address, type, precision: 3, value, timestamp, worth, desc });
}

// A writing node as docs/web-hmi.md sections 6 and 7 describe it, written by
// a test: the owner key names it, its heartbeat is written every second (the
// service: every 2 s) with the same run, role master, writing true. stop()
// freezes the heartbeat as a crash does.
export class Writer {
  constructor(r, { app = 'web', node = 'node-a', run = `run-${node}` } = {}) {
    this.r = r;
    this.app = app;
    this.node = node;
    this.run = run;
    this.beat = { role: 'master', writing: true };
  }

  async claim() {
    await this.r.set(`qorvane:owner:${this.app}`, JSON.stringify({ node: this.node, run: this.run }));
    await this.write();
    clearInterval(this.timer);
    this.timer = setInterval(() => this.write().catch(() => {}), 1000);
    return this;
  }

  write() {
    const beat = {
      app: this.app, node: this.node, run: this.run, role: 'master', started: 1765550000000, time: Date.now(), writing: true, ...this.beat,
    };
    this.lastTime = beat.time;
    return this.r.set(`qorvane:alive:${this.app}:${this.node}`, JSON.stringify(beat), { EX: 10 });
  }

  stop() {
    clearInterval(this.timer);
  }
}
