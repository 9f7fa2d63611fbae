// Data pages: the trend chart, overview, gameplay and feedback pages, first with stand-in replies
// (drawing and texts), then against the real endpoints.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SUPER, eventually, settled, shot, signInAs, withRealServer } from './harness.mjs';
import { ERRORS, FEEDBACK, GAMEPLAY, OVERVIEW, chartPoints, envelope } from './fixtures.mjs';
import { solidPng } from './png.mjs';

let server;
let page;
let su;
withRealServer((s) => ({ server, page, su } = s));

const toast = (text) => page.locator('.ant-message').getByText(text, { exact: true });
const api = (path) => (url) => url.pathname === `/admin/api${path}`;

// Stand-in replies for the endpoints a page calls; `replies` maps a path to data or a function
// of the request giving data.
async function standIn(replies) {
  for (const [path, data] of Object.entries(replies)) {
    await page.route(api(path), (route) =>
      route.fulfill(envelope(typeof data === 'function' ? data(route.request()) : data)),
    );
  }
}

async function chartGeometry() {
  const svg = page.getByTestId('trend-chart');
  await svg.waitFor();
  return svg.evaluate((el) => ({
    width: Number(el.getAttribute('width')),
    cx: [...el.querySelectorAll('circle')].map((c) => Number(c.getAttribute('cx'))),
    labels: [...el.querySelectorAll('text[data-label-index]')].map((t) => [Number(t.dataset.labelIndex), t.textContent]),
    grid: [...el.querySelectorAll('g[data-grid]')].map((g) => Number(g.dataset.grid)),
  }));
}

describe('trend chart (stand-in replies)', () => {
  test('one point is drawn in the middle', async () => {
    await standIn({ '/dashboard/chart': { type: 'new_devices', period: 'daily', points: [{ date: '2025-03-04', value: 37 }] } });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    const g = await chartGeometry();
    assert.equal(g.cx.length, 1);
    assert.equal(g.cx[0], 50 + (g.width - 70) / 2);
    assert.deepEqual(g.labels, [[0, '03-04']]);
    assert.deepEqual(g.grid, [0, 8, 16, 24, 32, 40]);
  });

  test('31 daily points are labelled every 4th day and the last; a point tells its date and value', async () => {
    const points = chartPoints(31);
    const requests = [];
    await standIn({
      '/dashboard/chart': (req) => {
        requests.push(Object.fromEntries(new URL(req.url()).searchParams));
        return { type: 'events', period: 'daily', points };
      },
    });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    const g = await chartGeometry();
    assert.equal(g.cx.length, 31);
    assert.equal(g.cx[0], 50);
    assert.equal(g.cx[30], g.width - 20);
    const want = [0, 4, 8, 12, 16, 20, 24, 28, 30].map((i) => [i, points[i].date.slice(5)]);
    assert.deepEqual(g.labels, want);
    const first = requests[0];
    assert.equal(first.type, 'new_devices');
    assert.equal(first.period, 'daily');
    assert.equal(first.source, 'player');
    assert.equal(first.version, '');
    const days = (Date.parse(first.end) - Date.parse(first.start)) / 86400000;
    assert.equal(days, 30);

    await page.locator('circle').nth(5).hover();
    const tip = page.getByTestId('chart-tooltip');
    assert.equal(await tip.innerText(), `${points[5].date}\n${points[5].value}`);
    await page.getByTestId('card-chart').scrollIntoViewIfNeeded();
    await shot(page, 'chart-31-points');
  });

  test('no points read 暂无数据', async () => {
    await standIn({ '/dashboard/chart': { type: 'events', period: 'daily', points: [] } });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    await page.getByTestId('card-chart').locator('.ant-empty-description').getByText('暂无数据').waitFor();
  });
});

describe('pages drawn from stand-in replies', () => {
  test('overview: figures, top events, cache note, error table', async () => {
    await standIn({
      '/dashboard/overview': OVERVIEW,
      '/dashboard/versions': ['1.0.9', '1.0.8'],
      '/dashboard/errors': ERRORS,
      '/dashboard/chart': { type: 'new_devices', period: 'daily', points: chartPoints(31) },
    });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    const devices = page.getByTestId('card-devices');
    await devices.getByText('1,234').or(devices.getByText('1234')).waitFor();
    for (const t of ['累计设备', '今日新增', '当前在线', '今日启动设备']) await devices.getByText(t).waitFor();
    await page.getByTestId('card-top-events').getByText('game_start').waitFor();
    assert.equal(await page.getByTestId('cache-note').innerText(), '数据缓存 1 分钟，可能存在延迟');
    const row = page.getByTestId('card-errors').locator('.ant-table-row');
    await row.getByText('NullReferenceException').waitFor();
    await row.getByText('03-04 09:30').waitFor();
    await row.getByText('03-04 09:30').hover();
    await page.locator('.ant-tooltip').getByText('UTC: 2025-03-04 01:30:00').waitFor();
    await page.mouse.move(0, 0);
    await shot(page, 'dashboard-data');

    await page.getByTestId('card-devices').getByLabel('最近 120 秒内有心跳的设备数（实时，不走缓存；心跳无平台信息，始终含测试设备）。').hover();
    await page.locator('.ant-tooltip').getByText('最近 120 秒内有心跳的设备数', { exact: false }).waitFor();
  });

  test('overview: missing figures show "-" and an empty error table its text', async () => {
    await standIn({ '/dashboard/overview': {}, '/dashboard/errors': [] });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    await page.getByTestId('card-errors').getByText('该范围内没有错误上报').waitFor();
    await page.getByTestId('card-top-events').getByText('今日暂无事件').waitFor();
    const values = await page.getByTestId('card-devices').locator('.ant-statistic-content').allInnerTexts();
    assert.deepEqual(values, ['-', '-', '-', '-']);
  });

  test('gameplay: battle-type labels, rates, durations, story options, buckets', async () => {
    const requests = [];
    await standIn({
      '/dashboard/gameplay': (req) => {
        requests.push(Object.fromEntries(new URL(req.url()).searchParams));
        return GAMEPLAY;
      },
      '/dashboard/versions': ['1.0.9'],
    });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/gameplay`);
    const battles = page.getByTestId('battles');
    const battleRow = (label) => battles.locator('.ant-table-row').filter({ hasText: label });
    await battleRow('比武切磋（OA）').waitFor();
    assert.deepEqual(await battleRow('比武切磋（OA）').locator('td').allInnerTexts(), ['比武切磋（OA）', '5', '3/1/1', '75%', '2分5秒']);
    assert.deepEqual(await battleRow('历练地图').locator('td').allInnerTexts(), ['历练地图', '2', '2/0/0', '100%', '45秒']);
    assert.deepEqual(await battleRow('门派吞并战（多人）').locator('td').allInnerTexts(), ['门派吞并战（多人）', '2', '0/0/2', '-', '-']);
    assert.deepEqual(await battleRow('brand_new').locator('td').allInnerTexts(), ['brand_new', '2', '1/1/0', '50%', '1分1秒']);
    const dispatch = page.getByTestId('dispatches').locator('.ant-table-row');
    assert.deepEqual(await dispatch.locator('td').allInnerTexts(), ['谈判交涉', '3', '2/1', '67%']);
    await page.getByTestId('progress-years').getByText('10 台').waitFor();
    await page.getByTestId('school-levels').getByText('3级').waitFor();

    const stories = page.getByTestId('stories');
    const qiyu = stories.locator('.ant-table-row').filter({ hasText: 'story_qiyu_01' });
    await qiyu.getByText('奇遇').waitFor();
    assert.deepEqual((await qiyu.locator('td').allInnerTexts()).slice(1), ['story_qiyu_01奇遇', '4', '3', '75%', '2']);
    const main = stories.locator('.ant-table-row').filter({ hasText: 'story_main_02' });
    assert.deepEqual((await main.locator('td').allInnerTexts()).slice(1), ['story_main_02', '0', '2', '-', '-']);
    await qiyu.locator('.ant-table-row-expand-icon').click();
    await stories.getByText('3 次（75%）').waitFor();
    await stories.getByText('1 次（25%）').waitFor();
    await shot(page, 'gameplay-data');

    assert.deepEqual(requests[0], { days: '30', source: 'player', version: '' });
    await page.getByLabel('时间范围').click();
    await page.locator('.ant-select-dropdown:visible').getByText('近 7 天').click();
    await eventually(() => assert.equal(requests.at(-1).days, '7'));
  });

  test('gameplay: empty lists read their texts', async () => {
    await standIn({ '/dashboard/gameplay': { battles: [], dispatches: [], stories: [], choices: [], progress_years: [], school_levels: [] } });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/gameplay`);
    await page.getByText('暂无战斗数据（需要客户端上报 battle_end）').waitFor();
    await page.getByText('暂无事务数据（需要客户端上报 dispatch_finish）').waitFor();
    await page.getByText('暂无剧情数据（需要客户端上报 story_event_start/end）').waitFor();
    assert.equal(await page.getByText('暂无数据（需要客户端上报 day_advanced / session_end）').count(), 2);
    await shot(page, 'gameplay-empty');
  });

  test('feedback: table, drawer with screenshot preview; no screenshot, no request', async () => {
    const plain = { ...FEEDBACK, id: 8, screenshot_path: '', log_tail: '', save_summary: '', contact: '', admin_note: '', category: '', status: 'in_progress' };
    const shots = [];
    await standIn({
      '/feedbacks': { list: [FEEDBACK, plain], page: 1, page_size: 20, total: 2 },
      '/feedbacks/7': FEEDBACK,
      '/feedbacks/8': plain,
    });
    await page.route(api('/feedbacks/7/screenshot'), (route) => {
      shots.push(route.request().headers().authorization);
      route.fulfill({ contentType: 'image/png', body: solidPng(320, 200, [22, 119, 255]) });
    });
    await page.route(api('/feedbacks/8/screenshot'), (route) => {
      shots.push('8');
      route.fulfill({ status: 404 });
    });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/feedbacks`);
    await page.getByText('共 2 条').waitFor();
    const cells = await page.locator('.ant-table-row').first().locator('td').allInnerTexts();
    assert.deepEqual(cells.slice(0, 2), ['7', 'Bug']);
    assert.equal(cells[5], '待处理');
    assert.equal(cells[6], '2025-03-04 09:30');
    const second = await page.locator('.ant-table-row').nth(1).locator('td').allInnerTexts();
    assert.deepEqual([second[1], second[5]], ['未分类', '处理中']);
    assert.equal(await page.locator('.ant-table-row').first().getByLabel('有截图').count(), 1);
    assert.equal(await page.locator('.ant-table-row').nth(1).getByLabel('有截图').count(), 0);
    await shot(page, 'feedbacks-data');

    await page.locator('.ant-table-row').first().getByText('查看').click();
    const drawer = page.locator('.ant-drawer').filter({ hasText: '反馈详情' });
    await drawer.getByTestId('screenshot').waitFor();
    await settled(drawer);
    assert.equal(shots[0], `Bearer ${su.token}`);
    await drawer.getByText('第3年 春 门派等级3').waitFor();
    await drawer.getByText('[2025-03-04 10:00:00] 运营: 已复现').waitFor();
    await drawer.getByText('2025-03-04 09:30:00').waitFor();
    const logBox = await drawer.getByTestId('log-tail').boundingBox();
    assert.ok(logBox.height <= 220.5, `log tail ${logBox.height}px high`);
    await shot(page, 'feedback-drawer');
    await drawer.getByTestId('screenshot').click();
    await page.locator('.ant-image-preview-img').or(page.locator('.ant-image-preview img')).first().waitFor();
    await shot(page, 'feedback-screenshot-preview');
    await page.keyboard.press('Escape');

    await drawer.locator('.ant-drawer-close').click();
    await page.locator('.ant-table-row').nth(1).getByText('查看').click();
    await drawer.getByText('未留').waitFor();
    await drawer.getByText('暂无处理记录（玩家无回执，此处仅供内部协作）').waitFor();
    assert.equal(await drawer.locator('.ant-descriptions-item-label').filter({ hasText: '截图' }).count(), 0);
    assert.equal(await drawer.locator('.ant-descriptions-item-label').filter({ hasText: '存档摘要' }).count(), 0);
    assert.equal(await drawer.getByTestId('log-tail').count(), 0);
    assert.deepEqual(shots.slice(1), []);
    const add = drawer.getByRole('button', { name: '添加记录' });
    assert.equal(await add.isDisabled(), true);
    await drawer.getByPlaceholder('补充处理记录，例如：已定位为存档兼容问题，下版本修复...').fill('   ');
    assert.equal(await add.isDisabled(), true);
    await shot(page, 'feedback-drawer-plain');
  });

  test('feedback filters go back to page 1 and the page size is kept', async () => {
    const requests = [];
    await standIn({
      '/feedbacks': (req) => {
        const p = Object.fromEntries(new URL(req.url()).searchParams);
        if (p.page_size !== '1') requests.push(p);
        return { list: [FEEDBACK], page: Number(p.page), page_size: Number(p.page_size), total: 95 };
      },
    });
    await signInAs(page, server, su);
    await page.goto(`${server.url}/feedbacks`);
    await page.getByText('共 95 条').waitFor();
    await page.locator('.ant-pagination-item-3').click();
    await page.locator('.ant-pagination-item-active').getByText('3').waitFor();
    await eventually(() => assert.equal(requests.at(-1).page, '3'));
    await page.getByPlaceholder('搜索反馈内容').fill('卡死');
    await page.getByPlaceholder('搜索反馈内容').press('Enter');
    await page.locator('.ant-pagination-item-active').getByText('1').waitFor();
    await eventually(() => assert.deepEqual(requests.at(-1), { page: '1', page_size: '20', keyword: '卡死' }));
    await page.locator('.ant-select').filter({ hasText: '状态筛选' }).click();
    await page.locator('.ant-select-dropdown:visible').getByText('处理中').click();
    await eventually(() =>
      assert.deepEqual(requests.at(-1), { page: '1', page_size: '20', keyword: '卡死', status: 'in_progress' }),
    );

    await page.locator('.ant-pagination-options .ant-select').click();
    await page.locator('.ant-select-dropdown:visible').getByText('50 条/页').click();
    await eventually(() => assert.equal(requests.at(-1).page_size, '50'));
    assert.equal(await page.evaluate(() => localStorage.getItem('feedback_page_size')), '50');
    await page.reload();
    await page.getByText('共 95 条').waitFor();
    await eventually(() => assert.equal(requests.at(-1).page_size, '50'));
  });
});

describe('against the real endpoints', () => {
  const nowSQL = "CONVERT_TZ(UTC_TIMESTAMP(3), '+00:00', '+08:00')";
  const event = (device, name, props) =>
    `('${device}', 's-${device}', '1.2.0', 'windows', '${name}', '${JSON.stringify(props)}', 0, ${nowSQL})`;
  const insertEvents = (rows) =>
    server.game(
      `INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at) VALUES ${rows.join(', ')};`,
    );

  test('overview after a demo seeding: cards, top events, chart, error table', async () => {
    insertEvents([
      event('e2e-err-1', 'client_error', { fp: 'fp-npe', type: 'NullReferenceException', msg: '对象引用未设置到对象的实例', scene: 'Battle' }),
      event('e2e-err-2', 'client_error', { fp: 'fp-npe', type: 'NullReferenceException', msg: '对象引用未设置到对象的实例', scene: 'Battle' }),
    ]);
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    await page.getByRole('button', { name: '生成演示数据' }).click();
    const confirm = page.locator('.ant-popover').filter({ hasText: '生成一批带 demo- 标记的假数据（设备/活跃/事件/反馈），24 小时后自动清除。确定？' });
    await confirm.getByRole('button', { name: /生\s*成/ }).click();
    const done = page.locator('.ant-message').getByText(/^演示数据已生成（42 设备 \/ \d+ 事件 \/ 6 反馈），将于 \d{4}-\d\d-\d\d \d\d:\d\d 自动清除$/);
    await done.waitFor({ timeout: 60000 });

    const devices = page.getByTestId('card-devices');
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-testid=card-devices] .ant-statistic-content')].every((e) => e.innerText !== '-'),
    );
    const total = Number((await devices.locator('.ant-statistic-content').first().innerText()).replace(/,/g, ''));
    assert.ok(total >= 42, `total devices ${total}`);
    await page.getByTestId('card-top-events').getByText('game_start').waitFor();
    const errRow = page.getByTestId('card-errors').locator('.ant-table-row').filter({ hasText: 'NullReferenceException' });
    assert.deepEqual((await errRow.locator('td').allInnerTexts()).slice(2, 6), ['Battle', '2', '2', '1.2.0']);
    const g = await chartGeometry();
    assert.equal(g.cx.length, 31);
    assert.ok(g.grid.at(-1) >= 1);
    await shot(page, 'dashboard-demo');

    await page.getByRole('button', { name: '清除演示数据' }).click();
    await toast('演示数据已清除').waitFor({ timeout: 60000 });
    server.game("DELETE FROM events WHERE device_id LIKE 'e2e-err-%';");
  });

  test('gameplay tables with the battle-type labels', async () => {
    insertEvents([
      event('e2e-gp-1', 'battle_end', { btype: 'oa_duel', result: 'win', duration_sec: 100 }),
      event('e2e-gp-1', 'battle_end', { btype: 'oa_duel', result: 'win', duration_sec: 150 }),
      event('e2e-gp-2', 'battle_end', { btype: 'oa_duel', result: 'lose', duration_sec: 125 }),
      event('e2e-gp-2', 'battle_end', { btype: 'sl_fight', result: 'giveup', duration_sec: 30 }),
      event('e2e-gp-1', 'dispatch_finish', { oa: '招揽弟子', result: 'success' }),
      event('e2e-gp-1', 'story_event_start', { id: 'st_1', qiyu: true }),
      event('e2e-gp-1', 'story_event_end', { id: 'st_1' }),
      event('e2e-gp-1', 'story_choice_made', { story_id: 'st_1', option_id: 'opt_x' }),
      event('e2e-gp-1', 'day_advanced', { date: 400 }),
      event('e2e-gp-2', 'session_end', { game_date: 10, school_level: 3 }),
    ]);
    await signInAs(page, server, su);
    await page.goto(`${server.url}/gameplay`);
    const battles = page.getByTestId('battles');
    const oa = battles.locator('.ant-table-row').filter({ hasText: '比武切磋（OA）' });
    await oa.waitFor();
    assert.deepEqual(await oa.locator('td').allInnerTexts(), ['比武切磋（OA）', '3', '2/1/0', '67%', '2分5秒']);
    assert.deepEqual(await battles.locator('.ant-table-row').filter({ hasText: '轮回战（爬塔）' }).locator('td').allInnerTexts(), [
      '轮回战（爬塔）',
      '1',
      '0/0/1',
      '-',
      '30秒',
    ]);
    await page.getByTestId('dispatches').getByText('招揽弟子').waitFor();
    await page.getByTestId('stories').getByText('奇遇').waitFor();
    await page.getByTestId('progress-years').getByText('第2年').waitFor();
    await page.getByTestId('school-levels').getByText('3级').waitFor();
    await shot(page, 'gameplay-real');
    server.game("DELETE FROM events WHERE device_id LIKE 'e2e-gp-%';");
  });

  test('feedback drawer: screenshot preview, a note, a status change', async () => {
    const file = 'fb_00112233445566778899aabbccddeeff.png';
    writeFileSync(join(server.uploads, file), solidPng(320, 200, [250, 140, 22]));
    server.game(
      `INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) VALUES ` +
        `('e2e-fb-1', '1.2.0', 'windows', 'bug', '读档后名字显示成问号', 'qq:1', '第2年', 'line1\\nline2', '${file}', 'open', '', ${nowSQL}, ${nowSQL}), ` +
        `('e2e-fb-2', '1.2.0', 'windows', 'suggestion', '希望增加一键派遣', '', '', '', '', 'open', '', ${nowSQL}, ${nowSQL});`,
    );
    const shots = [];
    page.on('request', (r) => r.url().includes('/screenshot') && shots.push(r.url()));
    await signInAs(page, server, su);
    await page.goto(`${server.url}/feedbacks`);
    const row = page.locator('.ant-table-row').filter({ hasText: '读档后名字显示成问号' });
    await row.getByText('查看').click();
    const drawer = page.locator('.ant-drawer').filter({ hasText: '反馈详情' });
    await drawer.getByTestId('screenshot').waitFor();
    await settled(drawer);
    await drawer.getByTestId('screenshot').click();
    await page.locator('.ant-image-preview-img').or(page.locator('.ant-image-preview img')).first().waitFor();
    await page.keyboard.press('Escape');

    await drawer.getByPlaceholder('补充处理记录，例如：已定位为存档兼容问题，下版本修复...').fill('  已定位为存档兼容问题  ');
    await drawer.getByRole('button', { name: '添加记录' }).click();
    await toast('已添加处理记录').waitFor();
    await drawer.getByTestId('admin-note').getByText(new RegExp(`^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ${SUPER.name}: 已定位为存档兼容问题$`)).waitFor();
    assert.equal(await drawer.getByPlaceholder('补充处理记录，例如：已定位为存档兼容问题，下版本修复...').inputValue(), '');

    await drawer.getByLabel('修改状态').click();
    await page.locator('.ant-select-dropdown:visible').getByText('处理中').click();
    await toast('已更新为「处理中」').waitFor();
    await row.getByText('处理中').waitFor();
    await shot(page, 'feedback-real');
    assert.equal(server.game("SELECT status FROM feedbacks WHERE device_id = 'e2e-fb-1';").trim(), 'in_progress');

    await drawer.locator('.ant-drawer-close').click();
    const before = shots.length;
    await page.locator('.ant-table-row').filter({ hasText: '希望增加一键派遣' }).getByText('查看').click();
    await drawer.getByText('希望增加一键派遣').waitFor();
    assert.equal(await drawer.locator('.ant-descriptions-item-label').filter({ hasText: '截图' }).count(), 0);
    assert.equal(shots.length, before);
    server.game("DELETE FROM feedbacks WHERE device_id LIKE 'e2e-fb-%';");
  });

  test('cohort retention table: shares, empty cells of days to come, source and days', async () => {
    // Business days (Asia/Shanghai) counted back from today, and instants written as the
    // server stores them: wall-clock time of its own zone, which it shares with this process.
    const day = (back) => new Date(Date.now() + 8 * 3600e3 - back * 86400e3).toISOString().slice(0, 10);
    const at = (d, time) => {
      const t = new Date(Date.parse(`${d}T${time}+08:00`));
      const p = (n, w = 2) => String(n).padStart(w, '0');
      return `'${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())}.${p(t.getMilliseconds(), 3)}'`;
    };
    const cohort = day(8);
    const device = (id, platform, time) => `('${id}', ${at(cohort, time)}, ${at(cohort, time)}, '1.2.0', '${platform}')`;
    server.game(
      'INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES ' +
        [
          device('e2e-ret-a', 'Windows', '00:00:00.000'),
          device('e2e-ret-b', 'Android', '12:00:00.000'),
          device('e2e-ret-c', 'Android', '23:59:59.999'),
          device('e2e-ret-e', 'WindowsEditor', '12:00:00.000'),
        ].join(', ') +
        '; INSERT INTO daily_active (device_id, date) VALUES ' +
        [
          ['a', 7], // D1
          ['b', 7], // D1
          ['c', 6], // D2: no day of the table
          ['a', 1], // D7
          ['e', 7], // D1, counted with the test devices only
        ]
          .map(([id, back]) => `('e2e-ret-${id}', '${day(back)}')`)
          .join(', ') +
        ';',
    );
    await signInAs(page, server, su);
    await page.goto(`${server.url}/dashboard`);
    const card = page.getByTestId('card-retention');
    const cells = (date) => card.locator('.ant-table-row').filter({ hasText: date }).locator('td').allInnerTexts();
    await eventually(async () => assert.deepEqual(await cells(cohort), [cohort, '3', '66.7%', '33.3%', '']));
    // Newest first: today's cohort has no cell that has come, yesterday's has its D1 (no devices: "-").
    assert.deepEqual(await card.locator('.ant-table-row').first().locator('td').allInnerTexts(), [day(0), '0', '', '', '']);
    assert.deepEqual(await cells(day(1)), [day(1), '0', '-', '', '']);
    await card.scrollIntoViewIfNeeded();
    await shot(page, 'dashboard-retention');

    await page.getByLabel('数据来源').click();
    await page.locator('.ant-select-dropdown:visible').getByText('含测试数据').click();
    await eventually(async () => assert.deepEqual(await cells(cohort), [cohort, '4', '75.0%', '25.0%', '']));

    await card.getByLabel('留存范围').click();
    await page.locator('.ant-select-dropdown:visible').getByText('近 7 天').click();
    await eventually(async () => assert.equal(await card.locator('.ant-table-row').count(), 7));
    assert.equal(await card.locator('.ant-table-row').filter({ hasText: cohort }).count(), 0);
    server.game("DELETE FROM devices WHERE device_id LIKE 'e2e-ret-%'; DELETE FROM daily_active WHERE device_id LIKE 'e2e-ret-%';");
  });
});
