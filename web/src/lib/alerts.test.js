import { expect, it } from 'vitest';
import { kindTag, statusTag, subjectText } from './alerts';

it.each([
  ['bug_feedback', '42', '反馈 #42'],
  ['new_error', 'NullRef@Town.cs:12', 'NullRef@Town.cs:12'],
  ['error_spike', 'fp-1', 'fp-1'],
  ['new_error', '', '-'],
])('subject of %s %s', (kind, subject, want) => {
  expect(subjectText(kind, subject)).toBe(want);
});

it('labels, unknown ones as they are', () => {
  expect(kindTag('error_spike').label).toBe('错误激增');
  expect(kindTag('other')).toEqual({ label: 'other', color: 'default' });
  expect(statusTag('failed').label).toBe('已放弃');
  expect(statusTag('delivered').color).toBe('green');
  expect(statusTag(undefined)).toEqual({ label: '-', color: 'default' });
});
