// The gateway against a real redis-server, with the test writing keys and
// notices the way docs/web-hmi.md says the service does. This reaches the
// cases the service seldom shows on demand: records written in several
// rewrite transactions, malformed records, heartbeats of other nodes.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { RedisServer, GatewayProcess, StreamClient, redisClient, eventually, valueRecord, freePort } from './support.js';

const BASE = ['S01.AI.1.T101', 'S01.DI.2.Q1'];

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

  before(async () => {
    redis = await new RedisServer().start();
    r = await redisClient(redis.port);
    listener = await redisClient(redis.port);
    requests = [];
    await listener.subscribe('notice:collection:topic', (m) => requests.push(JSON.parse(m)));
  });
  after(async () => {
    await listener.quit();
    await r.quit();
    await redis.cleanup();
  });
  afterEach(async () => {
    while (cleanups.length) await cleanups.pop()();
    await r.flushAll();
    requests.length = 0;
  });

  async function startGateway(points = BASE) {
    const gw = await new GatewayProcess({ redisPort: redis.port, points }).start();
    cleanups.push(() => gw.cleanup());
    return gw;
  }
  async function openStream(gw) {
    const s = await new StreamClient(gw.url).open();
    cleanups.push(() => s.close());
    return s;
  }
  const lastRequest = () => requests[requests.length - 1];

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
    assert.equal(v.stale, false, 'a value read on its notice is fresh');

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

  it('keeps the alarm list through incremental changes and a rewrite in several transactions', async () => {
    const gw = await startGateway();
    const s = await openStream(gw);
    const t0 = 1765550000000;
    await writeAlarms(r, new Map([[1, ['first', 2, t0]], [2, ['second', 1, t0 + 1]]]), 'yes');
    await eventually(() => s.alarms.size === 2, { what: 'two alarms' });
    assert.equal(s.alarms.get('2').content, 'second');
    assert.equal(s.alarms.get('2').priority, 1);
    assert.equal(s.alarms.get('2').state, 0);

    // Confirming gives a new id: old id removed, new one added in one transaction.
    await writeAlarms(r, new Map([[3, ['first', 2, t0]]]), 'yes', [1]);
    await eventually(() => s.alarms.has('3') && !s.alarms.has('1'), { what: 'the confirmed version' });

    // A full rewrite after a service restart: ids start again at 1 with other
    // contents; the list is emptied, then filled in batches, each announced.
    const N = 2500;
    await r.del(['alm:in:priority', 'alm:in:time', 'alm:in:2', 'alm:in:3']);
    await r.publish('changeNotice', 'alarm');
    for (let from = 1; from <= N; from += 500) {
      const batch = new Map();
      for (let id = from; id < from + 500; id++) batch.set(id, [`rewritten ${id}`, 1 + (id % 4), t0 + id]);
      await writeAlarms(r, batch, 'alarm');
    }
    await eventually(() => s.alarms.size === N && s.alarms.get(String(N))?.content === `rewritten ${N}`, {
      what: `${N} rewritten alarms`,
    });
    assert.equal(s.alarms.get('2').content, 'rewritten 2', 'a reused id carries its new record');
    const state = await (await fetch(new URL('api/state', gw.url))).json();
    assert.equal(state.alarms, N);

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

  it('keeps the newest events and drops those the service removed', async () => {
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
  });

  it('shows nodes from their heartbeat and asks again when a node restarts or comes back', async () => {
    const gw = await startGateway();
    const s = await openStream(gw);
    await eventually(() => requests.length >= 1, { what: 'the first request' });
    const beat = (run, role = 'master') =>
      JSON.stringify({ app: 'web', node: 'node-a', run, role, started: Date.now() - 5000, time: Date.now(), writing: role === 'master' });
    await r.set('qorvane:alive:web:node-a', beat('run-1'), { EX: 10 });
    await r.set('qorvane:alive:web:node-b', JSON.stringify({ app: 'web', node: 'node-b', run: 'x', role: 'slave', writing: false }), { EX: 10 });
    await eventually(() => s.status?.nodes.length === 2, { what: 'two nodes' });
    const a = s.status.nodes.find((n) => n.node === 'node-a');
    assert.equal(a.role, 'master');
    assert.equal(a.alive, true);
    assert.equal(a.writing, true);

    const before = requests.length;
    await r.set('qorvane:alive:web:node-a', beat('run-2'), { EX: 10 });
    await eventually(() => requests.length > before, { what: 'a request after the new run' });
    assert.deepEqual(lastRequest(), [...BASE].sort());

    await r.del('qorvane:alive:web:node-b');
    await eventually(() => s.status.nodes.find((n) => n.node === 'node-b')?.alive === false, { what: 'node-b lost' });
    const beforeBack = requests.length;
    await r.set('qorvane:alive:web:node-b', JSON.stringify({ app: 'web', node: 'node-b', run: 'y', role: 'slave' }), { EX: 10 });
    await eventually(() => requests.length > beforeBack, { what: 'a request when node-b is back' });
  });

  it('after a Redis restart reports the outage, reconnects, asks again and re-reads everything', async () => {
    const gw = await startGateway();
    const s = await openStream(gw);
    await r.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '1.000000'));
    await r.publish('notice:web:topic', 'S01.AI.1.T101');
    await writeAlarms(r, new Map([[1, ['before restart', 1, 1]]]), 'yes');
    await eventually(() => s.values.get('S01.AI.1.T101')?.stale === false && s.alarms.size === 1, { what: 'initial state' });

    await redis.restart(); // no persistence: everything is gone
    await eventually(() => s.status.redis === false, { what: 'Redis reported unreachable' });
    assert.equal(s.values.get('S01.AI.1.T101').stale, true, 'values are stale while Redis is away');
    requests.length = 0;
    await eventually(() => s.status.redis === true, { timeout: 15000, what: 'Redis reachable again' });
    // This test's own listener reconnects too; it may miss the first request
    // and hear the periodic one (no heartbeat here).
    await eventually(() => lastRequest()?.join() === [...BASE].sort().join(), { timeout: 25000, what: 'the request again' });
    await eventually(() => s.alarms.size === 0 && s.values.get('S01.AI.1.T101')?.missing, { what: 'the empty Redis re-read' });

    // Notices flow again on the renewed subscription.
    await r.set('S01.AI.1.T101', valueRecord('S01.AI.1.T101', '2.000000'));
    await r.publish('notice:web:topic', 'S01.AI.1.T101');
    await eventually(() => s.values.get('S01.AI.1.T101')?.value === '2.000000', { what: 'a value after the restart' });
  });
});
