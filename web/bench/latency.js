// How long a change takes from its notice in Redis to a page's stream:
// starts a redis-server and the gateway on loopback, writes value records and
// alarm transactions the way the service does, and reports percentiles of the
// time from PUBLISH to the event arriving at a stream client.
//   node web/bench/latency.js [samples=200]
import { RedisServer, GatewayProcess, StreamClient, redisClient, valueRecord, eventually, Writer } from '../test/support.js';

const samples = Math.max(10, Math.min(5000, Number(process.argv[2] ?? 200)));
const POINT = 'S01.AI.1.T101';

function report(name, ms) {
  ms.sort((a, b) => a - b);
  const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))].toFixed(1);
  console.log(`${name}: n=${ms.length} p50=${at(0.5)} ms p95=${at(0.95)} ms p99=${at(0.99)} ms max=${at(1)} ms`);
}

const redis = await new RedisServer().start();
const gw = await new GatewayProcess({ redisPort: redis.port, points: [POINT] }).start();
const r = await redisClient(redis.port);
const page = await new StreamClient(gw.url).open();
// A live writer (owner key and heartbeat): the gateway draws lists only then.
const writer = await new Writer(r).claim();
await eventually(() => page.status?.live, { timeout: 10000 });
try {
  const valueMs = [];
  for (let i = 0; i < samples; i++) {
    const value = `${i}.000000`;
    await r.set(POINT, valueRecord(POINT, value));
    const t = performance.now();
    await r.publish('notice:web:topic', POINT);
    await eventually(() => page.values.get(POINT)?.value === value, { every: 1, timeout: 5000 });
    valueMs.push(performance.now() - t);
  }
  report('value notice -> page', valueMs);

  const alarmMs = [];
  for (let id = 1; id <= samples; id++) {
    const t = performance.now();
    await r
      .multi()
      .set(`alm:in:${id}`, JSON.stringify({ content: `a${id}`, soundFile: [], keyIdTag: '', graphName: '', sourceTag: '', other: [id, 1, 1, 0, id, 1, 7, 1, 1, 0, 0, 0, 0, -1, -1] }))
      .zAdd('alm:in:priority', { score: 1, value: String(id) })
      .publish('changeNotice', 'yes')
      .exec();
    await eventually(() => page.alarms.has(String(id)), { every: 1, timeout: 5000 });
    alarmMs.push(performance.now() - t);
  }
  report(`alarm "yes" -> page (list grows to ${samples})`, alarmMs);
} finally {
  writer.stop();
  await page.close();
  await r.quit();
  await gw.cleanup();
  await redis.cleanup();
}
