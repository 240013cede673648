// The gateway against a real redis-server, with the test writing keys and
// notices the way docs/web-hmi.md says the service does. This reaches the
// cases the service seldom shows on demand: records written in several
// rewrite transactions while versions move, malformed records, heartbeats
// and owner keys in every situation the liveness rule names.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  RedisServer, GatewayProcess, StreamClient, redisClient, eventually, valueRecord, freePort, Writer as SharedWriter,
} from './support.js';

const BASE = ['S01.AI.1.T101', 'S01.DI.2.Q1'];
const APP = 'web';
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

class Writer extends SharedWriter {
  constructor(r, node = 'node-a', run = `run-${node}`) {
    super(r, { app: APP, node, run });
  }
}

function alarmRecord(id, content, priority, time) {
  return JSON.stringify({
    content,
    soundFile: [],
    keyIdTag: `tag.${id}`,
    graphName: '',
    sourceTag: '',
    other: [id, 1, 1, 0, time, 1, 7, 1, priority, 0, 0, 0, 0, -1, -1],
  });
}

// Writes alarms (id -> [content, priority, time]) as one transaction with
// records and all indexes used here, then `notice` on changeNotice.
async function writeAlarms(r, alarms, notice, removeIds = []) {
  const m = r.multi();
  for (const id of removeIds) {
    m.del(`alm:in:${id}`);
    m.zRem('alm:in:priority', String(id));
    m.zRem('alm:in:time', String(id));
  }
  for (const [id, [content, priority, time]] of alarms) {
    m.set(`alm:in:${id}`, alarmRecord(id, content, priority, time));
    m.zAdd('alm:in:priority', { score: priority, value: String(id) });
    m.zAdd('alm:in:time', { score: time, value: String(id) });
  }
  m.publish('changeNotice', notice);
  await m.exec();
}

describe('gateway on the documented Redis layout', () => {
  let redis;
  let r; // the test's own connection
  let requests; // every request seen on notice:collection:topic
  let listener;
  const cleanups = [];
  const writers = [];
  const writer = (...args) => {
    const w = new Writer(r, ...args);
    writers.push(w);
    return w;
  };

  before(async () => {
    redis = await new RedisServer().start();
    r = await redisClient(redis.port);
    listener = await redisClient(redis.port);
    requests = [];
    await listener.subscribe('notice:collection:topic', (m) => requests.push(JSON.parse(m)));
  });
  after(async () => {
    writers.forEach((w) => w.stop());
    await listener.quit();
    await r.quit();
    await redis.cleanup();
  });
  afterEach(async () => {
    while (writers.length) writers.pop().stop();
    while (cleanups.length) await cleanups.pop()();
    await r.flushAll();
    requests.length = 0;
  });

  async function startGateway(points = BASE, args = undefined) {
    const gw = await new GatewayProcess({ redisPort: redis.port, points, args }).start();
    cleanups.push(() => gw.cleanup());
    return gw;
  }
  async function openStream(gw) {
    const s = await new StreamClient(gw.url).open();
    cleanups.push(() => s.close());
    return s;
  }
  // The points of the last request; every request names this gateway and
  // a lease (it must not replace another client's set).
  const lastRequest = () => {
    const r = requests[requests.length - 1];
    if (r === undefined) return undefined;
    assert.equal(typeof r.client, 'string');
    assert.match(r.client, /^[A-Za-z0-9._-]{1,64}$/);
    assert.equal(r.lease_s, 60);
    return r.points;
  };

  it('publishes the union of what open pages need, and withdraws a closed page\'s points', async () => {
    const gw = await startGateway();
    await eventually(() => lastRequest()?.join() === [...BASE].sort().join(), { what: 'the base request' });

    const a = await openStream(gw);
    const b = await openStream(gw);
    assert.equal((await a.setPoints(['S02.MI.3.M301', 'S01.AI.1.T101'])).status, 200);
    assert.equal((await b.setPoints(['S01.PI.0.E401'])).status, 200);
    const union = ['S01.AI.1.T101', 'S01.DI.2.Q1', 'S01.PI.0.E401', 'S02.MI.3.M301'];
    await eventually(() => lastRequest()?.join() === union.join(), { what: `request ${union}` });

    await a.close();
    const rest = ['S01.AI.1.T101', 'S01.DI.2.Q1', 'S01.PI.0.E401'];
    await eventually(() => lastRequest()?.join() === rest.join(), { what: `request ${rest}` });

    // Bad input is refused with a reason and changes nothing.
    const cases = [
      [{ points: ['S01.AI.9.T101'] }, 400, /not a point address/],
      [{ points: ['S01.AI.T101'] }, 400, /not a point address/],
      [{ points: 'S01.AI.1.T101' }, 400, /array/],
      [{ points: [], client: 'nobody' }, 404, /unknown client/],
    ];
    for (const [body, status, error] of cases) {
      const res = await fetch(new URL('api/points', gw.url), {
        method: 'POST',
        body: JSON.stringify({ client: b.hello.client, ...body }),
      });
      assert.equal(res.status, status, JSON.stringify(body));
      assert.match((await res.json()).error, error);
    }
    const state = await (await fetch(new URL('api/state', gw.url))).json();
    assert.deepEqual(state.points, rest);
  });

  it('reads a value on its notice, only for requested points, and survives malformed records', async () => {
    const gw = await startGateway();
    const s = await openStream(gw);
    await r.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '21.500000', { worth: 0x4, desc: '1号站 室内温度' }));
    await r.publish('notice:web:topic', 'S01.AI.1.T101');
    await eventually(() => s.values.get('S01.AI.1.T101')?.value === '21.500000', { what: 'the value' });
    const v = s.values.get('S01.AI.1.T101');
    assert.equal(v.desc, '1号站 室内温度');
    assert.equal(v.worth, 4);

    // Another client's point, a broken record, a record without "value", then a good one.
    await r.set('S09.AI.1.X1', valueRecord('S09.AI.1.X1', '1.000000'));
    await r.publish('notice:web:topic', 'S09.AI.1.X1');
    await r.set('S01.DI.2.Q1', '{"tagName":');
    await r.publish('notice:web:topic', 'S01.DI.2.Q1');
    await r.set('S01.DI.2.Q1', '{"tagName":"S01.DI.2.Q1"}');
    await r.publish('notice:web:topic', 'S01.DI.2.Q1');
    await r.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '22.000000'));
    await r.publish('notice:web:topic', 'S01.AI.1.T101');
    await eventually(() => s.values.get('S01.AI.1.T101')?.value === '22.000000', { what: 'the next value' });
    assert.equal(s.values.has('S09.AI.1.X1'), false, 'a point nobody requested is not read');
    assert.equal(s.values.get('S01.DI.2.Q1')?.missing, true, 'malformed records are skipped');
    assert.equal(gw.proc.exitCode, null);
  });

  it('draws only consistent lists: no partial list while a rewrite or other transactions run', async (t) => {
    await writer().claim();
    const gw = await startGateway();
    const s = await openStream(gw);
    const t0 = 1765550000000;
    // Each transaction moves the version inside it, as section 7 says.
    const tx = async (alarms, notice, { removeIds = [], marker } = {}) => {
      const m = r.multi();
      if (marker === 'set') m.set('qorvane:rewriting:alarms', 'node-a/run-node-a', { EX: 60 });
      for (const id of removeIds) {
        m.del(`alm:in:${id}`);
        m.zRem('alm:in:priority', String(id));
        m.zRem('alm:in:time', String(id));
      }
      for (const [id, [content, priority, time]] of alarms) {
        m.set(`alm:in:${id}`, alarmRecord(id, content, priority, time));
        m.zAdd('alm:in:priority', { score: priority, value: String(id) });
        m.zAdd('alm:in:time', { score: time, value: String(id) });
      }
      if (marker === 'clear') m.del('qorvane:rewriting:alarms');
      m.incr('qorvane:version:alarms');
      m.publish('changeNotice', notice);
      await m.exec();
    };
    const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
    const list = (ids, label) => new Map(ids.map((id) => [id, [`${label} ${id}`, 1 + (id % 4), t0 + id]]));

    await tx(list([1, 2], 'first'), 'yes');
    await eventually(() => s.alarms.size === 2, { what: 'two alarms' });
    assert.equal(s.alarms.get('2').content, 'first 2');
    assert.equal(s.alarms.get('2').priority, 3);
    assert.equal(s.alarms.get('2').state, 0);
    // Confirming gives a new id: old id removed, new one added in one transaction.
    await tx(list([3], 'first'), 'yes', { removeIds: [1] });
    await eventually(() => s.alarms.has('3') && !s.alarms.has('1'), { what: 'the confirmed version' });

    // A full rewrite of 3000 alarms in several transactions with pauses far
    // longer than any quiet time: the marker is set in the first (which
    // empties the list) and cleared in the last.
    const before = '2,3';
    const N = 3000;
    const ids = range(11, 10 + N);
    await tx(new Map(), 'alarm', { removeIds: [2, 3], marker: 'set' });
    for (let i = 0; i < N; i += 1000) {
      await sleep(300);
      await tx(list(ids.slice(i, i + 1000), 'rewritten'), 'alarm', { marker: i + 1000 >= N ? 'clear' : undefined });
    }
    const after = ids.join(',');
    await eventually(() => s.alarms.size === N, { what: `${N} rewritten alarms` });
    // Churn: 200 transactions back to back, each confirming one alarm (a new
    // id for an old one), while the gateway reads.
    let next = 20000;
    const churn = [];
    for (let k = 0; k < 200; k++) {
      const old = ids[k];
      const id = next++;
      await tx(list([id], 'churned'), 'yes', { removeIds: [old] });
      churn.push(id);
    }
    const final = [...ids.slice(200), ...churn].sort((a, b) => a - b).join(',');
    await eventually(() => s.alarmLists.at(-1) === final, { what: 'the list after the churn' });

    // Every list the page was sent: the list before the rewrite, the one
    // after it, or one between two churn transactions (always N alarms).
    const partial = s.alarmLists.filter((l, i) => {
      if (i === 0 || l === before || l === after || l === '2' || l === '1,2') return false;
      return l.split(',').length !== N;
    });
    assert.deepEqual(partial.map((l) => `${l.split(',').length} alarms`), [], 'no partial or empty list was sent');
    assert.ok(!s.alarmLists.slice(1).includes(''), 'no empty list was sent');
    const state = await (await fetch(new URL('api/state', gw.url))).json();
    assert.equal(state.alarms, N);
    // The marker made reads retry (deterministic: the pauses above); the
    // churn adds retries whenever a version moved during a read.
    assert.ok(state.reads.alarms.retried > 0, `reads retried: ${JSON.stringify(state.reads.alarms)}`);
    t.diagnostic(`alarm reads: ${JSON.stringify(state.reads.alarms)}`);

    // A page that opens now gets the whole list at once.
    const late = await openStream(gw);
    await eventually(() => late.alarms.size === N, { what: 'the list for a new page' });
  });

  it('starts without Redis, connects when it appears, serves only its page files, and stops while Redis is away', async () => {
    const late = new RedisServer();
    late.port = await freePort();
    const gw = await new GatewayProcess({ redisPort: late.port, points: BASE }).start();
    cleanups.push(() => gw.cleanup());
    cleanups.push(() => late.cleanup());
    const s = await openStream(gw);
    assert.equal(s.status.redis, false);
    assert.equal(s.hello.base.length, 2);

    await late.start();
    await eventually(() => s.status.redis === true, { timeout: 15000, what: 'Redis reachable' });
    const lr = await redisClient(late.port);
    cleanups.push(() => lr.disconnect().catch(() => {}));
    await lr.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '7.000000'));
    await lr.publish('notice:web:topic', 'S01.AI.1.T101');
    await eventually(() => s.values.get('S01.AI.1.T101')?.value === '7.000000', { what: 'a value' });

    for (const [path, status] of [['/', 200], ['/app.js', 200], ['/../server.js', 404], ['/%2e%2e/server.js', 404], ['/%2e%2e%2flib/args.js', 404], ['/nothing.html', 404], ['/%E0%A4%A', 400]]) {
      const res = await fetch(new URL(path, gw.url));
      assert.equal(res.status, status, path);
    }

    await late.stop();
    await eventually(() => s.status.redis === false, { what: 'Redis reported unreachable' });
    assert.equal(await gw.stop('SIGTERM'), 0);
    assert.match(gw.output, /SIGTERM: stopping[\s\S]*stopped/);
  });

  it('keeps the newest events, drops those the service removed, and reads on a rewrite\'s end notice', async () => {
    await writer().claim();
    const gw = await startGateway();
    const s = await openStream(gw);
    const add = async (ids, removeIds = []) => {
      const m = r.multi();
      for (const id of removeIds) {
        m.del(`evt:in:${id}`);
        m.zRem('evt:in:priority', String(id));
      }
      for (const id of ids) {
        m.set(`evt:in:${id}`, JSON.stringify({ event: [id, 3, 1, 1650000000000 + id, 1, 12, 4, `event ${id}`, 2, -1, -1, 'k', ''] }));
        m.zAdd('evt:in:priority', { score: 2, value: String(id) });
      }
      m.publish('changeNotice', 'evt');
      await m.exec();
    };
    await add([1, 2, 3]);
    await eventually(() => s.events.size === 3, { what: 'three events' });
    assert.equal(s.events.get('3').content, 'event 3');
    assert.equal(s.events.get('3').time, 1650000000003);
    await add([4], [1]);
    await eventually(() => s.events.has('4') && !s.events.has('1'), { what: 'the oldest event dropped' });

    // A rewrite's end on the state channel alone makes the gateway read the
    // list (here the changeNotice of the transaction went missing).
    await r.multi()
      .set('evt:in:9', JSON.stringify({ event: [9, 3, 1, 1650000000009, 1, 12, 4, 'event 9', 2, -1, -1, 'k', ''] }))
      .zAdd('evt:in:priority', { score: 2, value: '9' })
      .incr('qorvane:version:events')
      .exec();
    await sleep(300);
    assert.equal(s.events.has('9'), false, 'no notice, no read');
    await r.publish(`qorvane:state:${APP}`, JSON.stringify({ event: 'rewrite', node: 'node-a', run: 'run-node-a', list: 'events', phase: 'end' }));
    await eventually(() => s.events.get('9')?.content === 'event 9', { what: 'the list read on the state notice' });
    // Another application's notice is not this gateway's business.
    await r.multi().del('evt:in:9').zRem('evt:in:priority', '9').incr('qorvane:version:events').exec();
    await r.publish('qorvane:state:other', JSON.stringify({ event: 'rewrite', node: 'x', run: 'y', list: 'events', phase: 'end' }));
    await sleep(300);
    assert.equal(s.events.has('9'), true, 'a notice of another application is ignored');
  });

  it('judges live and stale by the owner key and its heartbeat, in every documented situation', async (t) => {
    const gw = await startGateway(BASE, ['--redis', `127.0.0.1:${redis.port}`, '--app', APP]);
    const s = await openStream(gw);
    const a = await writer('node-a').claim();
    await eventually(() => s.status?.live === true && s.status.stale === false, { what: 'live with a writing owner' });
    await eventually(() => lastRequest()?.join() === [...BASE].sort().join(), { what: 'the request' });
    const beatKey = `qorvane:alive:${APP}:node-a`;
    const patch = async (change) => {
      a.beat = { role: 'master', writing: true, ...change };
      await a.write();
    };
    // [situation, what the test does, expected judgement]. After each row
    // the healthy writer is restored and must be live again.
    const table = [
      ['healthy writing master', async () => {}, 'live'],
      ['owner key deleted, no notice (found by the poll)', () => r.del(`qorvane:owner:${APP}`), 'stale'],
      ['demotion announced on the state channel', async () => {
        await r.del(`qorvane:owner:${APP}`);
        await r.publish(`qorvane:state:${APP}`, JSON.stringify({ event: 'owner', node: 'node-a', run: a.run, action: 'released' }));
      }, 'stale'],
      ['heartbeat says writing false', () => patch({ writing: false }), 'stale'],
      ['heartbeat says role slave', () => patch({ role: 'slave' }), 'stale'],
      ['heartbeat of another run (restart)', () => patch({ run: 'run-new' }), 'stale'],
      ['heartbeat frozen (crash)', async () => a.stop(), 'stale'],
      ['heartbeat key gone', async () => { a.stop(); await r.del(beatKey); }, 'stale'],
      ['owner names a node without heartbeat', () => r.set(`qorvane:owner:${APP}`, JSON.stringify({ node: 'node-z', run: 'z' })), 'stale'],
      ['clean switch-over: released, claimed by node-b 1 s later', async () => {
        await r.del(`qorvane:owner:${APP}`);
        a.stop();
        await sleep(1000);
        await writer('node-b').claim();
      }, 'live'],
    ];
    const times = [];
    for (const [situation, act, expected] of table) {
      const at = Date.now();
      const frozenAt = a.lastTime;
      const sawStale = [];
      const watch = setInterval(() => s.status?.stale && sawStale.push(s.status.reason), 50);
      await act();
      if (expected === 'stale') {
        await eventually(() => s.status.stale === true, { timeout: 10000, what: `stale: ${situation}` });
        const from = situation.includes('crash') ? frozenAt : at;
        times.push(`${situation}: stale after ${((Date.now() - from) / 1000).toFixed(1)} s (${s.status.reason})`);
        assert.equal(s.status.live, false);
      } else {
        await sleep(6000); // longer than both bounds of the rule
      }
      clearInterval(watch);
      if (expected === 'live') {
        assert.deepEqual(sawStale, [], `never stale: ${situation}`);
        assert.equal(s.status.live, true, situation);
      }
      // Back to healthy: node-a claims again.
      writers.forEach((w) => w.stop());
      a.beat = { role: 'master', writing: true };
      a.run = 'run-node-a';
      await a.claim();
      await eventually(() => s.status.live === true && !s.status.stale, { what: `live again after: ${situation}` });
    }
    // The owner restarted as a new run: the request goes out again.
    const before = requests.length;
    await r.del(`qorvane:owner:${APP}`);
    a.run = 'run-2';
    await a.claim();
    await eventually(() => requests.length > before, { what: 'a request for the new run' });
    assert.deepEqual(lastRequest(), [...BASE].sort());
    // Node chips: only the live owner is writing.
    await r.set(`qorvane:alive:${APP}:node-c`, JSON.stringify({ app: APP, node: 'node-c', run: 'c', role: 'slave', writing: true }), { EX: 10 });
    await eventually(() => s.status.nodes.some((n) => n.node === 'node-c'), { what: 'node-c' });
    assert.deepEqual(s.status.nodes.map((n) => [n.node, n.writing]).filter(([n]) => n !== 'node-b'), [['node-a', true], ['node-c', false]]);

    // Its own connection down: stale at once, and no node shown writing.
    const at = Date.now();
    await redis.stop();
    await eventually(() => s.status.stale === true && s.status.redis === false, { what: 'stale without Redis' });
    times.push(`Redis connection lost: stale after ${((Date.now() - at) / 1000).toFixed(1)} s`);
    assert.ok(s.status.nodes.every((n) => n.writing === false && n.alive === null), JSON.stringify(s.status.nodes));
    await redis.start(redis.port);
    await r.ping().catch(() => {});
    await eventually(() => s.status.redis === true, { timeout: 15000, what: 'Redis back' });
    t.diagnostic(times.join('\n'));
  });

  it('after a Redis restart holds what it drew until a writer is back, then re-reads everything', async () => {
    await writer().claim();
    const gw = await startGateway();
    const s = await openStream(gw);
    await r.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '1.000000'));
    await r.publish('notice:web:topic', 'S01.AI.1.T101');
    await writeAlarms(r, new Map([[1, ['before restart', 1, 1]]]), 'yes');
    await eventually(() => s.status?.live && s.values.get('S01.AI.1.T101')?.value === '1.000000' && s.alarms.size === 1, { what: 'initial state' });

    writers.forEach((w) => w.stop());
    await redis.restart(); // no persistence: everything is gone
    await eventually(() => s.status.redis === false || s.status.stale, { what: 'the outage seen' });
    requests.length = 0;
    await eventually(() => s.status.redis === true, { timeout: 15000, what: 'Redis reachable again' });
    await r.ping().catch(() => {});
    // No writer yet: stale, and the drawn list and value stay.
    await sleep(1500);
    assert.equal(s.status.stale, true);
    assert.equal(s.alarms.size, 1, 'the list drawn before is held');
    assert.equal(s.values.get('S01.AI.1.T101').value, '1.000000', 'the value drawn before is held');
    assert.ok(!s.alarmLists.slice(1).includes(''), 'no empty list was sent');

    // The writer is back and rewrites: the page gets the new state.
    await eventually(async () => (await r.ping()) === 'PONG', { what: 'the test connection back' });
    await writer('node-a', 'run-again').claim();
    await eventually(() => lastRequest()?.join() === [...BASE].sort().join(), { timeout: 15000, what: 'the request again' });
    await r.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '2.000000'));
    await r.publish('notice:web:topic', 'S01.AI.1.T101');
    await writeAlarms(r, new Map([[5, ['after restart', 1, 5]]]), 'alarm');
    await eventually(() => s.status.live && s.values.get('S01.AI.1.T101')?.value === '2.000000', { what: 'a value after the restart' });
    await eventually(() => s.alarms.size === 1 && s.alarms.get('5')?.content === 'after restart', { what: 'the rewritten list' });
  });

});
