// CSV downloads against the real server: the button sends the table's filters with the token, and
// the file is what the table shows (byte-order mark, the console's column titles, its texts).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { shot, signInAs, withRealServer } from './harness.mjs';

let server;
let page;
let su;
withRealServer((s) => ({ server, page, su } = s));

const BOM = '\uFEFF';

// Clicks the button and reads the downloaded file: its suggested name and its text.
async function download(testId) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByTestId(testId).click()]);
  return { name: file.suggestedFilename(), text: readFileSync(await file.path(), 'utf8') };
}

describe('CSV downloads', () => {
  test('feedback: the filtered list, as the table shows it', async () => {
    const nowSQL = "CONVERT_TZ(UTC_TIMESTAMP(3), '+00:00', '+08:00')";
    server.game(
      `INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, status, created_at, updated_at) VALUES ` +
        `('e2e-x-1', '1.2.0', 'windows', 'bug', '=读档后, 名字显示成"问号"', '', 'in_progress', ${nowSQL}, ${nowSQL}), ` +
        `('e2e-x-2', '', '', 'suggestion', '希望增加一键派遣', 'qq:1', 'open', ${nowSQL}, ${nowSQL});`,
    );
    const requests = [];
    page.on('request', (r) => r.url().includes('/feedbacks/export') && requests.push(r));
    await signInAs(page, server, su);
    await page.goto(`${server.url}/feedbacks`);
    await page.locator('.ant-select').filter({ hasText: '状态筛选' }).click();
    await page.locator('.ant-select-dropdown:visible').getByText('处理中').click();
    const row = page.locator('.ant-table-row').filter({ hasText: '读档后' });
    await row.waitFor();
    await page.locator('.ant-table-row').filter({ hasText: '希望增加一键派遣' }).waitFor({ state: 'detached' });
    await shot(page, 'export-feedback-filtered');

    const { name, text } = await download('export-feedbacks');
    assert.equal(name, '反馈列表.csv');
    assert.equal(new URL(requests.at(-1).url()).searchParams.get('status'), 'in_progress');
    assert.ok(requests.at(-1).headers().authorization?.startsWith('Bearer '));
    assert.ok(text.startsWith(BOM), 'starts with the byte-order mark');
    const lines = text.slice(1).split('\r\n');
    assert.equal(lines[0], 'ID,类别,内容,版本,平台,状态,提交时间,设备,联系方式');
    // Only the filtered row, its cells as the row on screen shows them (the content made inert
    // and quoted for its comma and quotes).
    const cells = await row.locator('td').allInnerTexts();
    const [id, category, , version, platform, status, created] = cells;
    assert.equal(lines[1], `${id},${category},"'=读档后, 名字显示成""问号""",${version},${platform},${status},${created},e2e-x-1,未留`);
    assert.deepEqual(lines.slice(2), ['']);
    server.game("DELETE FROM feedbacks WHERE device_id LIKE 'e2e-x-%';");
  });

  test('change log: the header and an entry as the table shows it', async () => {
    server.admin(
      "INSERT INTO audit_logs (admin_id, admin_name, action, target_type, target_id, client_ip, detail, created_at) " +
        "VALUES (1, '甲', 'feedback.status', 'feedback', '7', '198.51.100.1', '{\"status\":\"resolved\"}', UNIX_TIMESTAMP());",
    );
    await signInAs(page, server, su);
    await page.goto(`${server.url}/audit-logs`);
    const row = page.locator('.ant-table-row').filter({ hasText: '修改反馈状态' });
    await row.waitFor();
    const { name, text } = await download('export-audit');
    assert.equal(name, '操作日志.csv');
    const lines = text.slice(1).split('\r\n');
    assert.equal(lines[0], '时间,操作人,操作,对象,详情,来源 IP');
    const cells = (await row.locator('td').allInnerTexts()).map((c) => c.replace(/\s+/g, ' ').trim());
    assert.ok(lines.includes(cells.join(',')), `${cells.join(',')} in\n${text}`);
    await shot(page, 'export-audit');
  });

  test('gameplay and overview tables: rows as shown, one download per table', async () => {
    const nowSQL = "CONVERT_TZ(UTC_TIMESTAMP(3), '+00:00', '+08:00')";
    const event = (device, name, props) =>
      `('${device}', 's-${device}', '1.2.0', 'windows', '${name}', '${JSON.stringify(props)}', 0, ${nowSQL})`;
    server.game(
      `INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at) VALUES ` +
        [
          event('e2e-xg-1', 'battle_end', { btype: 'oa_duel', result: 'win', duration_sec: 100 }),
          event('e2e-xg-2', 'battle_end', { btype: 'oa_duel', result: 'lose', duration_sec: 150 }),
          event('e2e-xg-1', 'client_error', { fp: 'fp-x', type: 'NullReferenceException', msg: '对象引用未设置', scene: 'Battle' }),
        ].join(', ') +
        ';',
    );
    await signInAs(page, server, su);
    await page.goto(`${server.url}/gameplay`);
    const row = page.getByTestId('battles').locator('.ant-table-row').filter({ hasText: '比武切磋（OA）' });
    await row.waitFor();
    const battles = await download('export-battles');
    assert.equal(battles.name, '战斗胜率.csv');
    const lines = battles.text.slice(1).split('\r\n');
    assert.equal(lines[0], '战斗类型,场次,胜/负/弃,胜率,场均时长');
    assert.equal(lines[1], (await row.locator('td').allInnerTexts()).join(','));
    await shot(page, 'export-gameplay');

    await page.goto(`${server.url}/dashboard`);
    const err = page.getByTestId('card-errors').locator('.ant-table-row').filter({ hasText: 'NullReferenceException' });
    await err.waitFor();
    const errors = await download('export-errors');
    assert.equal(errors.name, '错误榜.csv');
    const errLines = errors.text.slice(1).split('\r\n');
    assert.equal(errLines[0], '类型,消息,场景,会话数,设备数,版本,最后出现');
    assert.equal(errLines[1], (await err.locator('td').allInnerTexts()).join(','));
    const retention = await download('export-retention');
    assert.equal(retention.name, '新增留存.csv');
    assert.equal(retention.text.slice(1).split('\r\n')[0], '首日,新增设备,次日留存,7 日留存,30 日留存');
    await shot(page, 'export-dashboard');
    server.game("DELETE FROM events WHERE device_id LIKE 'e2e-xg-%';");
  });
});
