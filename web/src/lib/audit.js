// Labels of the change log: actions, object types and a one-line reading of each entry's detail.
import { ROLE_TAGS } from './roles';
import { statusTag } from './feedback';

export const ACTION_TAGS = {
  'admin.create': { label: '创建管理员', color: 'green' },
  'admin.delete': { label: '删除管理员', color: 'red' },
  'admin.role': { label: '修改角色', color: 'blue' },
  'admin.password_reset': { label: '重置密码', color: 'orange' },
  'admin.password_set': { label: '设置个人密码', color: 'gold' },
  'feedback.status': { label: '修改反馈状态', color: 'cyan' },
  'feedback.note': { label: '添加处理记录', color: 'geekblue' },
  'demo.seed': { label: '生成演示数据', color: 'purple' },
  'demo.purge': { label: '清除演示数据', color: 'magenta' },
};

export const ACTION_OPTIONS = Object.entries(ACTION_TAGS).map(([value, t]) => ({ value, label: t.label }));

export const TARGETS = { admin: '管理员', feedback: '反馈', demo_data: '演示数据' };

// Unknown actions are shown as their key.
export function actionTag(action) {
  return ACTION_TAGS[action] ?? { label: action || '-', color: 'default' };
}

export function targetText(type, id) {
  const name = TARGETS[type] ?? (type || '');
  if (!name) return '-';
  return id ? `${name} #${id}` : name;
}

const roleLabel = (r) => (ROLE_TAGS[r] ? ROLE_TAGS[r].label : r || '-');

export function detailText(action, detail) {
  const d = detail && typeof detail === 'object' && !Array.isArray(detail) ? detail : {};
  switch (action) {
    case 'admin.create':
    case 'admin.delete':
      return `${d.name ?? '-'}（${d.phone ?? '-'}，${roleLabel(d.role)}）`;
    case 'admin.role':
      return `${d.name ?? '-'}：${roleLabel(d.from)} → ${roleLabel(d.to)}`;
    case 'admin.password_reset':
      return d.name ? `为 ${d.name} 重置` : '-';
    case 'feedback.status':
      return `状态改为「${statusTag(d.status).label}」`;
    case 'feedback.note':
      return d.content ?? '-';
    case 'demo.seed':
      return `设备 ${d.devices ?? 0}，事件 ${d.events ?? 0}，反馈 ${d.feedbacks ?? 0}`;
    default:
      return Object.keys(d).length ? JSON.stringify(d) : '-';
  }
}
