import { expect, it } from 'vitest';
import { actionTag, detailText, targetText } from './audit';

it.each([
  ['admin.create', { name: '张三', phone: '139', role: 'viewer' }, '张三（139，观察员）'],
  ['admin.role', { name: 'op', from: 'operator', to: 'viewer' }, 'op：运营管理员 → 观察员'],
  ['admin.role', { name: 'op', from: 'odd', to: 'viewer' }, 'op：odd → 观察员'],
  ['admin.password_reset', { name: 'op' }, '为 op 重置'],
  ['admin.password_set', {}, '-'],
  ['feedback.status', { status: 'resolved' }, '状态改为「已解决」'],
  ['feedback.note', { admin_name: 'a', content: '已定位' }, '已定位'],
  ['demo.seed', { devices: 42, events: 9, feedbacks: 6, purge_at: 'x' }, '设备 42，事件 9，反馈 6'],
  ['demo.purge', null, '-'],
  ['other.thing', { a: 1 }, '{"a":1}'],
  ['admin.create', 'not an object', '-（-，-）'],
])('detail of %s', (action, detail, want) => {
  expect(detailText(action, detail)).toBe(want);
});

it('labels and objects', () => {
  expect(actionTag('admin.delete').label).toBe('删除管理员');
  expect(actionTag('new.action')).toEqual({ label: 'new.action', color: 'default' });
  expect(targetText('admin', '7')).toBe('管理员 #7');
  expect(targetText('demo_data', '')).toBe('演示数据');
  expect(targetText('', '')).toBe('-');
});
