// The gateway with the real qorvane binary and a real redis-server: what the
// control socket changes on the platform reaches a page's stream, also after
// Redis and the service restart underneath a running gateway.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  RedisServer,
  QorvaneProcess,
  GatewayProcess,
  StreamClient,
  eventually,
  requireBuild,
  redisClient,
} from './support.js';

const POINT = 'S01.AI.1.T101';
const LONG = { timeout: 30000 }; // restarts: reconnect, rewrite, re-request

describe('gateway with the qorvane service', () => {
  let redis;
  let svc;
  let gw;
  let page;

  before(async () => {
    requireBuild();
    redis = await new RedisServer().start();
    svc = await new QorvaneProcess({ redisPort: redis.port, app: `webgw${process.pid}` }).start();
    gw = await new GatewayProcess({ redisPort: redis.port, points: [POINT, 'S01.DI.2.Q1'] }).start();
    page = await new StreamClient(gw.url).open();
  });
  after(async () => {
    await page?.close();
    await gw?.cleanup();
    await svc?.cleanup();
    await redis?.cleanup();
  });

  // point.set, then wait until the page shows exactly that value, with the
  // data live (a writing owner, by the liveness rule).
  async function setAndSee(value, what, opts = {}) {
    await svc.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.T101', value, status: 0 });
    const text = value.toFixed(6);
    await eventually(() => page.values.get(POINT)?.value === text && page.status.live && !page.status.stale, {
      what: `${what}: ${POINT} = ${text}`,
      ...opts,
    });
  }

  it('shows values set on the platform, with description and quality', async () => {
    await setAndSee(31.25, 'a set value');
    const v = page.values.get(POINT);
    assert.equal(v.desc, '1号站 室内温度');
    assert.equal(v.type, 1);
    // status bit 3 of an analog point is the web bit 0x4
    await svc.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.T101', value: 32, status: 1 << 3 });
    await eventually(() => page.values.get(POINT)?.value === '32.000000', { what: 'the value with a status bit' });
    assert.equal(page.values.get(POINT).worth, 0x4);
    // a point this page added itself
    assert.equal((await page.setPoints(['S02.MI.3.M301'])).status, 200);
    await svc.ctl({ cmd: 'point.set', table: 'mix', tag: 'S02.MI.M301', value: 2, status: 0 });
    await eventually(() => page.values.get('S02.MI.3.M301')?.value === '2', { what: 'the added point' });
  });

  it('keeps the points of two gateways apart and reports a point the service refuses', async () => {
    // Each gateway books under its own name: neither replaces the other's set.
    const other = await new GatewayProcess({ redisPort: redis.port, points: ['S01.AI.1.P102', 'S01.AI.1.NOPE'] }).start();
    try {
      const page2 = await new StreamClient(other.url).open();
      try {
        await svc.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.P102', value: 7, status: 0 });
        await eventually(() => page2.values.get('S01.AI.1.P102')?.value === '7.000000', { what: "the second gateway's point" });
        // The first gateway's points stay booked beside them.
        for (const value of [0, 1]) {
          await svc.ctl({ cmd: 'point.set', table: 'digital', tag: 'S01.DI.Q1', value, status: 0 });
          await eventually(() => page.values.get('S01.DI.2.Q1')?.value === String(value), {
            what: `the first gateway's point = ${value}`,
          });
        }
        await eventually(
          () => /request answered: 1 booked, 1 refused \(first: S01\.AI\.1\.NOPE: unknown point\)/.test(other.output),
          { what: 'the refused point reported' },
        );
      } finally {
        await page2.close();
      }
    } finally {
      await other.cleanup();
    }
  });

  it('follows alarms and events raised, confirmed and deleted on the platform', async () => {
    const alarm = (uuid, content, priority) => ({
      uuid_base64: uuid, content, priority, logic_state: 0, alm_type: 1, location_id: 7, time_stamp: Date.now(),
    });
    await svc.ctl({ cmd: 'alarm.add', alarms: [alarm('w1', 'Pump 3 overload', 1), alarm('w2', '1号站 高温', 3)] });
    const byContent = (c) => [...page.alarms.values()].find((a) => a.content === c);
    await eventually(() => byContent('Pump 3 overload') && byContent('1号站 高温'), { what: 'two alarms' });
    assert.equal(byContent('Pump 3 overload').priority, 1);
    assert.equal(byContent('Pump 3 overload').state, 0);

    const oldId = byContent('Pump 3 overload').id;
    await svc.ctl({ cmd: 'alarm.confirm', items: [{ uuid_base64: 'w1' }] });
    await eventually(() => byContent('Pump 3 overload')?.state === 2, { what: 'the confirmed alarm' });
    assert.notEqual(byContent('Pump 3 overload').id, oldId);
    assert.equal(page.alarms.has(oldId), false, 'the old version is gone');

    await svc.ctl({ cmd: 'alarm.delete', uuids: ['w2'] });
    await eventually(() => !byContent('1号站 高温'), { what: 'the deleted alarm gone' });
    assert.ok(byContent('Pump 3 overload'));

    // A full list from the platform rewrites Redis; the page ends with the same list.
    const before = [...page.alarms.values()].map((a) => a.content).sort();
    const notices = await redisClient(redis.port);
    let rewrites = 0;
    await notices.subscribe('changeNotice', (m) => (rewrites += m === 'alarm' ? 1 : 0));
    await svc.ctl({ cmd: 'alarm.full' });
    await eventually(() => rewrites > 0, { what: 'the rewrite notice' });
    await notices.quit();
    await eventually(
      async () => {
        const now = [...page.alarms.values()].map((a) => a.content).sort();
        return JSON.stringify(now) === JSON.stringify(before);
      },
      { what: 'the same alarm list after a full rewrite' },
    );

    await svc.ctl({ cmd: 'event.add', events: [{ content: 'Pump 3 started', priority: 2, alm_type: 2, location_id: 7, time_stamp: 1700000000000 }] });
    await eventually(() => [...page.events.values()].some((e) => e.content === 'Pump 3 started'), { what: 'the event' });
    assert.equal([...page.events.values()].find((e) => e.content === 'Pump 3 started').time, 1700000000000);
  });

  it('shows live values again after Redis restarts, never drawing the empty Redis', async () => {
    const mark = page.alarmLists.length;
    assert.ok(page.alarms.size > 0);
    await redis.restart();
    await eventually(() => page.status.stale, { what: 'the outage seen (stale)' });
    await eventually(() => page.status.redis === true, { ...LONG, what: 'Redis reachable' });
    // The service writes the requested values and the alarm list again by itself.
    await eventually(() => page.values.get(POINT)?.value === '32.000000' && page.status.live && !page.status.stale, {
      ...LONG,
      what: 'the value rewritten after the restart',
    });
    await eventually(() => [...page.alarms.values()].some((a) => a.content === 'Pump 3 overload'), {
      ...LONG,
      what: 'the alarm list rewritten',
    });
    await setAndSee(41.5, 'a value set after the Redis restart', LONG);
    // The lists drawn before stayed until the writer was back and rewrote them.
    assert.deepEqual(page.alarmLists.slice(mark).filter((l) => l === ''), [], 'no empty alarm list was sent');
  });

  it('shows live values again after the service restarts', async (t) => {
    const at = Date.now();
    const stop = svc.stop();
    // A clean stop releases the writes: stale within the rule's bounds.
    await eventually(() => page.status.stale, { timeout: 10000, what: 'stale after the clean stop' });
    t.diagnostic(`clean stop: stale after ${((Date.now() - at) / 1000).toFixed(1)} s (${page.status.reason})`);
    await stop;
    await svc.start();
    // The restarted service knows no request of its own: the gateway must ask again.
    await setAndSee(51.75, 'a value set after the service restart', LONG);
    assert.equal(gw.proc.exitCode, null);
  });

  it('stops cleanly on SIGINT', async () => {
    await page.close();
    assert.equal(await gw.stop('SIGINT'), 0);
    assert.match(gw.output, /SIGINT: stopping[\s\S]*stopped/);
  });
});
