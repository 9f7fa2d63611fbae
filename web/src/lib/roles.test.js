import { expect, it } from 'vitest';
import { atLeastOperator, isSuperAdmin, roleRank } from './roles';

it.each([
  ['super_admin', 1, true, true],
  ['operator', 2, true, false],
  ['viewer', 3, false, false],
  [undefined, 3, false, false],
  ['', 3, false, false],
  ['unknown', 3, false, false],
  ['Super_Admin', 3, false, false],
])('role %s', (role, rank, operator, superAdmin) => {
  expect(roleRank(role)).toBe(rank);
  expect(atLeastOperator(role)).toBe(operator);
  expect(isSuperAdmin(role)).toBe(superAdmin);
});
