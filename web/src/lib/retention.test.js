import { expect, it } from 'vitest';
import { cohortRows, retentionCell } from './retention';

it.each([
  [{ active: 1, rate: 0.5 }, 2, '50.0%'],
  [{ active: 2, rate: 2 / 3 }, 3, '66.7%'],
  [{ active: 1, rate: 0.0004 }, 2500, '0.0%'],
  [{ active: 1, rate: 0.00051 }, 1961, '0.1%'],
  [{ active: 3, rate: 1 }, 3, '100.0%'],
  [{ active: 0, rate: 0 }, 4, '0.0%'],
  [{ active: 0, rate: 0 }, 0, '-'],
  [null, 5, ''],
  [undefined, 5, ''],
  [null, 0, ''],
])('cell %j of %i new devices reads %j', (cell, fresh, want) => {
  expect(retentionCell(cell, fresh)).toBe(want);
});

it('rows newest first, anything but a list as none', () => {
  const data = [{ date: '2025-03-01' }, { date: '2025-03-02' }];
  expect(cohortRows(data).map((r) => r.date)).toEqual(['2025-03-02', '2025-03-01']);
  expect(data[0].date).toBe('2025-03-01');
  expect(cohortRows(null)).toEqual([]);
  expect(cohortRows({})).toEqual([]);
});
