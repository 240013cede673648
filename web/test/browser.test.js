// The page in a real browser (Debian's chromium, headless) on the gateway,
// the qorvane binary and a redis-server: what the control socket changes
// shows on the page, also across Redis and service restarts, without reload;
// the stale mark through a demotion and a kill -9 with promotion of a pair;
// the trend, the alarm counts, the filter and the alarm sound.
// Leaves a screenshot in <build dir>/web-artifacts/viewer.png.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { RedisServer, QorvaneProcess, GatewayProcess, requireBuild, redisClient, BINARY_DIR } from './support.js';

const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const POINT = 'S01.AI.1.T101';
const WAIT = 15000;
const LONG = 30000;

describe('viewer page in chromium', () => {
  let redis;
  let svc;
  let gw;
  let browser;
  let page;
  let profile;
  const pageErrors = [];

  before(async () => {
    requireBuild();
    if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh (Debian package chromium)`);
    redis = await new RedisServer().start();
    svc = await new QorvaneProcess({ redisPort: redis.port, app: `webui${process.pid}` }).start();
    gw = await new GatewayProcess({ redisPort: redis.port, points: [POINT, 'S01.DI.2.Q1', 'S01.PI.0.E401'] }).start();
    profile = mkdtempSync(join(tmpdir(), 'qv-web-chromium-'));
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--user-data-dir=${profile}`,
      ],
    });
    page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(gw.url, { waitUntil: 'domcontentloaded' });
    // Marks this document: a reload would lose it.
    await page.evaluate(() => {
      window.loadedOnce = true;
      // Every change of the data chip, with its time.
      window.dataLog = [];
      new MutationObserver(() => window.dataLog.push([Date.now(), document.querySelector('#data').textContent]))
        .observe(document.querySelector('#data'), { childList: true, characterData: true, subtree: true });
    });
  });

  after(async () => {
    await browser?.close();
    await gw?.cleanup();
    await svc?.cleanup();
    await redis?.cleanup();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  const valueCell = (address) => `#values tr[data-key="${address}"] td.value`;
  async function waitForValue(address, text, timeout = WAIT) {
    await page.waitForFunction(
      (sel, want) => {
        const td = document.querySelector(sel);
        return td && td.textContent === want && !td.parentElement.classList.contains('stale')
          && document.querySelector('#data').textContent === 'data: live';
      },
      { timeout, polling: 50 },
      valueCell(address),
      text,
    );
  }
  const alarmContents = () => page.$$eval('#alarms tbody td.content', (tds) => tds.map((td) => td.textContent));

  const dataChip = () => page.$eval('#data', (e) => e.textContent);
  const setAnalog = (node, value) => node.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.T101', value, status: 0 });

  it('shows the link, Redis, live data and values at their precision, with a trend', async () => {
    await page.waitForFunction(() => document.querySelector('#redis').textContent.endsWith('reachable'), { timeout: WAIT });
    await page.waitForFunction(() => document.querySelector('#data').textContent === 'data: live', { timeout: WAIT });
    await page.evaluate(() => (window.dataLog = []));
    assert.equal(await page.$eval('#link', (e) => e.textContent), 'viewer: live');
    for (const v of [61.5, 58.25, 60.125]) {
      await setAnalog(svc, v);
      await waitForValue(POINT, v.toFixed(3)); // precision 3 of the record
    }
    const row = await page.$eval(`#values tr[data-key="${POINT}"]`, (tr) => [...tr.cells].map((c) => c.textContent));
    assert.equal(row[1], '1号站 室内温度');
    assert.equal(row[4], 'good');
    assert.match(row[5], /^\d+ s$/);
    // The trend holds the three values and is drawn (pixels of the line).
    const trend = async (p) => p.$eval(`#values tr[data-key="${POINT}"]`, (tr) => {
      const cv = tr.querySelector('canvas.trend');
      const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      let ink = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) ink++;
      return { points: Number(tr.dataset.trendPoints), ink };
    });
    const mine = await trend(page);
    assert.ok(mine.points >= 3, `trend points: ${mine.points}`);
    assert.ok(mine.ink > 20, `trend drawn: ${mine.ink} pixels`);
    // A page opened now gets the gateway's history of the last 10 minutes.
    const other = await browser.newPage();
    try {
      await other.goto(gw.url, { waitUntil: 'domcontentloaded' });
      await other.waitForFunction((sel) => Number(document.querySelector(sel)?.dataset.trendPoints) >= 3, { timeout: WAIT }, `#values tr[data-key="${POINT}"]`);
      assert.match(await other.$eval('#zone', (e) => e.textContent), /^times: .*UTC[+-]\d\d:\d\d$/);
    } finally {
      await other.close();
    }
  });

  it('shows each node from its heartbeat, with role and liveness', async () => {
    // Another node's heartbeat, written as a node writes it.
    const r = await redisClient(redis.port);
    try {
      const beat = { app: 'plant', node: 'node-x', run: 'r1', role: 'slave', started: Date.now() - 60000, time: Date.now(), writing: false };
      await r.set('qorvane:alive:plant:node-x', JSON.stringify(beat), { EX: 10 });
      const chip = '#nodes [data-node="plant/node-x"]';
      await page.waitForSelector(chip, { timeout: WAIT });
      assert.equal(await page.$eval(chip, (e) => e.textContent), 'plant/node-x · slave · alive');
      await r.del('qorvane:alive:plant:node-x');
      await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'plant/node-x · slave · lost', { timeout: WAIT }, chip);
    } finally {
      await r.quit();
    }
  });

  it('adds a point typed into the field and refuses a malformed one', async () => {
    await page.type('#add-input', 'S01.AI.T101');
    await page.click('#add-form button');
    await page.waitForFunction(() => document.querySelector('#add-error').textContent.includes('not a point address'), { timeout: WAIT });
    await page.$eval('#add-input', (i) => (i.value = ''));
    await page.type('#add-input', 'S02.MI.3.M301');
    await page.click('#add-form button');
    await page.waitForSelector('#values tr[data-key="S02.MI.3.M301"]', { timeout: WAIT });
    await svc.ctl({ cmd: 'point.set', table: 'mix', tag: 'S02.MI.M301', value: 3, status: 1 << 3 });
    await waitForValue('S02.MI.3.M301', '3');
    // status bit 3 of a mix point: web bit 0x80, shown as platform bit 3
    assert.equal(await page.$eval('#values tr[data-key="S02.MI.3.M301"] td.quality', (td) => td.textContent), 'bad: platform bit 3');
  });

  it('shows a raised alarm with a sound, counts and filters alarms, sorts by priority, and drops a deleted one', async () => {
    const now = Date.now();
    const sounds = () => page.evaluate(() => Number(document.body.dataset.alarmSounds ?? 0));
    const before = await sounds();
    const alarm = (uuid, content, priority, t) => ({
      uuid_base64: uuid, content, priority, logic_state: 0, alm_type: 1, location_id: 7, time_stamp: t,
    });
    await svc.ctl({
      cmd: 'alarm.add',
      alarms: [alarm('b1', 'Browser: pump 3 overload', 3, now - 1000), alarm('b2', 'Browser: 1号站 高温', 1, now - 60000)],
    });
    await page.waitForFunction(
      () => [...document.querySelectorAll('#alarms td.content')].filter((td) => td.textContent.startsWith('Browser:')).length === 2,
      { timeout: WAIT },
    );
    // Newest first by default; priority order puts priority 1 first.
    let contents = (await alarmContents()).filter((c) => c.startsWith('Browser:'));
    assert.deepEqual(contents, ['Browser: pump 3 overload', 'Browser: 1号站 高温']);
    await page.click('button.sort[data-sort="priority"]');
    contents = (await alarmContents()).filter((c) => c.startsWith('Browser:'));
    assert.deepEqual(contents, ['Browser: 1号站 高温', 'Browser: pump 3 overload']);
    const state = await page.$$eval('#alarms tbody tr', (trs) =>
      trs.find((tr) => tr.querySelector('td.content').textContent === 'Browser: 1号站 高温').querySelector('td.state').textContent,
    );
    assert.equal(state, 'raised, not confirmed');
    assert.ok((await sounds()) > before, 'a new unconfirmed alarm sounded');
    const summary = await page.$eval('#alarm-summary', (e) => e.textContent);
    assert.match(summary, /P1: 1/);
    assert.match(summary, /P3: 1/);
    assert.match(summary, /unconfirmed: 2$/);

    // The filter: words of content, tag or "p<priority>", on alarms and events.
    const visible = () => page.$$eval('#alarms tbody tr', (trs) => trs.filter((tr) => getComputedStyle(tr).display !== 'none').map((tr) => tr.cells[2].textContent));
    for (const [text, want] of [['overload', ['Browser: pump 3 overload']], ['高温 p1', ['Browser: 1号站 高温']], ['p2 高温', []]]) {
      await page.$eval('#filter', (i) => (i.value = ''));
      await page.type('#filter', text);
      assert.deepEqual(await visible(), want, `filter "${text}"`);
    }
    assert.equal(await page.$eval('#alarm-count', (e) => e.textContent), '(0 of 2)');
    await page.$eval('#filter', (i) => (i.value = ''));
    await page.type('#filter', ' ');
    assert.equal((await visible()).length, 2);

    // Muted: a new alarm makes no sound.
    await page.click('#mute');
    assert.equal(await page.$eval('#mute', (e) => e.textContent), 'sound off');
    const muted = await sounds();
    await svc.ctl({ cmd: 'alarm.add', alarms: [alarm('b3', 'Browser: muted alarm', 2, now)] });
    await page.waitForFunction(() => document.querySelector('#alarm-summary').textContent.includes('P2: 1'), { timeout: WAIT });
    assert.equal(await sounds(), muted);
    await page.click('#mute');
    await svc.ctl({ cmd: 'alarm.delete', uuids: ['b3'] });
    // Healthy running with a writing master: the data was never shown stale.
    assert.deepEqual((await page.evaluate(() => window.dataLog)).filter(([, t]) => t !== 'data: live'), []);

    await svc.ctl({ cmd: 'alarm.delete', uuids: ['b1'] });
    await page.waitForFunction(
      () => ![...document.querySelectorAll('#alarms td.content')].some((td) => td.textContent === 'Browser: pump 3 overload'),
      { timeout: WAIT },
    );
    assert.ok((await alarmContents()).includes('Browser: 1号站 高温'));
  });

  it('shows live values again after Redis restarts, without a reload', async () => {
    await redis.restart();
    await page.waitForFunction(() => document.querySelector('#redis').textContent.endsWith('unreachable')
      || document.querySelector('#values tr.stale'), { timeout: WAIT });
    await page.waitForFunction(() => document.querySelector('#redis').textContent.endsWith(': reachable'), { timeout: LONG });
    await svc.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.T101', value: 62.25, status: 0 });
    await waitForValue(POINT, '62.250', LONG);
    // The alarm list came back with the service's rewrite.
    await page.waitForFunction(
      () => [...document.querySelectorAll('#alarms td.content')].some((td) => td.textContent === 'Browser: 1号站 高温'),
      { timeout: LONG },
    );
    assert.equal(await page.evaluate(() => window.loadedOnce), true, 'the page was not reloaded');
  });

  it('shows live values again after the service restarts, without a reload', async () => {
    await svc.restart();
    await svc.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.T101', value: 63.75, status: 0 });
    await waitForValue(POINT, '63.750', LONG);
    await svc.ctl({ cmd: 'point.set', table: 'mix', tag: 'S02.MI.M301', value: 1, status: 0 });
    await waitForValue('S02.MI.3.M301', '1', LONG);
    assert.equal(await page.evaluate(() => window.loadedOnce), true, 'the page was not reloaded');
  });

  it('marks the data stale through a demotion and a kill -9 with promotion of the other node', async (t) => {
    const other = await new QorvaneProcess({ redisPort: redis.port, app: svc.app, node: 'node-b', role: 'slave' }).start();
    try {
      const chipOf = (node) => page.$eval(`#nodes [data-node="${svc.app}/${node}"]`, (e) => e.textContent).catch(() => '');
      await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.endsWith('slave · alive'), { timeout: WAIT }, `#nodes [data-node="${svc.app}/node-b"]`);
      const waitChip = (node, end) =>
        page.waitForFunction((sel, e) => document.querySelector(sel)?.textContent.endsWith(e), { timeout: WAIT }, `#nodes [data-node="${svc.app}/${node}"]`, end);
      await waitChip('web-test', 'master · writing');
      const staleWithin = async (what, from) => {
        await page.waitForFunction(() => document.querySelector('#data').textContent === 'data: STALE', { timeout: LONG, polling: 50 });
        const seconds = (Date.now() - from) / 1000;
        assert.equal(await page.$eval(`#values tr[data-key="${POINT}"]`, (tr) => tr.classList.contains('stale')), true);
        assert.equal(await page.$eval('#stale-banner', (e) => e.hidden), false);
        assert.match(await page.$eval('#alarms-section', (e) => e.className), /stale/);
        t.diagnostic(`${what}: stale after ${seconds.toFixed(1)} s (${await page.$eval('#stale-banner', (e) => e.textContent)})`);
        return seconds;
      };
      const times = {};

      // Demotion: the master becomes slave, no node writes.
      let at = Date.now();
      await svc.role(false);
      times.demotion = await staleWithin('demotion', at);
      assert.doesNotMatch(await chipOf('web-test'), /writing/);
      // node-b is promoted: live again, its values shown.
      at = Date.now();
      await other.role(true);
      await page.waitForFunction(() => document.querySelector('#data').textContent === 'data: live', { timeout: LONG });
      t.diagnostic(`promotion of node-b: live after ${((Date.now() - at) / 1000).toFixed(1)} s`);
      await setAnalog(other, 70.5);
      await waitForValue(POINT, '70.500', LONG);
      await waitChip('node-b', 'master · writing');

      // kill -9 of the writing node-b: its heartbeat stays (10 s expiry) but
      // ages; then node-a is promoted and takes the writes over.
      at = Date.now();
      await other.kill();
      times.crash = await staleWithin('kill -9 of the writer', at);
      await svc.role(true);
      at = Date.now();
      await page.waitForFunction(() => document.querySelector('#data').textContent === 'data: live', { timeout: 60000 });
      t.diagnostic(`takeover by node-a after the kill: live after ${((Date.now() - at) / 1000).toFixed(1)} s more`);
      await setAnalog(svc, 71.25);
      await waitForValue(POINT, '71.250', LONG);
      await waitChip('web-test', 'master · writing');
      assert.doesNotMatch(await chipOf('node-b'), /writing/);

      // Clean switch-overs (node-b back as slave, both switched at once),
      // there and back: the other node writes at once, the data is never
      // shown stale.
      await other.start();
      await waitChip('node-b', 'slave · alive');
      await page.evaluate(() => (window.dataLog = []));
      await Promise.all([svc.role(false), other.role(true)]);
      await waitChip('node-b', 'master · writing');
      await setAnalog(other, 72.5);
      await waitForValue(POINT, '72.500', LONG);
      await Promise.all([other.role(false), svc.role(true)]);
      await waitChip('web-test', 'master · writing');
      await setAnalog(svc, 73.5);
      await waitForValue(POINT, '73.500', LONG);
      await new Promise((r) => setTimeout(r, 6000)); // past both bounds of the rule
      assert.deepEqual((await page.evaluate(() => window.dataLog)).filter(([, text]) => text !== 'data: live'), [],
        'no stale mark during a clean switch-over');
      assert.equal(await page.evaluate(() => window.loadedOnce), true, 'the page was not reloaded');
    } finally {
      await other.cleanup();
    }
  });

  it('keeps its rows when one alarm changes among 10 000', async () => {
    const N = 10000;
    const t0 = Date.now() - N * 1000;
    for (let from = 0; from < N; from += 500) {
      const alarms = [];
      for (let i = from; i < from + 500; i++) {
        alarms.push({ uuid_base64: `m${i}`, content: `Mass alarm ${i}`, priority: 1 + (i % 4), logic_state: 0, alm_type: 1, location_id: 7, time_stamp: t0 + i * 1000 });
      }
      await svc.ctl({ cmd: 'alarm.add', alarms });
    }
    await page.waitForFunction((n) => document.querySelectorAll('#alarms tbody tr').length === n, { timeout: LONG, polling: 200 }, N);
    // Tag the rendered rows; an incremental change must leave them in place.
    await page.evaluate(() => document.querySelectorAll('#alarms tbody tr').forEach((tr) => (tr.kept = true)));
    await svc.ctl({ cmd: 'alarm.add', alarms: [{ uuid_base64: 'm-new', content: 'Mass alarm new', priority: 1, logic_state: 0, time_stamp: Date.now() }] });
    await svc.ctl({ cmd: 'alarm.delete', uuids: ['m17'] });
    await page.waitForFunction(
      (n) => {
        const rows = [...document.querySelectorAll('#alarms tbody tr')];
        return rows.length === n && !rows.some((tr) => tr.cells[2].textContent === 'Mass alarm 17');
      },
      { timeout: WAIT, polling: 100 },
      N,
    );
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#alarms tbody tr')].map((tr) => [tr.cells[2].textContent, tr.kept === true]),
    );
    const fresh = rows.filter(([, kept]) => !kept).map(([c]) => c);
    assert.deepEqual(fresh, ['Mass alarm new'], 'only the new alarm got a new row');
    // Priority order is still kept: the new priority-1 alarm is the newest of its priority.
    assert.equal(rows[0][0], 'Mass alarm new');
    assert.equal(await page.$eval('#alarm-count', (e) => e.textContent), `(${N})`);

    assert.deepEqual(pageErrors, [], 'the page threw no error');

    const dir = join(BINARY_DIR, 'web-artifacts');
    mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: join(dir, 'viewer.png') });
  });
});
