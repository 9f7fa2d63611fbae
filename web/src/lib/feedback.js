// Labels and colours of feedback categories and statuses.
export const CATEGORY_TAGS = {
  bug: { label: 'Bug', color: 'red' },
  suggestion: { label: '建议', color: 'blue' },
  content: { label: '内容问题', color: 'orange' },
  other: { label: '其他', color: 'default' },
};

export const STATUS_TAGS = {
  open: { label: '待处理', color: 'red' },
  in_progress: { label: '处理中', color: 'blue' },
  resolved: { label: '已解决', color: 'green' },
  ignored: { label: '已忽略', color: 'default' },
};

export const STATUS_OPTIONS = Object.entries(STATUS_TAGS).map(([value, t]) => ({ value, label: t.label }));
export const CATEGORY_OPTIONS = Object.entries(CATEGORY_TAGS).map(([value, t]) => ({ value, label: t.label }));

// Unknown values are shown unchanged, an empty category as "未分类".
export function categoryTag(category) {
  if (!category) return { label: '未分类', color: 'default' };
  return CATEGORY_TAGS[category] ?? { label: category, color: 'default' };
}

export function statusTag(status) {
  return STATUS_TAGS[status] ?? { label: status || '-', color: 'default' };
}
