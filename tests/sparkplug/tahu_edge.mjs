// An edge node made with Eclipse Tahu's JavaScript client, for the
// Sparkplug B host tests. usage: node tahu_edge.mjs URL GROUP EDGE_NODE
//
// It births (NBIRTH with the analog metric S01.AI.T101 under alias 1, DBIRTH
// of device "pump1" with the digital metric S01.DI.Q1 under alias 2),
// answers a host's rebirth request (NCMD Node Control/Rebirth) with its
// births, and takes commands on standard input, one per line:
//   data <number>      NDATA: alias 1 (no name) := number
//   ddata <true|false> DDATA: alias 2 (no name) := the boolean
// Reports on standard output: "born <n>", "rebirth", "sent".
import readline from 'node:readline';
import sparkplug from 'sparkplug-client';

const [url, groupId, edgeNode] = process.argv.slice(2);
let value = 30.5;
let running = false;
let births = 0;

const client = sparkplug.newClient({
  serverUrl: url,
  username: '',
  password: '',
  groupId,
  edgeNode,
  clientId: `tahu-${edgeNode}`,
  keepalive: 5,
  version: 'spBv1.0',
});

function birth() {
  const now = Date.now();
  client.publishNodeBirth({
    timestamp: now,
    metrics: [
      { name: 'S01.AI.T101', alias: 1, type: 'Double', value },
      { name: 'Node Control/Rebirth', type: 'Boolean', value: false },
    ],
  });
  client.publishDeviceBirth('pump1', {
    timestamp: now,
    metrics: [{ name: 'S01.DI.Q1', alias: 2, type: 'Boolean', value: running }],
  });
  births += 1;
  console.log(`born ${births}`);
}

client.on('birth', birth);
client.on('ncmd', (payload) => {
  for (const m of payload.metrics ?? []) {
    if (m.name === 'Node Control/Rebirth' && m.value) {
      console.log('rebirth');
      birth();
    }
  }
});
client.on('error', (e) => console.log(`error ${e.message}`));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, arg] = line.trim().split(/\s+/);
  if (cmd === 'data') {
    value = Number(arg);
    client.publishNodeData({ timestamp: Date.now(), metrics: [{ alias: 1, type: 'Double', value }] });
  } else if (cmd === 'ddata') {
    running = arg === 'true';
    client.publishDeviceData('pump1', {
      timestamp: Date.now(),
      metrics: [{ alias: 2, type: 'Boolean', value: running }],
    });
  } else {
    return;
  }
  console.log('sent');
});
