// The operators' drawers against the real server: a device's timeline opened from a feedback,
// and an error's detail opened from the overview's error report, leading to a device's timeline.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, settled, shot, signInAs, withRealServer } from './harness.mjs';

let server;
let page;
let su;
withRealServer((s) => ({ server, page, su } = s));

// An instant as the server stores it: wall-clock time of its zone, which it shares with this process.
function wall(ms) {
  const t = new Date(ms);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `'${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())}.${p(t.getMilliseconds(), 3)}'`;
}

const MIN = 60e3;

function event(device, session, name, props, ms, version = '1.2.0', platform = 'Android') {
  const p = props === null ? 'NULL' : `'${JSON.stringify(props).replace(/'/g, "\\'")}'`;
  return `('${device}', '${session}', '${version}', '${platform}', '${name}', ${p}, ${Math.floor(ms / 1000)}, ${wall(ms)})`;
}

const insertEvents = (rows) =>
  server.game(
    'INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at) VALUES ' +
      rows.join(', ') +
      ';',
  );

describe('operator drawers against the real endpoints', () => {
  test('a feedback opens its device timeline around the report, grouped by session, the report marked', async () => {
    const reported = Date.now() - 3 * 3600e3;
    server.game(
      `INSERT INTO feedbacks (device_id, app_version, platform, category, content, status, created_at, updated_at)
       VALUES ('e2e-tl-dev', '1.2.0', 'Android', 'bug', '打开背包就闪退', 'open', ${wall(reported)}, ${wall(reported)});`,
    );
    const long = { inventory: Array.from({ length: 12 }, (_, i) => ({ slot: i, item: `item_${i}` })) };
    insertEvents([
      event('e2e-tl-dev', 'sess-A', 'game_start', { from: 'launcher' }, reported - 40 * MIN),
      event('e2e-tl-dev', 'sess-A', 'bag_open', long, reported - 2 * MIN),
      event('e2e-tl-dev', 'sess-A', 'client_error', { fp: 'bag-crash', type: 'NullRef' }, reported - 1 * MIN),
      event('e2e-tl-dev', 'sess-B', 'game_start', null, reported + 20 * MIN),
      event('e2e-tl-dev', 'sess-B', 'too_late', {}, reported + 90 * MIN), // outside the hour after
      event('e2e-tl-other', 'sess-X', 'other_device', {}, reported),
    ]);
    await signInAs(page, server, su);
    await page.goto(`${server.url}/feedbacks`);
    await page.locator('.ant-table-row').filter({ hasText: '打开背包就闪退' }).getByText('查看').click();
    const drawer = page.locator('.ant-drawer').filter({ hasText: '反馈详情' });
    await settled(drawer);
    await drawer.getByTestId('open-device-timeline').click();

    // The timeline's drawer opens within the feedback's: the last one holding its title.
    const tl = page.locator('.ant-drawer').filter({ hasText: '设备事件' }).last();
    await tl.getByTestId('timeline-event').first().waitFor();
    await settled(tl);
    // Newest first, in two sessions; the mark sits between the last event after the report and
    // the first before it.
    const names = await tl.getByTestId('timeline-event').locator('strong').allInnerTexts();
    assert.deepEqual(names, ['game_start', 'client_error', 'bag_open', 'game_start']);
    const sessions = await tl.getByTestId('timeline-session').evaluateAll((els) =>
      els.map((el) => el.querySelectorAll('[data-testid="timeline-event"]').length),
    );
    assert.deepEqual(sessions, [1, 3]);
    const order = await tl
      .locator('[data-testid="timeline-event"] strong, [data-testid="timeline-mark"] .ant-tag')
      .allInnerTexts();
    assert.deepEqual(order, ['game_start', '反馈提交', 'client_error', 'bag_open', 'game_start']);
    // Long props start collapsed and open on request.
    const bag = tl.getByTestId('timeline-event').filter({ hasText: 'bag_open' });
    assert.match(await bag.getByTestId('event-props').innerText(), /…$/);
    await shot(page, 'timeline-from-feedback');
    await bag.getByRole('button', { name: '展开全部' }).click();
    assert.match(await bag.getByTestId('event-props').innerText(), /item_11/);
    await shot(page, 'timeline-from-feedback-expanded');
    server.game("DELETE FROM events WHERE device_id LIKE 'e2e-tl-%'; DELETE FROM feedbacks WHERE device_id = 'e2e-tl-dev';");
  });

  test('an error row opens its detail; an occurrence opens its device timeline with the occurrence marked', async () => {
    const now = Date.now();
    const rows = [];
    for (let i = 0; i < 6; i++) {
      const platform = i % 3 === 0 ? 'iOS' : 'Android';
      const version = i < 4 ? '1.3.0' : '1.2.0';
      rows.push(
        event(`e2e-err-${i % 3}`, `s${i}`, 'client_error', { fp: 'e2e-fp', type: 'IndexOutOfRange', msg: '背包越界', scene: 'Bag', i }, now - (i + 1) * MIN, version, platform),
      );
    }
    rows.push(event('e2e-err-1', 's1', 'bag_open', { slot: 3 }, now - 2.5 * MIN));
    insertEvents(rows);
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    const report = page.getByTestId('card-errors');
    await report.locator('.ant-table-row').filter({ hasText: '背包越界' }).click();
    const detail = page.locator('.ant-drawer').filter({ hasText: '错误详情' });
    await detail.getByTestId('detail-latest').waitFor();
    await settled(detail);
    assert.equal(await detail.getByTestId('detail-occurrences').locator('.ant-statistic-content-value').innerText(), '6');
    assert.equal(await detail.getByTestId('detail-devices').locator('.ant-statistic-content-value').innerText(), '3');
    const shares = async (id) =>
      detail.getByTestId(id).locator('.ant-table-row').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));
    assert.deepEqual(await shares('detail-versions'), [['1.3.0', '4', '66.7%'], ['1.2.0', '2', '33.3%']]);
    assert.deepEqual(await shares('detail-platforms'), [['Android', '4', '66.7%'], ['iOS', '2', '33.3%']]);
    assert.equal(await detail.getByTestId('trend-chart').locator('circle').count(), 30);
    assert.equal(await detail.getByTestId('detail-latest').locator('.ant-table-row').count(), 6);
    await shot(page, 'error-detail');

    // Events of the last minutes: the server's figures read them live (older ones inserted now
    // would land in periods it has already summed). The second latest occurrence: e2e-err-1 at
    // now - 2 min.
    await detail.getByTestId('occurrence-device').nth(1).click();
    const tl = page.locator('.ant-drawer').filter({ hasText: '设备事件' }).last();
    await tl.getByTestId('timeline-event').first().waitFor();
    await settled(tl);
    await eventually(async () => {
      const order = await tl
        .locator('[data-testid="timeline-event"] strong, [data-testid="timeline-mark"] .ant-tag')
        .allInnerTexts();
      assert.deepEqual(order, ['该次错误', 'client_error', 'bag_open', 'client_error']);
    });
    await shot(page, 'timeline-from-error');
    server.game("DELETE FROM events WHERE device_id LIKE 'e2e-err-%';");
  });

  test('a viewer sees the figures of an error, not the devices behind it', async () => {
    insertEvents([event('e2e-v-1', 's', 'client_error', { fp: 'e2e-viewer', msg: '观察员可见' }, Date.now() - 1 * MIN)]);
    const viewer = await server.createAdmin('观察员乙', '13800000009', 'viewer');
    await signInAs(page, server, viewer);
    await page.goto(`${server.url}/dashboard`);
    await page.getByTestId('card-errors').locator('.ant-table-row').filter({ hasText: '观察员可见' }).click();
    const detail = page.locator('.ant-drawer').filter({ hasText: '错误详情' });
    await detail.getByText('观察员不能查看单台设备的上报内容').waitFor();
    assert.equal(await detail.getByTestId('detail-latest').count(), 0);
    const r = await server.api('GET', '/devices/e2e-v-1/events', undefined, viewer.token);
    assert.equal(r.status, 403);
    server.game("DELETE FROM events WHERE device_id LIKE 'e2e-v-%';");
  });
});
