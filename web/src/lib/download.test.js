import { expect, it } from 'vitest';
import { blobErrorText, dispositionName } from './download';

it.each([
  [`attachment; filename="feedbacks.csv"; filename*=UTF-8''%E5%8F%8D%E9%A6%88%E5%88%97%E8%A1%A8.csv`, '反馈列表.csv'],
  ['attachment; filename="errors.csv"', 'errors.csv'],
  [`attachment; filename="a.csv"; filename*=UTF-8''%E5%ZZ.csv`, 'a.csv'],
  [undefined, 'fallback.csv'],
  ['attachment', 'fallback.csv'],
])('name of %s', (header, name) => {
  expect(dispositionName(header, 'fallback.csv')).toBe(name);
});

it('reads the envelope out of a failed blob reply', async () => {
  const reply = (text) => ({ response: { data: new Blob([text]) } });
  expect(await blobErrorText(reply('{"code":400001,"message":"日期格式应为 YYYY-MM-DD"}'), 'x')).toBe('日期格式应为 YYYY-MM-DD');
  expect(await blobErrorText(reply('not json'), '导出失败')).toBe('导出失败');
  expect(await blobErrorText(new Error('network'), '导出失败')).toBe('导出失败');
});
