// The page in a real browser (Debian's chromium, headless) on the gateway,
// the qorvane binary and a redis-server: what the control socket changes
// shows on the page, also across Redis and service restarts, without reload.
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
        return td && td.textContent === want && !td.parentElement.classList.contains('stale');
      },
      { timeout, polling: 50 },
      valueCell(address),
      text,
    );
  }
  const alarmContents = () => page.$$eval('#alarms tbody td.content', (tds) => tds.map((td) => td.textContent));

  it('shows the link, Redis and a value set through the control socket', async () => {
    await page.waitForFunction(() => document.querySelector('#redis').textContent.endsWith('reachable'), { timeout: WAIT });
    assert.equal(await page.$eval('#link', (e) => e.textContent), 'viewer: live');
    await svc.ctl({ cmd: 'point.set', table: 'analog', tag: 'S01.AI.T101', value: 61.5, status: 0 });
    await waitForValue(POINT, '61.500000');
    const row = await page.$eval(`#values tr[data-key="${POINT}"]`, (tr) => [...tr.cells].map((c) => c.textContent));
    assert.equal(row[1], '1号站 室内温度');
    assert.equal(row[3], 'good');
    assert.match(row[4], /^\d+ s$/);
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
    assert.equal(await page.$eval('#values tr[data-key="S02.MI.3.M301"] td.quality', (td) => td.textContent), 'status 3');
  });

  it('shows a raised alarm, sorts by priority, and drops a deleted one', async () => {
    const now = Date.now();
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
    await waitForValue(POINT, '62.250000', LONG);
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
    await waitForValue(POINT, '63.750000', LONG);
    await svc.ctl({ cmd: 'point.set', table: 'mix', tag: 'S02.MI.M301', value: 1, status: 0 });
    await waitForValue('S02.MI.3.M301', '1', LONG);
    assert.equal(await page.evaluate(() => window.loadedOnce), true, 'the page was not reloaded');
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
