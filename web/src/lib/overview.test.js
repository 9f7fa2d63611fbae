import { expect, it } from 'vitest';
import { cacheNote, figure } from './overview';

it.each([
  [60, '数据缓存 1 分钟，可能存在延迟'],
  [89, '数据缓存 1 分钟，可能存在延迟'],
  [90, '数据缓存 2 分钟，可能存在延迟'],
  [300, '数据缓存 5 分钟，可能存在延迟'],
  [59, '数据缓存 59 秒，可能存在延迟'],
  [0, '数据缓存 0 秒，可能存在延迟'],
  [undefined, ''],
  [null, ''],
])('cache note for %s', (ttl, want) => {
  expect(cacheNote(ttl)).toBe(want);
});

it('missing figures show "-"', () => {
  expect(figure(undefined)).toBe('-');
  expect(figure(0)).toBe(0);
});
