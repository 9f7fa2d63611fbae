// Labels of the alerts page: each kind, each delivery state, and what an alert is about.
export const KIND_TAGS = {
  new_error: { label: '新错误', color: 'volcano' },
  error_spike: { label: '错误激增', color: 'red' },
  bug_feedback: { label: 'Bug 反馈', color: 'blue' },
};

export const STATUS_TAGS = {
  pending: { label: '待重试', color: 'gold' },
  delivered: { label: '已送达', color: 'green' },
  failed: { label: '已放弃', color: 'red' },
};

// Unknown keys are shown as they are.
export function kindTag(kind) {
  return KIND_TAGS[kind] ?? { label: kind || '-', color: 'default' };
}

export function statusTag(status) {
  return STATUS_TAGS[status] ?? { label: status || '-', color: 'default' };
}

// A feedback alert names the feedback; the others their error fingerprint.
export function subjectText(kind, subject) {
  if (!subject) return '-';
  return kind === 'bug_feedback' ? `反馈 #${subject}` : subject;
}
