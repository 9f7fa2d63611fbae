// The alerts page in Debian's Chromium against the real server: a bug report sent to a loopback
// receiver and to a webhook that is down, listed with their delivery states for super admins only.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { SUPER, Server, eventually, launchBrowser, shot, signInAs } from './harness.mjs';

let server;
let browser;
let page;
let receiver;
const received = [];

const listen = (srv) => new Promise((r) => srv.listen(0, '127.0.0.1', () => r(srv.address().port)));

before(async () => {
  receiver = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      received.push({ headers: req.headers, body });
      res.end('ok');
    });
  });
  const port = await listen(receiver);
  // A port nothing listens on: the second webhook is down.
  const gone = createServer();
  const deadPort = await listen(gone);
  await new Promise((r) => gone.close(r));
  server = await new Server().start(
    `alerts:\n  interval_seconds: 1\n  max_attempts: 1\n  webhooks:\n` +
      `    - {name: 运维群, url: "http://127.0.0.1:${port}/hook", secret: page-s3cret}\n` +
      `    - {name: 备用通道, url: "http://127.0.0.1:${deadPort}/hook", events: [bug_feedback]}\n`,
  );
  browser = await launchBrowser();
});

after(async () => {
  const violations = browser?.violations ?? [];
  await browser?.close();
  await server?.stop();
  receiver?.close();
  assert.deepEqual(violations, [], 'no page broke the content policy');
});

beforeEach(async () => {
  page = await browser.context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`${server.url}/login`);
  await page.evaluate(() => localStorage.clear());
});

afterEach(async () => {
  await page.close();
});

describe('alerts', () => {
  test('a bug report is delivered to one webhook and given up on the other; the page lists both', async () => {
    const su = await server.login(SUPER.phone, SUPER.password);
    // After the job's first run, which only notes what is stored.
    await new Promise((r) => setTimeout(r, 1500));
    server.game(
      "INSERT INTO feedbacks (device_id, category, content, status, created_at, updated_at) " +
        "VALUES ('dev-page', 'bug', '背包打不开', 'open', NOW(3), NOW(3))",
    );
    await eventually(async () => {
      const r = await server.api('GET', '/alerts', undefined, su.token);
      assert.equal(r.json.data.total, 2);
      assert.deepEqual(r.json.data.list.map((d) => d.status).sort(), ['delivered', 'failed']);
    }, 20000);
    assert.equal(received.length, 1);
    assert.match(received[0].headers['x-signature-256'], /^sha256=[0-9a-f]{64}$/);

    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    await page.locator('.ant-layout-sider').getByText('告警记录').click();
    await page.waitForURL('**/alerts');
    const delivered = page.locator('.ant-table-row').filter({ hasText: '运维群' });
    const failed = page.locator('.ant-table-row').filter({ hasText: '备用通道' });
    await delivered.waitFor();
    const ok = await delivered.innerText();
    for (const part of ['Bug 反馈', '已送达', '1']) assert.ok(ok.includes(part), `${part} in ${ok}`);
    const bad = await failed.innerText();
    for (const part of ['已放弃', 'connect']) assert.ok(bad.includes(part), `${part} in ${bad}`);
    const text = await page.locator('.ant-table').innerText();
    assert.ok(!text.includes('page-s3cret'));
    assert.ok(!text.includes('/hook'));
    await shot(page, 'alerts');
  });

  test('an operator has no menu entry, and the page and its route refuse them', async () => {
    const operator = await server.createAdmin('运营庚', '13900000991', 'operator');
    const r = await server.api('GET', '/alerts', undefined, operator.token);
    assert.equal(r.status, 403);
    assert.deepEqual(r.json, { code: 403001, message: '权限不足' });
    await signInAs(page, server, operator);
    await page.goto(`${server.url}/alerts`);
    await page.locator('.ant-message').getByText('权限不足', { exact: true }).waitFor();
    assert.equal(await page.locator('.ant-table-row').count(), 0);
    assert.equal(await page.locator('.ant-layout-sider').getByText('告警记录').count(), 0);
    await shot(page, 'alerts-operator');
  });
});
