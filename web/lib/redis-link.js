// The gateway's connections to Redis: one for commands, one for notices
// (subscriptions), and with --replica one more to the master for publishing
// requests (a request published on a replica reaches no service).
//
// Direct (--redis HOST:PORT): node-redis reconnects by itself.
// Sentinel (--sentinel ... --master-name NAME): the address is asked of the
// sentinels (the first that answers), again after every connection loss and
// every SENTINEL_CHECK_MS, so the gateway follows a failover; when the answer
// changes, the connections are made anew to the new address.
import { createClient } from 'redis';

const SENTINEL_CHECK_MS = 5000;
const RETRY_MS = 500;

function hostPort({ host, port }) {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

// Field list of a SENTINEL REPLICAS entry -> object.
function fields(list) {
  const o = {};
  for (let i = 0; i + 1 < list.length; i += 2) o[list[i]] = list[i + 1];
  return o;
}

// Asks one sentinel after another for the master (or a healthy replica) of
// `name`; resolves {master, data} or throws naming the last failure.
export async function askSentinels(sentinels, name, { replica = false, auth = {} } = {}) {
  let last = 'no sentinel given';
  for (const s of sentinels) {
    const c = createClient({
      socket: { host: s.host, port: s.port, connectTimeout: 1000, reconnectStrategy: false },
      username: auth.sentinelUsername,
      password: auth.sentinelPassword,
    });
    c.on('error', () => {});
    try {
      await c.connect();
      const m = await c.sendCommand(['SENTINEL', 'get-master-addr-by-name', name]);
      if (!Array.isArray(m) || m.length !== 2) throw new Error(`knows no master named "${name}"`);
      const master = { host: m[0], port: Number(m[1]) };
      let data = master;
      if (replica) {
        const list = (await c.sendCommand(['SENTINEL', 'replicas', name])).map(fields);
        const ok = list.find(
          (r) => !/s_down|o_down|disconnected/.test(r.flags ?? '') && r['master-link-status'] === 'ok',
        );
        if (ok) data = { host: ok.ip, port: Number(ok.port) };
        // None known (yet): the master serves the reads meanwhile.
      }
      return { master, data };
    } catch (err) {
      last = `sentinel ${hostPort(s)}: ${err.message}`;
    } finally {
      await c.disconnect().catch(() => {});
    }
  }
  throw new Error(last);
}

export class RedisLink {
  // redis: {host, port} (direct) or null; sentinel: {sentinels, masterName,
  // replica}; auth: {username, password}; subscribe(sub): subscribes the
  // notice connection; changed(): called when `up` may have changed.
  constructor({ redis, sentinel, auth = {}, log, subscribe, changed }) {
    this.direct = redis;
    this.sentinel = sentinel;
    this.auth = auth;
    this.log = log;
    this.subscribeAll = subscribe;
    this.changed = changed;
    this.closed = false;
    this.cmd = null;
    this.sub = null;
    this.pub = null;
    this.address = redis ?? null; // where reads go
    this.master = redis ?? null; // where requests go
    this.generation = 0;
  }

  get publisher() {
    return this.pub ?? this.cmd;
  }

  get up() {
    const ready = (c) => Boolean(c?.isReady);
    return ready(this.cmd) && ready(this.sub) && this.sub.isPubSubActive && (!this.pub || ready(this.pub));
  }

  describe() {
    if (!this.sentinel) return hostPort(this.direct);
    const where = this.address ? hostPort(this.address) : 'not resolved';
    return `${where} (${this.sentinel.replica ? 'replica of' : 'master'} ${this.sentinel.masterName} via Sentinel)`;
  }

  start() {
    if (this.sentinel) {
      this.resolveAndConnect();
      this.checkTimer = setInterval(() => this.check(), SENTINEL_CHECK_MS);
    } else {
      this.connect(this.direct, null);
    }
  }

  client(address, reconnect) {
    const reconnectStrategy = reconnect
      ? (retries) => (this.closed ? false : Math.min(100 * 2 ** retries, 2000))
      : false;
    return createClient({
      socket: { host: address.host, port: address.port, connectTimeout: 2000, reconnectStrategy },
      username: this.auth.username,
      password: this.auth.password,
      disableOfflineQueue: true,
    });
  }

  // Opens the connections to `data` (and `master` for publishing when it
  // differs). Direct connections reconnect by themselves; Sentinel ones end
  // on a loss and the address is asked again.
  connect(data, master) {
    const generation = ++this.generation;
    const reconnect = !this.sentinel;
    this.address = data;
    this.master = master ?? data;
    this.cmd = this.client(data, reconnect);
    this.sub = this.client(data, reconnect);
    this.pub = master && hostPort(master) !== hostPort(data) ? this.client(master, reconnect) : null;
    let lastError = '';
    const named = [['commands', this.cmd], ['notices', this.sub]];
    if (this.pub) named.push(['requests', this.pub]);
    for (const [name, c] of named) {
      c.on('error', (err) => {
        // node-redis reports every failed reconnect; each new reason once.
        if (err.message !== lastError) {
          lastError = err.message;
          this.log(`redis (${name}): ${err.message}`);
        }
        if (generation !== this.generation) return;
        this.changed();
        // A Sentinel connection does not reconnect by itself: ask again.
        if (this.sentinel && !this.closed) this.lost(generation);
      });
      c.on('ready', () => {
        if (generation !== this.generation) return;
        lastError = '';
        this.log(`redis (${name}): connected to ${hostPort(name === 'requests' ? this.master : data)}`);
        this.changed();
      });
      c.on('end', () => {
        if (generation !== this.generation) return;
        this.changed();
        if (this.sentinel && !this.closed) this.lost(generation);
      });
      c.on('reconnecting', () => generation === this.generation && this.changed());
    }
    const connectOne = (name, c) =>
      c.connect().catch((err) => {
        if (generation !== this.generation) return;
        this.log(`redis (${name}): ${err.message}`);
        if (this.sentinel && !this.closed) this.lost(generation);
      });
    connectOne('commands', this.cmd);
    if (this.pub) connectOne('requests', this.pub);
    connectOne('notices', this.sub).then(async () => {
      if (generation !== this.generation || !this.sub.isReady) return;
      try {
        await this.subscribeAll(this.sub); // node-redis renews them after its reconnects
      } catch (err) {
        this.log(`redis (notices): subscribing failed: ${err.message}`);
      }
      this.changed();
    });
  }

  // A Sentinel connection ended: close this generation, ask again.
  lost(generation) {
    if (generation !== this.generation || this.retrying) return;
    this.retrying = true;
    this.drop().then(() => {
      this.changed();
      setTimeout(() => {
        this.retrying = false;
        if (!this.closed) this.resolveAndConnect();
      }, RETRY_MS);
    });
  }

  async resolveAndConnect() {
    if (this.closed) return;
    try {
      const { master, data } = await askSentinels(this.sentinel.sentinels, this.sentinel.masterName, {
        replica: this.sentinel.replica,
        auth: this.auth,
      });
      if (this.closed) return;
      this.log(`sentinel: ${this.sentinel.masterName} is ${hostPort(master)}` +
        (this.sentinel.replica ? `, reading from ${hostPort(data)}` : ''));
      this.connect(data, master);
    } catch (err) {
      if (err.message !== this.lastSentinelError) {
        this.lastSentinelError = err.message;
        this.log(`sentinel: ${err.message}; asking again`);
      }
      if (!this.closed) setTimeout(() => this.resolveAndConnect(), RETRY_MS);
    }
  }

  // Every few seconds: has the master (or the replica read from) changed
  // without this connection breaking (e.g. the old master made a replica)?
  async check() {
    if (this.closed || this.retrying || !this.up) return;
    try {
      const { master, data } = await askSentinels(this.sentinel.sentinels, this.sentinel.masterName, {
        replica: this.sentinel.replica,
        auth: this.auth,
      });
      // Also a replica that Sentinel learnt of after the start (reads went
      // to the master until then).
      const moved = hostPort(master) !== hostPort(this.master) || hostPort(data) !== hostPort(this.address);
      if (moved && !this.closed && !this.retrying) {
        this.log(`sentinel: ${this.sentinel.masterName} is now ${hostPort(master)}` +
          (this.sentinel.replica ? `, reading from ${hostPort(data)}` : ''));
        this.lost(this.generation);
      }
    } catch {
      // No sentinel answered: keep the connections that work.
    }
  }

  // Closes this generation's connections: QUIT when clean (close), else at
  // once (a lost server may never answer a QUIT).
  async drop({ clean = false } = {}) {
    const clients = [this.cmd, this.sub, this.pub];
    this.generation++;
    this.cmd = this.sub = this.pub = null;
    await Promise.all(
      clients.map(async (c) => {
        if (!c) return;
        try {
          if (clean && c.isReady) await c.quit();
          else if (c.isOpen) await c.disconnect();
        } catch {
          await c.disconnect().catch(() => {});
        }
      }),
    );
  }

  async close() {
    this.closed = true;
    clearInterval(this.checkTimer);
    await this.drop({ clean: true });
  }
}
