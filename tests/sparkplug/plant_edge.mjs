// The demo's plant over the wire: one Sparkplug B edge node (Eclipse Tahu's
// JavaScript client) that publishes the points of a list as metrics named
// by their tags, so that the host's by-name rule maps them.
// usage: node plant_edge.mjs URL GROUP EDGE_NODE POINTS_FILE [CHANGES_PER_SECOND]
//
// POINTS_FILE lists addresses A.B.N.C (N: 0 accumulator, 1 analog,
// 2 digital, 3 mix), one a line, '#' starts a comment. Analog values walk
// within +-20 % of their start, accumulators count up, digital points
// toggle, mix points switch between 0 and 3. Births carry every metric with
// an alias; data carries aliases only. A host's rebirth request is answered.
import { readFileSync } from 'node:fs';
import sparkplug from 'sparkplug-client';

const [url, groupId, edgeNode, pointsFile, rateArg] = process.argv.slice(2);
if (!url || !groupId || !edgeNode || !pointsFile) {
  console.error('usage: node plant_edge.mjs URL GROUP EDGE_NODE POINTS_FILE [CHANGES_PER_SECOND]');
  process.exit(2);
}
const rate = Number(rateArg ?? 20);
const types = { 0: 'Int64', 1: 'Double', 2: 'Boolean', 3: 'Int32' };
const points = readFileSync(pointsFile, 'utf8')
  .split('\n')
  .map((l) => l.replace(/#.*/, '').trim())
  .filter((l) => l.length > 0)
  .map((address, i) => {
    const [a, b, n, c] = address.split('.');
    const code = Number(n);
    const start = code === 1 ? 20 + (i % 7) * 3.5 : code === 0 ? 1000 * (i + 1) : 0;
    return { tag: `${a}.${b}.${c}`, code, type: types[code], alias: i + 1, start, value: start };
  })
  .filter((p) => p.type !== undefined);

const client = sparkplug.newClient({
  serverUrl: url, username: '', password: '', groupId, edgeNode,
  clientId: `plant-${edgeNode}`, keepalive: 5, version: 'spBv1.0',
});

const metricValue = (p) => (p.code === 2 ? p.value !== 0 : p.value);
function birth() {
  client.publishNodeBirth({
    timestamp: Date.now(),
    metrics: [
      ...points.map((p) => ({ name: p.tag, alias: p.alias, type: p.type, value: metricValue(p) })),
      { name: 'Node Control/Rebirth', type: 'Boolean', value: false },
    ],
  });
  console.log(`plant edge: birth of ${points.length} metrics`);
}
function step(p) {
  if (p.code === 1) {
    const next = p.value + (Math.random() - 0.5) * 0.05 * p.start;
    p.value = Math.round(Math.min(p.start * 1.2, Math.max(p.start * 0.8, next)) * 1000) / 1000;
  } else if (p.code === 0) {
    p.value += 1 + Math.floor(Math.random() * 5);
  } else if (p.code === 2) {
    p.value = p.value ? 0 : 1;
  } else {
    p.value = (p.value + 1) % 4;
  }
}

let born = false;
client.on('birth', () => { birth(); born = true; });
client.on('ncmd', (payload) => {
  if ((payload.metrics ?? []).some((m) => m.name === 'Node Control/Rebirth' && m.value)) birth();
});
client.on('error', (e) => console.error(`plant edge: ${e.message}`));
const tickMs = 200;
setInterval(() => {
  if (!born || points.length === 0) return;
  const n = Math.max(1, Math.round((rate * tickMs) / 1000));
  const metrics = [];
  for (let i = 0; i < n; i += 1) {
    const p = points[Math.floor(Math.random() * points.length)];
    step(p);
    metrics.push({ alias: p.alias, type: p.type, value: metricValue(p) });
  }
  client.publishNodeData({ timestamp: Date.now(), metrics });
}, tickMs);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { client.stop(); process.exit(0); });
